// The disk-space alert without windows: the free space measured where the decks record (with
// the file-system query replaced, and once on a real small tmpfs), and the alert mails as the
// loopback mail sink receives them.
#include "AvisoDisco.h"
#include "ServiceSupport.h"
#include "UploadTestSupport.h"

#include <QDir>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <map>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace uploadtest;

namespace
{

// A file-system query that answers from a table of folders and records what it was asked.
struct FakeStat {
    // Keys must match the path exactly as the code under test passes it, so a trailing slash or
    // another case misses the table.
    std::map<QString, qint64> freeBytes; // folder -> bytes available; absent: the query fails
    QStringList asked;
    // The returned query holds a pointer to this object, which must outlive it and stay where it
    // is.
    TStatFS Fn()
    {
        return [this](const QByteArray &path, struct statvfs *out) {
            const QString p = QString::fromLocal8Bit(path);
            // Recorded before the lookup, so queries that fail are listed too.
            asked << p;
            const auto it = freeBytes.find(p);
            if (it == freeBytes.end())
                return -1;
            *out = {};
            // Free bytes are blocks times the block size: 500 MiB becomes 128000 blocks of 4096.
            // Sizes that are not a multiple of 4096 would round down.
            out->f_frsize = 4096;
            out->f_bsize = 4096;
            out->f_bavail = fsblkcnt_t(it->second / 4096);
            return 0;
        };
    }
};

// The mails the sink has received, oldest first.
QStringList MailsIn(const QString &dir)
{
    QStringList out;
    QDir d(dir);
    QStringList names = d.entryList({"*.eml"}, QDir::Files);
    // Sorted by the number before the first dot, since as text "10.eml" would come before "9.eml"
    // and the last entry would not be the newest mail.
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return a.section('.', 0, 0).toInt() < b.section('.', 0, 0).toInt();
    });
    for (const QString &n : names)
        out << QString::fromUtf8(ReadAll(d.filePath(n)));
    return out;
}

// A header's value ("" when absent).
QString Header(const QString &mail, const QString &name)
{
    // The mail keeps its CRLF line ends, and in multiline mode $ matches just before the line
    // feed, so the carriage return is matched outside the captured value.
    const QRegularExpression re("^" + QRegularExpression::escape(name) + ": (.*)\\r$",
                                QRegularExpression::MultilineOption);
    const auto m = re.match(mail);
    return m.hasMatch() ? m.captured(1) : QString();
}

// The body's lines, quoted-printable decoded.
QStringList Body(const QString &mail)
{
    // The first empty line ends the headers; the mail is expected to have one.
    const qsizetype start = mail.indexOf("\r\n\r\n");
    QByteArray qp = mail.mid(start + 4).toUtf8();
    // Soft line breaks go first, so that each "=" left in well-formed text starts a two-digit hex
    // escape.
    qp.replace("=\r\n", "");
    QByteArray raw;
    for (qsizetype i = 0; i < qp.size(); ++i) {
        if (qp[i] == '=' && i + 2 < qp.size()) {
            // Decoding collects bytes, not characters: "á" arrives as =C3=A1 and becomes one
            // character only when the whole body is read as UTF-8.
            raw += char(QByteArray::fromHex(qp.mid(i + 1, 2))[0]);
            i += 2;
        } else {
            raw += qp[i];
        }
    }
    QStringList lines = QString::fromUtf8(raw).split("\r\n");
    // The CRLF that ends the last line leaves an empty string after the split. Only that one is
    // dropped; blank lines inside the body stay.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Sends one mail through the worker and waits for its outcome.
std::pair<bool, QString> Send(const TCorreoAviso &c, int timeoutMs = 15000)
{
    TEnvioCorreo envio;
    QEventLoop loop;
    // This value survives if the timer ends the loop before the worker reports.
    std::pair<bool, QString> result{false, "no answer"};
    QObject::connect(&envio, &TEnvioCorreo::Terminado, &loop, [&](bool ok, const QString &e) {
        result = {ok, e};
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    EXPECT_TRUE(envio.Envia(c));
    // The second call comes before the loop runs, while the first mail is still pending, and must
    // be refused without disturbing it.
    EXPECT_FALSE(envio.Envia(c)) << "one mail at a time";
    loop.exec();
    return result;
}

} // namespace

TEST(AvisoDisco, MeasuresEachRootWhereItStandsOrWillStand)
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + "/Grabaciones";
    ASSERT_TRUE(QDir().mkpath(root + "/XEW"));
    FakeStat fs;
    // Only these two folders answer; a query for another path fails.
    fs.freeBytes[root + "/XEW"] = 500LL << 20;
    fs.freeBytes[tmp.path()] = 200LL << 20;
    struct Case {
        QStringList rutas;
        // No value means there was no root to measure, which differs from -1, a measurement that
        // failed.
        std::optional<qint64> menor;
    };
    const Case cases[] = {
        // Measured as written: the case of the letters counts (".../grabaciones" does not
        // exist, so its nearest existing folder is the temporary folder).
        {{root + "/XEW/"}, 500LL << 20},
        {{root + "/XEW/", tmp.path() + "/grabaciones/XEW/"}, 200LL << 20},
        // A root not created yet is measured on the folder it will be made in.
        {{root + "/XEW/2024 05/nuevo/"}, 500LL << 20},
        // A failing query counts as -1 bytes; a deck without a root is left out.
        {{"", root + "/XEW", "/proc/no-such-root"}, -1},
        {{"", ""}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rutas.join(" | ").toStdString());
        EXPECT_EQ(MenorEspacioLibre(c.rutas, fs.Fn()), c.menor);
    }
    // The missing folder must be passed over without querying it, not skipped because its query
    // failed.
    EXPECT_FALSE(fs.asked.contains(tmp.path() + "/grabaciones"));

    struct Mb {
        qint64 bytes;
        qint64 mb;
    };
    // Megabytes round down: 1048575 bytes give 0, and the 12345 bytes above 5 GiB do not change
    // 5120. The -1 of a failed query gives 0 as well.
    for (const Mb &m :
         {Mb{-1, 0}, Mb{0, 0}, Mb{(1 << 20) - 1, 0}, Mb{1 << 20, 1}, Mb{(5LL << 30) + 12345, 5120}})
        EXPECT_EQ(MegabytesDe(m.bytes), m.mb) << m.bytes;
}

TEST(AvisoDisco, MeasuresARealSmallFileSystem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    QTemporaryDir tmp;
    if (::mount("tmpfs", QFile::encodeName(tmp.path()).constData(), "tmpfs", 0, "size=8m") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
    // Declared after the temporary folder and so destroyed before it: the mount is detached before
    // the folder is removed, also when an assertion returns early.
    struct Unmount {
        QString path;
        ~Unmount() { ::umount2(QFile::encodeName(path).constData(), MNT_DETACH); }
    } unmount{tmp.path()};
    // This folder is not created, so the measurement falls to the mount point above it.
    const QString ruta = tmp.path() + "/Grabaciones/";
    const qint64 empty = EspacioLibre(ruta);
    // The two bounds show that the 8 MiB mount was measured and not the disk beneath it.
    EXPECT_GT(empty, 7LL << 20);
    EXPECT_LE(empty, 8LL << 20);
    ASSERT_TRUE(WriteAll(tmp.path() + "/relleno.bin", QByteArray(3 << 20, 'x')));
    const qint64 after = EspacioLibre(ruta);
    EXPECT_LE(after, empty - (3LL << 20));
    EXPECT_EQ(MegabytesDe(after), after / (1 << 20));
}

TEST(AvisoDisco, AlertMailReachesEveryRecipient)
{
    const QString port = Env("QV_SMTP_PORT");
    const QString dir = Env("QV_SMTP_DIR");
    if (port.isEmpty())
        QV_SKIP_WITHOUT("smtp", "the mail sink is not running (see tests/scripts/service-smtp.sh)");
    // The sink's folder may already hold mails, so the test counts from here.
    const qsizetype before = MailsIn(dir).size();
    TCorreoAviso c;
    c.Servidor = "127.0.0.1";
    c.Puerto = port.toInt();
    c.Remitente = "grabador@estacion.mx";
    // Mixed separators, an empty entry and a trailing space must still give exactly three
    // addresses.
    c.Destinos = "ingeniero@estacion.mx; jefe@estacion.mx,,guardia@estacion.mx ";
    c.Asunto = kAsuntoAviso;
    const QDateTime when(QDate(2024, 5, 13), QTime(14, 5, 9));
    c.Texto = TextoAvisoDisco(42, when);
    const auto [ok, error] = Send(c);
    ASSERT_TRUE(ok) << error.toStdString();

    const QStringList mails = MailsIn(dir);
    // One mail serves all three recipients; stopping here also protects the access to the last
    // entry below.
    ASSERT_EQ(mails.size(), before + 1);
    const QString &m = mails.last();
    EXPECT_EQ(Header(m, "X-Sobre-De"), "grabador@estacion.mx");
    EXPECT_EQ(Header(m, "X-Sobre-Para"),
              "ingeniero@estacion.mx,jefe@estacion.mx,guardia@estacion.mx");
    EXPECT_EQ(Header(m, "From"), "grabador@estacion.mx");
    EXPECT_EQ(Header(m, "Subject"), "Mensaje de Vormak Quorvane.");
    EXPECT_EQ(Body(m), QStringList({
                           "Este es un mensaje automático generado por Vormak Quorvane.",
                           "",
                           "El disco duro está por llenarse, solo quedan 42 megabytes libres.",
                           "",
                           "Fecha y hora del mensaje: 13/05/2024 14:05:09",
                       }));
}

TEST(AvisoDisco, FailedMailSaysWhy)
{
    const QString port = Env("QV_SMTP_PORT");
    const QString mute = Env("QV_FTPMUTE_PORT"); // accepts and never answers
    if (port.isEmpty())
        QV_SKIP_WITHOUT("smtp", "the mail sink is not running");
    if (mute.isEmpty())
        QV_SKIP_WITHOUT("ftp-fault", "the mute server is not running");
    struct Case {
        const char *name;
        QString port;
        QString destinos;
        // An empty text is contained in every string, so those cases only require some error
        // message.
        const char *expected;
    };
    // Even the case without a recipient must be accepted by Envia, as Send checks, and fail
    // through the reported outcome.
    const Case cases[] = {
        {"refused recipient", port, "rechazo@estacion.mx", "550"},
        {"no recipient", port, " ; ", "destino"},
        {"server that never answers", mute, "a@estacion.mx", ""},
        {"nothing listening", "1", "a@estacion.mx", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TCorreoAviso m;
        m.Servidor = "127.0.0.1";
        m.Puerto = c.port.toInt();
        m.Remitente = "grabador@estacion.mx";
        m.Destinos = c.destinos;
        m.Asunto = kAsuntoAviso;
        m.Texto = TextoMensajePrueba(QDateTime::currentDateTime());
        m.TimeoutMs = 2000;
        QElapsedTimer t;
        t.start();
        const auto [ok, error] = Send(m);
        EXPECT_FALSE(ok);
        // Send's own timer would also give a failure with a message, but only after 15 seconds.
        // This limit shows that the worker itself reported, within reach of its 2-second timeout.
        EXPECT_LT(t.elapsed(), 8000);
        EXPECT_FALSE(error.isEmpty());
        EXPECT_TRUE(error.contains(c.expected)) << error.toStdString();
    }
}
