// Decks recording for real: a tone played into a PulseAudio null sink is captured from its
// monitor, encoded by lame and neroaacenc (or stand-ins that fail), and the files are decoded
// back. Also streams from the loopback stream server, which gives a new listener a 64 KB burst
// as public servers do, and closes, goes quiet, drops one listener while the station goes on,
// or sends garbage or a web page when asked. Skipped when the sound server (PULSE_SERVER) or the
// stream server (QV_STREAM_URL_BASE) is not running.
#include "DeckTestSupport.h"

#include "Deck1Frm.h"
#include "EncoderProcess.h"
#include "ServiceSupport.h"
#include "VmkLevel.h"

#include <QCheckBox>
#include <QDirIterator>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <vector>

using namespace decktest;

namespace
{

class DeckRecording : public DeckFixture
{
protected:
    void SetUp() override
    {
        DeckFixture::SetUp();
        if (!HaveSound())
            QV_SKIP_WITHOUT("pulse",
                            "PULSE_SERVER not set: no sound server for the recording tests");
        m_Device = ListedRecordingDevice("qv_sink_a.monitor");
        if (m_Device < 0)
            QV_SKIP_WITHOUT("pulse", "the test sound server has no qv_sink_a");
        m_Wav = m_Root.filePath("tone.wav");
        ASSERT_TRUE(WriteTone(m_Wav, 120, 48000, 440.0, true));
    }

    TConfDeck Deck(const QString &station, int formato, int canal)
    {
        TConfDeck c = DeviceDeck(station);
        c.Dispositivo = m_Device;
        c.Formato = uint8_t(formato);
        c.Canal = int8_t(canal);
        return c;
    }

    static QStringList Recordings(const QString &folder)
    {
        QStringList out;
        QDirIterator it(folder, {"*.mp3", "*.m4a"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next();
        out.sort();
        return out;
    }

    int m_Device = -1;
    QString m_Wav;
};

// Waits until the deck's meters show the tone: the capture is flowing.
bool WaitForSignal(TfrmDeck1 &deck)
{
    return WaitFor([&] { return deck.LevelL->Level() > -30 || deck.LevelR->Level() > -30; }, 8000);
}

// The files a deck said it started and was done with, for the journal of recordings in
// progress.
struct InProgress {
    explicit InProgress(TfrmDeck1 *deck)
    {
        QObject::connect(deck, &TfrmDeck1::ArchivoIniciado,
                         [this](const QString &path) { started << path; });
        QObject::connect(deck, &TfrmDeck1::ArchivoTerminado,
                         [this](const QString &path) { finished << path; });
    }
    QStringList started;
    QStringList finished;
};

bool HaveProgram(const char *name)
{
    return !EncoderProcess::findProgram(name).empty();
}

} // namespace

TEST_F(DeckRecording, StereoMp3IsQueuedOnceItsEncoderHasFinished)
{
    TonePlayer tone(m_Wav, "qv_sink_a");
    ASSERT_TRUE(tone.Running());
    WriteSection(0, Deck("XH111", 0, 0));
    TfrmDeck1 deck(&m_Host, 0);
    deck.FTPActivo = true;
    ClosedFiles closed(&deck);
    InProgress inProgress(&deck);

    QElapsedTimer wall;
    wall.start();
    // Set again here: the set-up above may take longer than a second on a slow machine.
    SetClock(QDateTime(QDate(2024, 5, 13), QTime(14, 23, 10)));
    deck.btnRecordClick();
    ASSERT_TRUE(deck.Grabando) << deck.lblArchivo->text().toStdString();
    EXPECT_EQ(deck.ArchivoActual.toStdString(),
              (m_Root.path() + "/XH111/2024 05/XH111_20240513_142310.mp3").toStdString());
    // The capture's first block comes after the sound server's start-up latency.
    ASSERT_TRUE(WaitForSignal(deck));
    QElapsedTimer flowing;
    flowing.start();
    EXPECT_EQ(deck.lblArchivo->text(), "XH111_20240513_142310.mp3");
    EXPECT_TRUE(deck.tmrCambiaArchivo->isActive());
    EXPECT_FALSE(deck.btnRecord->isEnabled());
    EXPECT_TRUE(deck.btnStop->isEnabled());
    Pump(3000);
    EXPECT_GT(deck.LevelR->Level(), -40) << "the left side of the tone shows on the lower meter";

    deck.btnStopClick();
    const double total = wall.elapsed() / 1000.0;
    const double sinceSignal = flowing.elapsed() / 1000.0;
    EXPECT_FALSE(deck.Grabando);
    EXPECT_EQ(deck.LevelL->Level(), -50);
    ASSERT_TRUE(WaitFor([&] { return closed.count() > 0; }, 10000));
    Pump(500);
    ASSERT_EQ(closed.count(), 1);
    EXPECT_EQ(closed.at(0).toStdString(), deck.ArchivoActual.toStdString());
    EXPECT_EQ(inProgress.started, QStringList{deck.ArchivoActual});
    EXPECT_EQ(inProgress.finished, QStringList{deck.ArchivoActual});
    const Decoded d = Decode(deck.ArchivoActual);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.chans, 2);
    EXPECT_GT(d.seconds, sinceSignal - 0.15);
    EXPECT_LT(d.seconds, total + 0.15);
    EXPECT_GT(d.rmsLeft, 3000);
    EXPECT_LT(d.rmsRight, 300);
}

TEST_F(DeckRecording, SingleChannelDecksMakeMonoFilesOfTheirSide)
{
    TonePlayer tone(m_Wav, "qv_sink_a"); // tone on the first (left) sample only
    ASSERT_TRUE(tone.Running());
    WriteSection(0, Deck("IZQ", 0, 1)); // "Izquierdo ": the second sample
    WriteSection(1, Deck("DER", 0, 2)); // "Derecho": the first sample
    TfrmDeck1 second(&m_Host, 0);
    TfrmDeck1 first(&m_Host, 1);
    second.btnRecordClick();
    first.btnRecordClick();
    ASSERT_TRUE(second.Grabando && first.Grabando);
    Pump(2500);
    EXPECT_LT(second.LevelL->Level(), -60);
    EXPECT_GT(first.LevelL->Level(), -40);
    EXPECT_EQ(first.LevelL->Level(), first.LevelR->Level());
    second.btnStopClick();
    first.btnStopClick();
    ASSERT_TRUE(WaitFor([&] { return !second.ArchivosPendientes() && !first.ArchivosPendientes(); },
                        10000));
    const Decoded s = Decode(second.ArchivoActual);
    const Decoded f = Decode(first.ArchivoActual);
    ASSERT_TRUE(s.ok && f.ok);
    EXPECT_EQ(s.chans, 1);
    EXPECT_EQ(f.chans, 1);
    EXPECT_LT(s.rmsLeft, 300) << "Canal 1 takes the silent second sample";
    EXPECT_GT(f.rmsLeft, 3000) << "Canal 2 takes the first sample, which carries the tone";
}

TEST_F(DeckRecording, RotationJoinsFilesWithoutGapAcrossMonthChange)
{
    TonePlayer tone(m_Wav, "qv_sink_a");
    ASSERT_TRUE(tone.Running());
    TConfDeck c = Deck("XH111", 0, 0);
    c.MinArchivo = 1;
    WriteSection(0, c);
    TfrmDeck1 deck(&m_Host, 0);
    deck.FTPActivo = true;
    ClosedFiles closed(&deck);

    SetClock(QDateTime(QDate(2024, 5, 31), QTime(23, 59, 30)));
    QElapsedTimer wall;
    deck.btnRecordClick();
    ASSERT_TRUE(deck.Grabando);
    const QString first = deck.ArchivoActual;
    EXPECT_EQ(first.toStdString(),
              (m_Root.path() + "/XH111/2024 05/XH111_20240531_235930.mp3").toStdString());
    ASSERT_TRUE(WaitForSignal(deck));
    Pump(1000);
    // The rotation timer fires a little early (the clock still reads 23:59:59.6): the new file
    // still belongs to the boundary, in the new month's folder.
    deck.tmrCambiaArchivo->stop();
    SetClock(QDateTime(QDate(2024, 5, 31), QTime(23, 59, 59, 600)));
    wall.start();
    deck.tmrCambiaArchivoTimer();
    ASSERT_TRUE(deck.Grabando) << deck.lblArchivo->text().toStdString();
    const QString second = deck.ArchivoActual;
    EXPECT_EQ(second.toStdString(),
              (m_Root.path() + "/XH111/2024 06/XH111_20240601_000000.mp3").toStdString());
    EXPECT_GT(deck.tmrCambiaArchivo->interval(), 59000) << "next boundary a whole period away";
    Pump(2500);
    deck.btnStopClick();
    const double elapsed = wall.elapsed() / 1000.0;
    ASSERT_TRUE(WaitFor([&] { return closed.count() >= 2; }, 10000));
    EXPECT_EQ(closed.at(0).toStdString(), first.toStdString());
    EXPECT_EQ(closed.at(1).toStdString(), second.toStdString());

    const Decoded a = Decode(first);
    const Decoded b = Decode(second);
    ASSERT_TRUE(a.ok && b.ok);
    // The second file runs from the rotation to the stop: whatever it lacks against the wall
    // clock was lost at the join (plus the few milliseconds still in flight at the stop).
    const double lost = elapsed - b.seconds;
    std::printf("rotation: files %.3f s + %.3f s, rotation to stop %.3f s, lost %.3f s\n",
                a.seconds, b.seconds, elapsed, lost);
    EXPECT_LT(lost, 0.15);
    EXPECT_GT(a.seconds, 0.9);
    EXPECT_FALSE(LogText().contains("Se perdieron")) << "no lost frames in normal running";
}

TEST_F(DeckRecording, ALateRotationNamesItsFileByTheBoundaryAndLosesNothing)
{
    TonePlayer tone(m_Wav, "qv_sink_a");
    ASSERT_TRUE(tone.Running());
    TConfDeck c = Deck("XH111", 0, 0);
    c.MinArchivo = 1;
    WriteSection(0, c);
    TfrmDeck1 deck(&m_Host, 0);
    deck.FTPActivo = true;
    ClosedFiles closed(&deck);
    deck.btnRecordClick();
    ASSERT_TRUE(deck.Grabando);
    const QString first = deck.ArchivoActual;
    ASSERT_TRUE(WaitForSignal(deck));
    QElapsedTimer flowing;
    flowing.start();
    Pump(500);

    // The boundary half a second ahead, and the main thread busy until 1.3 s past it.
    SetClock(QDateTime(QDate(2024, 5, 13), QTime(14, 23, 59, 500)));
    deck.ProgramaCambioArchivo();
    QElapsedTimer sinceBoundary;
    QThread::msleep(500);
    sinceBoundary.start();
    QThread::msleep(1300);
    const bool cut = deck.CortaEnLimite();
    ASSERT_TRUE(WaitFor([&] { return deck.ArchivoActual != first; }, 3000));
    ASSERT_TRUE(deck.Grabando) << deck.lblArchivo->text().toStdString();
    const QString second = deck.ArchivoActual;
    EXPECT_EQ(second.toStdString(),
              (m_Root.path() + "/XH111/2024 05/XH111_20240513_142400.mp3").toStdString())
        << "named by the boundary, not by the moment the rotation ran";
    Pump(2000);
    deck.btnStopClick();
    const double afterBoundary = sinceBoundary.elapsed() / 1000.0;
    const double sinceSignal = flowing.elapsed() / 1000.0;
    ASSERT_TRUE(WaitFor([&] { return closed.count() >= 2; }, 10000));
    const Decoded a = Decode(first);
    const Decoded b = Decode(second);
    ASSERT_TRUE(a.ok && b.ok);
    std::printf("late rotation: files %.3f s + %.3f s, %.3f s from the signal to the stop, "
                "%.3f s from the boundary; layer cut %s\n",
                a.seconds, b.seconds, sinceSignal, afterBoundary, cut ? "taken" : "refused");
    // Both files together hold everything since the signal was seen: nothing fell between
    // them while the rotation waited.
    EXPECT_GT(a.seconds + b.seconds, sinceSignal - 0.15);
    if (cut) {
        // The second file begins at the boundary, not when the rotation ran.
        EXPECT_GT(b.seconds, afterBoundary - 0.15);
    }
    EXPECT_FALSE(LogText().contains("Se perdieron")) << LogText().toStdString();
}

// Our own encoder child of that program name, or -1.
pid_t EncoderChild(const char *program)
{
    const QByteArray name = QByteArray("(") + program + ")";
    QDirIterator it("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString dir = it.next();
        QFile stat(dir + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray s = stat.readAll();
        const int close = s.lastIndexOf(')');
        const QList<QByteArray> rest = s.mid(close + 2).split(' ');
        if (rest.size() > 2 && rest.at(1).toInt() == getpid() && s.contains(name))
            return pid_t(dir.section('/', -1).toInt());
    }
    return -1;
}

// An encoder that dies after it had been recording a while is no failed start: the deck starts
// the next file at once, without waiting for its schedule (stopped here), and queues the file
// the dead one left.
TEST_F(DeckRecording, AnEncoderThatDiesAfterRecordingAWhileIsReplacedAtOnce)
{
    TonePlayer tone(m_Wav, "qv_sink_a");
    ASSERT_TRUE(tone.Running());
    const struct {
        int formato;
        const char *program;
    } cases[] = {{0, "lame"}, {1, "neroaacenc"}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        WriteSection(n, Deck(QString("KILL%1").arg(n), c.formato, 0));
        TfrmDeck1 deck(&m_Host, n);
        ++n;
        deck.FTPActivo = true;
        ClosedFiles closed(&deck);
        SetClock(QDateTime(QDate(2024, 11, 4), QTime(9, 0, 0)));
        deck.btnRecordClick();
        ASSERT_TRUE(deck.Grabando);
        const QString first = deck.ArchivoActual;
        ASSERT_TRUE(WaitForSignal(deck));
        Pump(5500); // it counts as working after five seconds
        deck.Timer->stop();

        const pid_t victim = EncoderChild(c.program);
        ASSERT_GT(victim, 0);
        ::kill(victim, SIGKILL);
        ASSERT_TRUE(WaitFor([&] { return deck.ArchivoActual != first; }, 5000))
            << deck.lblArchivo->text().toStdString();
        EXPECT_TRUE(deck.Grabando);
        EXPECT_GT(EncoderChild(c.program), 0);
        EXPECT_EQ(deck.lblArchivo->palette().color(QPalette::WindowText), QColor(Qt::black));
        ASSERT_TRUE(WaitFor([&] { return closed.count() == 1; }, 5000));
        EXPECT_EQ(closed.at(0).toStdString(), first.toStdString());
        EXPECT_TRUE(LogText().contains("El codificador se detuvo")) << LogText().toStdString();
        deck.Timer->start();
        deck.btnStopClick();
        WaitFor([&] { return deck.ArchivosPendientes() == 0; }, 10000);
    }
}

TEST_F(DeckRecording, DeadEncoderClosesTheFileAndTheScheduleStartsANewOne)
{
    TonePlayer tone(m_Wav, "qv_sink_a");
    ASSERT_TRUE(tone.Running());
    WriteSection(0, Deck("XH111", 0, 0));
    TfrmDeck1 deck(&m_Host, 0);
    deck.FTPActivo = true;
    ClosedFiles closed(&deck);
    SetClock(QDateTime(QDate(2024, 11, 3), QTime(1, 0, 0)));
    VmkSetClockForTests([] { return QDateTime(QDate(2024, 11, 3), QTime(1, 0, 0)); });
    deck.btnRecordClick();
    ASSERT_TRUE(deck.Grabando);
    const QString first = deck.ArchivoActual;
    // Audio reaches the file first: an encoder that dies before writing anything leaves no
    // file to queue.
    ASSERT_TRUE(WaitForSignal(deck));
    Pump(1500);

    const pid_t victim = EncoderChild("lame");
    ASSERT_GT(victim, 0);
    ::kill(victim, SIGKILL);

    ASSERT_TRUE(WaitFor([&] { return !deck.Grabando; }, 3000))
        << "the deck notices the dead encoder within a few level ticks";
    EXPECT_TRUE(deck.lblArchivo->text().contains("El codificador se detuvo"))
        << deck.lblArchivo->text().toStdString();
    ASSERT_TRUE(WaitFor([&] { return closed.count() == 1; }, 5000));
    EXPECT_EQ(closed.at(0).toStdString(), first.toStdString());

    // The schedule's next tick starts again; the same second (or the hour repeated when
    // daylight saving time ends) never overwrites the first file.
    deck.TimerTimer();
    ASSERT_TRUE(deck.Grabando);
    EXPECT_EQ(deck.ArchivoActual.toStdString(),
              (m_Root.path() + "/XH111/2024 11/XH111_20241103_010000_2.mp3").toStdString());
    EXPECT_EQ(deck.lblArchivo->palette().color(QPalette::WindowText), QColor(Qt::black));
    EXPECT_TRUE(QFile::exists(first));
    deck.btnStopClick();
}

TEST_F(DeckRecording, AnEncoderThatIsMissingOrEndsAtOnceSaysSoLeavesNothingAndBacksOff)
{
    TonePlayer tone(m_Wav, "qv_sink_a");
    ASSERT_TRUE(tone.Running());
    struct Case {
        const char *what;
        const char *cause;
    } cases[] = {
        {"missing", ": No fue posible iniciar el codificador. Error: BASS_ERROR_FILEOPEN "
                    "(no se encontró el programa lame)"},
        {"ends at once", ": El codificador terminó al iniciar (lame)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StandInEncoders encoders;
        if (QByteArray(c.what) == "missing")
            encoders.HideSystemPrograms();
        else // makes its file and fails, as lame does when it cannot write it
            ASSERT_TRUE(encoders.Add("lame", ": > \"$last\"; exit 1"));
        WriteSection(0, Deck("XH111", 0, 0));
        TfrmDeck1 deck(&m_Host, 0);
        deck.FTPActivo = true;
        ClosedFiles closed(&deck);
        InProgress inProgress(&deck);
        deck.btnRecordClick();
        ASSERT_TRUE(WaitFor([&] { return deck.lblArchivo->text().contains(c.cause); }, 5000))
            << deck.lblArchivo->text().toStdString();
        EXPECT_FALSE(deck.Grabando);
        EXPECT_EQ(deck.Timer->interval(), 1000);
        ASSERT_TRUE(WaitFor([&] { return deck.ArchivosPendientes() == 0; }, 5000));
        // The next try fails the same way and waits longer.
        deck.TimerTimer();
        ASSERT_TRUE(WaitFor([&] { return !deck.Grabando && deck.Timer->interval() == 2000; },
                            5000));
        ASSERT_TRUE(WaitFor([&] { return deck.ArchivosPendientes() == 0; }, 5000));
        EXPECT_EQ(Recordings(m_Root.path()), QStringList()) << "no empty file is left";
        EXPECT_EQ(closed.count(), 0) << "nothing that was never written is queued";
        // An encoder that started made a file the deck announced; dropped, it is done with.
        EXPECT_EQ(inProgress.started.size(), QByteArray(c.what) == "missing" ? 0 : 2);
        EXPECT_EQ(inProgress.finished, inProgress.started);
        deck.FormClose();
    }
    // With its encoder back, the deck records again and says so in the log.
    WriteSection(0, Deck("XH111", 0, 0));
    TfrmDeck1 deck(&m_Host, 0);
    {
        StandInEncoders encoders;
        encoders.HideSystemPrograms();
        deck.btnRecordClick();
        EXPECT_FALSE(deck.Grabando);
    }
    deck.TimerTimer();
    ASSERT_TRUE(deck.Grabando) << deck.lblArchivo->text().toStdString();
    ASSERT_TRUE(WaitFor([&] { return LogText().contains("XH111 --> Grabando de nuevo: "); },
                        10000));
    deck.btnStopClick();
}

TEST_F(DeckRecording, ClosingStopsEveryDeckFirstAndKillsAnEncoderThatNeverEnds)
{
    TonePlayer tone(m_Wav, "qv_sink_a");
    ASSERT_TRUE(tone.Running());
    StandInEncoders encoders;
    ASSERT_TRUE(encoders.Add("lame", "exec sleep 600")); // never reads, never ends
    WriteSection(0, Deck("UNO", 0, 0));
    WriteSection(1, Deck("DOS", 0, 0));
    auto a = std::make_unique<TfrmDeck1>(&m_Host, 0);
    auto b = std::make_unique<TfrmDeck1>(&m_Host, 1);
    a->btnRecordClick();
    b->btnRecordClick();
    ASSERT_TRUE(a->Grabando && b->Grabando);
    auto sleepers = [] {
        int n = 0;
        QDirIterator it("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            QFile stat(it.next() + "/stat");
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray st = stat.readAll();
            const QList<QByteArray> rest = st.mid(st.lastIndexOf(')') + 2).split(' ');
            // Our own children that still run (a zombie is gone already).
            n += rest.size() > 2 && rest.at(1).toInt() == getpid() && rest.at(0) != "Z" &&
                 st.contains("(sleep)");
        }
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return sleepers() == 2; }, 3000));
    QElapsedTimer t;
    t.start();
    TfrmDeck1::CierraDecks({a.get(), b.get()}, 1500);
    std::printf("closing two decks with hung encoders took %.2f s (limit 1.5 s in all)\n",
                t.elapsed() / 1000.0);
    ASSERT_TRUE(WaitFor([&] { return sleepers() == 0; }, 3000)) << "both killed";
    const QString log = LogText();
    EXPECT_TRUE(log.contains("UNO --> El codificador de ")) << log.toStdString();
    EXPECT_TRUE(log.contains("DOS --> El codificador de ")) << log.toStdString();
    EXPECT_EQ(log.count("no terminó al cerrar"), 2);
}

TEST_F(DeckRecording, ClosingLetsEachEncoderFinishAndQueuesItsFile)
{
    if (!HaveProgram("neroaacenc"))
        QV_SKIP_WITHOUT("programs", "neroaacenc is not built beside the tests");
    TonePlayer tone(m_Wav, "qv_sink_a");
    ASSERT_TRUE(tone.Running());
    WriteSection(0, Deck("AAC", 1, 0));
    WriteSection(1, Deck("MP3", 0, 2));
    auto m4a = std::make_unique<TfrmDeck1>(&m_Host, 0);
    auto mp3 = std::make_unique<TfrmDeck1>(&m_Host, 1);
    m4a->FTPActivo = mp3->FTPActivo = true;
    ClosedFiles closedA(m4a.get());
    ClosedFiles closedB(mp3.get());
    m4a->btnRecordClick();
    mp3->btnRecordClick();
    ASSERT_TRUE(m4a->Grabando && mp3->Grabando);
    ASSERT_TRUE(WaitForSignal(*m4a));
    ASSERT_TRUE(WaitForSignal(*mp3));
    QElapsedTimer flowing;
    flowing.start();
    Pump(2500);
    const QString pa = m4a->ArchivoActual;
    const QString pb = mp3->ArchivoActual;
    EXPECT_TRUE(pa.endsWith(".m4a"));
    m4a->FormClose();
    mp3->FormClose();
    const double sinceSignal = flowing.elapsed() / 1000.0;
    // Each file is complete once its encoder has exited, so a restart leaves none of them out
    // of the upload.
    EXPECT_EQ(closedA.Paths(), QStringList{pa});
    EXPECT_EQ(closedB.Paths(), QStringList{pb});
    const Decoded a = Decode(pa);
    const Decoded b = Decode(pb);
    ASSERT_TRUE(a.ok) << "the M4A file is complete and readable";
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(a.chans, 2);
    EXPECT_GT(a.seconds, sinceSignal - 0.3);
    EXPECT_GT(b.seconds, sinceSignal - 0.3);
    EXPECT_EQ(b.chans, 1);
    // The saved section reads back as the deck held it.
    EXPECT_EQ(deck::LeeConfDeck(deck::RutaConfDecks(), 0).Formato, 1);
}

// --- Stream decks ------------------------------------------------------------------------------

namespace
{

class StreamDeck : public DeckFixture
{
protected:
    void SetUp() override
    {
        DeckFixture::SetUp();
        m_Base = qEnvironmentVariable("QV_STREAM_URL_BASE");
        if (m_Base.isEmpty())
            QV_SKIP_WITHOUT("streams", "QV_STREAM_URL_BASE not set: no loopback stream server");
        if (!HaveSound())
            QV_SKIP_WITHOUT("pulse", "PULSE_SERVER not set: no monitor device");
    }

    TConfDeck Stream(const QString &station, const QString &url)
    {
        TConfDeck c = DeviceDeck(station);
        c.GrabandoURL = true;
        c.URL = url;
        c.Canal = -1;
        c.TarjetaMonitor = 1;
        return c;
    }

    QString m_Base;
};

} // namespace

TEST_F(StreamDeck, RecordsRotatesAndReleasesItsStreams)
{
    const QString id = QString("rotation-%1").arg(getpid());
    WriteSection(0, Stream("WEB", m_Base + "/tone440.mp3?id=" + id));
    TfrmDeck1 deck(&m_Host, 0);
    deck.FTPActivo = true;
    ClosedFiles closed(&deck);
    deck.btnRecordClick();
    ASSERT_TRUE(WaitFor([&] { return !deck.AbriendoURL(); }, 15000));
    ASSERT_TRUE(deck.Grabando) << deck.lblArchivo->text().toStdString();
    EXPECT_NE(deck.HStreamURL, 0u);
    EXPECT_NE(deck.HMonitor, 0u);
    EXPECT_EQ(deck.chkMonitor->text(), "Mon 1");
    EXPECT_EQ(deck.Canal, 0);
    Pump(2000);
    const HSTREAM oldUrl = deck.HStreamURL;
    for (int i = 0; i < 3; ++i) {
        deck.tmrCambiaArchivo->stop();
        deck.tmrCambiaArchivoTimer();
        ASSERT_TRUE(WaitFor([&] { return !deck.AbriendoURL(); }, 15000));
        ASSERT_TRUE(deck.Grabando) << deck.lblArchivo->text().toStdString();
        Pump(1200);
    }
    // The connection goes on from file to file under new handles; the old ones are gone.
    EXPECT_NE(deck.HStreamURL, oldUrl);
    EXPECT_EQ(BASS_ChannelIsActive(oldUrl), DWORD(BASS_ACTIVE_STOPPED));
    EXPECT_EQ(StationConnections(m_Base, id), 1) << "no new connection at a rotation";
    deck.btnStopClick();
    EXPECT_EQ(deck.HStreamURL, 0u);
    EXPECT_EQ(deck.HRecording, 0u);
    EXPECT_EQ(deck.HMonitor, 0u);
    ASSERT_TRUE(WaitFor([&] { return closed.count() == 4; }, 10000));
    for (const QString &path : closed.Paths()) {
        const Decoded d = Decode(path);
        EXPECT_TRUE(d.ok) << path.toStdString();
        EXPECT_EQ(d.chans, 2);
    }
}

TEST_F(StreamDeck, AStreamThatClosesOrGoesQuietIsClosedWithAllItSentAndOpenedAgain)
{
    struct Case {
        const char *query;
        const char *error;
    } cases[] = {{"closeafter=3", "BASS_ERROR_ENDED"}, {"stallafter=3", "BASS_ERROR_TIMEOUT"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        const QString id = QString("%1-%2").arg(c.query).arg(getpid());
        WriteSection(1, Stream("CORTO", m_Base + "/tone440.mp3?id=" + id + "&" + c.query));
        TfrmDeck1 deck(&m_Host, 1);
        deck.FTPActivo = true;
        ClosedFiles closed(&deck);
        deck.btnRecordClick();
        ASSERT_TRUE(WaitFor([&] { return !deck.AbriendoURL(); }, 15000));
        ASSERT_TRUE(deck.Grabando) << deck.lblArchivo->text().toStdString();
        ASSERT_TRUE(WaitFor([&] { return !deck.Grabando; }, 15000)) << "the end is noticed";
        const QString line = deck.lblArchivo->text();
        EXPECT_TRUE(line.contains(QString(": La grabacion se interrumpio. Error: ") + c.error))
            << line.toStdString();
        ASSERT_TRUE(WaitFor([&] { return closed.count() == 1; }, 5000));
        // Everything the station sent is in the file: its 64 KB burst (4.1 s at 128 kbit/s)
        // and three seconds more.
        const Decoded d = Decode(closed.at(0));
        ASSERT_TRUE(d.ok);
        EXPECT_GT(d.seconds, 6.6);
        EXPECT_LT(d.seconds, 7.6);
        // The schedule (500 ms) dials again: after an outage, a new connection.
        ASSERT_TRUE(WaitFor([&] { return deck.Grabando && !deck.AbriendoURL(); }, 15000));
        EXPECT_EQ(StationConnections(m_Base, id), 2);
        deck.btnStopClick();
    }
}

TEST_F(StreamDeck, AFileIsNamedByWhenItsFirstSampleWentOnAir)
{
    // The station answers two seconds after Record; what it sends at once went on air before
    // it answered.
    struct Case {
        const char *query;
        QTime named;
    } cases[] = {{"delay=2&burst=6", QTime(14, 23, 6)}, {"delay=2&burst=0", QTime(14, 23, 12)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        WriteSection(0, Stream("LENTO", m_Base + "/tone440.mp3?" + c.query));
        TfrmDeck1 deck(&m_Host, 0);
        SetClock(QDateTime(QDate(2024, 5, 13), QTime(14, 23, 10)));
        deck.btnRecordClick();
        ASSERT_TRUE(WaitFor([&] { return !deck.AbriendoURL(); }, 15000));
        ASSERT_TRUE(deck.Grabando) << deck.lblArchivo->text().toStdString();
        const QString name = QFileInfo(deck.ArchivoActual).fileName();
        const QDateTime at = QDateTime::fromString(name.mid(6, 15), "yyyyMMdd_HHmmss");
        ASSERT_TRUE(at.isValid()) << name.toStdString();
        EXPECT_LE(qAbs(at.secsTo(QDateTime(QDate(2024, 5, 13), c.named))), 1) << name.toStdString();
        EXPECT_EQ(deck.lblArchivo->text(), name);
        deck.btnStopClick();
    }
}

namespace
{

// The 16-bit stereo samples a raw stand-in encoder kept: the WAVE stream as it came.
std::vector<int16_t> RawSamples(const QString &path)
{
    QFile f(path);
    std::vector<int16_t> v;
    if (!f.open(QIODevice::ReadOnly))
        return v;
    const QByteArray b = f.readAll();
    if (b.size() > 44) {
        v.resize(size_t(b.size() - 44) / 2);
        std::memcpy(v.data(), b.constData() + 44, v.size() * 2);
    }
    return v;
}

// Where stretches of a stream's audio lie in the station's chirp, which repeats every period:
// from a decoding of the chirp through the audio layer, as a deck decodes it.
class ChirpPlaces
{
public:
    static constexpr size_t kWindow = 64;

    bool Read(const QString &url, int seconds)
    {
        const QByteArray u = url.toUtf8();
        const HSTREAM s =
            BASS_StreamCreateURL(u.constData(), 0, BASS_STREAM_DECODE, nullptr, nullptr);
        if (!s)
            return false;
        std::vector<int16_t> buf(8192);
        while (m_ref.size() < size_t(seconds) * 44100 * 2) {
            const DWORD got = BASS_ChannelGetData(s, buf.data(), DWORD(buf.size() * 2));
            if (got == DWORD(-1) || got == 0)
                break;
            m_ref.insert(m_ref.end(), buf.begin(), buf.begin() + got / 2);
        }
        BASS_StreamFree(s);
        // The period: where the stretch at one second comes round again.
        const int64_t first = 44100;
        const int64_t again = Find(&m_ref[size_t(first) * 2], first + 44100);
        m_period = again > 0 ? again - first : 0;
        return m_period > 0;
    }
    // The frame of the decoding, at or after `from`, where `at` (kWindow frames) lies; -1.
    int64_t Find(const int16_t *at, int64_t from = 44100) const
    {
        const size_t n = m_ref.size() / 2;
        for (size_t f = size_t(from); f + kWindow <= n; ++f)
            if (m_ref[f * 2] == at[0] && std::memcmp(&m_ref[f * 2], at, kWindow * 4) == 0)
                return int64_t(f);
        return -1;
    }
    // Frames from the end of `a` to the start of `b` beyond the one that follows: lost when
    // positive, repeated when negative; INT64_MIN when either cannot be placed.
    int64_t Gap(const std::vector<int16_t> &a, const std::vector<int16_t> &b) const
    {
        if (a.size() < kWindow * 2 || b.size() < kWindow * 2 || m_period <= 0)
            return INT64_MIN;
        const int64_t end = Find(&a[a.size() - kWindow * 2]);
        const int64_t start = Find(b.data());
        if (end < 0 || start < 0)
            return INT64_MIN;
        int64_t d = (start - (end + int64_t(kWindow))) % m_period;
        if (d > m_period / 2)
            d -= m_period;
        if (d < -m_period / 2)
            d += m_period;
        return d;
    }

private:
    std::vector<int16_t> m_ref;
    int64_t m_period = 0;
};

} // namespace

TEST_F(StreamDeck, AListenerOnlyCutNeitherRepeatsNorLosesAnythingAtTheJoin)
{
    // The station goes on; its server hangs up on the deck alone. The deck dials again within
    // a second and gets, in the 64 KB burst, seconds its last file already holds: the new file
    // begins where that one ended, and is named so.
    StandInEncoders encoders;
    ASSERT_TRUE(encoders.Add("lame", "exec cat > \"$last\""));
    for (const char *path : {"/chirp.mp3", "/chirp.aac"}) {
        SCOPED_TRACE(path);
        ChirpPlaces chirp;
        ASSERT_TRUE(chirp.Read(m_Base + path + "?burst=16", 16));
        const QString id = QString("cut-%1-%2").arg(getpid()).arg(QFileInfo(path).suffix());
        WriteSection(1, Stream("CORTE", m_Base + path + "?clock=wall&id=" + id));
        TfrmDeck1 deck(&m_Host, 1);
        deck.FTPActivo = true;
        ClosedFiles closed(&deck);
        deck.btnRecordClick();
        ASSERT_TRUE(WaitFor([&] { return !deck.AbriendoURL(); }, 15000));
        ASSERT_TRUE(deck.Grabando) << deck.lblArchivo->text().toStdString();
        Pump(2500);
        EXPECT_EQ(StationGet(m_Base, "/drop?id=" + id).trimmed(), "1");
        ASSERT_TRUE(WaitFor([&] { return !deck.Grabando; }, 10000)) << "the end is noticed";
        EXPECT_TRUE(deck.lblArchivo->text().contains("BASS_ERROR_ENDED"));
        EXPECT_EQ(deck.Timer->interval(), 500) << "dialled again at once";
        ASSERT_TRUE(WaitFor([&] { return deck.Grabando && !deck.AbriendoURL(); }, 10000));
        Pump(2500);
        deck.btnStopClick();
        ASSERT_TRUE(WaitFor([&] { return closed.count() == 2; }, 10000));
        EXPECT_EQ(StationConnections(m_Base, id), 2);

        const std::vector<int16_t> a = RawSamples(closed.at(0));
        const std::vector<int16_t> b = RawSamples(closed.at(1));
        EXPECT_EQ(chirp.Gap(a, b), 0) << "frames lost (repeated when negative) at the join";
        // The second file's name is the first one's plus its length, to the second.
        const auto named = [](const QString &p) {
            return QDateTime::fromString(QFileInfo(p).fileName().mid(6, 15), "yyyyMMdd_HHmmss");
        };
        const double firstSeconds = double(a.size() / 2) / 44100.0;
        const qint64 drift =
            named(closed.at(0)).msecsTo(named(closed.at(1))) - qint64(firstSeconds * 1000);
        EXPECT_LE(qAbs(drift), 1500) << closed.at(0).toStdString() << " for " << firstSeconds
                                     << " s, then " << closed.at(1).toStdString();
    }
}

TEST_F(StreamDeck, AStreamThatGivesNoAudioIsAFailureWithItsCause)
{
    struct Case {
        const char *path;
        const char *error;
    } cases[] = {
        {"/garbage.mp3", "BASS_ERROR_DECODE"}, // bytes, and none of them audio
        {"/page.html", "BASS_ERROR_FILEFORM"}, // a web page
        {"/loop", "BASS_ERROR_FILEOPEN"},      // redirected round and round
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        WriteSection(2, Stream("MALO", m_Base + c.path));
        TfrmDeck1 deck(&m_Host, 2);
        deck.FTPActivo = true;
        ClosedFiles closed(&deck);
        deck.btnRecordClick();
        ASSERT_TRUE(WaitFor([&] { return !deck.AbriendoURL(); }, 15000));
        EXPECT_FALSE(deck.Grabando);
        const QString line = deck.lblArchivo->text();
        EXPECT_TRUE(
            line.endsWith(QString(": No fue posible iniciar la grabacion. Error: ") + c.error))
            << line.toStdString();
        EXPECT_EQ(deck.lblArchivo->palette().color(QPalette::WindowText), QColor(Qt::red));
        EXPECT_EQ(deck.Timer->interval(), 500) << "a stream that fails is tried again soon";
        deck.Timer->stop();
        EXPECT_EQ(closed.count(), 0);
        EXPECT_TRUE(FilesBelow(m_Root.path()).isEmpty()) << "no file";
    }
}

namespace
{

// The output device that plays into the PulseAudio sink `driver`; -1 when there is none.
int OutputDevice(const char *driver)
{
    BASS_DEVICEINFO info{};
    for (DWORD d = 1; BASS_GetDeviceInfo(d, &info); ++d) {
        if (info.driver && QByteArray(info.driver) == driver)
            return int(d);
    }
    return -1;
}

} // namespace

TEST_F(StreamDeck, MonitorPlaysOnTheSpeakerOfTheDecksParityOnlyWhenTicked)
{
    const int sinkB = OutputDevice("qv_sink_b");
    const int monitorOfB = RecordingDevice("qv_sink_b.monitor");
    if (sinkB < 0 || monitorOfB < 0)
        QV_SKIP_WITHOUT("pulse", "the test sound server has no qv_sink_b");
    // A device deck listens to what the monitors play into sink B.
    for (const int numDeck : {0, 1}) {
        SCOPED_TRACE(numDeck);
        TConfDeck s = Stream("WEB", m_Base + "/tone440.mp3");
        s.TarjetaMonitor = sinkB;
        s.MonitorActivo = false;
        WriteSection(numDeck, s);
        TConfDeck listen = DeviceDeck("OYE");
        listen.Dispositivo = monitorOfB;
        WriteSection(5, listen);
        TfrmDeck1 stream(&m_Host, numDeck);
        TfrmDeck1 ear(&m_Host, 5);
        ear.btnRecordClick();
        stream.btnRecordClick();
        ASSERT_TRUE(WaitFor([&] { return !stream.AbriendoURL(); }, 15000));
        ASSERT_TRUE(stream.Grabando && ear.Grabando);
        EXPECT_EQ(stream.chkMonitor->text().toStdString(), "Mon " + std::to_string(sinkB));
        ASSERT_NE(stream.HMonitor, 0u);
        Pump(2500);
        EXPECT_LT(ear.LevelL->Level(), -60) << "unticked: silent";
        EXPECT_LT(ear.LevelR->Level(), -60) << "unticked: silent";

        stream.chkMonitor->setChecked(true);
        // Upper meter: second channel (right); lower meter: first channel (left).
        TVmkLevel *lit = numDeck == 0 ? ear.LevelR : ear.LevelL;
        TVmkLevel *dark = numDeck == 0 ? ear.LevelL : ear.LevelR;
        ASSERT_TRUE(WaitFor([&] { return lit->Level() > -30; }, 8000));
        Pump(500);
        EXPECT_LT(dark->Level(), -60) << "only one speaker plays";
        stream.btnStopClick();
        ear.btnStopClick();
        EXPECT_EQ(stream.HMonitor, 0u);
    }
}
