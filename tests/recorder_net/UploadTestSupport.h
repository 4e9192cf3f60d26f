// What the upload tests share: the loopback FTP servers started by tests/scripts/service-ftp.sh,
// a folder of their own on each server, small recordings to send, and one upload run driven
// to its end with everything it reported.
#pragma once

#include "FtpUpload.h"
#include "vmkDebugUtils.h"
#include "vmkUtils.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <unistd.h>
#include <vector>

namespace uploadtest
{

inline QString Env(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

// A folder the test owns on the server, and the settings that reach it.
struct Server {
    bool ok = false;
    QString why;
    QString home;   // the logged-in user's folder, as seen from here
    QString folder; // the test's own folder below home
    TFtpUploadSettings settings;
};

inline QString UniqueName(const char *test)
{
    return QStringLiteral("t%1_%2_%3")
        .arg(QCoreApplication::applicationPid())
        .arg(QString::fromLatin1(test))
        .arg(QRandomGenerator::global()->bounded(1000000));
}

// Makes a folder on the server side, open to the server's own user.
inline bool MakeServerDir(const QString &path)
{
    if (!QDir().mkpath(path))
        return false;
    QFile::setPermissions(path, QFileDevice::Permissions(0x7777));
    return true;
}

inline Server Vsftpd(const char *test)
{
    Server s;
    if (Env("QV_FTP_PORT").isEmpty()) {
        s.why = QStringLiteral("vsftpd is not running (see tests/scripts/service-ftp.sh)");
        return s;
    }
    s.home = Env("QV_FTP_HOME");
    s.folder = UniqueName(test);
    s.settings.Server = Env("QV_FTP_HOST");
    s.settings.Puerto = Env("QV_FTP_PORT").toInt();
    s.settings.Usuario = Env("QV_FTP_USER");
    s.settings.Pass = Env("QV_FTP_PASS");
    s.ok = MakeServerDir(s.home + QLatin1Char('/') + s.folder);
    if (!s.ok)
        s.why = QStringLiteral("cannot make the test's folder on the server");
    return s;
}

// The fault server logged in as `user` (its behaviour, see tests/ftp/ftp_fault_server.py).
inline Server FaultServer(const char *test, const QString &user)
{
    Server s;
    if (Env("QV_FTPFAULT_PORT").isEmpty()) {
        s.why = QStringLiteral("the fault FTP server is not running");
        return s;
    }
    s.home = Env("QV_FTPFAULT_ROOT") + QLatin1Char('/') + user;
    s.folder = UniqueName(test);
    s.settings.Server = QStringLiteral("127.0.0.1");
    s.settings.Puerto = Env("QV_FTPFAULT_PORT").toInt();
    s.settings.Usuario = user;
    s.settings.Pass = QStringLiteral("clave");
    s.ok = MakeServerDir(s.home + QLatin1Char('/') + s.folder);
    return s;
}

inline QByteArray RandomBytes(qsizetype n, quint32 seed)
{
    QByteArray data(n, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (qsizetype i = 0; i < n; ++i)
        data[i] = char(gen.generate() & 0xFF);
    return data;
}

inline QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool WriteAll(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// A file named by raw bytes (which need not be UTF-8), written and read whole.
inline bool WriteBytesAt(const QByteArray &path, const QByteArray &data)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, data.constData(), size_t(data.size())) == data.size();
    return ::close(fd) == 0 && ok;
}

inline QByteArray ReadBytesAt(const QByteArray &path)
{
    QByteArray data;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return data;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        data.append(buf, qsizetype(n));
    ::close(fd);
    return data;
}

// Spins the event loop until done() holds or the time is up.
inline bool WaitFor(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The commands that change or ask about files (MKD, SIZE, STOR, APPE, DELE, RNFR, RNTO) which
// vsftpd received in the session that changed into `dir` (the folder's absolute path on the
// server), from that CWD on, as vsftpd logged them (QV_FTP_LOG).
inline QStringList ServerCommands(QString dir)
{
    while (dir.endsWith(QLatin1Char('/')))
        dir.chop(1);
    QFile f(Env("QV_FTP_LOG"));
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("<no vsftpd log>")};
    static const QRegularExpression line(
        QStringLiteral(R"re(\[pid (\d+)\] \[[^\]]*\] FTP command: Client "[^"]*", "(.*)"$)re"));
    static const QStringList verbs = {"MKD", "SIZE", "STOR", "APPE", "DELE", "RNFR", "RNTO"};
    QString pid;
    QStringList out;
    for (const QByteArray &raw : f.readAll().split('\n')) {
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(raw).trimmed());
        if (!m.hasMatch())
            continue;
        const QString command = m.captured(2);
        if (pid.isEmpty()) {
            if (command == QStringLiteral("CWD ") + dir) {
                pid = m.captured(1);
                out << command;
            }
            continue;
        }
        if (m.captured(1) != pid)
            continue;
        if (command == QLatin1String("QUIT"))
            break;
        if (verbs.contains(command.section(QLatin1Char(' '), 0, 0)))
            out << command;
    }
    return out;
}

// Everything one run reported, in order of arrival on the main thread.
struct RunResult {
    bool started = false;
    bool finished = false;
    qint64 elapsedMs = 0;
    QStringList sent;
    QStringList dropped;
    QStringList failed;
    QStringList status;
    // One per upload: the size announced, when each progress report arrived, the last count.
    struct Work {
        qint64 expected = -1;
        std::vector<qint64> atMs;
        std::vector<qint64> counts;
        qint64 last = -1;
    };
    std::vector<Work> works;
};

// Starts a run and spins the event loop until it finishes (or `timeoutMs` passes). `during`
// runs on the main thread at the first progress report of the run.
inline RunResult RunUpload(TFtpUploader &up, const TFtpUploadSettings &settings,
                           const QStringList &items, int timeoutMs = 30000,
                           const std::function<void()> &during = {})
{
    RunResult r;
    QObject context;
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    bool duringDone = false;
    QObject::connect(&up, &TFtpUploader::Sent, &context,
                     [&](const QString &p, quint64) { r.sent << p; });
    QObject::connect(&up, &TFtpUploader::Dropped, &context,
                     [&](const QString &p, quint64) { r.dropped << p; });
    QObject::connect(&up, &TFtpUploader::Failed, &context,
                     [&](const QString &m) { r.failed << m; });
    QObject::connect(&up, &TFtpUploader::Status, &context,
                     [&](const QString &m) { r.status << m; });
    QObject::connect(&up, &TFtpUploader::WorkBegin, &context, [&](qint64 n) {
        r.works.push_back({n, {}, {}, -1});
    });
    QObject::connect(&up, &TFtpUploader::Work, &context, [&](qint64 n) {
        if (r.works.empty())
            return;
        r.works.back().atMs.push_back(clock.elapsed());
        r.works.back().counts.push_back(n);
        r.works.back().last = n;
        if (during && !duringDone) {
            duringDone = true;
            during();
        }
    });
    QObject::connect(&up, &TFtpUploader::Finished, &context, [&] {
        r.finished = true;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    r.started = up.Start(settings, items);
    if (r.started)
        loop.exec();
    r.elapsedMs = clock.elapsed();
    up.Wait();
    QCoreApplication::processEvents();
    return r;
}

// Points the log at a folder of the test's own and reads back today's lines.
class LogCapture
{
public:
    LogCapture() { VmkSetLogRootForTests(m_dir.path()); }
    ~LogCapture() { VmkSetLogRootForTests(QString()); }
    QString Text() const
    {
        const QDate d = QDate::currentDate();
        const QString name = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
        const QString path = QStringLiteral("%1/LOGS/%2/%3/%4_%5.log")
                                 .arg(m_dir.path())
                                 .arg(d.year(), 4, 10, QLatin1Char('0'))
                                 .arg(d.month(), 2, 10, QLatin1Char('0'))
                                 .arg(name, d.toString(QStringLiteral("yyyyMMdd")));
        return QString::fromUtf8(ReadAll(path));
    }

private:
    QTemporaryDir m_dir;
};

} // namespace uploadtest
