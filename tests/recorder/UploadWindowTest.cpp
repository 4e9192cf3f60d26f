// The upload queue as the main window runs it: the list and the queue file empty as files
// reach the server, a run's error in the status line, the queue's changes during a run, the
// files the decks finish while the program closes, and one box at a time for a queue file
// that cannot be written.
#include "../recorder_net/UploadTestSupport.h"
#include "ConfDecks.h"
#include "Deck1Frm.h"
#include "MainFrm.h"
#include "ProgramFilesGuard.h"
#include "ServiceSupport.h"
#include "VmkDialogs.h"
#include "VmkIniFile.h"
#include "WindowTestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QTimer>
#include <gtest/gtest.h>

using namespace uploadtest;

namespace
{

class UploadWindowTest : public AnsweredDialogsTest
{
protected:
    static void Point(TfrmMain &w, const Server &srv)
    {
        w.FTPServer = srv.settings.Server;
        w.FTPPuerto = srv.settings.Puerto;
        w.FTPUsuario = srv.settings.Usuario;
        w.FTPPass = srv.settings.Pass;
        w.FTPRuta = srv.folder + QLatin1Char('/');
    }

    QString Recording(const QString &name, qsizetype size, quint32 seed = 1)
    {
        const QString path = m_local.path() + "/" + name;
        EXPECT_TRUE(WriteAll(path, RandomBytes(size, seed)));
        return path;
    }

    ProgramFilesGuard m_files{{TfrmMain::ProgramSettingsPath(), TfrmMain::FtpQueuePath(),
                               TfrmMain::FtpJournalPath(), deck::RutaConfDecks()}};
    QTemporaryDir m_local;
};

} // namespace

TEST_F(UploadWindowTest, QueueEmptiesAsFilesReachTheServer)
{
    Server srv = Vsftpd("window");
    if (!srv.ok)
        QV_SKIP_WITHOUT("vsftpd", srv.why.toStdString());
    TfrmMain w;
    Point(w, srv);
    const QString a = Recording("XEW_1.mp3", 200000, 1);
    const QString b = Recording("XEB_1.mp3", 3000, 2);
    w.EncolarArchivoFTP(a);
    w.EncolarArchivoFTP(b);
    ASSERT_EQ(w.lbFTP->count(), 2);
    EXPECT_FALSE(w.tmrFTP->isActive()) << "uploads are off";

    w.mnuFtpTransferenciaClick();
    EXPECT_FALSE(w.tmrFTP->isActive()) << "the timer rests while a run goes on";
    ASSERT_TRUE(decktest::WaitFor([&] { return !w.SubidaFTP().Running() && w.lbFTP->count() == 0; },
                                  20000));
    EXPECT_EQ(ProgramFilesGuard::Read(TfrmMain::FtpQueuePath()), QByteArray());
    const QString dir = srv.home + "/" + srv.folder + "/";
    EXPECT_EQ(ReadAll(dir + "XEW/XEW_1.mp3"), ReadAll(a));
    EXPECT_EQ(ReadAll(dir + "XEB/XEB_1.mp3"), ReadAll(b));
    EXPECT_TRUE(w.tmrFTP->isActive()) << "a run from the menu leaves the timer on";
    EXPECT_EQ(w.pbProgress->value(), 0);
    EXPECT_EQ(w.lblStatus->text(), "Desconectado.");
}

TEST_F(UploadWindowTest, FailedRunShowsItsErrorAndKeepsTheQueue)
{
    Server srv = FaultServer("window", "stor550");
    if (!srv.ok)
        QV_SKIP_WITHOUT("ftp-fault", srv.why.toStdString());
    TfrmMain w;
    Point(w, srv);
    const QString a = Recording("XEW_1.mp3", 1000);
    w.EncolarArchivoFTP(a);
    w.tmrFTPTimer();
    ASSERT_TRUE(decktest::WaitFor([&] { return !w.SubidaFTP().Running(); }, 20000));
    QApplication::processEvents();
    EXPECT_TRUE(w.lblStatus->text().contains("550")) << w.lblStatus->text().toStdString();
    ASSERT_EQ(w.lbFTP->count(), 1);
    EXPECT_EQ(ProgramFilesGuard::Read(TfrmMain::FtpQueuePath()), (a + "\r\n").toLocal8Bit());
    EXPECT_TRUE(DialogsShownForTests().empty()) << "upload errors go to the status line";
}

TEST_F(UploadWindowTest, ClearAndNewFilesDuringARunNeverRemoveTheWrongEntry)
{
    Server srv = FaultServer("window", "lento");
    if (!srv.ok)
        QV_SKIP_WITHOUT("ftp-fault", srv.why.toStdString());
    TfrmMain w;
    Point(w, srv);
    const QString big = Recording("XEW_big.mp3", 5 << 20, 1);
    const QString cleared = Recording("XEW_cleared.mp3", 100, 2);
    const QString added = Recording("XEW_added.mp3", 100, 3);
    w.EncolarArchivoFTP(big);
    w.EncolarArchivoFTP(cleared);
    w.tmrFTPTimer();
    ASSERT_TRUE(decktest::WaitFor([&] { return w.pbProgress->value() > 0; }, 10000));
    w.mnuFtpLimpiarClick();
    EXPECT_EQ(w.lbFTP->count(), 0);
    w.EncolarArchivoFTP(added);
    w.tmrFTPTimer(); // a second run while one goes on does nothing
    ASSERT_TRUE(decktest::WaitFor([&] { return !w.SubidaFTP().Running(); }, 30000));
    QApplication::processEvents();
    // The big file went out (it was in flight), the added one followed, the cleared one not.
    const QString dir = srv.home + "/" + srv.folder + "/XEW/";
    EXPECT_EQ(ReadAll(dir + "XEW_big.mp3"), ReadAll(big));
    EXPECT_EQ(ReadAll(dir + "XEW_added.mp3"), ReadAll(added));
    EXPECT_FALSE(QFileInfo::exists(dir + "XEW_cleared.mp3"));
    EXPECT_EQ(w.lbFTP->count(), 0);
    EXPECT_EQ(ProgramFilesGuard::Read(TfrmMain::FtpQueuePath()), QByteArray());
}

TEST_F(UploadWindowTest, FilesFinishedWhileClosingReachTheQueueFile)
{
    TfrmMain w;
    ASSERT_TRUE(w.FormCreate());
    ASSERT_EQ(w.Decks.size(), 1);
    // Announced by the deck as it closes, delivered through the event loop that is ending.
    emit w.Decks[0]->ArchivoCerrado("/rec/XEW/XEW_20240513_235500.mp3");
    w.FormClose();
    EXPECT_EQ(ProgramFilesGuard::Read(TfrmMain::FtpQueuePath()),
              QByteArray("/rec/XEW/XEW_20240513_235500.mp3\r\n"));
}

TEST_F(UploadWindowTest, RepeatedQueueFileFailureShowsOneBoxAtATime)
{
    TfrmMain w;
    ASSERT_TRUE(QDir().mkdir(TfrmMain::FtpQueuePath())); // a folder where the file should be
    LogCapture log;
    int boxes = 0;
    SetDialogResponderForTests([&](const TDialogRequest &, QString &) {
        // While the box is open, more closed files arrive and fail the same way.
        ++boxes;
        w.EncolarArchivoFTP("/rec/XEW/XEW_2.mp3");
        w.EncolarArchivoFTP("/rec/XEW/XEW_3.mp3");
        return int(mrOk);
    });
    w.EncolarArchivoFTP("/rec/XEW/XEW_1.mp3");
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(w.lbFTP->count(), 3) << "nothing queued is lost";
    EXPECT_EQ(log.Text().count("No se pudo guardar la cola FTP"), 3) << log.Text().toStdString();
}
