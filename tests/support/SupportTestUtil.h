// Helpers of the launcher's tests: a private Xvfb display, a folder that stands in for the
// launcher's installation (settings file, winvnc beside it, a runtime folder), waiting while the
// event loop runs, and looking at the processes the launcher started.
#pragma once

#include "WinVncCore.h"
#include "vmkUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <ostream>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

// Readable QStrings in failure messages.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}
inline std::ostream &operator<<(std::ostream &os, const QString &s)
{
    return os << s.toStdString();
}

namespace supporttest
{

// Waits until done() holds, running the event loop meanwhile.
inline bool WaitFor(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ::usleep(20000);
    }
    return true;
}

// Children started by the tests end with the test program, should it crash.
inline void EndWithTest(QProcess &process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

// A private X display on the first free number (several test runs share this machine).
class TXvfb
{
public:
    bool Start()
    {
        EndWithTest(m_process);
        m_process.start(QStringLiteral("Xvfb"),
                        {QStringLiteral("-displayfd"), QStringLiteral("1"),
                         QStringLiteral("-screen"), QStringLiteral("0"),
                         QStringLiteral("640x480x24"), QStringLiteral("-nolisten"),
                         QStringLiteral("tcp")});
        if (!m_process.waitForStarted())
            return false;
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (!out.contains('\n') && t.elapsed() < 15000 &&
               m_process.state() == QProcess::Running) {
            m_process.waitForReadyRead(200);
            out += m_process.readAllStandardOutput();
        }
        bool ok = false;
        const int number = out.trimmed().toInt(&ok);
        if (!ok)
            return false;
        m_display = QStringLiteral(":%1").arg(number);
        return true;
    }
    QString Display() const { return m_display; }
    ~TXvfb()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }

private:
    QProcess m_process;
    QString m_display;
};

// What the launcher's tests need on this machine; empty when all is there.
inline QString MissingForVnc()
{
    for (const char *program : {"Xvfb", "x11vnc"})
        if (QStandardPaths::findExecutable(QLatin1String(program)).isEmpty())
            return QStringLiteral("%1 is not installed").arg(QLatin1String(program));
    return QString();
}

inline QString BuiltProgram(const char *name)
{
    return ExeFolder() + QLatin1Char('/') + QLatin1String(name);
}

// A folder laid out like the launcher's installation: Lantivo.ini, winvnc (a link to the built
// one), and a private runtime folder for winvnc's pid file.
class TInstalacion
{
public:
    TInstalacion()
    {
        QDir(m_dir.path()).mkdir(QStringLiteral("run"));
        QFile::setPermissions(Runtime(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString Path() const { return m_dir.path(); }
    QString File(const char *name) const { return m_dir.filePath(QLatin1String(name)); }
    QString Ini() const { return File("Lantivo.ini"); }
    QString Runtime() const { return File("run"); }

    void WriteIni(const QByteArray &text) const
    {
        QFile f(Ini());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    void WriteRepeaterIni(int port) const
    {
        WriteIni(QByteArrayLiteral("[CONFIG]\r\nServidorRepetidor=127.0.0.1\r\nPuertoRepetidor=") +
                 QByteArray::number(port) +
                 QByteArrayLiteral("\r\nTelefonoAsistencia=55 1234 5678\r\n"));
    }
    void LinkWinVnc() const { ASSERT_TRUE(QFile::link(BuiltProgram("winvnc"), File("winvnc"))); }
    // The keeper's pid from its pid file; 0 when there is none.
    pid_t KeeperPid() const
    {
        QFile f(Runtime() + QStringLiteral("/winvnc.pid"));
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        const auto record = winvnc::ParsePidRecord(f.readAll().toStdString());
        return record ? record->pid : 0;
    }
    QString DailyLog() const
    {
        QString text;
        const QDir logs(File("LOGS"));
        for (const QString &year : logs.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            for (const QString &month :
                 QDir(logs.filePath(year)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                const QDir folder(logs.filePath(year + QLatin1Char('/') + month));
                for (const QString &file : folder.entryList(QDir::Files)) {
                    QFile f(folder.filePath(file));
                    if (f.open(QIODevice::ReadOnly))
                        text += QString::fromUtf8(f.readAll());
                }
            }
        return text;
    }

private:
    QTemporaryDir m_dir;
};

// A live (not zombie) process.
inline bool Alive(pid_t pid)
{
    return pid > 0 && winvnc::ProcessStartTime(pid).has_value();
}

// The live children of a process.
inline std::vector<pid_t> ChildrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool ok = false;
        const pid_t pid = entry.toInt(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == parent && fields[0] != "Z")
            children.push_back(pid);
    }
    return children;
}

// The program a process runs, by the name of its executable.
inline QString ExeName(pid_t pid)
{
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))).fileName();
}

} // namespace supporttest
