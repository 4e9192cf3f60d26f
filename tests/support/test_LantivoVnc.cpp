// The launcher on a real VNC server: its window, winvnc and x11vnc on a private Xvfb display,
// and the test repeater on loopback: the ID at the repeater, the password file, nothing but the
// repeater reaching the desktop, the server back at once after a short session, and the ways
// support can't connect.
#include "LantivoFrm.h"
#include "ServiceSupport.h"
#include "ServidorVNC.h"
#include "SupportTestUtil.h"
#include "TestRepeater.h"
#include "vmkDebugUtils.h"

#include <QLabel>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

using namespace supporttest;

namespace
{

// Runs the launcher's form, and in the last test its program, against real winvnc and x11vnc
// processes. The fixture sets up the display, the installation folder and the environment before
// any form exists, because child processes inherit them. Abre then writes the settings with the
// repeater's port and shows the form. Tests wait with WaitFor, which keeps the Qt event loop
// running, and go from the keeper's pid to its x11vnc child through /proc. TearDown drops the form
// before it restores the environment.
constexpr int kConnectMs = 20000;  // x11vnc's start on a busy machine
constexpr int kReconnectMs = 8000; // "a few seconds"
constexpr int kEndMs = 8000;

class LantivoVnc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString missing = MissingForVnc();
        if (!missing.isEmpty())
            QV_SKIP_WITHOUT("programs", missing.toStdString()
                                            << "; the VNC tests need Xvfb and x11vnc");
        ASSERT_TRUE(m_xvfb.Start()) << "Xvfb did not start";
        m_saved = {{"DISPLAY", qgetenv("DISPLAY")},
                   {"XDG_RUNTIME_DIR", qgetenv("XDG_RUNTIME_DIR")},
                   {"PATH", qgetenv("PATH")}};
        // For the children: winvnc finds its pid file here and x11vnc its display.
        qputenv("DISPLAY", m_xvfb.Display().toLocal8Bit());
        qputenv("XDG_RUNTIME_DIR", m_inst.Runtime().toLocal8Bit());
        VmkSetLogRootForTests(m_inst.Path());
        m_inst.LinkWinVnc();
    }
    void TearDown() override
    {
        m_form.reset();
        for (const auto &[name, value] : m_saved)
            qputenv(name, value);
        VmkSetLogRootForTests(QString());
    }

    // The settings file is written before the form is made, so the form finds this repeater's
    // port. The returned reference is valid until m_form is reset or replaced.
    TfrmLantivo &Abre(TTestRepeater &repeater)
    {
        m_inst.WriteRepeaterIni(repeater.Port());
        m_form = std::make_unique<TfrmLantivo>(m_inst.Path(), m_inst.Ini());
        m_form->FormCreate();
        m_form->show();
        return *m_form;
    }

    // The x11vnc that the keeper runs now; 0 while there is none.
    static pid_t X11vncOf(pid_t keeper)
    {
        // Children are told apart by executable: one that has been forked but has not yet become
        // x11vnc still shows its parent's program and is not counted.
        for (pid_t child : ChildrenOf(keeper))
            if (ExeName(child) == QLatin1String("x11vnc"))
                return child;
        return 0;
    }

    // Runs the event loop for a while.
    static void RunEventsFor(int ms)
    {
        WaitFor([] { return false; }, ms);
    }

    // A loopback port that nothing listens on.
    static int FreePort()
    {
        TTestRepeater probe;
        return probe.Port();
    }

    static bool CanConnect(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    // The end of x11vnc's log, at most 3000 bytes, for failure messages; empty when the file can't
    // be opened.
    std::string X11vncLog() const
    {
        QFile f(m_inst.Runtime() + QStringLiteral("/winvnc-x11vnc.log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll().right(3000).toStdString() : "";
    }

    // Members are destroyed in reverse order, so the display and the installation folder outlive
    // the form.
    TXvfb m_xvfb;
    TInstalacion m_inst;
    std::unique_ptr<TfrmLantivo> m_form;
    std::vector<std::pair<const char *, QByteArray>> m_saved;
};

} // namespace

TEST_F(LantivoVnc, RepeaterReceivesTheIdOnScreenThenTheVncBannerAndReconnectsAfterADrop)
{
    TTestRepeater repeater;
    TfrmLantivo &form = Abre(repeater);
    const QString id = form.lblIDSoporte->text();
    ASSERT_EQ(id.size(), 6) << id;
    ASSERT_TRUE(WaitFor([&] { return repeater.Count() >= 1; }, kConnectMs)) << X11vncLog();

    // Connections() returns a copy, so the repeater's thread can add to its own list without
    // touching this record.
    TTestRepeater::Connection first = repeater.Connections().at(0);
    EXPECT_EQ(first.id, "ID:" + id.toStdString());
    EXPECT_TRUE(first.paddedWithNul);
    // Only the major version is fixed; the minor one is left to x11vnc. The newline must be the
    // last of the 12 bytes.
    EXPECT_EQ(first.banner.substr(0, 8), "RFB 003.");
    EXPECT_EQ(first.banner.back(), '\n');
    EXPECT_EQ(form.lblIDSoporte->text(), id);

    // The repeater drops the connection: the same ID comes back within a few seconds, and the
    // window still shows it.
    const pid_t keeper = static_cast<pid_t>(form.ServidorVNC()->Pid());
    // Noted before the drop, so that the end of the test can check that this process is gone too.
    const pid_t firstX11vnc = X11vncOf(keeper);
    EXPECT_NE(firstX11vnc, 0);
    // The repeater keeps the records of dropped connections, so the reconnection raises the count
    // from 1 to 2 and is found at index 1.
    repeater.DropAll();
    ASSERT_TRUE(WaitFor([&] { return repeater.Count() >= 2; }, kReconnectMs)) << X11vncLog();
    EXPECT_EQ(repeater.Connections().at(1).id, "ID:" + id.toStdString());
    EXPECT_EQ(repeater.Connections().at(1).banner.substr(0, 8), "RFB 003.");
    EXPECT_EQ(form.lblIDSoporte->text(), id);
    EXPECT_TRUE(Alive(keeper));

    // Closing the window ends every process it started.
    const pid_t x11vnc = X11vncOf(keeper);
    // Looked up again, as the keeper may run another x11vnc after the drop. It must not be 0,
    // because Alive(0) is false and the check after the close would then prove nothing.
    ASSERT_NE(x11vnc, 0);
    form.close();
    // Checked without WaitFor: the processes must be gone by the time close() returns.
    EXPECT_FALSE(Alive(keeper));
    EXPECT_FALSE(Alive(x11vnc));
    EXPECT_FALSE(Alive(firstX11vnc));
    EXPECT_FALSE(form.ServidorVNC()->Activo());
    EXPECT_TRUE(m_inst.DailyLog().contains(QLatin1String("winvnc: x11vnc ended")))
        << m_inst.DailyLog().toStdString();
    EXPECT_FALSE(m_inst.DailyLog().contains(id)) << "the support ID is not written to the log";
}

TEST_F(LantivoVnc, APasswordFileBesideTheLauncherMakesTheServerAskForIt)
{
    for (const bool conClave : {false, true}) {
        SCOPED_TRACE(conClave ? "with winvnc.passwd" : "without a password file");
        const QString clave = m_inst.File("winvnc.passwd");
        // Makes the first pass start without a password file, whatever the folder held.
        QFile::remove(clave);
        if (conClave) {
            QProcess store;
            store.start(QStringLiteral("x11vnc"),
                        {QStringLiteral("-storepasswd"), QStringLiteral("s3creto"), clave});
            // The password file must be complete before Abre starts the server.
            ASSERT_TRUE(store.waitForFinished(10000));
            ASSERT_TRUE(QFile::exists(clave));
        }
        // The security types are read only in handshake mode; otherwise the list would stay empty.
        TTestRepeater repeater(/*handshake=*/true);
        Abre(repeater);
        ASSERT_TRUE(WaitFor([&] { return repeater.Count() >= 1; }, kConnectMs)) << X11vncLog();
        // RFB security types: 1 none, 2 VNC authentication.
        EXPECT_EQ(repeater.Connections().at(0).securityTypes, std::vector<int>{conClave ? 2 : 1});
        // The next pass starts another server, and a user can have only one at a time.
        m_form.reset();
    }
}

TEST_F(LantivoVnc, AnEntryNamedLikeThePasswordFileThatIsNoReadableFileKeepsTheServerOff)
{
    const QString clave = m_inst.File("winvnc.passwd");
    const struct {
        const char *caso;
        std::function<void()> prepara;
    } casos[] = {
        {"a link to nothing", [&] { ASSERT_TRUE(QFile::link(m_inst.File("borrado"), clave)); }},
        {"a folder", [&] { ASSERT_TRUE(QDir().mkdir(clave)); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(clave).constData(), 0600), 0); }},
        {"a file that cannot be read",
         [&] { ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/mem"), clave)); }},
    };
    for (const auto &c : casos) {
        SCOPED_TRACE(c.caso);
        QFile::remove(clave);
        QDir().rmdir(clave);
        c.prepara();
        TTestRepeater repeater;
        TfrmLantivo &form = Abre(repeater);
        // Said at once, and no VNC server was started at all.
        EXPECT_EQ(form.lblIDSoporte->text(), TfrmLantivo::kTextoSinConexion);
        EXPECT_FALSE(form.ServidorVNC()->Activo());
        EXPECT_EQ(m_inst.KeeperPid(), 0);
        const QString log = m_inst.DailyLog();
        EXPECT_TRUE(log.contains(QStringLiteral(
            "Lantivo: el soporte no puede conectarse: no se puede leer el archivo de contraseña ")))
            << log.toStdString();
        RunEventsFor(500);
        EXPECT_EQ(repeater.Count(), 0u);
        m_form.reset();
    }
}

TEST_F(LantivoVnc, NoOtherClientOfTheDisplayCanOpenAPortOrSendTheServerElsewhere)
{
    if (QStandardPaths::findExecutable(QStringLiteral("xprop")).isEmpty())
        QV_SKIP_WITHOUT("programs", "xprop is not installed (x11-utils)");
    TTestRepeater repeater, elsewhere;
    TfrmLantivo &form = Abre(repeater);
    ASSERT_TRUE(WaitFor([&] { return repeater.Count() >= 1; }, kConnectMs)) << X11vncLog();
    const pid_t keeper = static_cast<pid_t>(form.ServidorVNC()->Pid());
    const pid_t x11vnc = X11vncOf(keeper);
    ASSERT_NE(x11vnc, 0);
    const auto listening = [&] {
        for (const winvnc::TcpSocket &s : winvnc::TcpSocketsOf(x11vnc))
            if (s.listening)
                return true;
        return false;
    };
    EXPECT_FALSE(listening()) << "x11vnc listens on a port of its own";
    EXPECT_TRUE(winvnc::ConnectedToPort(x11vnc, repeater.Port()));

    // What any program on the display may do: ask x11vnc through its remote-control property
    // to listen on a port, and through the vncconnect property to connect to another viewer.
    const int port = FreePort();
    const auto xprop = [&](const QString &property, const QString &value) {
        QProcess p;
        EndWithTest(p);
        p.start(QStringLiteral("xprop"),
                {QStringLiteral("-root"), QStringLiteral("-f"), property, QStringLiteral("8s"),
                 QStringLiteral("-set"), property, value});
        ASSERT_TRUE(p.waitForFinished(10000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    };
    xprop(QStringLiteral("X11VNC_REMOTE"), QStringLiteral("cmd=rfbport:%1").arg(port));
    xprop(QStringLiteral("VNC_CONNECT"), QStringLiteral("127.0.0.1:%1").arg(elsewhere.Port()));
    // x11vnc looks at both many times a second; give it ample time to (wrongly) act.
    EXPECT_FALSE(WaitFor([&] { return listening() || elsewhere.Count() > 0; }, 3000))
        << X11vncLog();
    EXPECT_EQ(elsewhere.Count(), 0u);
    EXPECT_FALSE(CanConnect(port));
    // The support connection is untouched.
    EXPECT_EQ(X11vncOf(keeper), x11vnc);
    EXPECT_TRUE(winvnc::ConnectedToPort(x11vnc, repeater.Port()));
    EXPECT_EQ(repeater.Count(), 1u);
}

TEST_F(LantivoVnc, AfterShortSessionsTheServerIsBackAtTheRepeaterWithoutBackingOff)
{
    TTestRepeater repeater;
    TfrmLantivo &form = Abre(repeater);
    ASSERT_TRUE(WaitFor([&] { return repeater.Count() >= 1; }, kConnectMs)) << X11vncLog();
    const pid_t keeper = static_cast<pid_t>(form.ServidorVNC()->Pid());
    // Five sessions of a few seconds in a row, ended by the repeater (the viewer left) or by
    // x11vnc being killed. Backing off after each, as after runs that never reached the
    // repeater, would make it wait 1, 2, 4, 8 and 10 s.
    constexpr int kSessions = 5;
    for (int i = 1; i <= kSessions; ++i) {
        SCOPED_TRACE(i);
        RunEventsFor(300);
        if (i % 2) {
            repeater.DropAll();
        } else {
            const pid_t x11vnc = X11vncOf(keeper);
            ASSERT_NE(x11vnc, 0);
            ::kill(x11vnc, SIGKILL);
        }
        ASSERT_TRUE(WaitFor([&] { return repeater.Count() >= size_t(i) + 1; }, kReconnectMs))
            << X11vncLog();
        EXPECT_EQ(repeater.Connections().back().id,
                  "ID:" + form.lblIDSoporte->text().toStdString());
    }
    // What the keeper said each time: the short wait, never a longer one.
    const QString log = m_inst.DailyLog();
    static const QRegularExpression again(
        QStringLiteral("winvnc: x11vnc ended \\(([^)]*)\\) after [0-9.]+ s; "
                       "starting it again in ([0-9.]+ s)"));
    QStringList waits;
    for (auto it = again.globalMatch(log); it.hasNext();)
        waits << it.next().captured(2);
    EXPECT_EQ(waits, QStringList(kSessions, QStringLiteral("0.5 s"))) << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("winvnc: x11vnc reached the repeater")), kSessions + 1)
        << log.toStdString();
}

TEST_F(LantivoVnc, ASecondLauncherSaysSupportCantConnectAndLeavesTheFirstRunning)
{
    TTestRepeater repeater;
    TfrmLantivo &first = Abre(repeater);
    // The first server must be up and connected before the second launcher starts, or the two
    // would race for the place.
    ASSERT_TRUE(WaitFor([&] { return repeater.Count() >= 1; }, kConnectMs)) << X11vncLog();
    const pid_t keeper = static_cast<pid_t>(first.ServidorVNC()->Pid());

    // One VNC server per user: the second winvnc refuses, and the second window says so
    // instead of an ID that leads nowhere.
    TfrmLantivo second(m_inst.Path(), m_inst.Ini());
    second.FormCreate();
    EXPECT_NE(second.lblIDSoporte->text(), first.lblIDSoporte->text());
    ASSERT_TRUE(WaitFor(
        [&] { return second.lblIDSoporte->text() == TfrmLantivo::kTextoSinConexion; }, kEndMs));
    EXPECT_TRUE(m_inst.DailyLog().contains(QLatin1String("winvnc: already running")));

    // Closing it does not end the first launcher's server.
    second.close();
    EXPECT_TRUE(Alive(keeper));
    EXPECT_NE(X11vncOf(keeper), 0);
    // Count() includes connections that have ended, so 1 means that the second launcher never
    // reached the repeater and the first never had to reconnect.
    EXPECT_EQ(repeater.Count(), 1u);
    EXPECT_EQ(first.lblIDSoporte->text().size(), 6);
}

TEST_F(LantivoVnc, AMissingVncServerIsLoggedAndTheWindowSaysSupportCantConnect)
{
    QTemporaryDir vacia;
    // The order matters: the second case removes the winvnc link, and nothing in the loop puts it
    // back.
    const struct {
        const char *caso;
        bool quitaWinVnc;
        const char *enLog;
    } casos[] = {
        {"no x11vnc on PATH", false, "x11vnc not found on PATH"},
        {"no winvnc beside the launcher nor on PATH", true, "no se encontró winvnc"},
    };
    for (const auto &c : casos) {
        SCOPED_TRACE(c.caso);
        if (c.quitaWinVnc)
            QFile::remove(m_inst.File("winvnc"));
        qputenv("PATH", vacia.path().toLocal8Bit());
        TTestRepeater repeater;
        TfrmLantivo &form = Abre(repeater);
        // An EXPECT, so that a time-out still goes on to check and print the log.
        EXPECT_TRUE(WaitFor(
            [&] { return form.lblIDSoporte->text() == TfrmLantivo::kTextoSinConexion; }, kEndMs));
        const QString log = m_inst.DailyLog();
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.enLog))) << log.toStdString();
        EXPECT_TRUE(log.contains(QLatin1String("Lantivo: el soporte no puede conectarse")))
            << log.toStdString();
        EXPECT_EQ(repeater.Count(), 0u);
        m_form.reset();
    }
}

TEST_F(LantivoVnc, KillingTheLauncherEndsItsVncServer)
{
    // The real program, from a folder of its own beside its settings file and winvnc.
    ASSERT_TRUE(QFile::copy(BuiltProgram("Lantivo"), m_inst.File("Lantivo")));
    TTestRepeater repeater;
    m_inst.WriteRepeaterIni(repeater.Port());
    QProcess lantivo;
    EndWithTest(lantivo);
    // Taken from the current environment, so it carries the display and runtime folder that SetUp
    // set. The xcb platform makes the program draw on that Xvfb display.
    QProcessEnvironment entorno = QProcessEnvironment::systemEnvironment();
    entorno.insert("QT_QPA_PLATFORM", "xcb");
    lantivo.setProcessEnvironment(entorno);
    lantivo.setProcessChannelMode(QProcess::ForwardedChannels);
    lantivo.start(m_inst.File("Lantivo"), {});
    ASSERT_TRUE(lantivo.waitForStarted());
    ASSERT_TRUE(WaitFor([&] { return repeater.Count() >= 1; }, kConnectMs)) << X11vncLog();

    // There is no form in this process to ask, so the keeper's pid comes from its pid file.
    const pid_t keeper = m_inst.KeeperPid();
    ASSERT_TRUE(Alive(keeper));
    EXPECT_EQ(ChildrenOf(static_cast<pid_t>(lantivo.processId())), std::vector<pid_t>{keeper});
    const pid_t x11vnc = X11vncOf(keeper);
    ASSERT_NE(x11vnc, 0);

    // This sends SIGKILL, so no clean-up code of the launcher can run; the keeper has to end
    // without its help.
    lantivo.kill();
    ASSERT_TRUE(lantivo.waitForFinished(kEndMs));
    // The keeper and x11vnc end some time after the launcher, so this waits for both.
    EXPECT_TRUE(WaitFor([&] { return !Alive(keeper) && !Alive(x11vnc); }, kEndMs))
        << "winvnc " << Alive(keeper) << ", x11vnc " << Alive(x11vnc);
    // It ended in order, not killed: its pid file was emptied.
    EXPECT_EQ(m_inst.KeeperPid(), 0);
}
