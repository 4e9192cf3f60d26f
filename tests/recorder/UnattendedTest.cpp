// The main window with nobody at the screen: the start-up's error boxes come after the decks'
// schedules start and the decks record while they are open; the program's end shows no box and
// ends also with a box open (a termination signal to the real program); a queue file that
// cannot be read leaves the journal of recordings in progress for a later start.
#include "../recorder_net/UploadTestSupport.h"
#include "ConfDecks.h"
#include "DeckTestSupport.h"
#include "FtpJournal.h"
#include "MainFrm.h"
#include "ProgramFilesGuard.h"
#include "ServiceSupport.h"
#include "VmkDialogs.h"
#include "VmkIniFile.h"
#include "WindowTestSupport.h"

#include "EncoderProcess.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

namespace
{

class UnattendedTest : public AnsweredDialogsTest
{
protected:
    void WriteProgramSettings(int estaciones, bool ftp)
    {
        TIniFile ini(TfrmMain::ProgramSettingsPath());
        ini.WriteInteger("CONFIG", "ESTACIONES", estaciones);
        ini.WriteBool("FTP", "Activo", ftp);
    }

    static QByteArray Read(const QString &path) { return ProgramFilesGuard::Read(path); }

    ProgramFilesGuard m_files{{TfrmMain::ProgramSettingsPath(), TfrmMain::FtpQueuePath(),
                               TfrmMain::FtpJournalPath(), deck::RutaConfDecks()}};
    uploadtest::LogCapture m_log;
};

// The recordings below a folder with their sizes, largest first.
qint64 LargestRecording(const QString &root)
{
    qint64 largest = 0;
    QDirIterator it(root, {"*.mp3"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        largest = std::max(largest, QFileInfo(it.next()).size());
    return largest;
}

} // namespace

TEST_F(UnattendedTest, StartUpBoxesComeOnceTheDecksRecordAndDoNotHoldThem)
{
    if (!decktest::HaveSound())
        QV_SKIP_WITHOUT("pulse", "PULSE_SERVER not set: no sound server for the recording deck");
    if (EncoderProcess::findProgram("lame").empty())
        QV_SKIP_WITHOUT("programs", "lame is not installed");
    const int device = decktest::ListedRecordingDevice("qv_sink_a.monitor");
    if (device < 0)
        QV_SKIP_WITHOUT("pulse", "the test sound server has no qv_sink_a");
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    WriteProgramSettings(2, true);
    TConfDeck graba = decktest::DeviceDeck("XH111");
    graba.Dispositivo = device;
    graba.Ruta = root.path() + "/";
    deck::GuardaConfDeck(deck::RutaConfDecks(), 0, graba);
    TConfDeck incompleto = graba;
    incompleto.Estacion = "XEB 970";
    incompleto.Ruta.clear();
    deck::GuardaConfDeck(deck::RutaConfDecks(), 1, incompleto);
    ASSERT_TRUE(QDir().mkdir(TfrmMain::FtpQueuePath())); // a queue file that cannot be read

    QStringList boxes;
    QList<qint64> recordedWhileOpen;
    TfrmMain w;
    SetDialogResponderForTests([&](const TDialogRequest &r, QString &) {
        boxes << r.text;
        // Left open a while, as on a station with nobody at the screen: deck 0 records.
        TfrmDeck1 *deck = w.Decks.value(0);
        decktest::WaitFor([&] { return deck && LargestRecording(root.path()) > 20000; }, 15000);
        recordedWhileOpen << LargestRecording(root.path());
        return int(mrOk);
    });
    ASSERT_TRUE(w.FormCreate());
    EXPECT_TRUE(DialogsShownForTests().empty()) << "no box before the window is up";
    EXPECT_TRUE(w.lblStatus->text().contains("FtpFiles.txt")) << w.lblStatus->text().toStdString();
    EXPECT_TRUE(m_log.Text().contains("No se pudo leer la cola FTP")) << m_log.Text().toStdString();
    EXPECT_TRUE(
        m_log.Text().contains("Las siguientes estaciones no están configuradas: XEB 970 (Deck 1)"));

    w.show();
    ASSERT_TRUE(decktest::WaitFor([&] { return boxes.size() == 2; }, 40000));
    EXPECT_TRUE(boxes[0].contains("FtpFiles.txt")) << boxes[0].toStdString();
    EXPECT_EQ(boxes[1], "Las siguientes estaciones no están configuradas:\r\nXEB 970 (Deck 1)");
    ASSERT_EQ(recordedWhileOpen.size(), 2);
    EXPECT_GT(recordedWhileOpen[0], 20000) << "deck 0 records while the first box is open";
    EXPECT_TRUE(w.Decks[0]->Grabando);
    w.close();
}

TEST_F(UnattendedTest, TheEndShowsNoBoxAndLogsWhatFails)
{
    WriteProgramSettings(1, true);
    TConfDeck c = decktest::DeviceDeck("XEW");
    deck::GuardaConfDeck(deck::RutaConfDecks(), 0, c);
    TfrmMain w;
    ASSERT_TRUE(w.FormCreate());
    // Neither the queue file nor the deck settings can be written any more.
    ASSERT_TRUE(QDir().mkdir(TfrmMain::FtpQueuePath()));
    ASSERT_TRUE(QFile::remove(deck::RutaConfDecks()));
    ASSERT_TRUE(QDir().mkdir(deck::RutaConfDecks()));
    ClearDialogsShownForTests();
    // A file the deck finished as it closed, still on its way to the queue.
    emit w.Decks[0]->ArchivoCerrado("/rec/XEW/XEW_20240513_235500.mp3");
    w.close();
    EXPECT_TRUE(DialogsShownForTests().empty());
    const QString log = m_log.Text();
    EXPECT_TRUE(log.contains("No se pudo guardar la cola FTP")) << log.toStdString();
    EXPECT_TRUE(log.contains("Cannot read the settings file")) << log.toStdString();
    EXPECT_TRUE(ProgramEnding());
    QDir(deck::RutaConfDecks()).removeRecursively();
}

TEST_F(UnattendedTest, AQueueFileThatCannotBeReadLeavesTheJournalForALaterStart)
{
    QTemporaryDir rec;
    ASSERT_TRUE(rec.isValid());
    const QString left = rec.filePath("XEW_20240513_130000.mp3"); // a killed run's
    const QString a = rec.filePath("XEW_20240513_140000.mp3");
    ASSERT_TRUE(uploadtest::WriteAll(left, QByteArray(2000, 'x')));
    ASSERT_TRUE(uploadtest::WriteAll(a, QByteArray(3000, 'y')));
    ASSERT_TRUE(uploadtest::WriteAll(TfrmMain::FtpJournalPath(), (left + "\r\n").toUtf8()));
    WriteProgramSettings(1, true);
    deck::GuardaConfDeck(deck::RutaConfDecks(), 0, decktest::DeviceDeck("XEW"));
    ASSERT_TRUE(QDir().mkdir(TfrmMain::FtpQueuePath()));
    {
        TfrmMain w;
        ASSERT_TRUE(w.FormCreate());
        EXPECT_EQ(w.EnCursoFTP().Items(), QStringList{left});
        // A recording starts and ends while the queue file stays unreadable: the journal
        // holds it beside the earlier run's, and keeps it, as the queue could not save it.
        emit w.Decks[0]->ArchivoIniciado(a);
        QApplication::processEvents();
        EXPECT_EQ(Read(TfrmMain::FtpJournalPath()), (left + "\r\n" + a + "\r\n").toUtf8());
        emit w.Decks[0]->ArchivoCerrado(a);
        emit w.Decks[0]->ArchivoTerminado(a);
        QApplication::processEvents();
        EXPECT_EQ(Read(TfrmMain::FtpJournalPath()), (left + "\r\n" + a + "\r\n").toUtf8());
        EXPECT_TRUE(QFileInfo(TfrmMain::FtpQueuePath()).isDir()) << "left as it was";
        w.close();
    }
    // The next start can read the queue: both recordings are queued, the journal is empty.
    ASSERT_TRUE(QDir(TfrmMain::FtpQueuePath()).removeRecursively());
    ClearDialogsShownForTests();
    TfrmMain w;
    ASSERT_TRUE(w.FormCreate());
    EXPECT_EQ(w.ColaFTP().Items(), QStringList({left, a}));
    EXPECT_EQ(Read(TfrmMain::FtpQueuePath()), (left + "\r\n" + a + "\r\n").toUtf8());
    EXPECT_EQ(Read(TfrmMain::FtpJournalPath()), QByteArray());
}

// The program itself, run from a folder of its own with a queue file and deck settings that
// cannot be read or written: a termination signal ends it while its start-up boxes are open.
TEST(ProgramEnd, ATerminationSignalEndsTheProgramWithItsBoxesOpen)
{
    const QString program = QCoreApplication::applicationDirPath() + "/Quorvane";
    if (!QFileInfo(program).isExecutable())
        QV_SKIP_WITHOUT("programs", "the recorder program is not built beside the tests");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString exe = dir.filePath("Quorvane");
    ASSERT_TRUE(QFile::copy(program, exe));
    {
        TIniFile ini(dir.filePath("Quorvane.ini"));
        ini.WriteInteger("CONFIG", "ESTACIONES", 2);
        ini.WriteBool("FTP", "Activo", true);
    }
    ASSERT_TRUE(QDir(dir.path()).mkdir(TFtpQueue::kFileName));

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(exe, {});
    ASSERT_TRUE(p.waitForStarted(10000));
    // Up once its start-up is in the log; its boxes (the queue file's, the incomplete decks')
    // open as soon as its window shows.
    const auto log = [&] {
        QString text;
        QDirIterator it(dir.filePath("LOGS"), {"*.log"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            text += QString::fromUtf8(ProgramFilesGuard::Read(it.next()));
        return text;
    };
    ASSERT_TRUE(decktest::WaitFor([&] { return log().contains("no están configuradas"); }, 20000))
        << log().toStdString() << p.readAll().toStdString();
    decktest::Pump(1500);
    ASSERT_EQ(p.state(), QProcess::Running) << p.readAll().toStdString();
    // The deck settings file can no longer be written either.
    ASSERT_TRUE(QDir(dir.path()).mkdir("ConfDecks.ini"));

    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(p.processId()), SIGTERM);
    const bool ended = p.waitForFinished(60000);
    const qint64 ms = clock.elapsed();
    if (!ended)
        p.kill();
    ASSERT_TRUE(ended) << "still running a minute after SIGTERM:\n" << p.readAll().toStdString();
    std::printf("from SIGTERM to exit: %lld ms\n", static_cast<long long>(ms));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(log().contains("Cannot read the settings file")) << log().toStdString();
}
