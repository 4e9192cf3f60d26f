// A recorder killed with SIGKILL while a deck records: its encoder, in a process group of its
// own, outlives it and finishes the file when its input closes, and the next start hands that
// file to the upload queue. The child is this test program run again with a filter; it starts
// the main window with uploads on and one deck that records the test tone until it is killed.
#include "DeckTestSupport.h"
#include "FtpJournal.h"
#include "MainFrm.h"
#include "ProgramFilesGuard.h"
#include "VmkDialogs.h"
#include "VmkIniFile.h"

#include "EncoderProcess.h"
#include "ServiceSupport.h"

#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>

using namespace decktest;

namespace
{

constexpr const char *kChildEnv = "QV_RECORDING_KILL_CHILD_LOGS";

QStringList FileLines(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? TFtpQueue::ParseLines(f.readAll()) : QStringList();
}

} // namespace

// The child: records until the parent kills it.
TEST(RecordingKillChild, RecordsUntilKilled)
{
    const QString logs = qEnvironmentVariable(kChildEnv);
    if (logs.isEmpty())
        GTEST_SKIP() << "run by RecordingKill only";
    VmkSetLogRootForTests(logs);
    SetDialogResponderForTests([](const TDialogRequest &, QString &) { return int(mrOk); });
    TfrmMain w;
    ASSERT_TRUE(w.FormCreate());
    w.show(); // the decks follow their schedule from here on
    TfrmDeck1 *deck = w.Decks[0];
    // Some seconds of sound in the file, and the file in the journal.
    ASSERT_TRUE(WaitFor(
        [&] {
            return deck->Grabando &&
                   FileLines(TfrmMain::FtpJournalPath()).contains(deck->ArchivoActual) &&
                   QFileInfo(deck->ArchivoActual).size() > 40000;
        },
        30000))
        << deck->lblArchivo->text().toStdString();
    std::printf("@@recording %s\n", deck->ArchivoActual.toLocal8Bit().constData());
    std::fflush(stdout);
    Pump(60000);
    ADD_FAILURE() << "not killed";
}

class RecordingKill : public DeckFixture
{
protected:
    void SetUp() override
    {
        DeckFixture::SetUp();
        if (!HaveSound())
            QV_SKIP_WITHOUT("pulse",
                            "PULSE_SERVER not set: no sound server for the recording tests");
        if (EncoderProcess::findProgram("lame").empty())
            QV_SKIP_WITHOUT("programs", "lame is not installed");
        m_Device = ListedRecordingDevice("qv_sink_a.monitor");
        if (m_Device < 0)
            QV_SKIP_WITHOUT("pulse", "the test sound server has no qv_sink_a");
        m_Wav = m_Root.filePath("tone.wav");
        ASSERT_TRUE(WriteTone(m_Wav, 60, 48000, 440.0, false));
    }

    int m_Device = -1;
    QString m_Wav;
};

TEST_F(RecordingKill, TheFileBeingRecordedIsQueuedAtTheNextStart)
{
    ProgramFilesGuard files{
        {TfrmMain::ProgramSettingsPath(), TfrmMain::FtpQueuePath(), TfrmMain::FtpJournalPath()}};
    {
        TIniFile ini(TfrmMain::ProgramSettingsPath());
        ini.WriteInteger("CONFIG", "ESTACIONES", 1);
        ini.WriteBool("FTP", "Activo", true);
    }
    TConfDeck c = DeviceDeck("XH111");
    c.Dispositivo = m_Device;
    WriteSection(0, c);
    TonePlayer tone(m_Wav, "qv_sink_a");
    ASSERT_TRUE(tone.Running());

    QTemporaryDir childLogs;
    ASSERT_TRUE(childLogs.isValid());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChildEnv, childLogs.path());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=RecordingKillChild.*")});
    ASSERT_TRUE(child.waitForStarted(10000));
    QString output;
    QString path;
    while (path.isEmpty() && child.state() == QProcess::Running) {
        if (!child.canReadLine() && !child.waitForReadyRead(40000))
            break;
        while (path.isEmpty() && child.canReadLine()) {
            const QString line = QString::fromLocal8Bit(child.readLine());
            output += line;
            if (line.startsWith("@@recording "))
                path = line.mid(12).trimmed();
        }
    }
    if (path.isEmpty()) {
        child.kill();
        child.waitForFinished(10000);
        FAIL() << "the child never recorded:\n"
               << (output + QString::fromLocal8Bit(child.readAll())).toStdString();
    }
    ::kill(pid_t(child.processId()), SIGKILL);
    ASSERT_TRUE(child.waitForFinished(10000));
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

    // What the restart finds: the file in the journal, not yet in the queue.
    EXPECT_EQ(FileLines(TfrmMain::FtpJournalPath()), QStringList{path});
    EXPECT_FALSE(FileLines(TfrmMain::FtpQueuePath()).contains(path));
    // The restart comes after the orphan encoder has finished the file (its input closed with
    // the recorder).
    qint64 size = -1;
    for (int i = 0; i < 50 && QFileInfo(path).size() != size; ++i) {
        size = QFileInfo(path).size();
        QThread::msleep(200);
    }

    TfrmMain w;
    ASSERT_TRUE(w.FormCreate());
    EXPECT_EQ(w.ColaFTP().Items(), QStringList{path});
    EXPECT_EQ(FileLines(TfrmMain::FtpQueuePath()), QStringList{path});
    EXPECT_EQ(ProgramFilesGuard::Read(TfrmMain::FtpJournalPath()), QByteArray());
    EXPECT_TRUE(LogText().contains(
        "FTP - Archivo de una sesión interrumpida, se agrega a la cola: " + path))
        << LogText().toStdString();
    const Decoded d = Decode(path);
    ASSERT_TRUE(d.ok) << "the orphan encoder finished a readable file";
    EXPECT_EQ(d.chans, 2);
    EXPECT_GT(d.seconds, 1.5);
    EXPECT_GT(d.rmsLeft, 3000);
}
