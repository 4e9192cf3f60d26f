// The launcher on a real VNC server: its window, winvnc and x11vnc on a private Xvfb display,
// and the test repeater on loopback.
#include "LantivoFrm.h"
#include "ServiceSupport.h"
#include "ServidorVNC.h"
#include "SupportTestUtil.h"
#include "TestRepeater.h"
#include "vmkDebugUtils.h"

#include <QLabel>
#include <QProcess>

#include <gtest/gtest.h>

#include <memory>

using namespace supporttest;

namespace
{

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
        for (pid_t child : ChildrenOf(keeper))
            if (ExeName(child) == QLatin1String("x11vnc"))
                return child;
        return 0;
    }

    std::string X11vncLog() const
    {
        QFile f(m_inst.Runtime() + QStringLiteral("/winvnc-x11vnc.log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll().right(3000).toStdString() : "";
    }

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

    TTestRepeater::Connection first = repeater.Connections().at(0);
    EXPECT_EQ(first.id, "ID:" + id.toStdString());
    EXPECT_TRUE(first.paddedWithNul);
    EXPECT_EQ(first.banner.substr(0, 8), "RFB 003.");
    EXPECT_EQ(first.banner.back(), '\n');
    EXPECT_EQ(form.lblIDSoporte->text(), id);

    // The repeater drops the connection: the same ID comes back within a few seconds, and the
    // window still shows it.
    const pid_t keeper = static_cast<pid_t>(form.ServidorVNC()->Pid());
    const pid_t firstX11vnc = X11vncOf(keeper);
    EXPECT_NE(firstX11vnc, 0);
    repeater.DropAll();
    ASSERT_TRUE(WaitFor([&] { return repeater.Count() >= 2; }, kReconnectMs)) << X11vncLog();
    EXPECT_EQ(repeater.Connections().at(1).id, "ID:" + id.toStdString());
    EXPECT_EQ(repeater.Connections().at(1).banner.substr(0, 8), "RFB 003.");
    EXPECT_EQ(form.lblIDSoporte->text(), id);
    EXPECT_TRUE(Alive(keeper));

    // Closing the window ends every process it started.
    const pid_t x11vnc = X11vncOf(keeper);
    ASSERT_NE(x11vnc, 0);
    form.close();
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
        QFile::remove(clave);
        if (conClave) {
            QProcess store;
            store.start(QStringLiteral("x11vnc"),
                        {QStringLiteral("-storepasswd"), QStringLiteral("s3creto"), clave});
            ASSERT_TRUE(store.waitForFinished(10000));
            ASSERT_TRUE(QFile::exists(clave));
        }
        TTestRepeater repeater(/*handshake=*/true);
        Abre(repeater);
        ASSERT_TRUE(WaitFor([&] { return repeater.Count() >= 1; }, kConnectMs)) << X11vncLog();
        // RFB security types: 1 none, 2 VNC authentication.
        EXPECT_EQ(repeater.Connections().at(0).securityTypes, std::vector<int>{conClave ? 2 : 1});
        m_form.reset();
    }
}

TEST_F(LantivoVnc, ASecondLauncherSaysSupportCantConnectAndLeavesTheFirstRunning)
{
    TTestRepeater repeater;
    TfrmLantivo &first = Abre(repeater);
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
    EXPECT_EQ(repeater.Count(), 1u);
    EXPECT_EQ(first.lblIDSoporte->text().size(), 6);
}

TEST_F(LantivoVnc, AMissingVncServerIsLoggedAndTheWindowSaysSupportCantConnect)
{
    QTemporaryDir vacia;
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
    QProcessEnvironment entorno = QProcessEnvironment::systemEnvironment();
    entorno.insert("QT_QPA_PLATFORM", "xcb");
    lantivo.setProcessEnvironment(entorno);
    lantivo.setProcessChannelMode(QProcess::ForwardedChannels);
    lantivo.start(m_inst.File("Lantivo"), {});
    ASSERT_TRUE(lantivo.waitForStarted());
    ASSERT_TRUE(WaitFor([&] { return repeater.Count() >= 1; }, kConnectMs)) << X11vncLog();

    const pid_t keeper = m_inst.KeeperPid();
    ASSERT_TRUE(Alive(keeper));
    EXPECT_EQ(ChildrenOf(static_cast<pid_t>(lantivo.processId())), std::vector<pid_t>{keeper});
    const pid_t x11vnc = X11vncOf(keeper);
    ASSERT_NE(x11vnc, 0);

    lantivo.kill();
    ASSERT_TRUE(lantivo.waitForFinished(kEndMs));
    EXPECT_TRUE(WaitFor([&] { return !Alive(keeper) && !Alive(x11vnc); }, kEndMs))
        << "winvnc " << Alive(keeper) << ", x11vnc " << Alive(x11vnc);
    // It ended in order, not killed: its pid file was emptied.
    EXPECT_EQ(m_inst.KeeperPid(), 0);
}
