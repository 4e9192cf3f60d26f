// The program settings file as the main window reads and writes it, and the FTP settings
// dialog as a user fills it in.
#include "FTPFrm.h"
#include "MainFrm.h"
#include "ProgramFilesGuard.h"
#include "VmkDialogs.h"
#include "VmkIniFile.h"
#include "segVmk.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

namespace
{

// Runs the main window on the real settings path and checks both directions: what LeeINI takes
// from the file, and what GuardaINI or OK in the FTP dialog puts into it. A test builds a window,
// calls LeeINI itself, changes fields directly or through RunFtpDialog, then looks at the file
// with TIniFile or a second window. PassBloqueo and RutaReproductor are globals that outlive a
// window, so the test that sets them clears them before it ends.
class ProgramSettingsTest : public ::testing::Test
{
protected:
    // Built with the fixture before the test body and destroyed after it, when the body's windows
    // are already gone, so the old files come back last.
    ProgramFilesGuard m_files{
        {TfrmMain::ProgramSettingsPath(), TfrmMain::FtpQueuePath(), TfrmMain::FtpJournalPath()}};

    static QString Ini() { return TfrmMain::ProgramSettingsPath(); }

    // Runs the FTP menu item; `fill` plays the user in the open dialog.
    static void RunFtpDialog(TfrmMain &w, const std::function<void(TfrmFTP &)> &fill)
    {
        bool seen = false;
        // The menu item blocks while its dialog is open, so the user's part is queued first and
        // runs in the dialog's own event loop. The ASSERT leaves just this lambda; seen then stays
        // false and the check after the click fails too.
        QTimer::singleShot(0, [&] {
            auto *dlg = qobject_cast<TfrmFTP *>(QApplication::activeModalWidget());
            ASSERT_NE(dlg, nullptr);
            seen = true;
            fill(*dlg);
            // A fill that pressed a button has already hidden the dialog; one that left it open
            // would keep the menu call from returning.
            if (dlg->isVisible())
                dlg->reject();
        });
        w.mnuConfigFTPClick();
        EXPECT_TRUE(seen);
    }
};

} // namespace

TEST_F(ProgramSettingsTest, FirstStartReadsDefaultsAndCreatesNoFile)
{
    TfrmMain w;
    w.LeeINI();
    EXPECT_EQ(PassBloqueo, "");
    EXPECT_EQ(RutaReproductor, "");
    EXPECT_EQ(w.SMTPPuerto, 25);
    EXPECT_EQ(w.LimiteMB, 0);
    EXPECT_FALSE(w.AvisosActivos);
    EXPECT_FALSE(w.Timer->isActive());
    EXPECT_EQ(w.FTPPuerto, 21);
    EXPECT_FALSE(w.FTPActivo);
    EXPECT_EQ(w.MinArchivo, 60);
    EXPECT_FALSE(w.Remitente.isEmpty());
    EXPECT_FALSE(QFile::exists(Ini()));
}

TEST_F(ProgramSettingsTest, GuardaINIWritesItsKeysAndKeepsTheRest)
{
    {
        // The inner block ends this TIniFile before the window reads the same path.
        TIniFile ini(Ini());
        ini.WriteInteger("CONFIG", "ESTACIONES", 3);
        ini.WriteString("CONFIG", "MAIL", "a@x.mx;b@x.mx");
        ini.WriteString("OTRA", "Clave", "valor");
    }
    TfrmMain w;
    w.LeeINI();
    PassBloqueo = MD5Hex("secreto");
    RutaReproductor = "/rec/XEW";
    w.FTPServer = "ftp.example.mx";
    w.FTPUsuario = "grabador";
    w.FTPPass = "p@ss wörd";
    w.FTPRuta = "/recs/";
    w.FTPPuerto = 2121;
    w.FTPActivo = true;
    w.MinArchivo = 15;
    w.GuardaINI();

    const QString text = QString::fromUtf8(ProgramFilesGuard::Read(Ini()));
    // Looks for the ASCII start of the password, so the result does not hang on how the ö is
    // encoded.
    EXPECT_FALSE(text.contains("p@ss")) << "the FTP password is stored enciphered";
    const TIniFile ini(Ini());
    // Comparing with a fresh CifraTexto call needs the cipher to give the same text for the same
    // input.
    EXPECT_EQ(ini.ReadString("FTP", "Pass", ""), CifraTexto("p@ss wörd", true));
    EXPECT_EQ(ini.ReadString("FTP", "Activo", ""), "1");
    EXPECT_EQ(ini.ReadString("OTRA", "Clave", ""), "valor");
    EXPECT_EQ(ini.ReadInteger("CONFIG", "ESTACIONES", 0), 3);
    // Compares the whole list, so an extra key or a changed order fails as well.
    EXPECT_EQ(ini.ReadSection("FTP"),
              QStringList({"Server", "Usuario", "Pass", "Ruta", "Puerto", "Activo"}));

    TfrmMain again;
    // Emptied so that the values checked below must come from the file and not from the first
    // window's work.
    PassBloqueo.clear();
    RutaReproductor.clear();
    again.LeeINI();
    EXPECT_EQ(PassBloqueo, MD5Hex("secreto"));
    EXPECT_EQ(RutaReproductor, "/rec/XEW");
    EXPECT_EQ(again.Mail, "a@x.mx;b@x.mx");
    EXPECT_EQ(again.FTPServer, "ftp.example.mx");
    EXPECT_EQ(again.FTPUsuario, "grabador");
    EXPECT_EQ(again.FTPPass, "p@ss wörd");
    EXPECT_EQ(again.FTPRuta, "/recs/");
    EXPECT_EQ(again.FTPPuerto, 2121);
    EXPECT_TRUE(again.FTPActivo);
    EXPECT_EQ(again.MinArchivo, 15);
    PassBloqueo.clear();
    RutaReproductor.clear();
}

TEST_F(ProgramSettingsTest, FtpDialogShowsTheSettingsAndOkSavesThem)
{
    TfrmMain w;
    w.LeeINI();
    // Set in memory with no file on disk, so the dialog has to be filled from the window's fields.
    w.FTPServer = "127.0.0.1";
    w.FTPPass = "clave";
    w.FTPPuerto = 21;
    RunFtpDialog(w, [](TfrmFTP &d) {
        EXPECT_EQ(d.windowTitle(), "Servidor FTP");
        EXPECT_EQ(d.edServer->text(), "127.0.0.1");
        EXPECT_EQ(d.edPassword->text(), "clave");
        EXPECT_EQ(d.edPassword->echoMode(), QLineEdit::Password);
        EXPECT_EQ(d.edPassword->displayText(), "*****");
        EXPECT_FALSE(d.chkActivo->isChecked());
        d.edServer->setText(" ftp.local ");
        d.edPort->setValue(2121);
        d.edUsername->setText("u");
        d.edPassword->setText("nueva");
        d.edRuta->setText("recs/");
        d.chkActivo->setChecked(true);
        d.btnAceptar->click();
    });
    EXPECT_EQ(w.FTPServer, " ftp.local ") << "typed values are taken as they stand";
    EXPECT_TRUE(w.FTPActivo);
    EXPECT_TRUE(w.tmrFTP->isActive());
    EXPECT_EQ(w.pnlStatus->height(), TfrmMain::kStatusHeight);
    const TIniFile ini(Ini());
    EXPECT_EQ(ini.ReadInteger("FTP", "Puerto", 0), 2121);
    EXPECT_EQ(ini.ReadString("FTP", "Ruta", ""), "recs/");
    EXPECT_EQ(CifraTexto(ini.ReadString("FTP", "Pass", ""), false), "nueva");

    // Switched off again: the timer stops and the status panel is hidden.
    RunFtpDialog(w, [](TfrmFTP &d) {
        d.chkActivo->setChecked(false);
        d.btnAceptar->click();
    });
    EXPECT_FALSE(w.tmrFTP->isActive());
    EXPECT_EQ(w.pnlStatus->height(), 0);
    // The default is true, so a missing key would fail here; the false has to be stored in the
    // file.
    EXPECT_FALSE(TIniFile(Ini()).ReadBool("FTP", "Activo", true));
}

TEST_F(ProgramSettingsTest, FtpDialogCancelOrCloseWritesNothing)
{
    TfrmMain w;
    w.LeeINI();
    w.FTPActivo = true; // the timer is off, so leaving the dialog must switch it on
    for (bool closeBox : {false, true}) {
        SCOPED_TRACE(closeBox);
        RunFtpDialog(w, [closeBox](TfrmFTP &d) {
            d.edServer->setText("otro");
            d.chkActivo->setChecked(false);
            if (closeBox)
                d.close();
            else
                d.btnCancelar->click();
        });
        EXPECT_EQ(w.FTPServer, "");
        EXPECT_TRUE(w.FTPActivo);
        EXPECT_TRUE(w.tmrFTP->isActive());
        EXPECT_FALSE(QFile::exists(Ini()));
        // Stopped so that the second pass, through the close box, must start the timer again by
        // itself.
        w.tmrFTP->stop();
    }
}
