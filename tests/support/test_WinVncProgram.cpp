// The winvnc program's refusals: what it does when something it needs is missing, and that
// "-kill" ends nothing but a keeper it recorded.
#include "SupportTestUtil.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace supporttest;

namespace
{

struct TResultado {
    int codigo = -1;
    QString salida;
};

TResultado Ejecuta(const QStringList &args, const QProcessEnvironment &entorno)
{
    QProcess p;
    EndWithTest(p);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setProcessEnvironment(entorno);
    p.start(BuiltProgram("winvnc"), args);
    EXPECT_TRUE(p.waitForFinished(15000));
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromLocal8Bit(p.readAll())};
}

const QStringList kRun = {"-autoreconnect", "ID:123456", "-connect", "127.0.0.1:9", "-run"};

} // namespace

TEST(WinVncProgram, RunRefusesToStartWithoutWhatItNeeds)
{
    TInstalacion inst;
    QTemporaryDir vacia;
    const struct {
        const char *caso;
        QStringList args;
        std::function<void(QProcessEnvironment &)> prepara;
        int codigo;
        const char *mensaje;
    } casos[] = {
        {"bad command line", {"-run"}, [](QProcessEnvironment &) {}, 2, "usage: winvnc"},
        {"no display", kRun, [](QProcessEnvironment &e) { e.remove("DISPLAY"); }, 5,
         "DISPLAY is not set"},
        {"no x11vnc", kRun, [&](QProcessEnvironment &e) { e.insert("PATH", vacia.path()); }, 4,
         "x11vnc not found on PATH"},
        // A password that was asked for and can't be read: never serve the desktop without it.
        {"password file missing", kRun,
         [&](QProcessEnvironment &e) { e.insert("WINVNC_RFBAUTH", inst.File("missing.passwd")); },
         5, "cannot read the password file"},
        {"password file a link to nothing", kRun,
         [&](QProcessEnvironment &e) { e.insert("WINVNC_RFBAUTH", inst.File("dangling.passwd")); },
         5, "cannot read the password file"},
        {"password file a folder", kRun,
         [&](QProcessEnvironment &e) { e.insert("WINVNC_RFBAUTH", inst.Runtime()); }, 5,
         "it is a folder"},
        {"password file a pipe", kRun,
         [&](QProcessEnvironment &e) { e.insert("WINVNC_RFBAUTH", inst.File("fifo.passwd")); }, 5,
         "it is not a file"},
        // Readable by nobody, not even root: reading its first byte fails.
        {"password file that cannot be read", kRun,
         [&](QProcessEnvironment &e) { e.insert("WINVNC_RFBAUTH", "/proc/self/mem"); }, 5,
         "cannot read the password file /proc/self/mem"},
    };
    ASSERT_TRUE(QFile::link(inst.File("nowhere"), inst.File("dangling.passwd")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(inst.File("fifo.passwd")).constData(), 0600), 0);
    for (const auto &c : casos) {
        QProcessEnvironment entorno = QProcessEnvironment::systemEnvironment();
        entorno.insert("DISPLAY", ":999");
        entorno.insert("XDG_RUNTIME_DIR", inst.Runtime());
        c.prepara(entorno);
        const TResultado r = Ejecuta(c.args, entorno);
        EXPECT_EQ(r.codigo, c.codigo) << c.caso << ": " << r.salida.toStdString();
        EXPECT_TRUE(r.salida.contains(QLatin1String(c.mensaje)))
            << c.caso << ": " << r.salida.toStdString();
        EXPECT_EQ(inst.KeeperPid(), 0) << c.caso;
    }
}

TEST(WinVncProgram, KillLeavesAProcessAloneThatIsNotTheRecordedKeeper)
{
    TInstalacion inst;
    QProcessEnvironment entorno = QProcessEnvironment::systemEnvironment();
    entorno.insert("XDG_RUNTIME_DIR", inst.Runtime());

    // No pid file, or an empty one (a keeper that ended): nothing to end.
    TResultado r = Ejecuta({"-kill"}, entorno);
    EXPECT_EQ(r.codigo, 0);
    EXPECT_TRUE(r.salida.contains("not running")) << r.salida.toStdString();

    QProcess sleeper;
    EndWithTest(sleeper);
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(sleeper.waitForStarted());
    const pid_t pid = static_cast<pid_t>(sleeper.processId());
    ASSERT_TRUE(WaitFor([&] { return ExeName(pid) == QLatin1String("sleep"); }, 5000));
    const auto start = winvnc::ProcessStartTime(pid);
    ASSERT_TRUE(start);

    // The pid of some other program with its true start time, and the same pid with another
    // start time (the keeper ended and its pid was reused): both are left alone.
    for (unsigned long long recorded : {*start, *start + 1}) {
        QFile f(inst.Runtime() + QStringLiteral("/winvnc.pid"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray::fromStdString(winvnc::FormatPidRecord({pid, recorded})));
        f.close();
        r = Ejecuta({"-kill"}, entorno);
        EXPECT_EQ(r.codigo, 0);
        EXPECT_TRUE(r.salida.contains("is not a running winvnc")) << r.salida.toStdString();
        ::usleep(200000);
        EXPECT_TRUE(Alive(pid)) << "-kill ended a process that is not its keeper";
    }
    sleeper.kill();
    sleeper.waitForFinished();
}
