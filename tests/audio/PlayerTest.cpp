// The player component: names from the file name, the meter scale, opening and its errors, the
// playing states and events on the no-sound device, the links with a progress control and two
// meters, and, on a PulseAudio null sink recorded back through its monitor, what is heard:
// pitch and level of the recorder's own MP3 and M4A files, where a seek lands, a pause that
// stops the sound and resumes where it stopped, the cue and end events, and a fade that ends
// in a stop.
#include "VmkDXPlayer.h"

#include "../common/MonitorCapture.h"
#include "AudioFixtures.h"
#include "VmkAudioProgress.h"
#include "VmkFileNames.h"
#include "VmkLevel.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using audiotest::Encode;
using audiotest::RunEvents;
using audiotest::Tone;
using audiotest::WaitFor;
using audiotest::WriteWav;
using monitortest::Clock;
using monitortest::SecondsBetween;

constexpr const char *kSink = "qv_sink_b";

// What the player's events did, in order.
struct EventLog {
    QStringList events;
    void Attach(TVmkDXPlayer &p)
    {
        p.OnPlay = [this](QObject *) { events << "play"; };
        p.OnStop = [this](QObject *) { events << "stop"; };
        p.OnCueReached = [this](QObject *) { events << "cue"; };
        p.OnCueFound = [this](QObject *) { events << "cuefound"; };
        p.OnProgress = [this](QObject *) { ++progress; };
    }
    int Count(const QString &e) const { return int(events.count(e)); }
    int progress = 0;
};

// A player owned by a widget, on the no-sound device unless a test chooses a sink.
class PlayerFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_player = std::make_unique<TVmkDXPlayer>(&m_owner);
        m_player->SetAudioDeviceIndex(0);
        m_player->SetAutoCue(false);
        m_log.Attach(*m_player);
    }
    void TearDown() override { m_player.reset(); }

    QString Path(const QString &name) const { return m_dir.filePath(name); }
    QString ToneWav(const QString &name, double seconds, int rate = 44100)
    {
        const QString p = Path(name);
        EXPECT_TRUE(WriteWav(p, rate, 2, Tone(rate, seconds, 440, 0.5, 880, 0.5)));
        return p;
    }

    QTemporaryDir m_dir;
    QWidget m_owner;
    std::unique_ptr<TVmkDXPlayer> m_player;
    EventLog m_log;
};

} // namespace

// ---- Names and levels -------------------------------------------------------------------------

TEST(PlayerNames, CodePerformerAndTitleComeFromTheBaseName)
{
    struct Case {
        const char *file, *code, *performer, *title;
    } cases[] = {
        {"/music/0123 - Artist - Song - Live.mp3", "0123", "Artist", "Song - Live"},
        {"Artist - Song.mp3", "Artist", "Artist", "Song"},
        {"A-B.C-D.wav", "A", "B.C", "D"},
        {"/rec/XH111/2024 03/XH111_20240315_134500.mp3", "XH111_20240315_134500",
         "XH111_20240315_134500", "XH111_20240315_134500"},
        {"-Intro.mp3", "", "", "Intro"},
        {" no dash \t.mp3", " no dash \t", " no dash \t", " no dash \t"},
        {"/a.dir/noextension", "noextension", "noextension", "noextension"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(TVmkDXPlayer::ExtractCode(c.file), c.code);
        EXPECT_EQ(TVmkDXPlayer::ExtractPerformer(c.file), c.performer);
        EXPECT_EQ(TVmkDXPlayer::ExtractTitle(c.file), c.title);
    }
}

TEST(PlayerNames, LevelsOnTheMeterScale)
{
    const std::pair<int, int> cases[] = {{0, 0}, {1, 0}, {16384, 84}, {32768, 90}, {3277, 70}};
    for (const auto &[word, meter] : cases)
        EXPECT_EQ(LevelToMeter(std::uint16_t(word)), meter) << word;
}

// ---- Opening ------------------------------------------------------------------------------------

TEST_F(PlayerFixture, FailedOpensLeaveNoStreamAndSayWhy)
{
    TVmkAudioProgress progress;
    m_player->SetAudioProgress(&progress);
    const QString good = ToneWav("Artista - Cancion.wav", 0.5);
    m_player->Open(good);
    ASSERT_NE(m_player->Stream(), 0u);
    EXPECT_EQ(m_player->Error(), "");
    EXPECT_EQ(m_player->AudioName(), "Cancion");
    EXPECT_EQ(progress.Title(), "Cancion");
    progress.WaveSamples()->Add(7);

    // Missing: the captions of the previous file stay.
    const QString missing = Path("Nadie - Nada.mp3");
    m_player->Open(missing);
    EXPECT_EQ(m_player->Stream(), 0u);
    EXPECT_EQ(m_player->Error(), "El archivo " + missing + " no existe");
    EXPECT_EQ(m_player->AudioName(), "Cancion");
    EXPECT_EQ(progress.WaveSamples()->Count(), 1);

    // A folder named like a recording is no file: it does not exist either.
    const QString folder = Path("XH111_20240315_134500.mp3");
    ASSERT_TRUE(QDir().mkdir(folder));
    m_player->Open(folder);
    EXPECT_EQ(m_player->Stream(), 0u);
    EXPECT_EQ(m_player->Error(), "El archivo " + folder + " no existe");
    EXPECT_EQ(m_player->AudioName(), "Cancion");

    // Not audio: the captions already come from the new name, the waveform is emptied.
    const QString junk = Path("Otro - Tema.mp3");
    {
        QFile f(junk);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'x'));
    }
    m_player->Open(junk);
    EXPECT_EQ(m_player->Stream(), 0u);
    EXPECT_EQ(m_player->Error(),
              "Ocurrió un error al abrir el archivo \"" + junk + "\" (BASS_ERROR_FILEFORM)");
    EXPECT_EQ(m_player->AudioName(), "Tema");
    EXPECT_EQ(m_player->PerformerName(), "Otro");
    EXPECT_EQ(progress.WaveSamples()->Count(), 0);

    // Empty: title and performer go, the code stays; cue and intro are cleared.
    m_player->SetIntroSecs(3);
    m_player->Open(QString());
    EXPECT_EQ(m_player->Error(), "Se paso un nombre de archivo vacio al reproductor");
    EXPECT_EQ(m_player->AudioName(), "");
    EXPECT_EQ(m_player->PerformerName(), "");
    EXPECT_EQ(m_player->AudioCode(), "Otro");
    EXPECT_EQ(m_player->IntroSecs(), 0);
    EXPECT_EQ(m_player->FileName(), "");

    // The same name twice: a new stream, the captions and the waveform as they were.
    m_player->Open(good);
    const HSTREAM first = m_player->Stream();
    progress.WaveSamples()->Add(5);
    m_player->SetAudioName("kept");
    m_player->Open(good);
    EXPECT_NE(m_player->Stream(), 0u);
    EXPECT_NE(m_player->Stream(), first);
    EXPECT_EQ(m_player->AudioName(), "kept");
    EXPECT_EQ(progress.WaveSamples()->Count(), 1);
}

// A recording whose name is not UTF-8 (a Latin-1 station name, copied from a Windows share)
// opens by its bytes, as the file list keeps them, and its cue search reads it too.
TEST_F(PlayerFixture, ANameThatIsNotUtf8OpensByItsBytes)
{
    const QByteArray latin1 = QFile::encodeName(m_dir.path()) + "/Estaci\xf3n - Canci\xf3n.wav";
    const QString made = ToneWav("made.wav", 3.0);
    ASSERT_EQ(::rename(QFile::encodeName(made).constData(), latin1.constData()), 0);
    const QString name = NombreDeBytes(latin1);
    // What Qt makes of the name names no file.
    EXPECT_FALSE(QFile::exists(QFile::decodeName(latin1)));

    m_player->SetAutoCue(true);
    m_player->Open(name);
    ASSERT_NE(m_player->Stream(), 0u) << m_player->Error().toStdString();
    EXPECT_EQ(m_player->Error(), "");
    EXPECT_NEAR(m_player->LengthSecs(), 3.0, 1e-6);
    EXPECT_EQ(NombreVisible(m_player->AudioName()), QString::fromUtf8("Canción"));
    EXPECT_EQ(NombreVisible(m_player->PerformerName()), QString::fromUtf8("Estación"));
    ASSERT_TRUE(WaitFor([&] { return m_log.Count("cuefound") == 1; }));
    // Loud to the end: the cue point sits a block or less before it.
    EXPECT_LT(m_player->CuePoint(), 0.1);
}

TEST(PlayerOwner, TheDeviceNeedsAWidgetAsOwner)
{
    QObject notAWidget;
    TVmkDXPlayer player(&notAWidget);
    try {
        player.SetAudioDeviceIndex(0);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "El owner debe ser twincontrol");
    }
    EXPECT_THROW(player.Open("whatever.mp3"), std::runtime_error);
}

// ---- States and events (no sound) --------------------------------------------------------------

TEST_F(PlayerFixture, PlayPauseStopAndSeekFollowTheirStates)
{
    // No file: Play only runs the timer.
    m_player->Play();
    EXPECT_TRUE(m_player->TimerEnabled());
    RunEvents(200);
    EXPECT_GE(m_log.progress, 3);
    EXPECT_EQ(m_player->PositionSecs(), 0);
    m_player->Stop();
    EXPECT_EQ(m_log.events, QStringList{"stop"}); // also without a stream
    EXPECT_FALSE(m_player->TimerEnabled());
    m_log.events.clear();

    m_player->Open(ToneWav("tone.wav", 3.0));
    EXPECT_NEAR(m_player->LengthSecs(), 3.0, 1e-3);
    m_player->Play();
    EXPECT_TRUE(m_player->IsPlaying());
    m_player->Play(); // playing: OnPlay again
    EXPECT_EQ(m_log.Count("play"), 2);
    RunEvents(300);
    m_player->TogglePause();
    EXPECT_FALSE(m_player->IsPlaying());
    EXPECT_FALSE(m_player->TimerEnabled());
    const double paused = m_player->PositionSecs();
    EXPECT_GT(paused, 0.2);
    RunEvents(200);
    EXPECT_EQ(m_player->PositionSecs(), paused);
    m_player->Play(); // paused: resumes without OnPlay
    EXPECT_TRUE(m_player->IsPlaying());
    EXPECT_EQ(m_log.Count("play"), 2);

    m_player->Seek(3.5); // beyond the end: ignored
    EXPECT_LT(m_player->PositionSecs(), 1.0);
    m_player->Seek(-1); // before the start: ignored
    EXPECT_GT(m_player->PositionSecs(), 0.2);
    m_player->Seek(2.0);
    EXPECT_NEAR(m_player->PositionSecs(), 2.0, 0.01);

    m_player->SetVolume(150);
    EXPECT_EQ(m_player->Volume(), 100);
    m_player->SetVolume(-5);
    EXPECT_EQ(m_player->Volume(), 0);
    float vol = 1;
    BASS_ChannelGetAttribute(m_player->Stream(), BASS_ATTRIB_VOL, &vol);
    EXPECT_EQ(vol, 0.0f);

    m_player->Stop();
    EXPECT_EQ(m_log.Count("stop"), 1);
    EXPECT_EQ(m_player->PositionSecs(), 0); // rewound
    EXPECT_FALSE(m_player->TimerEnabled());
    EXPECT_EQ(m_log.Count("cue"), 0);
}

TEST_F(PlayerFixture, TheEndFiresCueReachedOnceThenStopsAndRewinds)
{
    m_player->Open(ToneWav("short.wav", 0.4));
    m_player->Play();
    ASSERT_TRUE(WaitFor([&] { return m_log.Count("stop") == 1; }));
    EXPECT_EQ(m_log.events, (QStringList{"play", "cue", "stop"}));
    EXPECT_EQ(m_player->PositionSecs(), 0);
    EXPECT_FALSE(m_player->IsPlaying());

    // Looping: the end repeats the file, no cue event, and with a cue-in the loop starts there.
    m_log.events.clear();
    m_player->SetLoop(true);
    m_player->SetCueInSecs(0.2);
    m_player->SetCueInEnabled(true);
    m_player->Play();
    EXPECT_GE(m_player->PositionSecs(), 0.2); // the cue-in applies at once
    ASSERT_TRUE(WaitFor([&] { return m_log.Count("play") >= 3; }, 3000));
    EXPECT_EQ(m_log.Count("cue"), 0);
    EXPECT_EQ(m_log.Count("stop"), 0);
    EXPECT_TRUE(m_player->IsPlaying());
    m_player->Stop();
}

// ---- Links
// -----------------------------------------------------------------------------------------

TEST_F(PlayerFixture, ProgressControlAndMetersLinkFromEitherSide)
{
    auto c1 = std::make_unique<TVmkAudioProgress>();
    TVmkAudioProgress c2;
    TVmkDXPlayer other(&m_owner);
    m_player->SetAudioProgress(c1.get());
    EXPECT_EQ(c1->Player(), m_player.get());
    c2.SetPlayer(&other);
    EXPECT_EQ(other.AudioProgress(), &c2);

    // Linking the player to the other's control unlinks both old partners.
    c2.SetPlayer(m_player.get());
    EXPECT_EQ(m_player->AudioProgress(), &c2);
    EXPECT_EQ(c1->Player(), nullptr);
    EXPECT_EQ(other.AudioProgress(), nullptr);
    m_player->SetAudioProgress(c1.get());
    EXPECT_EQ(c1->Player(), m_player.get());
    EXPECT_EQ(c2.Player(), nullptr);
    c1.reset(); // a control that goes away leaves no link behind
    EXPECT_EQ(m_player->AudioProgress(), nullptr);

    // Data goes to the control; a stop clears what ClearProgressItems names.
    m_player->SetAudioProgress(&c2);
    m_player->Open(ToneWav("Artista - Cancion.wav", 2.0));
    m_player->SetCuePoint(0.5);
    m_player->SetIntroSecs(0.25);
    EXPECT_EQ(c2.Title(), "Cancion");
    EXPECT_EQ(c2.Performer(), "Artista");
    EXPECT_NEAR(c2.Duration(), 2.0, 1e-3);
    EXPECT_EQ(c2.CueSecs(), 0.5);
    EXPECT_EQ(c2.IntroSecs(), 0.25);
    m_player->SetClearProgressItems(ClearItem(cpCue) | ClearItem(cpTitle));
    m_player->Play();
    RunEvents(150);
    EXPECT_GT(c2.Position(), 0.05);
    m_player->Stop();
    EXPECT_EQ(c2.CueSecs(), 0);
    EXPECT_EQ(c2.Title(), "");
    EXPECT_EQ(c2.Performer(), "Artista");
    EXPECT_EQ(c2.IntroSecs(), 0.25);
    EXPECT_GT(c2.Position(), 0.05);

    // Meters start at their minimum and are reset on stop.
    TVmkLevel left, right;
    left.SetLevel(50);
    m_player->SetLevelLeft(&left);
    m_player->SetLevelRight(&right);
    EXPECT_EQ(left.Level(), 0);
    {
        auto gone = std::make_unique<TVmkLevel>();
        m_player->SetLevelRight(gone.get());
    }
    EXPECT_EQ(m_player->LevelRight(), nullptr);
}

// ---- What is heard
// ----------------------------------------------------------------------------------

namespace {

// A player on the test sink with the sink's monitor recorded.
class PlayerSoundFixture : public PlayerFixture
{
protected:
    void SetUp() override
    {
        REQUIRE_PULSE();
        PlayerFixture::SetUp();
        const int sink = monitortest::OutputDeviceNamed(kSink);
        ASSERT_GT(sink, 0);
        m_player->SetAudioDeviceIndex(sink);
        m_cap = std::make_unique<monitortest::MonitorCapture>(kSink);
        ASSERT_TRUE(m_cap->WaitSteady());
    }
    void TearDown() override
    {
        m_player.reset();
        m_cap.reset();
    }
    std::unique_ptr<monitortest::MonitorCapture> m_cap;
};

class PlayerFormats : public PlayerSoundFixture, public ::testing::WithParamInterface<int>
{
};

} // namespace

// The recorder's MP3 and M4A files: length, pitch and level on both sides.
TEST_P(PlayerFormats, PlaysRecorderFilesAtTheirPitchAndLevel)
{
    const int formato = GetParam();
    const QString file = Path(formato == 0 ? "tone.mp3" : "tone.m4a");
    ASSERT_TRUE(Encode(file, 44100, Tone(44100, 3.0, 440, 0.5, 880, 0.25), formato));
    m_player->Open(file);
    ASSERT_NE(m_player->Stream(), 0u) << m_player->Error().toStdString();
    EXPECT_NEAR(m_player->LengthSecs(), 3.0, 0.06);
    m_player->Play();
    RunEvents(1500);
    m_player->Stop();
    m_cap->Stop();
    const auto sound = m_cap->SoundOnly();
    ASSERT_FALSE(sound.empty());
    const auto s = m_cap->Samples();
    // The middle of what was heard, away from the encoder's start.
    const size_t from = sound[0].from + 24000, to = sound[0].to - 4800;
    ASSERT_GT(to, from + 24000);
    EXPECT_NEAR(monitortest::FrequencyOf(s, 0, from, to), 440, 5);
    EXPECT_NEAR(monitortest::FrequencyOf(s, 1, from, to), 880, 10);
    EXPECT_NEAR(monitortest::PeakOf(s, 0, from, to), 16384, 1600);
    EXPECT_NEAR(monitortest::PeakOf(s, 1, from, to), 8192, 800);
}

INSTANTIATE_TEST_SUITE_P(Formats, PlayerFormats, ::testing::Values(0, 1),
                         [](const auto &info) { return info.param == 0 ? "MP3" : "M4A"; });

// A seek lands where the sound is: a burst at 6 s of an otherwise silent file is heard one
// second after seeking to 5 s, and the position says so.
TEST_F(PlayerSoundFixture, ASeekLandsWhereTheSoundIs)
{
    const int rate = 44100;
    const QString file = Path("burst.mp3");
    ASSERT_TRUE(Encode(file, rate,
                       audiotest::Signal(rate, 2, 8.0,
                                         [](size_t f, int) {
                                             const double t = double(f) / 44100;
                                             return t >= 6.0 && t < 6.5
                                                        ? 0.5 * std::sin(2 * M_PI * 440 * t)
                                                        : 0.0;
                                         }),
                       0));
    m_player->Open(file);
    ASSERT_NE(m_player->Stream(), 0u);
    m_player->Play();
    RunEvents(300);
    const Clock::time_point tSeek = Clock::now();
    m_player->Seek(5.0);
    EXPECT_NEAR(m_player->PositionSecs(), 5.0, 0.05);
    // The position as it was read, and when: the capture reaches us in blocks, later under
    // load, so the position is taken at the moment the burst was heard, not when it was seen.
    std::vector<std::pair<Clock::time_point, double>> positions;
    const size_t before = m_cap->Samples().size() / 2;
    ASSERT_TRUE(WaitFor(
        [&] {
            positions.emplace_back(Clock::now(), m_player->PositionSecs());
            const auto s = m_cap->Samples();
            for (size_t f = before; f < s.size() / 2; ++f)
                if (std::abs(int(s[f * 2])) > 2000)
                    return true;
            return false;
        },
        3000));
    RunEvents(200); // some of the burst, to tell it from a click
    m_player->Stop();
    m_cap->Stop();
    const auto sound = m_cap->SoundOnly();
    ASSERT_FALSE(sound.empty());
    // A second after the seek, and what starting the new run takes (a tenth of a second is
    // decoded first).
    const double heardAfter = SecondsBetween(tSeek, m_cap->TimeOf(sound[0].from));
    EXPECT_GT(heardAfter, 0.95);
    EXPECT_LT(heardAfter, 1.15);
    // Read last before the burst was heard, and moved on by the time between.
    const Clock::time_point heard = m_cap->TimeOf(sound[0].from);
    double atOnset = -1;
    for (const auto &[when, secs] : positions)
        if (when <= heard)
            atOnset = secs + SecondsBetween(when, heard);
    EXPECT_NEAR(atOnset, 6.0, 0.08);
}

// A pause stops the sound at once and the position with it; the second TogglePause goes on
// from there, and the player's timer follows.
TEST_F(PlayerSoundFixture, PauseStopsTheSoundAndResumesWhereItStopped)
{
    m_player->Open(ToneWav("tone.wav", 5.0));
    m_player->Play();
    RunEvents(800);
    const Clock::time_point tPause = Clock::now();
    m_player->TogglePause();
    const double atPause = m_player->PositionSecs();
    EXPECT_FALSE(m_player->TimerEnabled());
    const int ticks = m_log.progress;
    RunEvents(500);
    EXPECT_EQ(m_log.progress, ticks);
    EXPECT_EQ(m_player->PositionSecs(), atPause);
    const Clock::time_point tResume = Clock::now();
    m_player->TogglePause();
    EXPECT_TRUE(m_player->TimerEnabled());
    RunEvents(500);
    const double atEnd = m_player->PositionSecs();
    m_player->Stop();
    m_cap->Stop();
    const auto sound = m_cap->SoundOnly();
    ASSERT_EQ(sound.size(), 2u);
    EXPECT_NEAR(SecondsBetween(tPause, m_cap->TimeOf(sound[0].to)), 0.0, 0.05);
    EXPECT_NEAR(SecondsBetween(tResume, m_cap->TimeOf(sound[1].from)), 0.0, 0.05);
    const double heard1 = double(sound[0].to - sound[0].from) / monitortest::kRate;
    const double heard2 = double(sound[1].to - sound[1].from) / monitortest::kRate;
    EXPECT_NEAR(atPause, heard1, 0.05);
    // Resumed where it stopped: what was heard in all is where the position got to.
    EXPECT_NEAR(atEnd, heard1 + heard2, 0.06);
}

// The automatic cue search finds where the loud part ends; playback passing it fires
// OnCueReached when that moment is heard, and the end fires OnStop once the file has been heard
// to its end.
TEST_F(PlayerSoundFixture, CueAndEndEventsComeWhenTheirSoundIsHeard)
{
    const int rate = 44100;
    const QString file = Path("cue.mp3");
    ASSERT_TRUE(Encode(file, rate,
                       audiotest::Signal(rate, 2, 3.0,
                                         [](size_t f, int) {
                                             const double t = double(f) / 44100;
                                             return t < 2.0 ? 0.5 * std::sin(2 * M_PI * 440 * t)
                                                            : 0.0;
                                         }),
                       0));
    m_player->SetAutoCue(true);
    Clock::time_point tCue, tStop;
    m_player->OnCueReached = [&](QObject *) {
        tCue = Clock::now();
        m_log.events << "cue";
    };
    m_player->OnStop = [&](QObject *) {
        tStop = Clock::now();
        m_log.events << "stop";
    };
    m_player->Open(file);
    ASSERT_TRUE(WaitFor([&] { return m_log.Count("cuefound") == 1; }));
    EXPECT_NEAR(m_player->CuePoint(), 1.0, 0.03);
    // Lame's file is as long as what it was given, so the cue sits where the tone ends.
    EXPECT_NEAR(m_player->LengthSecs() * rate, 3.0 * rate, 0.5);
    EXPECT_NEAR(m_player->LengthSecs() - m_player->CuePoint(), 2.0, 0.005);
    const Clock::time_point tPlay = Clock::now();
    m_player->Play();
    ASSERT_TRUE(WaitFor([&] { return m_log.Count("stop") == 1; }));
    EXPECT_EQ(m_log.events, (QStringList{"cuefound", "play", "cue", "stop"}));
    m_cap->Stop();
    const auto sound = m_cap->SoundOnly();
    ASSERT_FALSE(sound.empty());
    const Clock::time_point heardStart = m_cap->TimeOf(sound[0].from);
    // The cue point is where the sound ended; the end a second later.
    EXPECT_NEAR(SecondsBetween(heardStart, m_cap->TimeOf(sound.back().to)), 2.0, 0.05);
    EXPECT_NEAR(SecondsBetween(heardStart, tCue), 2.0, 0.08);
    EXPECT_NEAR(SecondsBetween(heardStart, tStop), 3.0, 0.1);
    EXPECT_LT(SecondsBetween(tPlay, heardStart), 0.2);
    EXPECT_EQ(m_player->PositionSecs(), 0);
}

// A fade made on the player's stream: the level falls over its length, and its end stops the
// player. A Stop during a fade sets the volume back at once.
TEST_F(PlayerSoundFixture, AFadeEndsInAStop)
{
    m_player->Open(ToneWav("tone.wav", 5.0));
    m_player->Play();
    RunEvents(400);
    const Clock::time_point tFade = Clock::now();
    ASSERT_TRUE(BASS_ChannelSlideAttribute(m_player->Stream(), BASS_ATTRIB_VOL, 0.0f, 600));
    ASSERT_TRUE(WaitFor([&] { return m_log.Count("stop") == 1; }));
    EXPECT_NEAR(SecondsBetween(tFade, Clock::now()), 0.6, 0.15);
    m_cap->Stop();
    const auto s = m_cap->Samples();
    const auto sound = m_cap->SoundOnly();
    ASSERT_FALSE(sound.empty());
    // Loud before the fade, about half way through it, quiet at its end.
    const size_t fadeStart = sound[0].to - size_t(0.6 * monitortest::kRate);
    const size_t r = monitortest::kRate / 20;
    EXPECT_NEAR(monitortest::PeakOf(s, 0, fadeStart - 2 * r, fadeStart - r), 16384, 1600);
    EXPECT_NEAR(monitortest::PeakOf(s, 0, fadeStart + 6 * r - r / 2, fadeStart + 6 * r + r / 2),
                8192, 2500);
    EXPECT_LT(monitortest::PeakOf(s, 0, sound[0].to - r, sound[0].to), 3000);

    m_player->Play();
    ASSERT_TRUE(BASS_ChannelSlideAttribute(m_player->Stream(), BASS_ATTRIB_VOL, 0.0f, 5000));
    RunEvents(100);
    m_player->Stop();
    EXPECT_FALSE(BASS_ChannelIsSliding(m_player->Stream(), BASS_ATTRIB_VOL));
    float vol = 0;
    BASS_ChannelGetAttribute(m_player->Stream(), BASS_ATTRIB_VOL, &vol);
    EXPECT_EQ(vol, 1.0f);
}
