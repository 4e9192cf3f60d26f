// The player's background jobs: the cue search's scan from the end (where the last loud
// sample lies, files with nothing loud, files shorter than a block, a recorder's MP3 and where
// the player puts its cue), the waveform's peaks per block, and through the player: only the
// latest open hands its results back, a file that cannot be read is logged and shows no box,
// and the program's end does not wait for a long job.
#include "VmkDXPlayer.h"

#include "AudioFixtures.h"
#include "VmkAudioProgress.h"
#include "VmkDXPlayerThreads.h"
#include "VmkDialogs.h"
#include "vmkDebugUtils.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

using namespace std::chrono_literals;
using audiotest::RunEvents;
using audiotest::WaitFor;
using audiotest::WriteWav;

constexpr int kRate = 44100;

// Mono 16-bit samples at 44.1 kHz.
std::vector<int16_t> Mono(double seconds, const std::function<int16_t(size_t)> &sample)
{
    std::vector<int16_t> s(size_t(std::llround(seconds * kRate)));
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = sample(i);
    return s;
}

// The cue search's decoding stream of a file (mono, exact positions).
double CueOf(const QString &file, int threshold)
{
    const QByteArray name = QFile::encodeName(file);
    BASS_Init(0, 44100, BASS_SAMPLE_MONO, nullptr, nullptr);
    BASS_SetDevice(0);
    const HSTREAM h = BASS_StreamCreateFile(
        FALSE, name.constData(), 0, 0, BASS_SAMPLE_MONO | BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    EXPECT_NE(h, 0u);
    std::atomic<bool> stop{false};
    double result = -99;
    EXPECT_TRUE(BuscaCue(h, threshold, stop, result));
    BASS_StreamFree(h);
    return result;
}

class JobsFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        VmkSetLogRootForTests(m_dir.filePath("logs"));
        SetDialogResponderForTests([this](const TDialogRequest &, QString &) {
            ++m_boxes;
            return mrOk;
        });
    }
    void TearDown() override
    {
        SetDialogResponderForTests(nullptr);
        VmkSetLogRootForTests(QString());
    }
    QString Path(const QString &name) const { return m_dir.filePath(name); }
    QString Wav(const QString &name, const std::vector<int16_t> &mono)
    {
        const QString p = Path(name);
        EXPECT_TRUE(WriteWav(p, kRate, 1, mono));
        return p;
    }
    QString LogText()
    {
        QString all;
        QDirIterator it(m_dir.filePath("logs"), {"*.log"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly))
                all += QString::fromUtf8(f.readAll());
        }
        return all;
    }

    QTemporaryDir m_dir;
    int m_boxes = 0;
};

} // namespace

// ---- The scan
// ------------------------------------------------------------------------------------

TEST_F(JobsFixture, TheCueSearchFindsTheTimeAfterTheLastLoudSample)
{
    struct Case {
        const char *what;
        double seconds;
        std::function<int16_t(size_t)> sample;
        int threshold;
        double cue;
    } cases[] = {
        // Loud up to the sample 2.5 s before the end: the cue point is just after it.
        {"loud until 2.5 s before the end", 5.0,
         [](size_t i) { return int16_t(i < size_t(2.5 * kRate) + 1 ? 5000 : 100); }, 4000,
         2.5 - 1.0 / kRate},
        {"only one negative full-scale sample", 3.0,
         [](size_t i) { return int16_t(i == size_t(kRate) ? -32768 : 0); }, 32768,
         2.0 - 1.0 / kRate},
        // Nothing loud in four whole blocks: one block after the start of the scanned part.
        {"nothing loud, four blocks", 4.0, [](size_t) { return int16_t(10); }, 4000, 3.0},
        {"nothing loud, one block", 1.0, [](size_t) { return int16_t(10); }, 4000, 0.0},
        // Shorter than a block: read whole from the start; nothing loud gives its length.
        {"nothing loud, half a block", 0.5, [](size_t) { return int16_t(10); }, 4000, 0.5},
        // Long quiet ends, read forward in runs of blocks: the same answers as block by block.
        {"loud until 10.3 s of 100 s", 100.0,
         [](size_t i) { return int16_t(i <= size_t(10.3 * kRate) ? 5000 : 100); }, 4000,
         100.0 - 10.3 - 1.0 / kRate},
        {"one loud sample 50 s into 100.25 s", 100.25,
         [](size_t i) { return int16_t(i == size_t(50 * kRate) ? 6000 : 0); }, 4000,
         100.25 - 50.0 - 1.0 / kRate},
        {"nothing loud, 70.5 s", 70.5, [](size_t) { return int16_t(10); }, 4000, 70.5 - 1.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(CueOf(Wav("cue.wav", Mono(c.seconds, c.sample)), c.threshold), c.cue, 1e-9);
    }
}

// A recording made by the deck's lame: 2 s of tone, then 1 s of silence. The cue search finds
// the tone's end, and the player, whose stream is not scanned, places the cue there too: both
// take the file's length as the samples that were encoded, not the encoder's frames.
TEST_F(JobsFixture, ALameMp3sCueLiesWhereItsSoundEnds)
{
    const auto recording = audiotest::Signal(kRate, 2, 3.0, [](size_t f, int) {
        return f < size_t(2 * kRate) ? 0.5 * std::sin(2 * M_PI * 440 * double(f) / kRate) : 0.0;
    });
    const QString mp3 = Path("XH111_20240315_134500.mp3");
    ASSERT_TRUE(audiotest::Encode(mp3, kRate, recording, 0));
    const QString wav = Path("XH111_20240315_134500.wav");
    ASSERT_TRUE(WriteWav(wav, kRate, 2, recording));
    const double wavCue = CueOf(wav, 4000);
    // The last loud sample of the coded tone lies within a few milliseconds of the original's.
    EXPECT_NEAR(CueOf(mp3, 4000), wavCue, 0.005);

    QWidget owner;
    TVmkDXPlayer player(&owner);
    player.SetAudioDeviceIndex(0);
    int found = 0;
    player.OnCueFound = [&](QObject *) { ++found; };
    for (const QString &file : {wav, mp3}) {
        SCOPED_TRACE(file.toStdString());
        found = 0;
        player.Open(file);
        ASSERT_NE(player.Stream(), 0u) << player.Error().toStdString();
        // 132300 samples: to the sample.
        EXPECT_NEAR(player.LengthSecs() * kRate, 3.0 * kRate, 0.5);
        ASSERT_TRUE(WaitFor([&] { return found == 1; }));
        EXPECT_NEAR(player.LengthSecs() - player.CuePoint(), 2.0, 0.005);
    }
}

TEST_F(JobsFixture, TheCueSearchStopsWhenAsked)
{
    const QString file = Wav("quiet.wav", Mono(20.0, [](size_t) { return int16_t(0); }));
    const QByteArray name = QFile::encodeName(file);
    const HSTREAM h =
        BASS_StreamCreateFile(FALSE, name.constData(), 0, 0, BASS_SAMPLE_MONO | BASS_STREAM_DECODE);
    ASSERT_NE(h, 0u);
    std::atomic<bool> stop{true};
    double result = -99;
    EXPECT_FALSE(BuscaCue(h, 4000, stop, result));
    EXPECT_EQ(result, -99);
    BASS_StreamFree(h);
}

TEST_F(JobsFixture, TheWaveformTakesThePeakOfEvenSamplesPerBlock)
{
    // 2000 blocks of 50 samples: in block j the even samples rise to 10 j, the odd ones are
    // larger and the negative ones deeper, and neither counts.
    const size_t perBlock = 50;
    std::vector<int16_t> s(2000 * perBlock);
    for (size_t j = 0; j < 2000; ++j)
        for (size_t k = 0; k < perBlock; ++k)
            s[j * perBlock + k] = int16_t(k % 2 ? 30000 - j : (k == 10 ? 10 * j : -20000));
    // Seen as mono, a mono file decodes to itself.
    TIntegerList list;
    int error = -5;
    ASSERT_TRUE(ObtenerMuestras(Wav("wave.wav", s), list, &error));
    EXPECT_EQ(error, BASS_OK);
    ASSERT_EQ(list.Count(), 2000);
    for (int j = 0; j < 2000; ++j)
        ASSERT_EQ(list[j], j == 0 ? 0 : 10 * j) << j;

    // A recorder's MP3: its length is known before any scan, so its blocks are those of the
    // same 3 s as a WAV (264600 bytes in blocks of 132), and the waveform covers it whole.
    const QString mp3 = Path("tone.mp3");
    ASSERT_TRUE(audiotest::Encode(mp3, kRate, audiotest::Tone(kRate, 3.0, 440, 0.5, 440, 0.5), 0));
    ASSERT_TRUE(ObtenerMuestras(mp3, list, &error));
    EXPECT_EQ(list.Count(), 2005);
    EXPECT_NEAR(list.Max(), 16384, 1000);
    EXPECT_NEAR(list[list.Count() / 2], 16384, 1500);

    // Less than 2000 bytes decoded: nothing to sample, and no error either.
    EXPECT_FALSE(ObtenerMuestras(Wav("tiny.wav", std::vector<int16_t>(900, 100)), list, &error));
    EXPECT_EQ(error, BASS_OK);
    EXPECT_EQ(list.Count(), 0);
    // A file that is not there: the library's reason.
    EXPECT_FALSE(ObtenerMuestras(Path("none.wav"), list, &error));
    EXPECT_EQ(error, BASS_ERROR_FILEOPEN);
}

// ---- Through the player ------------------------------------------------------------------------

// Opening a second file while the first one's jobs run: only the second hands anything back.
TEST_F(JobsFixture, OnlyTheLatestOpenHandsItsResultsBack)
{
    // A long file keeps its jobs busy (the search scans it from the end, the sampling decodes
    // it whole); the short one is done at once.
    const QString longFile =
        Wav("long.wav", Mono(300.0, [](size_t i) { return int16_t(i % 2 ? 0 : 100); }));
    const QString shortFile = Wav(
        "short.wav", Mono(3.0, [](size_t i) { return int16_t(i < size_t(2 * kRate) ? 9000 : 0); }));
    QWidget owner;
    TVmkAudioProgress progress;
    int cueFound = 0, samplesFound = 0, lastCount = 0;
    {
        TVmkDXPlayer player(&owner);
        player.SetAudioDeviceIndex(0);
        player.SetAutoGetWave(true);
        player.SetAudioProgress(&progress);
        player.OnCueFound = [&](QObject *) { ++cueFound; };
        player.OnSamplesFound = [&](QObject *sender, TIntegerList *list) {
            EXPECT_EQ(sender, &player);
            ++samplesFound;
            lastCount = list->Count();
        };
        player.Open(longFile);
        player.Open(shortFile);
        ASSERT_TRUE(WaitFor([&] { return cueFound == 1 && samplesFound == 1; }));
        EXPECT_NEAR(player.CuePoint(), 1.0, 1e-3);
        // 264600 bytes in blocks of 132: the last one holds the rest.
        EXPECT_EQ(lastCount, 2005);
        EXPECT_EQ(progress.WaveSamples()->Count(), 2005);
        // The long file's jobs end later and hand nothing back.
        WaitFor([] { return false; }, 1500);
        EXPECT_EQ(cueFound, 1);
        EXPECT_EQ(samplesFound, 1);
        EXPECT_NEAR(player.CuePoint(), 1.0, 1e-3);

        // A player that goes while its jobs run hears nothing from them.
        player.Open(longFile);
    }
    WaitFor([] { return false; }, 1500);
    EXPECT_EQ(cueFound, 1);
    EXPECT_EQ(samplesFound, 1);
    EXPECT_EQ(m_boxes, 0);
}

// A file that changes between the open and its jobs (damaged, here replaced by junk): the
// player logs why, no box is shown, no samples arrive and the cue point stays unset.
TEST_F(JobsFixture, AFileThatCannotBeReadIsLoggedAndShowsNoBox)
{
    const QString file = Wav("gone.wav", Mono(2.0, [](size_t) { return int16_t(9000); }));
    QWidget owner;
    TVmkDXPlayer player(&owner);
    player.SetAudioDeviceIndex(0);
    player.SetAutoCue(false);
    int samplesFound = 0, cueFound = 0;
    player.OnSamplesFound = [&](QObject *, TIntegerList *) { ++samplesFound; };
    player.OnCueFound = [&](QObject *) { ++cueFound; };
    player.Open(file);
    ASSERT_NE(player.Stream(), 0u);
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(8192, '\x5a'));
    }
    player.StartGetWave();
    player.SetAutoCue(true); // starts a search, the file open
    ASSERT_TRUE(WaitFor([&] {
        const QString log = LogText();
        return log.contains("la forma de onda") && log.contains("del cue");
    })) << LogText().toStdString();
    EXPECT_EQ(LogText().count("BASS_ERROR_FILEFORM"), 2) << LogText().toStdString();
    EXPECT_EQ(samplesFound, 0);
    EXPECT_EQ(cueFound, 1);
    EXPECT_EQ(player.CuePoint(), 0);
    EXPECT_EQ(m_boxes, 0);
}

// The program's end asks the jobs to stop and waits a moment at most. A sampling asked to stop
// ends before its next block; one that cannot end (here it waits to hand back a failure to a
// main thread that is busy ending the program) holds the end no longer than the bound.
TEST_F(JobsFixture, TheProgramsEndDoesNotWaitLongForAJob)
{
    TIntegerList list;
    std::atomic<bool> stop{true};
    int error = -5;
    EXPECT_FALSE(
        ObtenerMuestras(Wav("wave.wav", std::vector<int16_t>(100000, 500)), list, &error, &stop));
    EXPECT_EQ(list.Count(), 0);

    QWidget owner;
    TVmkDXPlayer player(&owner);
    player.SetAudioDeviceIndex(0);
    player.SetAutoCue(false);
    player.Open(Wav("gone.wav", std::vector<int16_t>(100000, 500)));
    QFile::remove(player.FileName());
    player.StartGetWave();
    std::this_thread::sleep_for(200ms); // it has failed and waits for the main thread
    QElapsedTimer t;
    t.start();
    DetenTrabajosReproductor(300);
    EXPECT_GE(t.elapsed(), 250);
    EXPECT_LT(t.elapsed(), 1000);

    // Served, it ends; asked to stop it handed nothing back.
    t.restart();
    ASSERT_TRUE(WaitFor([] {
        DetenTrabajosReproductor(0);
        return true;
    }));
    WaitFor([] { return false; }, 100);
    DetenTrabajosReproductor(2000);
    EXPECT_LT(t.elapsed(), 1000);
}
