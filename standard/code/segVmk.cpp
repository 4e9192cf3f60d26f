// MD5 digest and the Twofish string cipher for stored secrets, on libgcrypt.
#include "segVmk.h"

#include "VmkStrings.h"
#include "vmkUtils.h"

#include <QByteArray>
#include <QFile>
#include <QSysInfo>

#include <gcrypt.h>

#include <array>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

constexpr size_t kBlockSize = 16;  // Twofish block
constexpr size_t kDigestSize = 16; // MD5, used whole as the 128-bit Twofish key

// Overwrites secret material in a way the compiler may not drop as a dead store.
void Wipe(void *Data, size_t Size)
{
    if (Data && Size)
        explicit_bzero(Data, Size);
}

void Wipe(QByteArray &Bytes)
{
    if (!Bytes.isEmpty())
        Wipe(Bytes.data(), static_cast<size_t>(Bytes.size()));
    Bytes.clear();
}

void Wipe(QString &Text)
{
    if (!Text.isEmpty())
        Text.fill(QChar(0));
    Text.clear();
}

void EnsureGcrypt()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P))
            return;
        gcry_check_version(nullptr);
        // No locked secure heap (it needs privileges); secrets are wiped by hand instead.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

void Check(gcry_error_t Err, const char *What)
{
    if (Err)
        throw std::runtime_error(std::string("Twofish cipher: ") + What + ": " +
                                 gcry_strerror(Err));
}

// Owns a cipher handle; closing it makes libgcrypt wipe the key schedule and the register.
class CipherHandle
{
public:
    explicit CipherHandle(int Mode)
    {
        Check(gcry_cipher_open(&m_handle, GCRY_CIPHER_TWOFISH128, Mode, 0), "open");
    }
    ~CipherHandle() { gcry_cipher_close(m_handle); }
    CipherHandle(const CipherHandle &) = delete;
    CipherHandle &operator=(const CipherHandle &) = delete;
    gcry_cipher_hd_t get() const { return m_handle; }

private:
    gcry_cipher_hd_t m_handle = nullptr;
};

QString ToUpperHex(const unsigned char *Bytes, size_t Size)
{
    static const char kHex[] = "0123456789ABCDEF";
    QString r;
    r.reserve(static_cast<qsizetype>(Size * 2));
    for (size_t i = 0; i < Size; ++i) {
        r += QLatin1Char(kHex[Bytes[i] >> 4]);
        r += QLatin1Char(kHex[Bytes[i] & 0x0F]);
    }
    return r;
}

int Base64Value(char Ch)
{
    if (Ch >= 'A' && Ch <= 'Z')
        return Ch - 'A';
    if (Ch >= 'a' && Ch <= 'z')
        return Ch - 'a' + 26;
    if (Ch >= '0' && Ch <= '9')
        return Ch - '0' + 52;
    if (Ch == '+')
        return 62;
    if (Ch == '/')
        return 63;
    return 0; // not checked: a stray character counts as zero bits
}

// Decodes whole groups of four characters and ignores a trailing incomplete group. "=" in the
// third or fourth place of a group marks padding (one or two bytes from that group); any other
// character outside the alphabet counts as zero bits. A stored value that was damaged therefore
// deciphers to unreadable text rather than failing, as a text under another key does.
QByteArray DecodeBase64Groups(const QByteArray &Text)
{
    QByteArray out;
    const qsizetype groups = Text.size() / 4;
    out.reserve(groups * 3);
    for (qsizetype g = 0; g < groups; ++g) {
        const char *c = Text.constData() + g * 4;
        const uint32_t bits = (uint32_t(Base64Value(c[0])) << 18) |
                              (uint32_t(Base64Value(c[1])) << 12) |
                              (uint32_t(Base64Value(c[2])) << 6) | uint32_t(Base64Value(c[3]));
        const int bytes = c[2] == '=' ? 1 : (c[3] == '=' ? 2 : 3);
        out.append(char((bits >> 16) & 0xFF));
        if (bytes > 1)
            out.append(char((bits >> 8) & 0xFF));
        if (bytes > 2)
            out.append(char(bits & 0xFF));
    }
    return out;
}

// The platform's machine id: systemd's /etc/machine-id, else D-Bus's /var/lib/dbus/machine-id
// (the same id where both exist), else the host name. Stable across runs on one machine and
// different between machines; only its digest enters the key phrase.
QString PlatformMachineId()
{
    for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly)) {
            const QString id = QString::fromLatin1(file.readAll()).trimmed();
            if (!id.isEmpty())
                return id;
        }
    }
    return QSysInfo::machineHostName();
}

} // namespace

QString MD5Hex(const QString &S)
{
    EnsureGcrypt();
    QByteArray bytes = S.toUtf8();
    std::array<unsigned char, kDigestSize> digest{};
    gcry_md_hash_buffer(GCRY_MD_MD5, digest.data(), bytes.constData(),
                        static_cast<size_t>(bytes.size()));
    Wipe(bytes); // S may be a password
    const QString hex = ToUpperHex(digest.data(), digest.size());
    Wipe(digest.data(), digest.size());
    return hex;
}

QString IdentificadorEquipo()
{
    // Computed once: a machine id that changes during a run must not change the key.
    static const QString cached = TrimBlanks(MD5Hex(PlatformMachineId()));
    return cached;
}

QString FraseClaveCifrado(const QString &Part1, const QString &Part2, const QString &Part3)
{
    const QString part1 = Part1.isEmpty() ? IdentificadorEquipo() : Part1;
    const QString part2 = Part2.isEmpty() ? GetProductName() : Part2;
    const QString part3 = Part3.isEmpty() ? GetMajorVersion() : Part3;
    return part1 + MD5Hex(AsciiUpperCase(part2)) + MD5Hex(part3);
}

QString CifraTexto(const QString &Texto, bool Cifrar, const QString &Part1, const QString &Part2,
                   const QString &Part3)
{
    QString phrase = FraseClaveCifrado(Part1, Part2, Part3);
    try {
        QString result = CifradoTwofish(Texto, phrase, Cifrar);
        Wipe(phrase);
        return result;
    } catch (...) {
        Wipe(phrase);
        throw;
    }
}

QString CifradoTwofish(const QString &Texto, const QString &Frase, bool Cifrar)
{
    if (Texto.isEmpty())
        return {};
    EnsureGcrypt();

    std::array<unsigned char, kDigestSize> key{};
    std::array<unsigned char, kBlockSize> iv{};
    QByteArray data = Cifrar ? Texto.toUtf8() : DecodeBase64Groups(Texto.toLatin1());
    QString result;
    try {
        QByteArray phrase = Frase.toUtf8();
        gcry_md_hash_buffer(GCRY_MD_MD5, key.data(), phrase.constData(),
                            static_cast<size_t>(phrase.size()));
        Wipe(phrase);

        // The IV is the encryption of a zero block under the key, so equal texts under one
        // phrase always give equal ciphertexts.
        {
            CipherHandle ecb(GCRY_CIPHER_MODE_ECB);
            Check(gcry_cipher_setkey(ecb.get(), key.data(), key.size()), "set key");
            Check(gcry_cipher_encrypt(ecb.get(), iv.data(), iv.size(), nullptr, 0), "IV");
        }

        CipherHandle cfb(GCRY_CIPHER_MODE_CFB8);
        Check(gcry_cipher_setkey(cfb.get(), key.data(), key.size()), "set key");
        Check(gcry_cipher_setiv(cfb.get(), iv.data(), iv.size()), "set IV");
        auto *bytes = reinterpret_cast<unsigned char *>(data.data());
        const size_t size = static_cast<size_t>(data.size());
        if (size > 0) {
            if (Cifrar)
                Check(gcry_cipher_encrypt(cfb.get(), bytes, size, nullptr, 0), "encrypt");
            else
                Check(gcry_cipher_decrypt(cfb.get(), bytes, size, nullptr, 0), "decrypt");
        }
        result = Cifrar ? QString::fromLatin1(data.toBase64()) : QString::fromUtf8(data);
    } catch (...) {
        Wipe(key.data(), key.size());
        Wipe(iv.data(), iv.size());
        Wipe(data);
        throw;
    }
    Wipe(key.data(), key.size());
    Wipe(iv.data(), iv.size());
    Wipe(data);
    return result;
}
