// The disk-space alert as the main window runs it: one mail when the smallest free space of
// the decks' roots falls below the limit, a failed mail logged, shown once for a run of
// failures and tried again,
// and the alert settings dialog with its test mail.
#include "../recorder_net/UploadTestSupport.h"
#include "ConfDecks.h"
#include "ConfigAvisosFrm.h"
#include "Deck1Frm.h"
#include "MainFrm.h"
#include "ProgramFilesGuard.h"
#include "ServiceSupport.h"
#include "VmkDialogs.h"
#include "VmkIniFile.h"
#include "WindowTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sys/statvfs.h>

using namespace uploadtest;

namespace
{

// Each test calls WriteSettings before it builds the window, because the window loads its settings
// from those files. It then puts Stat() in place of the window's disk query and drives TimerTimer
// by hand, so free space is whatever m_free says.
class AlertWindowTest : public AnsweredDialogsTest
{
protected:
    // Two decks recording under `root` (one with mixed-case folders) and alerts on.
    void WriteSettings(const QString &smtpPort, int limite)
    {
        TIniFile ini(TfrmMain::ProgramSettingsPath());
        ini.WriteInteger("CONFIG", "ESTACIONES", 2);
        ini.WriteString("CONFIG", "MAIL", "ingeniero@estacion.mx;jefe@estacion.mx");
        ini.WriteString("CONFIG", "SMTPServer", "127.0.0.1");
        ini.WriteString("CONFIG", "SMTPPuerto", smtpPort);
        ini.WriteInteger("CONFIG", "LIMITEMB", limite);
        ini.WriteBool("CONFIG", "ACTIVO", true);
        ini.WriteString("CONFIG", "REMITENTE", "grabador@estacion.mx");
        // The two passes match the ESTACIONES value of 2 written above; deck 0 becomes XE0 under
        // m_roots[0] and deck 1 becomes XE1 under m_roots[1].
        for (int i = 0; i < 2; ++i) {
            TConfDeck c;
            c.Estacion = QStringLiteral("XE%1").arg(i);
            c.Ruta = m_roots[i];
            deck::GuardaConfDeck(deck::RutaConfDecks(), i, c);
        }
    }

    // Stands in for statvfs: it notes the path in `asked` and answers from m_free. A path with no
    // entry fails with -1, and the look-up compares exact strings, so keys must be spelled as the
    // window asks for them. The function holds `this` and must not outlive the fixture.
    TStatFS Stat()
    {
        return [this](const QByteArray &path, struct statvfs *out) {
            asked << QString::fromLocal8Bit(path);
            const auto it = m_free.find(QString::fromLocal8Bit(path));
            if (it == m_free.end())
                return -1;
            *out = {};
            // With a fragment size of 1, f_bavail counts plain bytes, so the values in m_free are
            // bytes.
            out->f_frsize = 1;
            out->f_bavail = fsblkcnt_t(it->second);
            return 0;
        };
    }

    // Gives whatever the sink's folder holds, including mail from earlier tests, so callers
    // compare with a count taken beforehand.
    static QStringList Mails()
    {
        QDir d(Env("QV_SMTP_DIR"));
        // Oldest first: the sink numbers its messages 1.eml, 2.eml, ...
        QStringList names = d.entryList({"*.eml"}, QDir::Files);
        // Compared as numbers, since as text "10.eml" would come before "2.eml" and last() would
        // not be the newest mail.
        std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
            return a.section('.', 0, 0).toInt() < b.section('.', 0, 0).toInt();
        });
        QStringList out;
        for (const QString &n : names)
            out << QString::fromUtf8(ReadAll(d.filePath(n)));
        return out;
    }

    ProgramFilesGuard m_files{{TfrmMain::ProgramSettingsPath(), TfrmMain::FtpQueuePath(),
                               TfrmMain::FtpJournalPath(), deck::RutaConfDecks()}};
    QTemporaryDir m_tmp;
    // Built from m_tmp's path, so m_tmp must stay declared above it.
    QStringList m_roots{m_tmp.path() + "/Grabaciones/", m_tmp.path() + "/OtroDisco/Rec/"};
    // Free bytes by folder path; left empty, it makes each query through Stat() fail.
    std::map<QString, qint64> m_free;
    QStringList asked;
};

} // namespace

TEST_F(AlertWindowTest, OneMailWhenTheSmallestRootFallsBelowTheLimit)
{
    if (Env("QV_SMTP_PORT").isEmpty())
        QV_SKIP_WITHOUT("smtp", "the mail sink is not running");
    ASSERT_TRUE(QDir().mkpath(m_roots[0]));
    ASSERT_TRUE(QDir().mkpath(m_roots[1]));
    WriteSettings(Env("QV_SMTP_PORT"), 100);
    TfrmMain w;
    ASSERT_TRUE(w.FormCreate());
    ClearDialogsShownForTests(); // the start-up box of the incomplete decks
    EXPECT_TRUE(w.Timer->isActive());
    w.StatFS = Stat();
    const QString a = QDir::cleanPath(m_roots[0]);
    const QString b = QDir::cleanPath(m_roots[1]);
    const qsizetype before = Mails().size();

    m_free = {{a, 100LL << 20}, {b, 900LL << 20}}; // exactly at the limit: no alert
    w.TimerTimer();
    EXPECT_EQ(w.MBLibres, 100);
    EXPECT_TRUE(w.Timer->isActive());
    EXPECT_FALSE(w.EnvioAviso().Ocupado());

    m_free = {{a, 900LL << 20}, {b, (100LL << 20) - 1}}; // one byte short of 100 MB
    w.TimerTimer();
    EXPECT_EQ(w.MBLibres, 99);
    EXPECT_FALSE(w.Timer->isActive()) << "one alert per arming";
    ASSERT_TRUE(decktest::WaitFor([&] { return Mails().size() == before + 1; }, 10000));
    EXPECT_TRUE(Mails().last().contains("solo quedan 99 megabytes libres."));
    // The roots are measured as the decks hold them, and left as they were.
    EXPECT_EQ(w.Decks[0]->Ruta, m_roots[0]);
    EXPECT_EQ(w.Decks[1]->Ruta, m_roots[1]);
    EXPECT_TRUE(asked.contains(b));
    EXPECT_TRUE(DialogsShownForTests().empty());

    // Leaving the alert dialog (either way) reads the settings again and re-arms the timer.
    QTimer::singleShot(0, [] {
        if (auto *d = qobject_cast<TfrmConfigAvisos *>(QApplication::activeModalWidget()))
            d->btnCancelar->click();
    });
    w.mnuConfigAvisosClick();
    EXPECT_TRUE(w.Timer->isActive());
}

// A mail server that stays down: every try is logged, the box comes once for the run of
// failures (not again at every tick after it was closed), and again only after a mail went.
TEST_F(AlertWindowTest, FailedMailIsLoggedEveryTimeAndShownOncePerRunOfFailures)
{
    WriteSettings("1", 100); // nothing listens on port 1
    TfrmMain w;
    ASSERT_TRUE(w.FormCreate());
    w.StatFS = Stat(); // every query fails: 0 MB free
    LogCapture log;
    int boxes = 0;
    SetDialogResponderForTests([&](const TDialogRequest &r, QString &) {
        ++boxes;
        EXPECT_EQ(r.kind, TDialogKind::Message);
        // The next failure arrives while this box is still open.
        emit w.EnvioAviso().Terminado(false, "otra vez");
        return int(mrOk);
    });
    w.TimerTimer();
    EXPECT_EQ(w.MBLibres, 0);
    EXPECT_FALSE(w.Timer->isActive());
    ASSERT_TRUE(decktest::WaitFor([&] { return boxes > 0 && !w.EnvioAviso().Ocupado(); }, 10000));
    QApplication::processEvents();
    EXPECT_EQ(boxes, 1);
    EXPECT_TRUE(w.Timer->isActive()) << "the next tick tries again";

    // The next ticks, after the box was closed, fail again: logged, not shown.
    for (int tick = 0; tick < 2; ++tick) {
        w.TimerTimer();
        ASSERT_TRUE(decktest::WaitFor([&] { return !w.EnvioAviso().Ocupado(); }, 10000));
        QApplication::processEvents();
    }
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(log.Text().count("Aviso - Error al mandar el correo de disco: "), 4)
        << log.Text().toStdString();

    // A mail that goes out ends the run: the next failure is shown again.
    emit w.EnvioAviso().Terminado(true, QString());
    emit w.EnvioAviso().Terminado(false, "de nuevo");
    QApplication::processEvents();
    EXPECT_EQ(boxes, 2);
}

TEST_F(AlertWindowTest, DialogStoresOnAceptarOnlyAndSendsATestMail)
{
    const QString port = Env("QV_SMTP_PORT");
    if (port.isEmpty())
        QV_SKIP_WITHOUT("smtp", "the mail sink is not running");
    WriteSettings(port, 100);
    TfrmMain w;
    w.LeeINI();
    const QString ini = TfrmMain::ProgramSettingsPath();

    // Cancelar after changes writes nothing.
    QTimer::singleShot(0, [] {
        auto *d = qobject_cast<TfrmConfigAvisos *>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->edServer->text(), "127.0.0.1");
        EXPECT_EQ(d->edLimiteMB->value(), 100);
        EXPECT_TRUE(d->chkActivar->isChecked());
        d->edLimiteMB->setValue(5000);
        d->chkActivar->setChecked(false);
        d->btnCancelar->click();
    });
    w.mnuConfigAvisosClick();
    EXPECT_EQ(TIniFile(ini).ReadInteger("CONFIG", "LIMITEMB", 0), 100);
    EXPECT_EQ(w.LimiteMB, 100);
    EXPECT_TRUE(w.Timer->isActive());

    // The test mail, sent and refused, then Aceptar.
    const qsizetype before = Mails().size();
    QStringList shown;
    SetDialogResponderForTests([&](const TDialogRequest &r, QString &) {
        shown << r.text;
        return int(mrOk);
    });
    QTimer::singleShot(0, [&] {
        auto *d = qobject_cast<TfrmConfigAvisos *>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        for (const char *to : {"ingeniero@estacion.mx", "rechazo@estacion.mx"}) {
            d->edMail->setText(to);
            d->btnMensajePrueba->click();
            EXPECT_FALSE(d->btnMensajePrueba->isEnabled());
            const qsizetype n = shown.size();
            EXPECT_TRUE(decktest::WaitFor([&] { return shown.size() > n; }, 10000));
        }
        d->edMail->setText("a@estacion.mx, b@estacion.mx");
        d->edLimiteMB->setValue(1234567); // above the dialog's maximum
        d->edPuerto->setValue(2525);
        d->chkActivar->setChecked(false);
        d->btnAceptar->click();
    });
    w.mnuConfigAvisosClick();
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0], "El mensaje de prueba fue enviado.");
    EXPECT_TRUE(shown[1].contains("550")) << shown[1].toStdString();
    const QStringList mails = Mails();
    ASSERT_EQ(mails.size(), before + 1);
    EXPECT_TRUE(
        mails.last().contains("Este es un mensaje de prueba generado por Vormak Quorvane."));
    EXPECT_TRUE(mails.last().contains("X-Sobre-De: grabador@estacion.mx"));

    const TIniFile after(ini);
    EXPECT_EQ(after.ReadString("CONFIG", "MAIL", ""), "a@estacion.mx, b@estacion.mx");
    EXPECT_EQ(after.ReadInteger("CONFIG", "LIMITEMB", 0), 1000000);
    EXPECT_EQ(after.ReadInteger("CONFIG", "SMTPPuerto", 0), 2525);
    EXPECT_FALSE(after.ReadBool("CONFIG", "ACTIVO", true));
    EXPECT_FALSE(w.Timer->isActive()) << "read again: alerts are off now";
    EXPECT_EQ(w.SMTPPuerto, 2525);
}
