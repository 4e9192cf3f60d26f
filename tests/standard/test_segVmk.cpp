// MD5Hex and the Twofish CFB-8 string cipher, checked against a CFB-8 written out here over
// the library's plain block cipher, plus known answers and round trips.
#include "segVmk.h"

#include "VmkStrings.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

const QString kPhrase = QStringLiteral("frase de prueba fija");

bool IsUpperHex(const QString &s, int length)
{
    static const QRegularExpression re(QStringLiteral("^[0-9A-F]*$"));
    return s.size() == length && re.match(s).hasMatch();
}

QByteArray Md5(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

// Twofish-128 of one block, through the library's ECB mode.
QByteArray EncryptBlock(const QByteArray &key, const QByteArray &block)
{
    gcry_cipher_hd_t hd = nullptr;
    EXPECT_EQ(gcry_cipher_open(&hd, GCRY_CIPHER_TWOFISH128, GCRY_CIPHER_MODE_ECB, 0), 0u);
    EXPECT_EQ(gcry_cipher_setkey(hd, key.constData(), size_t(key.size())), 0u);
    QByteArray out(16, '\0');
    EXPECT_EQ(gcry_cipher_encrypt(hd, out.data(), 16, block.constData(), 16), 0u);
    gcry_cipher_close(hd);
    return out;
}

// CFB with 8-bit segments written out: encrypt the register, XOR its first byte with the
// input byte, shift the register left by one and feed the cipher byte in at the end.
QByteArray ReferenceCfb8(const QByteArray &phrase, const QByteArray &input, bool encrypt)
{
    const QByteArray key = Md5(phrase);
    QByteArray reg = EncryptBlock(key, QByteArray(16, '\0'));
    QByteArray out;
    for (const char in : input) {
        const char keystream = EncryptBlock(key, reg).at(0);
        const char result = char(in ^ keystream);
        const char cipherByte = encrypt ? result : in;
        reg = reg.mid(1) + cipherByte;
        out.append(result);
    }
    return out;
}

QString Repeat(const QString &unit, int times)
{
    QString s;
    for (int i = 0; i < times; ++i)
        s += unit;
    return s;
}

TEST(SegVmkTest, MD5HexKnownAnswers)
{
    EXPECT_EQ(MD5Hex(QString()), QStringLiteral("D41D8CD98F00B204E9800998ECF8427E"));
    EXPECT_EQ(MD5Hex(QStringLiteral("abc")), QStringLiteral("900150983CD24FB0D6963F7D28E17F72"));
    EXPECT_EQ(MD5Hex(QStringLiteral("message digest")),
              QStringLiteral("F96B697D7CB7938D525A2F31AAF161D0"));
    // Non-ASCII text is digested as its UTF-8 bytes.
    const QString word = QStringLiteral("contraseña");
    EXPECT_EQ(MD5Hex(word), QString::fromLatin1(Md5(word.toUtf8()).toHex().toUpper()));
}

TEST(SegVmkTest, ReferenceBlockCipherIsTwofish128)
{
    // Published Twofish test vector: all-zero 128-bit key and block.
    EXPECT_EQ(EncryptBlock(QByteArray(16, '\0'), QByteArray(16, '\0')).toHex().toUpper(),
              QByteArray("9F589F5CF6122C32B6BFEC2F2AE8C35A"));
}

TEST(SegVmkTest, CipherMatchesWrittenOutCfb8AndRoundTrips)
{
    const QString texts[] = {
        QStringLiteral("a"),
        QStringLiteral("ab"),
        QStringLiteral("abc"),
        QStringLiteral("0123456789abcdef"),
        QStringLiteral("0123456789abcdefg"),
        QStringLiteral("clave FTP: ñandú €5 \U0001F600"),
        Repeat(QStringLiteral("Quorvane 5; "), 400),
    };
    for (const QString &text : texts) {
        const QByteArray clear = text.toUtf8();
        const QString cipherText = CifradoTwofish(text, kPhrase, true);
        const QByteArray expected = ReferenceCfb8(kPhrase.toUtf8(), clear, true);
        EXPECT_EQ(cipherText, QString::fromLatin1(expected.toBase64()))
            << text.left(20).toStdString();
        // As many cipher bytes as clear bytes: 4 * ceil(n / 3) Base64 characters, no breaks.
        EXPECT_EQ(cipherText.size(), 4 * ((clear.size() + 2) / 3));
        EXPECT_FALSE(cipherText.contains(u'\n'));
        EXPECT_EQ(ReferenceCfb8(kPhrase.toUtf8(), expected, false), clear);
        EXPECT_EQ(CifradoTwofish(cipherText, kPhrase, false), text);
        // Deterministic: the IV depends on the key alone.
        EXPECT_EQ(CifradoTwofish(text, kPhrase, true), cipherText);
    }
}

TEST(SegVmkTest, ShortTextsPadTheirBase64)
{
    const struct {
        QString text;
        int equalSigns;
    } cases[] = {{QStringLiteral("x"), 2}, {QStringLiteral("xy"), 1}, {QStringLiteral("xyz"), 0}};
    for (const auto &c : cases) {
        const QString cipherText = CifradoTwofish(c.text, kPhrase, true);
        ASSERT_EQ(cipherText.size(), 4);
        EXPECT_EQ(cipherText.count(u'='), c.equalSigns);
        EXPECT_TRUE(cipherText.endsWith(QString(c.equalSigns, u'=')));
    }
}

TEST(SegVmkTest, PinnedCiphertext)
{
    // Pinned once from this implementation: stored passwords must keep deciphering after a
    // rebuild, so any change of bytes here breaks every settings file already written.
    EXPECT_EQ(CifradoTwofish(QStringLiteral("secreto FTP"), kPhrase, true),
              QStringLiteral("hy9VoC8M4z+Fvf4="));
    EXPECT_EQ(CifraTexto(QStringLiteral("secreto FTP"), true, QStringLiteral("equipo"),
                         QStringLiteral("quorvane"), QStringLiteral("5")),
              QStringLiteral("tQRKDrxGUY5CbVE="));
}

TEST(SegVmkTest, EmptyAndDamagedCiphertextsNeverFail)
{
    EXPECT_EQ(CifradoTwofish(QString(), kPhrase, true), QString());
    EXPECT_EQ(CifradoTwofish(QString(), kPhrase, false), QString());
    const QString cipherText = CifradoTwofish(QStringLiteral("abcdef"), kPhrase, true);
    // A trailing incomplete group is ignored.
    EXPECT_EQ(CifradoTwofish(cipherText + QStringLiteral("QU"), kPhrase, false),
              QStringLiteral("abcdef"));
    EXPECT_EQ(CifradoTwofish(QStringLiteral("abc"), kPhrase, false), QString());
    // Not Base64 at all, or under another phrase: some text comes back, no exception.
    const QString damaged[] = {QStringLiteral("!!!!"), QStringLiteral("====A==="),
                               QStringLiteral("ñññññññ"), QStringLiteral("no es base64 :)")};
    for (const QString &text : damaged)
        EXPECT_NO_THROW(CifradoTwofish(text, kPhrase, false)) << text.toStdString();
    EXPECT_EQ(CifradoTwofish(QStringLiteral("!!!!"), kPhrase, false).isEmpty(), false);
    EXPECT_NE(CifradoTwofish(cipherText, QStringLiteral("otra frase"), false),
              QStringLiteral("abcdef"));
}

TEST(SegVmkTest, KeyPhraseFromGivenParts)
{
    EXPECT_EQ(FraseClaveCifrado(QStringLiteral("equipo"), QStringLiteral("quorvane"),
                                QStringLiteral("5")),
              QStringLiteral("equipo") + MD5Hex(QStringLiteral("QUORVANE")) +
                  MD5Hex(QStringLiteral("5")));
    // Only ASCII letters are upper-cased in part 2.
    EXPECT_EQ(FraseClaveCifrado(QStringLiteral("x"), QStringLiteral("ñu"), QStringLiteral("5")),
              QStringLiteral("x") + MD5Hex(QStringLiteral("ñU")) + MD5Hex(QStringLiteral("5")));
    const QString parts[] = {QStringLiteral("equipo"), QStringLiteral("quorvane"),
                             QStringLiteral("5")};
    const QString clear = QStringLiteral("pasé");
    const QString cipherText = CifraTexto(clear, true, parts[0], parts[1], parts[2]);
    EXPECT_EQ(cipherText, CifradoTwofish(clear, FraseClaveCifrado(parts[0], parts[1], parts[2]),
                                         true));
    EXPECT_EQ(CifraTexto(cipherText, false, parts[0], parts[1], parts[2]), clear);
}

TEST(SegVmkTest, DefaultKeyPhraseIsThisMachinesOwn)
{
    const QString id = IdentificadorEquipo();
    EXPECT_TRUE(IsUpperHex(id, 32)) << id.toStdString();
    EXPECT_EQ(IdentificadorEquipo(), id);
    QFile machineId(QStringLiteral("/etc/machine-id"));
    if (machineId.open(QIODevice::ReadOnly)) {
        const QString platformId = QString::fromLatin1(machineId.readAll()).trimmed();
        if (!platformId.isEmpty()) {
            EXPECT_EQ(id, MD5Hex(platformId));
        }
    }

    const QString phrase = FraseClaveCifrado();
    EXPECT_TRUE(IsUpperHex(phrase, 96));
    EXPECT_TRUE(phrase.startsWith(id));

    const QString clear = QStringLiteral("clave del servidor");
    const QString cipherText = CifraTexto(clear, true);
    EXPECT_NE(cipherText, clear);
    EXPECT_EQ(CifraTexto(cipherText, false), clear);
    EXPECT_EQ(cipherText, CifradoTwofish(clear, phrase, true));
}

} // namespace
