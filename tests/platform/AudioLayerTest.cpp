// The audio layer against a real PulseAudio server (tests/scripts/service-pulse.sh):
// device lists, capture of what is played into a null sink (tones and a
// sample counter, so that a lost or repeated sample shows), rotation without
// a gap, paused starts, stops from callbacks, handles, per-thread state,
// playback on a sink and on the no-sound device, volume slides, syncs, split
// streams, encoders, and channels that stop and say so when their device or
// the whole server goes away. Every case skips when PULSE_SERVER is not set.
#include "AudioLayer.h"
#include "../common/MonitorCapture.h"
#include "AudioCore.h"
#include "ServiceSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <mutex>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr const char *kSinkA = "qv_sink_a";
constexpr const char *kSinkB = "qv_sink_b";

#define REQUIRE_PULSE()                                                                            \
    do {                                                                                           \
        if (!std::getenv("PULSE_SERVER"))                                                          \
            QV_SKIP_WITHOUT("pulse",                                                               \
                            "PULSE_SERVER not set (start tests/scripts/service-pulse.sh)");        \
    } while (0)

int recordDeviceNamed(const std::string &driver)
{
    BASS_DEVICEINFO info;
    for (DWORD d = 0; BASS_RecordGetDeviceInfo(d, &info); ++d)
        if (driver == info.driver)
            return int(d);
    return -1;
}

int outputDeviceNamed(const std::string &driver)
{
    BASS_DEVICEINFO info;
    for (DWORD d = 0; BASS_GetDeviceInfo(d, &info); ++d)
        if (driver == info.driver)
            return int(d);
    return -1;
}

// Plays a generated signal into a sink through pacat, until destroyed. With
// latencyMs 0 the server picks the latency, as for most players (about two
// seconds): the sink then renders that far ahead unless a recording asks for less.
class SignalPlayer {
public:
    // gen(frameIndex, left, right)
    using Gen = std::function<void(uint64_t, int16_t &, int16_t &)>;
    SignalPlayer(const std::string &sink, Gen gen, int latencyMs = 30) : m_gen(std::move(gen))
    {
        std::string cmd = "exec pacat --playback --device=" + sink +
                          " --format=s16le --rate=48000 --channels=2 --raw";
        if (latencyMs > 0)
            cmd += " --latency-msec=" + std::to_string(latencyMs);
        m_pipe = popen(cmd.c_str(), "w");
        if (m_pipe)
            m_thread = std::thread([this] { run(); });
    }
    ~SignalPlayer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_pipe)
            pclose(m_pipe);
    }
    bool ok() const { return m_pipe != nullptr; }

private:
    void run()
    {
        std::vector<int16_t> block(480 * 2);
        while (!m_stop) {
            for (size_t f = 0; f < 480; ++f)
                m_gen(m_n++, block[f * 2], block[f * 2 + 1]);
            if (fwrite(block.data(), 2, block.size(), m_pipe) != block.size())
                break;
            fflush(m_pipe);
        }
    }
    Gen m_gen;
    FILE *m_pipe = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    uint64_t m_n = 0;
};

// Left: low 15 bits of the frame counter, right: the next 15 bits. Never both
// zero after the first frame, so silence and the counter are told apart.
// Each player counts from its own base, so that what an earlier case left in
// a device's capture is not taken for this case's signal.
uint64_t newCounterBase()
{
    static uint64_t next = (uint64_t(getpid()) % 1000) * 500000 + 1;
    uint64_t b = next;
    next += 20000000;
    return b % (uint64_t(1) << 29) + 1;
}

struct CounterSignal {
    uint64_t base = newCounterBase();
    void operator()(uint64_t n, int16_t &l, int16_t &r) const
    {
        uint64_t v = n + base;
        l = int16_t(v & 0x7FFF);
        r = int16_t((v >> 15) & 0x7FFF);
    }
};

uint64_t counterValue(int16_t l, int16_t r)
{
    return uint64_t(uint16_t(l) & 0x7FFF) | (uint64_t(uint16_t(r) & 0x7FFF) << 15);
}

SignalPlayer::Gen toneSignal(double leftHz, double leftAmp, double rightHz, double rightAmp)
{
    return [=](uint64_t n, int16_t &l, int16_t &r) {
        double t = double(n) / kRate;
        l = int16_t(std::lrint(leftAmp * 32767 * std::sin(2 * M_PI * leftHz * t)));
        r = int16_t(std::lrint(rightAmp * 32767 * std::sin(2 * M_PI * rightHz * t)));
    };
}

// What a recording's callback received.
struct Captured {
    std::mutex m;
    std::vector<int16_t> samples; // interleaved stereo
    int calls = 0;
    std::atomic<bool> inCallback{false};
    std::atomic<int> callsAfterStop{0};
    std::atomic<bool> stopped{false};
    int stopAfterCalls = -1;   // >0: the callback stops its own channel
    int refuseAfterCalls = -1; // >0: the callback returns FALSE
    int sleepMs = 0;
    int secondCallSleepMs = 0; // the second call blocks this long

    size_t frames()
    {
        std::lock_guard<std::mutex> g(m);
        return samples.size() / 2;
    }
};

BOOL recordProc(HRECORD h, const void *buf, DWORD len, void *user)
{
    auto *c = static_cast<Captured *>(user);
    c->inCallback = true;
    if (c->stopped)
        c->callsAfterStop++;
    int calls;
    {
        std::lock_guard<std::mutex> g(c->m);
        const int16_t *p = static_cast<const int16_t *>(buf);
        c->samples.insert(c->samples.end(), p, p + len / 2);
        calls = ++c->calls;
    }
    if (c->sleepMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(c->sleepMs));
    if (c->secondCallSleepMs && calls == 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(c->secondCallSleepMs));
    if (c->stopAfterCalls > 0 && calls == c->stopAfterCalls) {
        EXPECT_TRUE(BASS_ChannelStop(h));
        c->stopped = true;
    }
    c->inCallback = false;
    if (c->refuseAfterCalls > 0 && calls >= c->refuseAfterCalls) {
        c->stopped = true;
        return FALSE;
    }
    return TRUE;
}

bool waitUntil(const std::function<bool()> &cond, std::chrono::milliseconds limit)
{
    auto end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::vector<uint64_t> counterValues(const std::vector<int16_t> &s)
{
    std::vector<uint64_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(counterValue(s[i], s[i + 1]));
    return v;
}

// Where the counter starts: before it, the sink played silence or whatever an
// earlier case left in the device's capture.
size_t counterStart(const std::vector<uint64_t> &v, const CounterSignal &sig)
{
    for (size_t i = 0; i + 64 < v.size(); ++i) {
        bool run = v[i] >= sig.base && v[i] < sig.base + uint64_t(kRate) * 60;
        for (size_t k = 1; run && k < 64; ++k)
            run = v[i + k] == v[i] + k;
        if (run)
            return i;
    }
    return v.size();
}

// Frames where the counter does not go on by one from `start`.
size_t counterBreaks(const std::vector<uint64_t> &v, size_t start)
{
    size_t breaks = 0;
    for (size_t i = start + 1; i < v.size(); ++i)
        breaks += v[i] != v[i - 1] + 1;
    return breaks;
}

// Frequency from the positive-going zero crossings of one side.
double frequencyOf(const std::vector<int16_t> &s, int side)
{
    int crossings = 0;
    size_t frames = s.size() / 2;
    for (size_t f = 1; f < frames; ++f)
        if (s[(f - 1) * 2 + side] < 0 && s[f * 2 + side] >= 0)
            ++crossings;
    return frames ? crossings * double(kRate) / double(frames) : 0;
}

int peakOf(const std::vector<int16_t> &s, int side)
{
    int p = 0;
    for (size_t f = 0; f * 2 + side < s.size(); ++f)
        p = std::max(p, std::abs(int(s[f * 2 + side])));
    return p;
}

bool writeWav(const std::string &path, int rate, int chans, const std::vector<int16_t> &pcm)
{
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    const uint32_t bytes = uint32_t(pcm.size() * 2);
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(uint16_t(chans));
    u32(uint32_t(rate));
    u32(uint32_t(rate * chans * 2));
    u16(uint16_t(chans * 2));
    u16(16);
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<const char *>(pcm.data()), std::streamsize(bytes));
    return bool(f);
}

std::vector<int16_t> toneFrames(int rate, double seconds, double lHz, double lAmp, double rHz,
                                double rAmp)
{
    size_t frames = size_t(rate * seconds);
    std::vector<int16_t> v(frames * 2);
    for (size_t n = 0; n < frames; ++n) {
        double t = double(n) / rate;
        v[n * 2] = int16_t(std::lrint(lAmp * 32767 * std::sin(2 * M_PI * lHz * t)));
        v[n * 2 + 1] = int16_t(std::lrint(rAmp * 32767 * std::sin(2 * M_PI * rHz * t)));
    }
    return v;
}

class AudioLayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("PULSE_SERVER"))
            QV_SKIP_WITHOUT("pulse", "PULSE_SERVER not set (start tests/scripts/service-pulse.sh)");
        m_dir = fs::temp_directory_path() /
                ("qv-audiolayer-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!m_dir.empty())
            fs::remove_all(m_dir, ec);
    }

    // Initialises and selects the monitor of `sink` for recording.
    int useMonitorOf(const std::string &sink)
    {
        int dev = recordDeviceNamed(sink + ".monitor");
        EXPECT_GE(dev, 0);
        BASS_RecordInit(dev);
        EXPECT_TRUE(BASS_RecordSetDevice(DWORD(dev)));
        return dev;
    }

    fs::path m_dir;
};

// ---- Devices -------------------------------------------------------------------

TEST_F(AudioLayerTest, DevicesAreListedInNameOrderWithTheirKinds)
{
    std::vector<std::string> rec, out;
    BASS_DEVICEINFO info;
    for (DWORD d = 0; BASS_RecordGetDeviceInfo(d, &info); ++d) {
        rec.push_back(info.driver);
        const bool monitor = std::string(info.driver).find(".monitor") != std::string::npos;
        EXPECT_EQ(monitor, (info.flags & BASS_DEVICE_LOOPBACK) != 0) << info.driver;
        EXPECT_TRUE(info.flags & BASS_DEVICE_ENABLED);
        EXPECT_STRNE(info.name, "");
    }
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
    for (DWORD d = 0; BASS_GetDeviceInfo(d, &info); ++d)
        out.push_back(info.driver);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);

    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], ""); // the no-sound device
    ASSERT_TRUE(BASS_GetDeviceInfo(0, &info));
    EXPECT_STREQ(info.name, "No sound");
    EXPECT_TRUE(std::is_sorted(out.begin() + 1, out.end()));
    EXPECT_TRUE(std::is_sorted(rec.begin(), rec.end()));
    for (const char *name : {"qv_sink_a.monitor", "qv_sink_b.monitor", "qv_src_a", "qv_src_b"})
        EXPECT_NE(std::find(rec.begin(), rec.end(), name), rec.end()) << name;
    EXPECT_NE(std::find(out.begin(), out.end(), kSinkB), out.end());

    // The same list on a second look: numbers do not move within a run.
    std::vector<std::string> again;
    for (DWORD d = 0; BASS_RecordGetDeviceInfo(d, &info); ++d)
        again.push_back(info.driver);
    EXPECT_EQ(rec, again);

    // Null sinks and their monitors have no ports: no input names.
    BASS_RecordInit(recordDeviceNamed("qv_sink_a.monitor"));
    EXPECT_EQ(BASS_RecordGetInputName(0), nullptr);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
}

TEST_F(AudioLayerTest, InitTwiceLeavesTheDeviceAsItIs)
{
    const int sink = outputDeviceNamed(kSinkA);
    const int rec = recordDeviceNamed("qv_src_b");
    ASSERT_GT(sink, 0);
    // Start from uninitialised devices also when earlier cases ran in this process.
    for (int d : {0, sink})
        if (BASS_SetDevice(DWORD(d)))
            BASS_Free();
    if (BASS_RecordSetDevice(DWORD(rec)))
        BASS_RecordFree();
    EXPECT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
    EXPECT_FALSE(BASS_Init(0, 44100, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
    EXPECT_TRUE(BASS_Init(sink, 44100, 0, nullptr, nullptr));
    EXPECT_FALSE(BASS_Init(sink, 44100, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
    EXPECT_EQ(BASS_GetDevice(), DWORD(sink));
    BASS_DEVICEINFO info;
    ASSERT_TRUE(BASS_GetDeviceInfo(DWORD(sink), &info));
    EXPECT_TRUE(info.flags & BASS_DEVICE_INIT);

    EXPECT_TRUE(BASS_RecordInit(rec));
    EXPECT_FALSE(BASS_RecordInit(rec));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
    EXPECT_EQ(BASS_RecordGetDevice(), DWORD(rec));

    // Devices that do not exist.
    EXPECT_FALSE(BASS_Init(9999, 44100, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
    EXPECT_FALSE(BASS_RecordInit(9999));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
    EXPECT_FALSE(BASS_SetDevice(9999));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
}

TEST_F(AudioLayerTest, ErrorsAndCurrentDevicesAreKeptPerThread)
{
    const int sink = outputDeviceNamed(kSinkB);
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    BASS_Init(sink, 44100, 0, nullptr, nullptr);
    ASSERT_TRUE(BASS_SetDevice(0));

    std::atomic<int> otherDevice{-5}, otherError{-5};
    std::thread t([&] {
        EXPECT_TRUE(BASS_SetDevice(DWORD(sink)));
        EXPECT_FALSE(BASS_ChannelPlay(0x12345, FALSE)); // fails on this thread only
        otherError = BASS_ErrorGetCode();
        otherDevice = int(BASS_GetDevice());
    });
    t.join();
    EXPECT_EQ(otherError, BASS_ERROR_HANDLE);
    EXPECT_EQ(otherDevice, sink);
    EXPECT_EQ(BASS_GetDevice(), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);

    // A split stream goes on the device current for the creating thread.
    const std::string wav = (m_dir / "tone.wav").string();
    ASSERT_TRUE(writeWav(wav, kRate, 2, toneFrames(kRate, 0.5, 440, 0.5, 880, 0.5)));
    HSTREAM src = BASS_StreamCreateFile(FALSE, wav.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(src, 0u) << BASS_ErrorGetCode();
    HSTREAM onZero = BASS_Split_StreamCreate(src, 0, nullptr);
    ASSERT_TRUE(BASS_SetDevice(DWORD(sink)));
    HSTREAM onSink = BASS_Split_StreamCreate(src, 0, nullptr);
    EXPECT_EQ(BASS_ChannelGetDevice(onZero), 0u);
    EXPECT_EQ(BASS_ChannelGetDevice(onSink), DWORD(sink));

    EXPECT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_TIMEOUT, 1234));
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_NET_TIMEOUT), 1234u);
    EXPECT_FALSE(BASS_SetConfig(0x7777, 1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
}

// ---- Capture -----------------------------------------------------------------------

TEST_F(AudioLayerTest, RecordingOfAMonitorHearsEachSideAtItsPitchAndLevel)
{
    SignalPlayer tone(kSinkB, toneSignal(441, 0.5, 1102.5, 0.25));
    ASSERT_TRUE(tone.ok());
    useMonitorOf(kSinkB);
    Captured c;
    HRECORD r = BASS_RecordStart(kRate, 2, 0, recordProc, &c);
    ASSERT_NE(r, 0u) << BASS_ErrorGetCode();
    EXPECT_EQ(BASS_ChannelIsActive(r), BASS_ACTIVE_PLAYING);
    ASSERT_TRUE(waitUntil([&] { return c.frames() > size_t(kRate) * 3 / 2; }, 5s));
    DWORD level = BASS_ChannelGetLevel(r);
    EXPECT_TRUE(BASS_ChannelStop(r));

    std::vector<int16_t> s;
    {
        std::lock_guard<std::mutex> g(c.m);
        // The last second: the tone is flowing by then.
        s.assign(c.samples.end() - kRate * 2, c.samples.end());
    }
    EXPECT_NEAR(frequencyOf(s, 0), 441, 10);
    EXPECT_NEAR(frequencyOf(s, 1), 1102.5, 10);
    EXPECT_NEAR(peakOf(s, 0), 16384, 400);
    EXPECT_NEAR(peakOf(s, 1), 8192, 400);
    EXPECT_NEAR(double(level & 0xFFFF), 16384, 1500);
    EXPECT_NEAR(double(level >> 16), 8192, 1000);
    // Blocks come at about the default period (100 ms), not in seconds-long lumps.
    EXPECT_GE(c.calls, 10);
    // A stopped recording is gone.
    EXPECT_EQ(BASS_ChannelGetLevel(r), 0xFFFFFFFFu);
    EXPECT_EQ(BASS_ChannelIsActive(r), BASS_ACTIVE_STOPPED);
}

TEST_F(AudioLayerTest, SeveralRecordingsOnOneDeviceEachGetTheWholeSignal)
{
    CounterSignal counter;
    SignalPlayer sig(kSinkB, counter);
    useMonitorOf(kSinkB);
    Captured a, b;
    HRECORD ra = BASS_RecordStart(kRate, 2, 0, recordProc, &a);
    HRECORD rb = BASS_RecordStart(kRate, 2, DWORD(20) << 16, recordProc, &b);
    ASSERT_NE(ra, 0u);
    ASSERT_NE(rb, 0u);
    ASSERT_TRUE(waitUntil([&] { return a.frames() > 30000 && b.frames() > 30000; }, 5s));
    BASS_ChannelStop(ra);
    BASS_ChannelStop(rb);
    for (Captured *c : {&a, &b}) {
        auto v = counterValues(c->samples);
        size_t start = counterStart(v, counter);
        ASSERT_LT(start + 1000, v.size());
        EXPECT_EQ(counterBreaks(v, start), 0u);
    }
    EXPECT_GT(b.calls, a.calls); // the shorter period gives more, smaller blocks
}


// A deck rotates by stopping its recording and starting the next one at once,
// paused until its encoder runs: the next file must go on with the very next
// sample, with nothing lost and nothing repeated.
TEST_F(AudioLayerTest, ARecordingStartedAfterAStopContinuesWithTheNextSample)
{
    CounterSignal counter;
    SignalPlayer sig(kSinkB, counter);
    useMonitorOf(kSinkB);
    const int pausesMs[] = {0, 0, 30, 200, 0, 600};
    std::vector<std::unique_ptr<Captured>> parts;
    for (int pauseMs : pausesMs) {
        parts.push_back(std::make_unique<Captured>());
        Captured &c = *parts.back();
        HRECORD r = BASS_RecordStart(kRate, 2, BASS_RECORD_PAUSE, recordProc, &c);
        ASSERT_NE(r, 0u) << BASS_ErrorGetCode();
        EXPECT_EQ(BASS_ChannelIsActive(r), BASS_ACTIVE_PAUSED);
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        EXPECT_EQ(c.frames(), 0u); // nothing reaches a paused recording's callback
        ASSERT_TRUE(BASS_ChannelPlay(r, FALSE));
        ASSERT_TRUE(waitUntil([&] { return c.frames() > 12000; }, 5s));
        ASSERT_TRUE(BASS_ChannelStop(r));
    }
    auto first = counterValues(parts[0]->samples);
    size_t start = counterStart(first, counter);
    ASSERT_LT(start + 1000, first.size());
    std::vector<uint64_t> all(first.begin() + long(start), first.end());
    std::vector<size_t> seams;
    for (size_t i = 1; i < parts.size(); ++i) {
        seams.push_back(all.size());
        auto v = counterValues(parts[i]->samples);
        all.insert(all.end(), v.begin(), v.end());
    }
    for (size_t k = 0; k < seams.size(); ++k) {
        size_t at = seams[k];
        EXPECT_EQ(all[at], all[at - 1] + 1)
            << "rotation " << k + 1 << " (pause " << pausesMs[k + 1] << " ms)";
    }
    EXPECT_EQ(counterBreaks(all, 0), 0u);
    for (size_t i = 1, shown = 0; i < all.size() && shown < 5; ++i)
        if (all[i] != all[i - 1] + 1) {
            ADD_FAILURE() << "break at " << i << ": " << all[i - 1] << " -> " << all[i];
            ++shown;
        }
}

// Frames where the counter jumps ahead, in all (a step back counts as
// many as it repeats, so that it cannot hide behind a loss).
uint64_t framesSkipped(const std::vector<uint64_t> &v, size_t from, size_t to)
{
    uint64_t skipped = 0;
    for (size_t i = std::max<size_t>(from, 1); i < to; ++i)
        if (v[i] != v[i - 1] + 1)
            skipped += v[i] > v[i - 1] ? v[i] - v[i - 1] - 1 : v[i - 1] - v[i] + 1;
    return skipped;
}

// A recording may fall four seconds behind its capture: a paused recording
// within that gets everything from its start, one that falls further behind
// (its callback blocks, or it stays paused) loses the oldest frames, and the
// count it reports is exactly the jump in what it was handed. Each case
// starts right after the last one stopped, so the whole run is one signal.
TEST_F(AudioLayerTest, FramesTheCaptureRanOverAreLostAndCounted)
{
    CounterSignal counter;
    SignalPlayer sig(kSinkB, counter);
    useMonitorOf(kSinkB);
    struct Case {
        const char *what;
        int pauseMs;
        int blockMs; // the callback's second call blocks this long
        bool loses;
    };
    const Case cases[] = {
        {"keeps up", 0, 0, false},           {"paused within what is kept", 1500, 0, false},
        {"callback blocked", 0, 5500, true}, {"paused too long", 5500, 0, true},
        {"after a loss", 0, 0, false},
    };
    std::vector<std::unique_ptr<Captured>> parts;
    std::vector<QWORD> lost;
    for (const Case &k : cases) {
        parts.push_back(std::make_unique<Captured>());
        Captured &c = *parts.back();
        c.secondCallSleepMs = k.blockMs;
        HRECORD r = BASS_RecordStart(kRate, 2, BASS_RECORD_PAUSE, recordProc, &c);
        ASSERT_NE(r, 0u) << BASS_ErrorGetCode();
        std::this_thread::sleep_for(std::chrono::milliseconds(k.pauseMs));
        if (k.pauseMs > 0) {
            EXPECT_EQ(QV_ChannelGetLost(r) > 0, k.loses) << k.what << ", while paused";
        }
        ASSERT_TRUE(BASS_ChannelPlay(r, FALSE));
        // Past the blocked call, and caught up with the capture.
        ASSERT_TRUE(waitUntil(
            [&] {
                std::lock_guard<std::mutex> g(c.m);
                return c.calls > 2 && !c.inCallback &&
                       BASS_ChannelGetData(r, nullptr, BASS_DATA_AVAILABLE) < 48000;
            },
            15s))
            << k.what;
        ASSERT_TRUE(waitUntil([&] { return c.frames() > 24000; }, 5s)) << k.what;
        lost.push_back(QV_ChannelGetLost(r));
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
        ASSERT_TRUE(BASS_ChannelStop(r));
    }
    EXPECT_EQ(QV_ChannelGetLost(0x7FFF0001), QWORD(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);

    auto first = counterValues(parts[0]->samples);
    const size_t start = counterStart(first, counter);
    ASSERT_LT(start + 1000, first.size());
    std::vector<uint64_t> all(first.begin() + long(start), first.end());
    std::vector<size_t> begins = {0};
    for (size_t i = 1; i < parts.size(); ++i) {
        begins.push_back(all.size());
        auto v = counterValues(parts[i]->samples);
        all.insert(all.end(), v.begin(), v.end());
    }
    begins.push_back(all.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        // What a part lost shows at its start (a late start) or inside it.
        const uint64_t skipped = framesSkipped(all, begins[i], begins[i + 1]);
        EXPECT_EQ(skipped, lost[i]) << cases[i].what;
        EXPECT_EQ(lost[i] > 0, cases[i].loses) << cases[i].what << ": " << lost[i];
    }
}

// A deck sets the cut at its next file's boundary and stops the recording a
// while after it: the recording ends with the last frame captured before the
// cut, and the next recording on the device goes on with the frame at it. A
// cut before what was handed out holds the recording where it is; without
// the cut it goes on with what it held.
TEST_F(AudioLayerTest, ACutEndsARecordingAtItsMomentAndTheNextOneGoesOnFromThere)
{
    CounterSignal counter;
    SignalPlayer sig(kSinkB, counter);
    useMonitorOf(kSinkB);
    const auto epochMs = [](std::chrono::milliseconds ahead) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   (std::chrono::system_clock::now() + ahead).time_since_epoch())
            .count();
    };
    Captured a, b, c;
    HRECORD ra = BASS_RecordStart(kRate, 2, 0, recordProc, &a);
    ASSERT_NE(ra, 0u) << BASS_ErrorGetCode();
    ASSERT_TRUE(waitUntil([&] { return a.frames() > 24000; }, 5s));

    // Where the capture stands against the clock, seen through what the
    // recording was handed and what waits for it: the frame count it would
    // have at the cut, from the least late of many looks (a look can only
    // come late after a fragment arrived, never early).
    const Clock::time_point cutAt = Clock::now() + 400ms;
    ASSERT_TRUE(QV_ChannelSetCut(ra, epochMs(400ms)));
    double atCut = -1e18;
    while (Clock::now() < cutAt - 50ms) {
        const QWORD before = BASS_ChannelGetPosition(ra, BASS_POS_BYTE);
        const DWORD waiting = BASS_ChannelGetData(ra, nullptr, BASS_DATA_AVAILABLE);
        const Clock::time_point t = Clock::now();
        if (BASS_ChannelGetPosition(ra, BASS_POS_BYTE) == before)
            atCut = std::max(atCut, double(before + waiting) / 4 +
                                        std::chrono::duration<double>(cutAt - t).count() * kRate);
        std::this_thread::sleep_for(2ms);
    }
    // The deck stops a quarter of a second late; nothing after the cut came.
    std::this_thread::sleep_for(cutAt + 250ms - Clock::now());
    const size_t heldA = a.frames();
    ASSERT_TRUE(BASS_ChannelStop(ra));
    EXPECT_EQ(a.frames(), heldA);
    // Within two of the capture's fragments of the frame captured at the cut.
    EXPECT_NEAR(double(heldA), atCut, 0.040 * kRate);

    HRECORD rb = BASS_RecordStart(kRate, 2, BASS_RECORD_PAUSE, recordProc, &b);
    ASSERT_NE(rb, 0u) << BASS_ErrorGetCode();
    ASSERT_TRUE(BASS_ChannelPlay(rb, FALSE));
    ASSERT_TRUE(waitUntil([&] { return b.frames() > 24000; }, 5s));
    // A cut in the past of what it was handed: it holds there, then goes on
    // with every frame it held once the cut is taken off.
    ASSERT_TRUE(QV_ChannelSetCut(rb, epochMs(-5000ms)));
    std::this_thread::sleep_for(150ms); // a block already under way may still come
    const size_t heldB = b.frames();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(b.frames(), heldB);
    ASSERT_TRUE(QV_ChannelSetCut(rb, 0));
    ASSERT_TRUE(waitUntil([&] { return b.frames() > heldB + 24000; }, 5s));
    ASSERT_TRUE(QV_ChannelSetCut(rb, epochMs(-1000ms)));
    std::this_thread::sleep_for(150ms);
    const size_t endB = b.frames();
    ASSERT_TRUE(BASS_ChannelStop(rb));
    EXPECT_EQ(b.frames(), endB);

    HRECORD rc = BASS_RecordStart(kRate, 2, 0, recordProc, &c);
    ASSERT_NE(rc, 0u) << BASS_ErrorGetCode();
    ASSERT_TRUE(waitUntil([&] { return c.frames() > 12000; }, 5s));
    EXPECT_EQ(QV_ChannelGetLost(rc), 0u);
    EXPECT_FALSE(QV_ChannelSetCut(rc, -1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    ASSERT_TRUE(BASS_ChannelStop(rc));

    // One signal across both joins: nothing lost, nothing repeated.
    auto va = counterValues(a.samples);
    const size_t start = counterStart(va, counter);
    ASSERT_LT(start + 1000, va.size());
    std::vector<uint64_t> all(va.begin() + long(start), va.end());
    const size_t joinB = all.size();
    auto vb = counterValues(b.samples);
    all.insert(all.end(), vb.begin(), vb.end());
    const size_t joinC = all.size();
    auto vc = counterValues(c.samples);
    all.insert(all.end(), vc.begin(), vc.end());
    EXPECT_EQ(all[joinB], all[joinB - 1] + 1);
    EXPECT_EQ(all[joinC], all[joinC - 1] + 1);
    EXPECT_EQ(counterBreaks(all, 0), 0u);
}

// A deck that starts again long after its last recording on the device (its
// retry after a failure, or the next day's schedule) must get the audio from
// that moment on. A new record stream on a sink's monitor is fed only from the
// sink's next block, up to two seconds later while a player with the usual
// latency is all the sink has: what is played in between must not be lost
// because the capture was closed meanwhile. The player starts counting once
// the recording's device has been idle a while; the first counter value the
// new recording gets can be no later than the time since the player started.
TEST_F(AudioLayerTest, ARecordingStartedLongAfterTheLastOneBeginsWithWhatIsPlayingThen)
{
    useMonitorOf(kSinkA);
    {
        Captured before;
        HRECORD r = BASS_RecordStart(kRate, 2, 0, recordProc, &before);
        ASSERT_NE(r, 0u) << BASS_ErrorGetCode();
        ASSERT_TRUE(waitUntil([&] { return before.frames() > 4800; }, 5s));
        ASSERT_TRUE(BASS_ChannelStop(r));
    }
    // Far longer than a rotation takes.
    std::this_thread::sleep_for(7s);

    CounterSignal counter;
    const Clock::time_point playerStart = Clock::now();
    SignalPlayer sig(kSinkA, counter, 0);
    ASSERT_TRUE(sig.ok());
    // Time for the player to reach the sink, so that it plays before the
    // recording starts.
    std::this_thread::sleep_for(700ms);
    Captured c;
    const Clock::time_point recStart = Clock::now();
    HRECORD r = BASS_RecordStart(kRate, 2, BASS_RECORD_PAUSE, recordProc, &c);
    ASSERT_NE(r, 0u) << BASS_ErrorGetCode();
    ASSERT_TRUE(BASS_ChannelPlay(r, FALSE));
    ASSERT_TRUE(waitUntil([&] { return c.frames() > size_t(kRate) * 3 / 2; }, 8s));
    ASSERT_TRUE(BASS_ChannelStop(r));

    std::vector<uint64_t> v;
    {
        std::lock_guard<std::mutex> g(c.m);
        v = counterValues(c.samples);
    }
    const size_t start = counterStart(v, counter);
    ASSERT_LT(start + 1000, v.size()) << "the counter never reached the recording";
    // The frame the recording got first, in the counter's frames since the
    // player started: never more than the time that had passed when the
    // recording started (the player may have started later, never earlier),
    // with a quarter of a second for the server's own buffering.
    const double playedSec = double(int64_t(v[start] - counter.base) - int64_t(start)) / kRate;
    const double sincePlayerSec = std::chrono::duration<double>(recStart - playerStart).count();
    EXPECT_LE(playedSec, sincePlayerSec + 0.25)
        << "the recording began " << playedSec - sincePlayerSec
        << " s of audio after the moment it was started";
    EXPECT_EQ(counterBreaks(v, start), 0u);
}

TEST_F(AudioLayerTest, StoppingFromTheCallbackOrByRefusingEndsTheRecording)
{
    useMonitorOf(kSinkA);
    Captured self, refuse;
    self.stopAfterCalls = 3;
    refuse.refuseAfterCalls = 2;
    HRECORD r1 = BASS_RecordStart(kRate, 2, 0, recordProc, &self);
    HRECORD r2 = BASS_RecordStart(kRate, 2, 0, recordProc, &refuse);
    ASSERT_NE(r1, 0u);
    ASSERT_NE(r2, 0u);
    ASSERT_TRUE(waitUntil([&] { return self.stopped && refuse.stopped; }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(self.callsAfterStop, 0);
    EXPECT_EQ(refuse.callsAfterStop, 0);
    EXPECT_EQ(self.calls, 3);
    EXPECT_EQ(refuse.calls, 2);
    EXPECT_EQ(BASS_ChannelIsActive(r1), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ChannelIsActive(r2), BASS_ACTIVE_STOPPED);
    EXPECT_FALSE(BASS_ChannelStop(r1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST_F(AudioLayerTest, StopFromAnotherThreadReturnsOnlyOnceTheCallbackIsDone)
{
    useMonitorOf(kSinkA);
    Captured c;
    c.sleepMs = 120; // a slow callback, so a stop lands inside it
    HRECORD r = BASS_RecordStart(kRate, 2, 0, recordProc, &c);
    ASSERT_NE(r, 0u);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(waitUntil([&] { return c.inCallback.load(); }, 5s));
        if (i < 4) {
            std::this_thread::sleep_for(130ms);
            continue;
        }
        ASSERT_TRUE(BASS_ChannelStop(r));
        c.stopped = true;
        EXPECT_FALSE(c.inCallback.load()); // the running callback had finished
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(c.callsAfterStop, 0);
}

// A sync callback that stops the channel it fired on, and frees a stream.
struct SyncStopper {
    std::atomic<int> fired{0};
    HRECORD rec = 0;
    std::atomic<bool> stopResult{false};
};

void stopRecordingFromSync(HSYNC, DWORD channel, DWORD, void *user)
{
    auto *s = static_cast<SyncStopper *>(user);
    s->stopResult = BASS_ChannelStop(s->rec) != FALSE;
    BASS_StreamFree(channel);
    s->fired++;
}

TEST_F(AudioLayerTest, HandlesOfFreedObjectsAreNeverGivenAgain)
{
    useMonitorOf(kSinkA);
    std::vector<DWORD> seen;
    for (int i = 0; i < 20; ++i) {
        HRECORD r = BASS_RecordStart(kRate, 2, BASS_RECORD_PAUSE, nullptr, nullptr);
        ASSERT_NE(r, 0u);
        EXPECT_EQ(std::find(seen.begin(), seen.end(), r), seen.end());
        seen.push_back(r);
        ASSERT_TRUE(BASS_ChannelStop(r));
    }
    for (DWORD old : seen) {
        EXPECT_EQ(BASS_ChannelIsActive(old), BASS_ACTIVE_STOPPED);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
        EXPECT_EQ(BASS_ChannelGetLevel(old), 0xFFFFFFFFu);
        EXPECT_FALSE(BASS_ChannelPlay(old, FALSE));
    }
    EXPECT_FALSE(BASS_Encode_Stop(seen[0])); // not an encoder either
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

// ---- Encoders on recordings ----------------------------------------------------------

std::vector<uint8_t> readFile(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct DiedSync {
    std::atomic<int> fired{0};
    std::atomic<DWORD> data{0};
};

void onEncoderDied(HSYNC, DWORD, DWORD data, void *user)
{
    auto *d = static_cast<DiedSync *>(user);
    d->data = data;
    d->fired++;
}

TEST_F(AudioLayerTest, EncodersTakeTheCapturedBlocksOrOnlyWhatIsWritten)
{
    CounterSignal counter;
    SignalPlayer sig(kSinkB, counter);
    useMonitorOf(kSinkB);
    const fs::path direct = m_dir / "direct.raw", written = m_dir / "written.raw";
    Captured c;
    HRECORD r = BASS_RecordStart(kRate, 2, BASS_RECORD_PAUSE, recordProc, &c);
    ASSERT_NE(r, 0u);
    std::string cmd1 = "sh -c \"cat > '" + direct.string() + "'\"";
    std::string cmd2 = "sh -c \"cat > '" + written.string() + "'\"";
    HENCODE e1 = BASS_Encode_Start(r, cmd1.c_str(), 0, nullptr, nullptr);
    HENCODE e2 = BASS_Encode_Start(r, cmd2.c_str(), BASS_ENCODE_PAUSE, nullptr, nullptr);
    ASSERT_NE(e1, 0u) << BASS_ErrorGetCode();
    ASSERT_NE(e2, 0u) << BASS_ErrorGetCode();
    EXPECT_EQ(BASS_Encode_IsActive(e1), BASS_ACTIVE_PLAYING);
    EXPECT_EQ(BASS_Encode_IsActive(e2), BASS_ACTIVE_PAUSED);
    const int16_t marker[4] = {1, 2, 3, 4};
    EXPECT_TRUE(BASS_Encode_Write(e2, marker, sizeof marker));
    ASSERT_TRUE(BASS_ChannelPlay(r, FALSE));
    ASSERT_TRUE(waitUntil([&] { return c.frames() > 24000; }, 5s));
    // The deck's order: the capture first, then the encoder.
    ASSERT_TRUE(BASS_ChannelStop(r));
    EXPECT_TRUE(BASS_Encode_Stop(e1));
    EXPECT_TRUE(BASS_Encode_Stop(e2));
    EXPECT_TRUE(BASS_Encode_WaitExit(e1, 5000));
    EXPECT_TRUE(BASS_Encode_WaitExit(e2, 5000));
    EXPECT_TRUE(BASS_Encode_HasExited(e1));
    EXPECT_EQ(BASS_Encode_IsActive(e1), BASS_ACTIVE_STOPPED);

    // The encoder got exactly what the callback got, after a WAVE header.
    auto raw = readFile(direct);
    ASSERT_GE(raw.size(), 44u);
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "RIFF");
    std::vector<int16_t> pcm((raw.size() - 44) / 2);
    std::memcpy(pcm.data(), raw.data() + 44, pcm.size() * 2);
    EXPECT_EQ(pcm, c.samples);
    // The paused one only what was written.
    auto w = readFile(written);
    ASSERT_EQ(w.size(), 44u + sizeof marker);
    EXPECT_EQ(std::memcmp(w.data() + 44, marker, sizeof marker), 0);
}

TEST_F(AudioLayerTest, AnEncoderThatDiesWhileRecordingIsReportedThroughItsChannel)
{
    useMonitorOf(kSinkA);
    Captured c;
    HRECORD r = BASS_RecordStart(kRate, 2, BASS_RECORD_PAUSE, recordProc, &c);
    ASSERT_NE(r, 0u);
    DiedSync died;
    ASSERT_NE(BASS_ChannelSetSync(r, BASS_SYNC_ENCODER_DIED, 0, onEncoderDied, &died), 0u);
    HENCODE e = BASS_Encode_Start(r, "sh -c \"head -c 20000 > /dev/null; exit 3\"", 0, nullptr,
                                  nullptr);
    ASSERT_NE(e, 0u) << BASS_ErrorGetCode();
    ASSERT_TRUE(BASS_ChannelPlay(r, FALSE));
    ASSERT_TRUE(waitUntil([&] { return died.fired > 0; }, 5s));
    EXPECT_EQ(died.data, e);
    EXPECT_EQ(BASS_Encode_IsActive(e), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ChannelIsActive(r), BASS_ACTIVE_PLAYING); // the capture goes on
    EXPECT_FALSE(BASS_Encode_Write(e, "abcd", 4));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
    EXPECT_TRUE(BASS_ChannelStop(r));
    EXPECT_EQ(died.fired, 1);

    EXPECT_EQ(BASS_Encode_Start(r, "true", 0, nullptr, nullptr), 0u); // channel gone
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

// An encoder that reads a set number of bytes and dies: dd reads them one at a time, so that
// what it wrote is exactly what it read (a WAVE header and then frames, the last one cut).
std::string deadAfter(size_t bytes, const fs::path &file)
{
    return "sh -c \"dd bs=1 count=" + std::to_string(bytes) + " of='" + file.string() +
           "' 2>/dev/null\"";
}

std::vector<uint64_t> countersOf(const std::vector<uint8_t> &bytes)
{
    std::vector<uint64_t> v;
    for (size_t i = 44; i + 4 <= bytes.size(); i += 4) {
        int16_t l, r;
        std::memcpy(&l, &bytes[i], 2);
        std::memcpy(&r, &bytes[i + 2], 2);
        v.push_back(counterValue(l, r));
    }
    return v;
}

// A paused encoder fed by the recording's callback with each block, as a deck that records
// one side feeds it.
struct Forward {
    std::atomic<HENCODE> enc{0};
};

BOOL forwardProc(HRECORD, const void *buf, DWORD len, void *user)
{
    auto *f = static_cast<Forward *>(user);
    if (HENCODE e = f->enc.load())
        BASS_Encode_Write(e, buf, len);
    return TRUE;
}

// The encoder's program dies; the deck then stops the recording and starts the next one with a
// new encoder. That one begins with the first frame the dead program had not read: nothing that
// the capture held meanwhile is lost, nothing the dead one had is given twice.
TEST_F(AudioLayerTest, AfterAnEncoderDiesTheNextRecordingBeginsWithTheFrameItDidNotRead)
{
    CounterSignal counter;
    SignalPlayer sig(kSinkB, counter);
    useMonitorOf(kSinkB);
    {
        // Until the counter flows; each recording after it goes on where the last one stopped.
        Captured warm;
        HRECORD r = BASS_RecordStart(kRate, 2, 0, recordProc, &warm);
        ASSERT_NE(r, 0u);
        ASSERT_TRUE(waitUntil(
            [&] {
                std::lock_guard<std::mutex> g(warm.m);
                auto v = counterValues(warm.samples);
                return counterStart(v, counter) < v.size();
            },
            10s));
        ASSERT_TRUE(BASS_ChannelStop(r));
    }
    const struct {
        const char *what;
        bool paused;
    } cases[] = {{"un-paused", false}, {"paused, fed by the callback", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dead = m_dir / "dead.raw", next = m_dir / "next.raw";
        // Half a second of frames and half a frame: the cut frame counts as not read.
        const size_t taken = 44 + 4 * 24000 + 2;
        Forward fwd;
        HRECORD r =
            BASS_RecordStart(kRate, 2, BASS_RECORD_PAUSE, c.paused ? forwardProc : nullptr, &fwd);
        ASSERT_NE(r, 0u);
        HENCODE e = BASS_Encode_Start(r, deadAfter(taken, dead).c_str(),
                                      c.paused ? DWORD(BASS_ENCODE_PAUSE) : 0u, nullptr, nullptr);
        ASSERT_NE(e, 0u) << BASS_ErrorGetCode();
        fwd.enc = e;
        ASSERT_TRUE(BASS_ChannelPlay(r, FALSE));
        ASSERT_TRUE(waitUntil([&] { return BASS_Encode_IsActive(e) == BASS_ACTIVE_STOPPED; }, 10s));
        // What was captured after the death is held for the next recording.
        std::this_thread::sleep_for(300ms);
        fwd.enc = 0;
        ASSERT_TRUE(BASS_ChannelStop(r));

        Forward fwd2;
        HRECORD r2 =
            BASS_RecordStart(kRate, 2, BASS_RECORD_PAUSE, c.paused ? forwardProc : nullptr, &fwd2);
        ASSERT_NE(r2, 0u);
        const std::string cmd = "sh -c \"cat > '" + next.string() + "'\"";
        HENCODE e2 = BASS_Encode_Start(r2, cmd.c_str(), c.paused ? DWORD(BASS_ENCODE_PAUSE) : 0u,
                                       nullptr, nullptr);
        ASSERT_NE(e2, 0u);
        fwd2.enc = e2;
        ASSERT_TRUE(BASS_ChannelPlay(r2, FALSE));
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(BASS_ChannelStop(r2));
        BASS_Encode_Stop(e2);
        ASSERT_TRUE(BASS_Encode_WaitExit(e2, 5000));

        const auto a = countersOf(readFile(dead));
        const auto b = countersOf(readFile(next));
        ASSERT_EQ(a.size(), 24000u);
        EXPECT_EQ(counterStart(a, counter), 0u);
        EXPECT_EQ(counterBreaks(a, 0), 0u);
        ASSERT_GT(b.size(), size_t(kRate) / 2)
            << "what the capture held, then the next half second";
        EXPECT_EQ(b.front(), a.back() + 1) << "neither lost nor repeated at the join";
        EXPECT_EQ(counterBreaks(b, 0), 0u);
        std::error_code ec;
        fs::remove(dead, ec);
        fs::remove(next, ec);
    }
}

// A file rotation leaves a finished encoder behind each time: their handles are kept only up to
// a number, the oldest let go of first, and never one whose program still runs.
TEST_F(AudioLayerTest, FinishedEncoderHandlesAreCappedOldestFirstAndRunningOnesStay)
{
    using audiolayer::finishedEncoderHandles;
    using audiolayer::kFinishedEncoderCap;
    useMonitorOf(kSinkA);
    Captured c;
    HRECORD r = BASS_RecordStart(kRate, 2, BASS_RECORD_PAUSE, recordProc, &c);
    ASSERT_NE(r, 0u);
    // One that runs on, and one stopped whose program does not end with its input.
    HENCODE running = BASS_Encode_Start(r, "cat", BASS_ENCODE_PAUSE, nullptr, nullptr);
    HENCODE lingering = BASS_Encode_Start(r, "sleep 60", BASS_ENCODE_PAUSE, nullptr, nullptr);
    ASSERT_NE(running, 0u);
    ASSERT_NE(lingering, 0u);
    ASSERT_TRUE(BASS_Encode_Stop(lingering));

    const size_t total = kFinishedEncoderCap + 64;
    std::vector<HENCODE> done;
    size_t most = 0;
    for (size_t i = 0; i < total; ++i) {
        HENCODE e = BASS_Encode_Start(r, "true", BASS_ENCODE_PAUSE, nullptr, nullptr);
        ASSERT_NE(e, 0u) << i << ": " << BASS_ErrorGetCode();
        most = std::max(most, finishedEncoderHandles());
        ASSERT_TRUE(BASS_Encode_Stop(e));
        ASSERT_TRUE(BASS_Encode_WaitExit(e, 5000)) << i;
        most = std::max(most, finishedEncoderHandles());
        done.push_back(e);
    }
    EXPECT_LE(most, kFinishedEncoderCap);
    EXPECT_GE(most, kFinishedEncoderCap / 2); // they are kept, up to the cap

    // The oldest are gone (an unknown handle), the recent ones still answer.
    for (size_t i = 0; i < 32; ++i) {
        EXPECT_FALSE(BASS_Encode_WaitExit(done[i], 0)) << i;
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE) << i;
    }
    for (size_t i = total - kFinishedEncoderCap / 2; i < total; ++i) {
        EXPECT_TRUE(BASS_Encode_WaitExit(done[i], 0)) << i;
        EXPECT_TRUE(BASS_Encode_HasExited(done[i]));
    }
    EXPECT_EQ(BASS_Encode_IsActive(running), BASS_ACTIVE_PAUSED);
    EXPECT_FALSE(BASS_Encode_WaitExit(lingering, 0));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_TIMEOUT); // known, still running

    EXPECT_TRUE(BASS_Encode_Kill(lingering));
    EXPECT_TRUE(BASS_Encode_WaitExit(lingering, 5000));
    EXPECT_TRUE(BASS_Encode_Stop(running));
    EXPECT_TRUE(BASS_Encode_WaitExit(running, 5000));
    EXPECT_TRUE(BASS_ChannelStop(r));
}

// ---- Playback -------------------------------------------------------------------------

struct SyncLog {
    std::mutex m;
    std::vector<std::pair<DWORD, QWORD>> events; // (what, position when fired)
    std::atomic<int> count{0};
    DWORD channel = 0;
};

void logSync(HSYNC, DWORD channel, DWORD data, void *user)
{
    auto *l = static_cast<SyncLog *>(user);
    // Calls back into the layer on the same channel from the sync thread.
    QWORD pos = BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
    std::lock_guard<std::mutex> g(l->m);
    l->events.push_back({data, pos});
    l->count++;
}

// Records the monitor of `sink` while `play` runs, and gives the last
// `seconds` seconds of what arrived.
std::vector<int16_t> recordWhile(int recDevice, double seconds, const std::function<void()> &play)
{
    BASS_RecordInit(recDevice);
    BASS_RecordSetDevice(DWORD(recDevice));
    Captured c;
    HRECORD r = BASS_RecordStart(kRate, 2, 0, recordProc, &c);
    EXPECT_NE(r, 0u);
    play();
    BASS_ChannelStop(r);
    std::lock_guard<std::mutex> g(c.m);
    size_t want = size_t(seconds * kRate) * 2;
    if (c.samples.size() < want)
        return c.samples;
    return std::vector<int16_t>(c.samples.end() - long(want), c.samples.end());
}

TEST_F(AudioLayerTest, AStreamPlaysOnItsSinkAtItsPitchAndVolume)
{
    const std::string wav = (m_dir / "tone.wav").string();
    ASSERT_TRUE(writeWav(wav, kRate, 2, toneFrames(kRate, 3.0, 441, 0.5, 882, 0.5)));
    const int sink = outputDeviceNamed(kSinkB);
    BASS_Init(sink, 44100, 0, nullptr, nullptr);
    ASSERT_TRUE(BASS_SetDevice(DWORD(sink)));
    HSTREAM st = BASS_StreamCreateFile(FALSE, wav.c_str(), 0, 0, 0);
    ASSERT_NE(st, 0u) << BASS_ErrorGetCode();
    EXPECT_EQ(BASS_ChannelGetDevice(st), DWORD(sink));
    EXPECT_EQ(BASS_ChannelGetLength(st, BASS_POS_BYTE), QWORD(3 * kRate * 4));
    EXPECT_NEAR(BASS_ChannelBytes2Seconds(st, BASS_ChannelGetLength(st, BASS_POS_BYTE)), 3.0,
                1e-9);
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(st, 1.5), QWORD(kRate * 3 / 2 * 4));
    ASSERT_TRUE(BASS_ChannelSetAttribute(st, BASS_ATTRIB_VOL, 0.5f));
    DWORD level = 0;
    auto s = recordWhile(recordDeviceNamed("qv_sink_b.monitor"), 1.0, [&] {
        ASSERT_TRUE(BASS_ChannelPlay(st, FALSE));
        EXPECT_EQ(BASS_ChannelIsActive(st), BASS_ACTIVE_PLAYING);
        std::this_thread::sleep_for(1500ms);
        level = BASS_ChannelGetLevel(st);
    });
    EXPECT_NEAR(frequencyOf(s, 0), 441, 10);
    EXPECT_NEAR(frequencyOf(s, 1), 882, 10);
    // Volume 0.5 halves what is heard; the level word is the stream's own.
    EXPECT_NEAR(peakOf(s, 0), 8192, 300);
    EXPECT_NEAR(double(level & 0xFFFF), 16384, 1500);

    EXPECT_TRUE(BASS_ChannelPause(st));
    EXPECT_EQ(BASS_ChannelIsActive(st), BASS_ACTIVE_PAUSED);
    QWORD paused = BASS_ChannelGetPosition(st, BASS_POS_BYTE);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(BASS_ChannelGetPosition(st, BASS_POS_BYTE), paused);
    EXPECT_TRUE(BASS_ChannelStop(st));
    EXPECT_EQ(BASS_ChannelIsActive(st), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ChannelGetLevel(st), 0xFFFFFFFFu);
    EXPECT_TRUE(BASS_StreamFree(st));
    EXPECT_FALSE(BASS_StreamFree(st));
}

// What is heard and what the layer says agree: the sound starts, pauses,
// resumes and stops within 50 ms of the call (as the sink's monitor hears
// it), and the position is the frame being heard, not the one pulled a
// quarter second ahead from the file.
TEST_F(AudioLayerTest, PauseAndStopSilenceAtOnceAndThePositionIsWhatIsHeard)
{
    using monitortest::SecondsBetween;
    const std::string wav = (m_dir / "tone.wav").string();
    ASSERT_TRUE(writeWav(wav, kRate, 2, toneFrames(kRate, 6.0, 440, 0.5, 440, 0.5)));
    const int sink = outputDeviceNamed(kSinkB);
    BASS_Init(sink, 44100, 0, nullptr, nullptr);
    ASSERT_TRUE(BASS_SetDevice(DWORD(sink)));
    HSTREAM st = BASS_StreamCreateFile(FALSE, wav.c_str(), 0, 0, 0);
    ASSERT_NE(st, 0u) << BASS_ErrorGetCode();
    const auto pos = [&] { return BASS_ChannelBytes2Seconds(st, BASS_ChannelGetPosition(st, 0)); };
    monitortest::MonitorCapture cap(kSinkB);
    ASSERT_TRUE(cap.ok());
    ASSERT_TRUE(cap.WaitSteady());
    std::vector<std::pair<Clock::time_point, double>> playing; // (when, position)
    const Clock::time_point tPlay = Clock::now();
    ASSERT_TRUE(BASS_ChannelPlay(st, FALSE));
    while (Clock::now() - tPlay < 1s) {
        std::this_thread::sleep_for(20ms);
        playing.push_back({Clock::now(), pos()});
    }
    const Clock::time_point tPause = Clock::now();
    ASSERT_TRUE(BASS_ChannelPause(st));
    const double atPause = pos();
    std::this_thread::sleep_for(700ms);
    EXPECT_DOUBLE_EQ(pos(), atPause); // still while paused
    const Clock::time_point tResume = Clock::now();
    ASSERT_TRUE(BASS_ChannelPlay(st, FALSE));
    std::this_thread::sleep_for(600ms);
    const Clock::time_point tStop = Clock::now();
    ASSERT_TRUE(BASS_ChannelStop(st));
    const double atStop = pos();
    std::this_thread::sleep_for(500ms);
    cap.Stop();
    BASS_StreamFree(st);

    const auto sound = cap.SoundOnly();
    ASSERT_EQ(sound.size(), 2u) << "expected the tone twice, around the pause";
    const auto heardAt = [&](size_t frame, Clock::time_point call) {
        return SecondsBetween(call, cap.TimeOf(frame));
    };
    // The capture's clock errs early by up to a block of the sink. The start may take a
    // little longer on a busy machine (a tenth of a second is decoded first); a pause, a
    // resume and a stop are heard within 50 ms.
    for (const auto &[what, frame, call, late] :
         {std::tuple{"start", sound[0].from, tPlay, 0.15},
          std::tuple{"pause", sound[0].to, tPause, 0.05},
          std::tuple{"resume", sound[1].from, tResume, 0.05},
          std::tuple{"stop", sound[1].to, tStop, 0.05}}) {
        EXPECT_GT(heardAt(frame, call), -0.06) << what;
        EXPECT_LT(heardAt(frame, call), late) << what;
    }
    // The position was what had been heard at that moment.
    for (const auto &[when, p] : playing) {
        const double truth = SecondsBetween(cap.TimeOf(sound[0].from), when);
        if (truth > 0.05) {
            EXPECT_NEAR(p, truth, 0.05);
        }
    }
    const double heard1 = double(sound[0].to - sound[0].from) / kRate;
    const double heard2 = double(sound[1].to - sound[1].from) / kRate;
    EXPECT_NEAR(atPause, heard1, 0.05);
    EXPECT_NEAR(atStop, heard1 + heard2, 0.05);
}

// Position syncs fire when their frame is heard and the end sync once the
// last frame has been heard: on a sink that is a quarter second after they
// were pulled from the file.
TEST_F(AudioLayerTest, OnASinkSyncsFireWhenTheirSoundIsHeard)
{
    const std::string wav = (m_dir / "tone.wav").string();
    ASSERT_TRUE(writeWav(wav, kRate, 2, toneFrames(kRate, 1.0, 440, 0.5, 440, 0.5)));
    const int sink = outputDeviceNamed(kSinkB);
    BASS_Init(sink, 44100, 0, nullptr, nullptr);
    ASSERT_TRUE(BASS_SetDevice(DWORD(sink)));
    HSTREAM st = BASS_StreamCreateFile(FALSE, wav.c_str(), 0, 0, 0);
    ASSERT_NE(st, 0u) << BASS_ErrorGetCode();
    struct Times {
        std::atomic<int64_t> pos{0}, end{0};
    } times;
    const auto stamp = [](HSYNC, DWORD, DWORD, void *user) {
        static_cast<std::atomic<int64_t> *>(user)->store(Clock::now().time_since_epoch().count());
    };
    ASSERT_NE(BASS_ChannelSetSync(st, BASS_SYNC_POS, BASS_ChannelSeconds2Bytes(st, 0.5), stamp,
                                  &times.pos),
              0u);
    ASSERT_NE(BASS_ChannelSetSync(st, BASS_SYNC_END, 0, stamp, &times.end), 0u);
    // Someone listens, so the null sink keeps a sound card's latency.
    monitortest::MonitorCapture cap(kSinkB);
    ASSERT_TRUE(cap.WaitSteady());
    const Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(BASS_ChannelPlay(st, FALSE));
    ASSERT_TRUE(waitUntil([&] { return times.end.load() != 0; }, 5s));
    const auto at = [&](const std::atomic<int64_t> &v) {
        return monitortest::SecondsBetween(t0, Clock::time_point(Clock::duration(v.load())));
    };
    EXPECT_GE(at(times.pos), 0.49);
    EXPECT_LT(at(times.pos), 0.6);
    EXPECT_GE(at(times.end), 0.99);
    EXPECT_LT(at(times.end), 1.15);
    EXPECT_EQ(BASS_ChannelIsActive(st), BASS_ACTIVE_STOPPED);
    EXPECT_NEAR(BASS_ChannelBytes2Seconds(st, BASS_ChannelGetPosition(st, 0)), 1.0, 0.001);
    BASS_StreamFree(st);
}

// A sync callback and the object it was given as user data: once the stream
// is freed or the sync removed, the callback has returned and never runs
// again, so the object may go. From inside the callback both return at once.
struct SlowSync {
    std::atomic<bool> inside{false};
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    int sleepMs = 250;
    bool freeFromInside = false;
    bool removeFromInside = false;
    HSYNC self = 0;
};

void slowSync(HSYNC, DWORD channel, DWORD, void *user)
{
    auto *s = static_cast<SlowSync *>(user);
    s->calls++;
    s->inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(s->sleepMs));
    if (s->removeFromInside) {
        EXPECT_TRUE(BASS_ChannelRemoveSync(channel, s->self));
    }
    if (s->freeFromInside) {
        EXPECT_TRUE(BASS_StreamFree(channel));
    }
    s->done = true;
}

TEST_F(AudioLayerTest, FreeAndRemoveSyncWaitForACallbackInFlight)
{
    const std::string wav = (m_dir / "short.wav").string();
    ASSERT_TRUE(writeWav(wav, kRate, 2, toneFrames(kRate, 0.1, 440, 0.5, 440, 0.5)));
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    ASSERT_TRUE(BASS_SetDevice(0));
    const auto playWith = [&](SlowSync &s, DWORD type) {
        HSTREAM st = BASS_StreamCreateFile(FALSE, wav.c_str(), 0, 0, 0);
        EXPECT_NE(st, 0u);
        s.self = BASS_ChannelSetSync(st, type, 0, slowSync, &s);
        EXPECT_NE(s.self, 0u);
        EXPECT_TRUE(BASS_ChannelPlay(st, FALSE));
        EXPECT_TRUE(waitUntil([&] { return s.inside.load(); }, 5s));
        return st;
    };
    struct Case {
        const char *what;
        bool free;
    } cases[] = {{"free", true}, {"remove", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SlowSync s;
        HSTREAM st = playWith(s, BASS_SYNC_END);
        if (c.free)
            EXPECT_TRUE(BASS_StreamFree(st));
        else
            EXPECT_TRUE(BASS_ChannelRemoveSync(st, s.self));
        EXPECT_TRUE(s.done.load()) << "returned while the callback still ran";
        if (!c.free)
            BASS_StreamFree(st);
    }

    // From inside its own callback neither waits.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("inside: ") + c.what);
        SlowSync s;
        s.sleepMs = 0;
        (c.free ? s.freeFromInside : s.removeFromInside) = true;
        HSTREAM st = playWith(s, BASS_SYNC_END);
        ASSERT_TRUE(waitUntil([&] { return s.done.load(); }, 2s)) << "deadlocked";
        BASS_StreamFree(st);
    }

    // A one-time sync already queued behind a slow callback, removed before
    // its turn: it never runs.
    SlowSync slow;
    slow.sleepMs = 400;
    HSTREAM first = playWith(slow, BASS_SYNC_END);
    SlowSync once;
    once.sleepMs = 0;
    HSTREAM second = BASS_StreamCreateFile(FALSE, wav.c_str(), 0, 0, 0);
    once.self = BASS_ChannelSetSync(second, BASS_SYNC_END | BASS_SYNC_ONETIME, 0, slowSync, &once);
    ASSERT_TRUE(BASS_ChannelPlay(second, FALSE));
    ASSERT_TRUE(waitUntil([&] { return BASS_ChannelIsActive(second) == BASS_ACTIVE_STOPPED; }, 2s));
    EXPECT_FALSE(slow.done.load()) << "the slow callback should still hold the queue";
    EXPECT_TRUE(BASS_ChannelRemoveSync(second, once.self));
    ASSERT_TRUE(waitUntil([&] { return slow.done.load(); }, 2s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(once.calls, 0);
    BASS_StreamFree(first);
    BASS_StreamFree(second);
}

TEST_F(AudioLayerTest, OnTheNoSoundDeviceAStreamRunsAtRealTimeAndEndsWithItsSyncs)
{
    const std::string wav = (m_dir / "tone.wav").string();
    ASSERT_TRUE(writeWav(wav, kRate, 2, toneFrames(kRate, 1.5, 440, 0.5, 440, 0.5)));
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    ASSERT_TRUE(BASS_SetDevice(0));
    HSTREAM st = BASS_StreamCreateFile(FALSE, wav.c_str(), 0, 0, 0);
    ASSERT_NE(st, 0u) << BASS_ErrorGetCode();
    SyncLog ends, pos;
    const QWORD at = BASS_ChannelSeconds2Bytes(st, 0.5);
    ASSERT_NE(BASS_ChannelSetSync(st, BASS_SYNC_END, 0, logSync, &ends), 0u);
    ASSERT_NE(BASS_ChannelSetSync(st, BASS_SYNC_POS, at, logSync, &pos), 0u);
    const auto t0 = Clock::now();
    ASSERT_TRUE(BASS_ChannelPlay(st, FALSE));
    std::this_thread::sleep_for(500ms);
    // Paced by the clock: after a third of its length it is nowhere near its end.
    const double played = BASS_ChannelBytes2Seconds(st, BASS_ChannelGetPosition(st, 0));
    EXPECT_GT(played, 0.0);
    EXPECT_LT(played, 1.0);
    EXPECT_EQ(BASS_ChannelIsActive(st), BASS_ACTIVE_PLAYING);
    ASSERT_TRUE(waitUntil([&] { return ends.count > 0; }, 5s));
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_GT(took, 1.3);
    EXPECT_EQ(BASS_ChannelIsActive(st), BASS_ACTIVE_STOPPED);
    ASSERT_EQ(pos.count, 1);
    EXPECT_GE(pos.events[0].second, at);
    EXPECT_EQ(ends.count, 1);

    // Played again after its end: from the start.
    ASSERT_TRUE(BASS_ChannelPlay(st, FALSE));
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(BASS_ChannelBytes2Seconds(st, BASS_ChannelGetPosition(st, 0)), 0.5);
    // A loop: the end sync fires and playing goes on.
    EXPECT_EQ(BASS_ChannelFlags(st, BASS_SAMPLE_LOOP, BASS_SAMPLE_LOOP) & BASS_SAMPLE_LOOP,
              DWORD(BASS_SAMPLE_LOOP));
    ASSERT_TRUE(BASS_ChannelSetPosition(st, BASS_ChannelSeconds2Bytes(st, 1.3), 0));
    ASSERT_TRUE(waitUntil([&] { return ends.count > 1; }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(BASS_ChannelIsActive(st), BASS_ACTIVE_PLAYING);
    EXPECT_LT(BASS_ChannelBytes2Seconds(st, BASS_ChannelGetPosition(st, 0)), 1.0);
    EXPECT_FALSE(BASS_ChannelSetPosition(st, BASS_ChannelSeconds2Bytes(st, 9.0), 0));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
    BASS_StreamFree(st);
}

// A sync callback may stop a recording and free the stream it fired on.
TEST_F(AudioLayerTest, ASyncCanStopARecordingAndFreeItsOwnStream)
{
    const std::string wav = (m_dir / "short.wav").string();
    ASSERT_TRUE(writeWav(wav, kRate, 2, toneFrames(kRate, 0.3, 440, 0.5, 440, 0.5)));
    useMonitorOf(kSinkA);
    Captured c;
    c.sleepMs = 30; // the recording is often inside its callback when the sync runs
    SyncStopper stopper;
    stopper.rec = BASS_RecordStart(kRate, 2, 0, recordProc, &c);
    ASSERT_NE(stopper.rec, 0u);
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    BASS_SetDevice(0);
    HSTREAM st = BASS_StreamCreateFile(FALSE, wav.c_str(), 0, 0, 0);
    ASSERT_NE(st, 0u);
    ASSERT_NE(BASS_ChannelSetSync(st, BASS_SYNC_END, 0, stopRecordingFromSync, &stopper), 0u);
    ASSERT_TRUE(BASS_ChannelPlay(st, FALSE));
    ASSERT_TRUE(waitUntil([&] { return stopper.fired > 0; }, 5s));
    EXPECT_TRUE(stopper.stopResult);
    c.stopped = true;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(c.callsAfterStop, 0);
    EXPECT_EQ(BASS_ChannelIsActive(st), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE); // freed by the sync
}

TEST_F(AudioLayerTest, AVolumeSlideEndsWithItsSyncAndAZeroTimeSlideSetsAtOnce)
{
    const std::string wav = (m_dir / "tone.wav").string();
    ASSERT_TRUE(writeWav(wav, kRate, 2, toneFrames(kRate, 2.0, 440, 0.5, 440, 0.5)));
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    HSTREAM st = BASS_StreamCreateFile(FALSE, wav.c_str(), 0, 0, 0);
    ASSERT_NE(st, 0u);
    SyncLog slides;
    ASSERT_NE(BASS_ChannelSetSync(st, BASS_SYNC_SLIDE, 0, logSync, &slides), 0u);
    ASSERT_TRUE(BASS_ChannelPlay(st, FALSE));
    ASSERT_TRUE(BASS_ChannelSlideAttribute(st, BASS_ATTRIB_VOL, 0.0f, 300));
    EXPECT_TRUE(BASS_ChannelIsSliding(st, BASS_ATTRIB_VOL));
    std::this_thread::sleep_for(150ms);
    float mid = -1;
    ASSERT_TRUE(BASS_ChannelGetAttribute(st, BASS_ATTRIB_VOL, &mid));
    EXPECT_GT(mid, 0.05f);
    EXPECT_LT(mid, 0.95f);
    ASSERT_TRUE(waitUntil([&] { return slides.count > 0; }, 3s));
    EXPECT_FALSE(BASS_ChannelIsSliding(st, BASS_ATTRIB_VOL));
    float v = -1;
    BASS_ChannelGetAttribute(st, BASS_ATTRIB_VOL, &v);
    EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(slides.events[0].first, DWORD(BASS_ATTRIB_VOL));

    // A slide cut short by a 0 ms one: the value is set at once, no sync.
    ASSERT_TRUE(BASS_ChannelSlideAttribute(st, BASS_ATTRIB_VOL, 1.0f, 2000));
    ASSERT_TRUE(BASS_ChannelSlideAttribute(st, BASS_ATTRIB_VOL, 0.25f, 0));
    EXPECT_FALSE(BASS_ChannelIsSliding(st, BASS_ATTRIB_VOL));
    BASS_ChannelGetAttribute(st, BASS_ATTRIB_VOL, &v);
    EXPECT_EQ(v, 0.25f);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(slides.count, 1);
    BASS_StreamFree(st);
}

TEST_F(AudioLayerTest, ADecodingStreamGivesItsSamplesThroughGetData)
{
    std::vector<int16_t> pcm(kRate / 2 * 2);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = int16_t(i * 7);
    const std::string wav = (m_dir / "ramp.wav").string();
    ASSERT_TRUE(writeWav(wav, kRate, 2, pcm));
    HSTREAM st = BASS_StreamCreateFile(FALSE, wav.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(st, 0u);
    EXPECT_FALSE(BASS_ChannelPlay(st, FALSE));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DECODE);
    SyncLog ends;
    BASS_ChannelSetSync(st, BASS_SYNC_END | BASS_SYNC_ONETIME, 0, logSync, &ends);
    std::vector<int16_t> got;
    int16_t buf[1000];
    for (;;) {
        DWORD n = BASS_ChannelGetData(st, buf, sizeof buf);
        if (n == DWORD(-1))
            break;
        got.insert(got.end(), buf, buf + n / 2);
    }
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
    EXPECT_EQ(got, pcm);
    EXPECT_EQ(BASS_ChannelIsActive(st), BASS_ACTIVE_STOPPED);
    ASSERT_TRUE(waitUntil([&] { return ends.count > 0; }, 2s));
    ASSERT_TRUE(BASS_ChannelSetPosition(st, 400, 0));
    DWORD n = BASS_ChannelGetData(st, buf, 8);
    ASSERT_EQ(n, 8u);
    EXPECT_EQ(buf[0], pcm[200]);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ends.count, 1); // one-time
    BASS_StreamFree(st);
}

// ---- Split streams ----------------------------------------------------------------------

TEST_F(AudioLayerTest, MonoSplitsPlayTheirChannelOnTheirSpeaker)
{
    const std::string wav = (m_dir / "tone.wav").string();
    ASSERT_TRUE(writeWav(wav, kRate, 2, toneFrames(kRate, 4.0, 441, 0.5, 882, 0.25)));
    const int sink = outputDeviceNamed(kSinkB);
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    BASS_Init(sink, 44100, 0, nullptr, nullptr);
    BASS_SetDevice(0);
    HSTREAM src = BASS_StreamCreateFile(FALSE, wav.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(src, 0u);
    HSTREAM rec = BASS_Split_StreamCreate(src, 0, nullptr);
    ASSERT_NE(rec, 0u);
    BASS_SetDevice(DWORD(sink));
    const int second[] = {1, -1};
    HSTREAM mon = BASS_Split_StreamCreate(src, BASS_SPEAKER_FRONTLEFT, second);
    ASSERT_NE(mon, 0u);
    BASS_SetDevice(0);
    BASS_CHANNELINFO info;
    ASSERT_TRUE(BASS_ChannelGetInfo(mon, &info));
    EXPECT_EQ(info.chans, 1u);
    const int bad[] = {2, -1};
    EXPECT_EQ(BASS_Split_StreamCreate(src, 0, bad), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);

    const fs::path raw = m_dir / "split.raw";
    std::string cmd = "sh -c \"cat > '" + raw.string() + "'\"";
    ASSERT_NE(BASS_Encode_Start(rec, cmd.c_str(), 0, nullptr, nullptr), 0u);
    auto s = recordWhile(recordDeviceNamed("qv_sink_b.monitor"), 1.0, [&] {
        ASSERT_TRUE(BASS_ChannelPlay(mon, FALSE));
        ASSERT_TRUE(BASS_ChannelPlay(rec, FALSE));
        std::this_thread::sleep_for(2000ms);
    });
    // The second channel (882 Hz, quarter scale) on the left only.
    EXPECT_NEAR(frequencyOf(s, 0), 882, 10);
    EXPECT_NEAR(peakOf(s, 0), 8192, 300);
    EXPECT_LT(peakOf(s, 1), 50);
    BASS_StreamFree(mon);
    BASS_StreamFree(rec);
    BASS_StreamFree(src);
    // The recording split fed its encoder the source as it is, in order.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(raw) && fs::file_size(raw) > 44; }, 3s));
    std::this_thread::sleep_for(300ms);
    auto bytes = readFile(raw);
    auto ref = toneFrames(kRate, 4.0, 441, 0.5, 882, 0.25);
    ASSERT_GT(bytes.size(), 44u + kRate * 4);
    const size_t n = (bytes.size() - 44) / 2;
    ASSERT_LE(n, ref.size());
    EXPECT_EQ(std::memcmp(bytes.data() + 44, ref.data(), n * 2), 0);
}

int threadCount()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 8, "Threads:") == 0)
            return std::atoi(line.c_str() + 8);
    return -1;
}

TEST_F(AudioLayerTest, AMonitorSplitLeftOffHasNoThreadAndIsHeardWhenTickedAgain)
{
    const std::string wav = (m_dir / "tone.wav").string();
    ASSERT_TRUE(writeWav(wav, kRate, 2, toneFrames(kRate, 20.0, 441, 0.5, 882, 0.5)));
    const int sink = outputDeviceNamed(kSinkB);
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    BASS_Init(sink, 44100, 0, nullptr, nullptr);
    BASS_SetDevice(0);
    HSTREAM src = BASS_StreamCreateFile(FALSE, wav.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(src, 0u);
    HSTREAM rec = BASS_Split_StreamCreate(src, 0, nullptr);
    BASS_SetDevice(DWORD(sink));
    const int second[] = {1, -1};
    HSTREAM mon = BASS_Split_StreamCreate(src, BASS_SPEAKER_FRONTLEFT, second);
    BASS_SetDevice(0);
    ASSERT_NE(rec, 0u);
    ASSERT_NE(mon, 0u);
    ASSERT_TRUE(BASS_ChannelPlay(rec, FALSE));
    const int recording = threadCount();
    ASSERT_TRUE(BASS_ChannelPlay(mon, FALSE));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(threadCount(), recording + 1);
    ASSERT_TRUE(BASS_ChannelStop(mon)); // unticked
    EXPECT_TRUE(waitUntil([&] { return threadCount() == recording; }, 10s))
        << "the stopped monitor gives up its thread";
    const QWORD recAt = BASS_ChannelGetPosition(rec, BASS_POS_BYTE);
    auto s = recordWhile(recordDeviceNamed("qv_sink_b.monitor"), 1.0, [&] {
        ASSERT_TRUE(BASS_ChannelPlay(mon, FALSE)); // ticked again
        std::this_thread::sleep_for(1500ms);
    });
    EXPECT_NEAR(frequencyOf(s, 0), 882, 10);
    EXPECT_NEAR(peakOf(s, 0), 16384, 600);
    EXPECT_GT(BASS_ChannelGetPosition(rec, BASS_POS_BYTE), recAt) << "the recording went on";
    EXPECT_EQ(QV_ChannelGetLost(rec), 0u);
    EXPECT_EQ(QV_ChannelGetLost(mon), 0u);
    BASS_StreamFree(mon);
    BASS_StreamFree(rec);
    BASS_StreamFree(src);
}

TEST_F(AudioLayerTest, WhenTheSourceEndsEverySplitEndsWithItsSync)
{
    const std::string wav = (m_dir / "short.wav").string();
    ASSERT_TRUE(writeWav(wav, kRate, 2, toneFrames(kRate, 0.6, 440, 0.5, 440, 0.5)));
    const int sink = outputDeviceNamed(kSinkA);
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    BASS_Init(sink, 44100, 0, nullptr, nullptr);
    BASS_SetDevice(0);
    HSTREAM src = BASS_StreamCreateFile(FALSE, wav.c_str(), 0, 0, BASS_STREAM_DECODE);
    HSTREAM a = BASS_Split_StreamCreate(src, 0, nullptr);
    BASS_SetDevice(DWORD(sink));
    const int first[] = {0, -1};
    HSTREAM b = BASS_Split_StreamCreate(src, BASS_SPEAKER_FRONTRIGHT, first);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    SyncLog endA, endB;
    BASS_ChannelSetSync(a, BASS_SYNC_END, 0, logSync, &endA);
    BASS_ChannelSetSync(b, BASS_SYNC_END, 0, logSync, &endB);
    ASSERT_TRUE(BASS_ChannelPlay(a, FALSE));
    ASSERT_TRUE(BASS_ChannelPlay(b, FALSE));
    EXPECT_NE(BASS_ChannelIsActive(a), BASS_ACTIVE_STOPPED);
    ASSERT_TRUE(waitUntil([&] { return endA.count > 0 && endB.count > 0; }, 5s));
    EXPECT_EQ(BASS_ChannelIsActive(a), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ChannelIsActive(b), BASS_ACTIVE_STOPPED);
    // Both played the whole source.
    EXPECT_EQ(BASS_ChannelGetPosition(a, 0), QWORD(kRate * 6 / 10 * 4));
    EXPECT_EQ(BASS_ChannelGetPosition(b, 0), QWORD(kRate * 6 / 10 * 2));
    BASS_StreamFree(a);
    BASS_StreamFree(b);
    BASS_StreamFree(src);
}

TEST_F(AudioLayerTest, AStationThatHangsUpEndsItsSplitStreams)
{
    const char *base = std::getenv("QV_STREAM_URL_BASE");
    if (!base)
        QV_SKIP_WITHOUT("streams", "QV_STREAM_URL_BASE not set (loopback station not running)");
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    BASS_SetDevice(0);
    const std::string url = std::string(base) + "/close?after=2&tone=440";
    HSTREAM src = BASS_StreamCreateURL(url.c_str(), 0, BASS_STREAM_DECODE, nullptr, nullptr);
    ASSERT_NE(src, 0u) << BASS_ErrorGetCode();
    HSTREAM rec = BASS_Split_StreamCreate(src, 0, nullptr);
    ASSERT_NE(rec, 0u);
    SyncLog ends;
    BASS_ChannelSetSync(rec, BASS_SYNC_END, 0, logSync, &ends);
    ASSERT_TRUE(BASS_ChannelPlay(rec, FALSE));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(BASS_ChannelIsActive(rec), BASS_ACTIVE_PLAYING);
    EXPECT_NE(BASS_ChannelGetLevel(rec), 0xFFFFFFFFu);
    ASSERT_TRUE(waitUntil([&] { return ends.count > 0; }, 10s));
    EXPECT_EQ(BASS_ChannelIsActive(rec), BASS_ACTIVE_STOPPED);
    BASS_StreamFree(rec);
    BASS_StreamFree(src);
}

// ---- URL streams and their splits on the loopback station ---------------------------------

// A decoding URL stream of the station's frame counter (tests/streams/stream_server.py),
// its recording split on the no-sound device with a raw encoder, as a stream deck has
// them. Needs no sound server.
class UrlStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *base = std::getenv("QV_STREAM_URL_BASE");
        if (!base)
            QV_SKIP_WITHOUT("streams", "QV_STREAM_URL_BASE not set (loopback station not running)");
        m_base = base;
        m_dir = fs::temp_directory_path() /
                ("qv-urlstream-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
        BASS_Init(0, 44100, 0, nullptr, nullptr);
        BASS_SetDevice(0);
    }
    void TearDown() override
    {
        BASS_SetConfig(BASS_CONFIG_NET_READTIMEOUT, 0);
        std::error_code ec;
        if (!m_dir.empty())
            fs::remove_all(m_dir, ec);
    }

    // The counter stream with `query`, counted by the station under an id of this case.
    std::string counterUrl(const std::string &query)
    {
        return m_base + "/counter.wav?id=" + id() + "&" + query;
    }
    std::string id() const
    {
        return std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    // Connections the station saw under this case's id.
    int connections() const { return std::atoi(stationGet("/connections?id=" + id()).c_str()); }
    // The body of the station's answer to `path`.
    std::string stationGet(const std::string &path) const
    {
        const std::string hostPort = m_base.substr(m_base.find("//") + 2);
        const int port = std::atoi(hostPort.substr(hostPort.find(':') + 1).c_str());
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string reply;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            const std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
            if (::write(fd, req.data(), req.size()) == ssize_t(req.size())) {
                char buf[512];
                ssize_t n;
                while ((n = ::read(fd, buf, sizeof buf)) > 0)
                    reply.append(buf, size_t(n));
            }
        }
        ::close(fd);
        const size_t body = reply.find("\r\n\r\n");
        return body == std::string::npos ? std::string("-1") : reply.substr(body + 4);
    }
    // A raw encoder: the WAVE stream as it comes, into `name`.
    std::string rawSink(const std::string &name) const
    {
        return "sh -c \"cat > '" + (m_dir / name).string() + "'\"";
    }
    std::vector<uint64_t> countersIn(const std::string &name) const
    {
        const auto bytes = readFile(m_dir / name);
        std::vector<uint64_t> v;
        for (size_t i = 44; i + 4 <= bytes.size(); i += 4) {
            int16_t l, r;
            std::memcpy(&l, &bytes[i], 2);
            std::memcpy(&r, &bytes[i + 2], 2);
            v.push_back(counterValue(l, r));
        }
        return v;
    }

    std::string m_base;
    fs::path m_dir;
};

TEST_F(UrlStreamTest, FreedAndOpenedAgainItContinuesWithTheNextFrameOnTheSameConnection)
{
    const std::string url = counterUrl("burst=1");
    std::vector<HENCODE> encoders;
    HSTREAM first = 0;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        HSTREAM src = BASS_StreamCreateURL(url.c_str(), 0, BASS_STREAM_DECODE, nullptr, nullptr);
        ASSERT_NE(src, 0u) << BASS_ErrorGetCode();
        if (k == 0)
            first = src;
        else
            EXPECT_NE(src, first) << "a new handle";
        HSTREAM rec = BASS_Split_StreamCreate(src, 0, nullptr);
        const int second[] = {1, -1};
        HSTREAM mon = BASS_Split_StreamCreate(src, BASS_SPEAKER_FRONTLEFT, second);
        ASSERT_NE(rec, 0u);
        ASSERT_NE(mon, 0u);
        BASS_ChannelStop(mon); // a monitor left off
        const std::string file = "part" + std::to_string(k) + ".wav";
        HENCODE enc = BASS_Encode_Start(rec, rawSink(file).c_str(), 0, nullptr, nullptr);
        ASSERT_NE(enc, 0u);
        encoders.push_back(enc);
        ASSERT_TRUE(BASS_ChannelPlay(rec, FALSE));
        std::this_thread::sleep_for(600ms);
        // A file rotation: stop, then free monitor, recording and stream, in that order.
        BASS_ChannelStop(rec);
        BASS_Encode_Stop(enc);
        BASS_StreamFree(mon);
        BASS_StreamFree(rec);
        BASS_StreamFree(src);
    }
    for (HENCODE e : encoders)
        ASSERT_TRUE(BASS_Encode_WaitExit(e, 5000));
    EXPECT_EQ(connections(), 1);
    uint64_t expected = 0;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const auto v = countersIn("part" + std::to_string(k) + ".wav");
        ASSERT_GT(v.size(), 44100u / 2) << "the burst and what followed";
        EXPECT_EQ(v.front(), expected) << "neither lost nor repeated at the join";
        EXPECT_EQ(counterBreaks(v, 0), 0u);
        expected = v.back() + 1;
    }
}

// A stream deck whose encoder dies: its streams are freed and opened again at once, and the new
// recording split begins with the first frame the dead program had not read, on the same
// connection.
TEST_F(UrlStreamTest, AfterAnEncoderDiesTheSplitInItsPlaceBeginsWithTheFrameItDidNotRead)
{
    const std::string url = counterUrl("burst=1");
    const size_t taken = 44 + 4 * 44100 + 2; // a second of frames and half a frame
    std::vector<HENCODE> encoders;
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        HSTREAM src = BASS_StreamCreateURL(url.c_str(), 0, BASS_STREAM_DECODE, nullptr, nullptr);
        ASSERT_NE(src, 0u) << BASS_ErrorGetCode();
        HSTREAM rec = BASS_Split_StreamCreate(src, 0, nullptr);
        const int second[] = {1, -1};
        HSTREAM mon = BASS_Split_StreamCreate(src, BASS_SPEAKER_FRONTLEFT, second);
        ASSERT_NE(rec, 0u);
        ASSERT_NE(mon, 0u);
        BASS_ChannelStop(mon);
        const std::string cmd = k == 0 ? deadAfter(taken, m_dir / "dead.wav") : rawSink("next.wav");
        HENCODE enc = BASS_Encode_Start(rec, cmd.c_str(), 0, nullptr, nullptr);
        ASSERT_NE(enc, 0u);
        encoders.push_back(enc);
        ASSERT_TRUE(BASS_ChannelPlay(rec, FALSE));
        if (k == 0) {
            ASSERT_TRUE(
                waitUntil([&] { return BASS_Encode_IsActive(enc) == BASS_ACTIVE_STOPPED; }, 10s));
            std::this_thread::sleep_for(300ms); // the station goes on meanwhile
        } else {
            std::this_thread::sleep_for(600ms);
        }
        BASS_ChannelStop(rec);
        BASS_Encode_Stop(enc);
        BASS_StreamFree(mon);
        BASS_StreamFree(rec);
        BASS_StreamFree(src);
    }
    for (HENCODE e : encoders)
        ASSERT_TRUE(BASS_Encode_WaitExit(e, 5000));
    EXPECT_EQ(connections(), 1);
    const auto a = countersIn("dead.wav");
    const auto b = countersIn("next.wav");
    ASSERT_EQ(a.size(), 44100u);
    EXPECT_EQ(a.front(), 0u);
    EXPECT_EQ(counterBreaks(a, 0), 0u);
    ASSERT_GT(b.size(), 44100u / 2);
    EXPECT_EQ(b.front(), a.back() + 1) << "neither lost nor repeated at the join";
    EXPECT_EQ(counterBreaks(b, 0), 0u);
}

TEST_F(UrlStreamTest, AClosedOrSilentServerEndsTheSplitWithEverythingItSentEncoded)
{
    struct Case {
        const char *query;
        int endError;
    } cases[] = {{"burst=0.5&closeafter=1", BASS_ERROR_ENDED},
                 {"burst=0.5&stallafter=1", BASS_ERROR_TIMEOUT}};
    BASS_SetConfig(BASS_CONFIG_NET_READTIMEOUT, 600);
    int made = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        const std::string url = counterUrl(c.query);
        HSTREAM src = BASS_StreamCreateURL(url.c_str(), 0, BASS_STREAM_DECODE, nullptr, nullptr);
        ASSERT_NE(src, 0u) << BASS_ErrorGetCode();
        ++made;
        HSTREAM rec = BASS_Split_StreamCreate(src, 0, nullptr);
        const std::string file = std::string("end") + std::to_string(made) + ".wav";
        HENCODE enc = BASS_Encode_Start(rec, rawSink(file).c_str(), 0, nullptr, nullptr);
        ASSERT_TRUE(BASS_ChannelPlay(rec, FALSE));
        EXPECT_EQ(BASS_ChannelGetEndError(rec), BASS_OK);
        ASSERT_TRUE(
            waitUntil([&] { return BASS_ChannelIsActive(rec) == BASS_ACTIVE_STOPPED; }, 10s));
        EXPECT_EQ(BASS_ChannelGetEndError(rec), c.endError);
        EXPECT_FALSE(BASS_ChannelPlay(rec, FALSE));
        BASS_Encode_Stop(enc);
        BASS_StreamFree(rec);
        BASS_StreamFree(src);
        ASSERT_TRUE(BASS_Encode_WaitExit(enc, 5000));
        // The station sent its half-second burst and a second more: all of it is in the file.
        const auto v = countersIn(file);
        ASSERT_FALSE(v.empty());
        EXPECT_EQ(v.front(), 0u);
        EXPECT_EQ(counterBreaks(v, 0), 0u);
        EXPECT_GT(v.size(), size_t(44100 * 1.4));
        EXPECT_LT(v.size(), size_t(44100 * 1.6));
        // Freed after its end, the stream is not kept: the next opening dials again.
        HSTREAM again = BASS_StreamCreateURL(url.c_str(), 0, BASS_STREAM_DECODE, nullptr, nullptr);
        ASSERT_NE(again, 0u);
        ++made;
        BASS_StreamFree(again);
        EXPECT_EQ(connections(), made);
    }
}

TEST_F(UrlStreamTest, AListenerItsServerDroppedTakesUpWhereItWasCut)
{
    // The station keeps its clock; its server hangs up on this listener alone, which dials
    // again and gets, in the burst, two seconds it already had.
    struct Case {
        const char *what;
        bool after; // opened after the dropped stream
    } cases[] = {{"after the dropped stream", true}, {"as a stream of its own", false}};
    BASS_SetConfig(BASS_CONFIG_NET_READTIMEOUT, 1500);
    int made;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // An id and a URL of each case's own: a stream freed while it ran is taken up by the
        // next opening of its URL for a while, and holds its connection meanwhile.
        const std::string caseId = id() + (c.after ? "-after" : "-own");
        const std::string url = m_base + "/counter.wav?id=" + caseId + "&clock=wall&burst=2";
        made = 0;
        std::vector<std::vector<uint64_t>> files;
        HSTREAM previous = 0;
        for (int k = 0; k < 2; ++k) {
            HSTREAM src =
                k == 1 && c.after
                    ? QV_StreamCreateURLAfter(url.c_str(), BASS_STREAM_DECODE, previous)
                    : BASS_StreamCreateURL(url.c_str(), 0, BASS_STREAM_DECODE, nullptr, nullptr);
            ASSERT_NE(src, 0u) << BASS_ErrorGetCode();
            ++made;
            HSTREAM rec = BASS_Split_StreamCreate(src, 0, nullptr);
            const std::string file = "drop" + std::to_string(made) + ".wav";
            HENCODE enc = BASS_Encode_Start(rec, rawSink(file).c_str(), 0, nullptr, nullptr);
            ASSERT_TRUE(BASS_ChannelPlay(rec, FALSE));
            std::this_thread::sleep_for(1200ms);
            if (k == 0) {
                EXPECT_EQ(stationGet("/drop?id=" + caseId), "1\n");
                ASSERT_TRUE(waitUntil(
                    [&] { return BASS_ChannelIsActive(rec) == BASS_ACTIVE_STOPPED; }, 10s));
                EXPECT_EQ(BASS_ChannelGetEndError(rec), BASS_ERROR_ENDED);
                // Dialled again a moment later, as a deck does.
                std::this_thread::sleep_for(500ms);
            }
            BASS_ChannelStop(rec);
            BASS_Encode_Stop(enc);
            BASS_StreamFree(rec);
            BASS_StreamFree(src);
            ASSERT_TRUE(BASS_Encode_WaitExit(enc, 5000));
            previous = src;
            files.push_back(countersIn(file));
            ASSERT_GT(files.back().size(), 44100u);
            EXPECT_EQ(counterBreaks(files.back(), 0), 0u);
        }
        EXPECT_EQ(std::atoi(stationGet("/connections?id=" + caseId).c_str()), made);
        const int64_t gap = int64_t(files[1].front()) - int64_t(files[0].back() + 1);
        if (c.after)
            EXPECT_EQ(gap, 0) << "frames lost (repeated when negative) at the join";
        else
            EXPECT_LT(gap, -44100) << "the burst repeats what the dropped stream had";
    }
}

TEST_F(UrlStreamTest, ASplitStoppedBeforeItWasPlayedPlaysLiveWhenPlayed)
{
    const std::string url = counterUrl("burst=2");
    HSTREAM src = BASS_StreamCreateURL(url.c_str(), 0, BASS_STREAM_DECODE, nullptr, nullptr);
    ASSERT_NE(src, 0u) << BASS_ErrorGetCode();
    HSTREAM rec = BASS_Split_StreamCreate(src, 0, nullptr);
    HSTREAM mon = BASS_Split_StreamCreate(src, 0, nullptr);
    ASSERT_NE(rec, 0u);
    ASSERT_NE(mon, 0u);
    BASS_ChannelStop(mon); // unticked
    HENCODE encR = BASS_Encode_Start(rec, rawSink("rec.wav").c_str(), 0, nullptr, nullptr);
    ASSERT_TRUE(BASS_ChannelPlay(rec, FALSE));
    std::this_thread::sleep_for(2000ms);
    // Where the recording is now: it has taken everything the station sent.
    const uint64_t live = BASS_ChannelGetPosition(rec, BASS_POS_BYTE) / 4;
    HENCODE encM = BASS_Encode_Start(mon, rawSink("mon.wav").c_str(), 0, nullptr, nullptr);
    ASSERT_TRUE(BASS_ChannelPlay(mon, FALSE)); // ticked
    std::this_thread::sleep_for(500ms);
    BASS_Encode_Stop(encM);
    BASS_Encode_Stop(encR);
    BASS_StreamFree(mon);
    BASS_StreamFree(rec);
    BASS_StreamFree(src);
    ASSERT_TRUE(BASS_Encode_WaitExit(encM, 5000));
    ASSERT_TRUE(BASS_Encode_WaitExit(encR, 5000));
    const auto m = countersIn("mon.wav");
    ASSERT_FALSE(m.empty());
    EXPECT_GT(live, uint64_t(44100 * 3.5)) << "the two-second burst and two seconds more";
    EXPECT_NEAR(double(m.front()), double(live), 44100 * 0.3)
        << "the monitor starts at the live point, not where its split was created";
}

int64_t epochMsNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(UrlStreamTest, ACutSplitHoldsAndTheSplitInItsPlaceGoesOnWithTheFrameAtTheCut)
{
    // The cut is met while recording, or was already behind when it was set;
    // with the monitor off, or on and reading the station on while the
    // recording holds, and for a second after its stop.
    struct Case {
        const char *name;
        int cutFromNowMs;
        bool monitor;
        int stopToFreeMs;
    } cases[] = {
        {"ahead", 300, false, 0}, {"behind", -300, false, 0}, {"monitor", 300, true, 1000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = counterUrl(std::string("burst=0.5&case=") + c.name);
        const std::string files[2] = {std::string(c.name) + "0.wav", std::string(c.name) + "1.wav"};
        HENCODE enc[2] = {0, 0};
        HSTREAM src = 0, rec = 0, mon = 0;
        const auto open = [&](int k) {
            src = BASS_StreamCreateURL(url.c_str(), 0, BASS_STREAM_DECODE, nullptr, nullptr);
            ASSERT_NE(src, 0u) << BASS_ErrorGetCode();
            rec = BASS_Split_StreamCreate(src, 0, nullptr);
            const int second[] = {1, -1};
            mon = BASS_Split_StreamCreate(src, BASS_SPEAKER_FRONTLEFT, second);
            ASSERT_NE(rec, 0u);
            ASSERT_NE(mon, 0u);
            if (c.monitor)
                ASSERT_TRUE(BASS_ChannelPlay(mon, FALSE));
            else
                BASS_ChannelStop(mon);
            enc[k] = BASS_Encode_Start(rec, rawSink(files[k]).c_str(), 0, nullptr, nullptr);
            ASSERT_NE(enc[k], 0u);
            ASSERT_TRUE(BASS_ChannelPlay(rec, FALSE));
        };
        const auto rotate = [&](int k) {
            BASS_ChannelStop(rec);
            BASS_Encode_Stop(enc[k]);
            std::this_thread::sleep_for(std::chrono::milliseconds(c.stopToFreeMs));
            BASS_StreamFree(mon);
            BASS_StreamFree(rec);
            BASS_StreamFree(src);
        };
        ASSERT_NO_FATAL_FAILURE(open(0));
        std::this_thread::sleep_for(700ms);
        ASSERT_TRUE(QV_ChannelSetCut(rec, epochMsNow() + c.cutFromNowMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, c.cutFromNowMs) + 300));
        // Held: it takes no more, and it has not ended.
        const QWORD held = BASS_ChannelGetPosition(rec, BASS_POS_BYTE);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(BASS_ChannelGetPosition(rec, BASS_POS_BYTE), held);
        EXPECT_NE(BASS_ChannelIsActive(rec), BASS_ACTIVE_STOPPED);
        EXPECT_EQ(QV_ChannelGetLost(rec), 0u);
        EXPECT_EQ(QV_ChannelGetLost(mon), 0u)
            << "a stopped split loses nothing, nor one that plays";
        rotate(0);
        ASSERT_NO_FATAL_FAILURE(open(1));
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(QV_ChannelGetLost(rec), 0u);
        rotate(1);
        ASSERT_TRUE(BASS_Encode_WaitExit(enc[0], 5000));
        ASSERT_TRUE(BASS_Encode_WaitExit(enc[1], 5000));
        const auto a = countersIn(files[0]);
        const auto b = countersIn(files[1]);
        ASSERT_FALSE(a.empty());
        ASSERT_FALSE(b.empty());
        EXPECT_EQ(a.size(), size_t(held / 4)) << "the first file ends at the cut";
        EXPECT_EQ(a.front(), 0u);
        EXPECT_EQ(counterBreaks(a, 0), 0u);
        EXPECT_EQ(b.front(), a.back() + 1) << "neither lost nor repeated at the cut";
        EXPECT_EQ(counterBreaks(b, 0), 0u);
    }
    EXPECT_EQ(connections(), 3) << "one connection per case, carried across its cut";
}

TEST_F(UrlStreamTest, ACutRemovedLetsTheSplitGoOnWhereItHeld)
{
    const std::string url = counterUrl("burst=0.5");
    HSTREAM src = BASS_StreamCreateURL(url.c_str(), 0, BASS_STREAM_DECODE, nullptr, nullptr);
    ASSERT_NE(src, 0u) << BASS_ErrorGetCode();
    HSTREAM rec = BASS_Split_StreamCreate(src, 0, nullptr);
    ASSERT_NE(rec, 0u);
    HENCODE enc = BASS_Encode_Start(rec, rawSink("rec.wav").c_str(), 0, nullptr, nullptr);
    ASSERT_TRUE(BASS_ChannelPlay(rec, FALSE));
    ASSERT_TRUE(QV_ChannelSetCut(rec, epochMsNow()));
    std::this_thread::sleep_for(500ms);
    const QWORD held = BASS_ChannelGetPosition(rec, BASS_POS_BYTE);
    ASSERT_TRUE(QV_ChannelSetCut(rec, 0));
    ASSERT_TRUE(waitUntil([&] { return BASS_ChannelGetPosition(rec, BASS_POS_BYTE) > held; }, 3s));
    EXPECT_FALSE(QV_ChannelSetCut(rec, -1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    EXPECT_FALSE(QV_ChannelSetCut(src, epochMsNow())) << "a stream is not cut, its splits are";
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    BASS_Encode_Stop(enc);
    BASS_StreamFree(rec);
    BASS_StreamFree(src);
    ASSERT_TRUE(BASS_Encode_WaitExit(enc, 5000));
    const auto v = countersIn("rec.wav");
    ASSERT_GT(v.size(), size_t(held / 4));
    EXPECT_EQ(v.front(), 0u);
    EXPECT_EQ(counterBreaks(v, 0), 0u);
}

TEST_F(UrlStreamTest, ASplitLeftBehindKeepsItsFramesUpToTheRingAndCountsWhatWasWrittenOver)
{
    // The recording split takes what the station sends as it comes; a decoding
    // split of the same stream, created with it or a while later, is read only
    // after it has fallen behind: by the station's burst, or by waiting.
    struct Case {
        double burst;
        int createAfterMs;
        int waitMs;
        bool loses;
    } cases[] = {{3, 0, 0, false}, {0.5, 1000, 2000, false}, {9, 0, 0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.burst);
        const std::string url = counterUrl("burst=" + std::to_string(c.burst));
        HSTREAM src = BASS_StreamCreateURL(url.c_str(), 0, BASS_STREAM_DECODE, nullptr, nullptr);
        ASSERT_NE(src, 0u) << BASS_ErrorGetCode();
        HSTREAM rec = BASS_Split_StreamCreate(src, 0, nullptr);
        ASSERT_NE(rec, 0u);
        ASSERT_TRUE(BASS_ChannelPlay(rec, FALSE));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.createAfterMs));
        HSTREAM late = BASS_Split_StreamCreate(src, BASS_STREAM_DECODE, nullptr);
        ASSERT_NE(late, 0u);
        const uint64_t from = BASS_ChannelGetPosition(rec, BASS_POS_BYTE) / 4;
        const uint64_t burstFrames = uint64_t(44100 * c.burst);
        ASSERT_TRUE(waitUntil(
            [&] { return BASS_ChannelGetPosition(rec, BASS_POS_BYTE) / 4 > burstFrames; }, 5s));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.waitMs));
        std::vector<uint64_t> got;
        std::vector<int16_t> buf(2 * 4096);
        while (got.size() < 44100) {
            const DWORD n = BASS_ChannelGetData(late, buf.data(), DWORD(buf.size() * 2));
            ASSERT_NE(n, DWORD(-1)) << BASS_ErrorGetCode();
            for (DWORD i = 0; i + 1 < n / 2; i += 2)
                got.push_back(counterValue(buf[i], buf[i + 1]));
        }
        const QWORD lost = QV_ChannelGetLost(late);
        EXPECT_EQ(QV_ChannelGetLost(rec), 0u);
        EXPECT_EQ(lost > 0, c.loses) << lost;
        EXPECT_GE(got.front(), from + lost) << "it goes on with the oldest frame kept";
        EXPECT_LE(got.front(), from + lost + 4096);
        EXPECT_EQ(counterBreaks(got, 0), 0u);
        BASS_StreamFree(late);
        BASS_StreamFree(rec);
        BASS_StreamFree(src);
    }
}

// ---- When the server or one of our streams goes away ----------------------------------

// Frees the channels it holds when a case ends, also when an assertion ends
// it early: their callbacks must not outlive what the case gave them.
struct FreeOnExit {
    std::vector<DWORD> handles;
    ~FreeOnExit()
    {
        for (DWORD h : handles)
            BASS_StreamFree(h);
    }
};

// A null sink of one case's own, unloaded when the case wants it gone, as a
// sound card that is unplugged: the server then kills every stream on it and
// on its monitor.
class TemporarySink {
public:
    explicit TemporarySink(const std::string &name) : m_name(name)
    {
        const std::string cmd =
            "pactl load-module module-null-sink rate=48000 sink_name=" + name + " 2>/dev/null";
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char buf[64] = {0};
            if (fgets(buf, sizeof buf, p))
                m_module = std::to_string(std::atoi(buf));
            pclose(p);
        }
    }
    ~TemporarySink() { unload(); }
    TemporarySink(const TemporarySink &) = delete;
    TemporarySink &operator=(const TemporarySink &) = delete;
    bool ok() const { return !m_module.empty(); }
    const std::string &name() const { return m_name; }
    bool unload()
    {
        if (m_module.empty())
            return false;
        const std::string cmd = "pactl unload-module " + m_module + " >/dev/null 2>&1";
        const int rc = std::system(cmd.c_str());
        m_module.clear();
        return rc == 0;
    }

private:
    std::string m_name;
    std::string m_module;
};

TEST_F(AudioLayerTest, RecordingsOfADeviceThatGoesAwayEndAndFinishTheirEncoders)
{
    const std::string name = "qv_gone_" + std::to_string(getpid());
    auto card = std::make_unique<TemporarySink>(name);
    ASSERT_TRUE(card->ok());
    Captured co, c, cp, again;
    SyncLog ends, pausedEnds, otherEnds;
    FreeOnExit guard;
    useMonitorOf(kSinkA);
    HRECORD onOther = BASS_RecordStart(kRate, 2, 0, recordProc, &co);
    ASSERT_NE(onOther, 0u);
    guard.handles.push_back(onOther);
    const int dev = useMonitorOf(name);
    HRECORD r = BASS_RecordStart(kRate, 2, 0, recordProc, &c);
    HRECORD paused = BASS_RecordStart(kRate, 2, BASS_RECORD_PAUSE, recordProc, &cp);
    guard.handles.insert(guard.handles.end(), {r, paused});
    ASSERT_NE(r, 0u);
    ASSERT_NE(paused, 0u);
    ASSERT_NE(BASS_ChannelSetSync(r, BASS_SYNC_END, 0, logSync, &ends), 0u);
    ASSERT_NE(BASS_ChannelSetSync(paused, BASS_SYNC_END, 0, logSync, &pausedEnds), 0u);
    ASSERT_NE(BASS_ChannelSetSync(onOther, BASS_SYNC_END, 0, logSync, &otherEnds), 0u);
    const fs::path file = m_dir / "enc.raw";
    const std::string cmd = "sh -c \"cat > '" + file.string() + "'\"";
    HENCODE e = BASS_Encode_Start(r, cmd.c_str(), 0, nullptr, nullptr);
    ASSERT_NE(e, 0u) << BASS_ErrorGetCode();
    ASSERT_TRUE(waitUntil([&] { return c.frames() > 4800; }, 5s));

    ASSERT_TRUE(card->unload());
    ASSERT_TRUE(waitUntil([&] { return BASS_ChannelIsActive(r) == BASS_ACTIVE_STOPPED; }, 5s));
    ASSERT_TRUE(waitUntil([&] { return ends.count > 0 && pausedEnds.count > 0; }, 5s));
    EXPECT_EQ(BASS_ChannelIsActive(paused), BASS_ACTIVE_STOPPED);
    // The encoder's input was closed: its program finished the file, which
    // holds everything the callback was given.
    ASSERT_TRUE(BASS_Encode_WaitExit(e, 5000));
    EXPECT_EQ(BASS_Encode_IsActive(e), BASS_ACTIVE_STOPPED);
    int calls;
    {
        std::lock_guard<std::mutex> g(c.m);
        calls = c.calls;
        auto raw = readFile(file);
        ASSERT_GE(raw.size(), 44u);
        EXPECT_EQ(raw.size() - 44, c.samples.size() * 2);
    }
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard<std::mutex> g(c.m);
        EXPECT_EQ(c.calls, calls); // nothing more arrives
    }
    EXPECT_EQ(cp.frames(), 0u);
    EXPECT_FALSE(BASS_ChannelPlay(r, FALSE));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
    EXPECT_FALSE(BASS_ChannelPlay(paused, FALSE));
    EXPECT_EQ(BASS_ChannelGetLevel(r), 0xFFFFFFFFu);
    EXPECT_EQ(ends.count, 1);
    EXPECT_EQ(pausedEnds.count, 1);
    // A recording on another device goes on.
    EXPECT_EQ(BASS_ChannelIsActive(onOther), BASS_ACTIVE_PLAYING);
    const size_t otherFrames = co.frames();
    EXPECT_TRUE(waitUntil([&] { return co.frames() > otherFrames; }, 5s));
    EXPECT_EQ(otherEnds.count, 0);
    EXPECT_TRUE(BASS_ChannelStop(onOther));
    // The handles stay until their owner stops them.
    EXPECT_TRUE(BASS_ChannelStop(r));
    EXPECT_TRUE(BASS_ChannelStop(paused));

    // The card back: it keeps its number, and a new recording on it gets a
    // stream of its own.
    TemporarySink back(name);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(recordDeviceNamed(name + ".monitor"), dev);
    ASSERT_TRUE(BASS_RecordSetDevice(DWORD(dev)));
    HRECORD r2 = BASS_RecordStart(kRate, 2, 0, recordProc, &again);
    ASSERT_NE(r2, 0u) << BASS_ErrorGetCode();
    guard.handles.push_back(r2);
    EXPECT_TRUE(waitUntil([&] { return again.frames() > 4800; }, 5s));
    EXPECT_EQ(BASS_ChannelIsActive(r2), BASS_ACTIVE_PLAYING);
    EXPECT_TRUE(BASS_ChannelStop(r2));
}

TEST_F(AudioLayerTest, AStreamOnASinkThatGoesAwayStopsWithItsEndSyncUntilPlayedAgain)
{
    const std::string name = "qv_gone_" + std::to_string(getpid());
    auto card = std::make_unique<TemporarySink>(name);
    ASSERT_TRUE(card->ok());
    const std::string wav = (m_dir / "tone.wav").string();
    ASSERT_TRUE(writeWav(wav, kRate, 2, toneFrames(kRate, 1.0, 440, 0.5, 440, 0.5)));
    const int sink = outputDeviceNamed(name);
    ASSERT_GT(sink, 0);
    BASS_Init(sink, 44100, 0, nullptr, nullptr);
    ASSERT_TRUE(BASS_SetDevice(DWORD(sink)));
    HSTREAM st = BASS_StreamCreateFile(FALSE, wav.c_str(), 0, 0, BASS_SAMPLE_LOOP);
    ASSERT_NE(st, 0u) << BASS_ErrorGetCode();
    SyncLog ends;
    FreeOnExit guard{{st}};
    ASSERT_NE(BASS_ChannelSetSync(st, BASS_SYNC_END, 0, logSync, &ends), 0u);
    const fs::path file = m_dir / "enc.raw";
    const std::string cmd = "sh -c \"cat > '" + file.string() + "'\"";
    HENCODE e = BASS_Encode_Start(st, cmd.c_str(), 0, nullptr, nullptr);
    ASSERT_NE(e, 0u) << BASS_ErrorGetCode();
    ASSERT_TRUE(BASS_ChannelPlay(st, FALSE));
    ASSERT_TRUE(waitUntil([&] { return BASS_ChannelGetPosition(st, 0) > 0; }, 5s));

    ASSERT_TRUE(card->unload());
    ASSERT_TRUE(waitUntil([&] { return BASS_ChannelIsActive(st) == BASS_ACTIVE_STOPPED; }, 5s));
    ASSERT_TRUE(waitUntil([&] { return ends.count > 0; }, 5s));
    EXPECT_TRUE(BASS_Encode_WaitExit(e, 5000));
    const QWORD stoppedAt = BASS_ChannelGetPosition(st, 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(BASS_ChannelGetPosition(st, 0), stoppedAt);
    EXPECT_EQ(ends.count, 1);
    // Played while the sink is missing: it cannot open an output and stops
    // again, and says so.
    EXPECT_TRUE(BASS_ChannelPlay(st, FALSE));
    EXPECT_TRUE(waitUntil([&] { return ends.count > 1; }, 5s));
    EXPECT_EQ(BASS_ChannelIsActive(st), BASS_ACTIVE_STOPPED);

    // The sink back: played again, on a new stream, from where it stopped.
    TemporarySink back(name);
    ASSERT_TRUE(back.ok());
    ASSERT_TRUE(BASS_ChannelPlay(st, FALSE));
    ASSERT_TRUE(waitUntil([&] { return BASS_ChannelGetPosition(st, 0) > stoppedAt; }, 5s));
    EXPECT_EQ(BASS_ChannelIsActive(st), BASS_ACTIVE_PLAYING);
    EXPECT_TRUE(BASS_StreamFree(st));
}

// A PulseAudio server of the test's own (the layer keeps one connection per
// process, so the case runs in a child process that talks to this server
// only). Killed by its pid, as a crash of the sound server would end it.
class PrivateServer {
public:
    explicit PrivateServer(fs::path dir) : m_dir(std::move(dir)) {}
    ~PrivateServer() { kill(SIGTERM); }
    std::string address() const { return "unix:" + (m_dir / "native").string(); }

    bool start()
    {
        for (const char *d : {"runtime", "home", "state"})
            fs::create_directories(m_dir / d);
        fs::permissions(m_dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        fs::remove(m_dir / "native");
        std::vector<std::string> args = {
            "pulseaudio", "-n", "--daemonize=no", "--system=no",
            // An orphan left by a crashed test goes by itself.
            "--exit-idle-time=20", "--disable-shm=yes", "--use-pid-file=no",
            "--log-target=file:" + (m_dir / "pulse.log").string(), "-L",
            "module-native-protocol-unix auth-anonymous=1 socket=" + (m_dir / "native").string(),
            "-L", "module-null-sink sink_name=qv_gone_sink rate=48000"};
        std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + (m_dir / "runtime").string(),
                                        "HOME=" + (m_dir / "home").string(),
                                        "PULSE_STATE_PATH=" + (m_dir / "state").string(),
                                        "PULSE_RUNTIME_PATH=" + (m_dir / "runtime").string()};
        for (char **e = environ; *e; ++e) {
            const std::string s = *e;
            if (s.rfind("PULSE_", 0) != 0 && s.rfind("XDG_RUNTIME_DIR=", 0) != 0 &&
                s.rfind("HOME=", 0) != 0)
                env.push_back(s);
        }
        std::vector<char *> argv, envp;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&m_pid, "pulseaudio", &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            m_pid = -1;
            return false;
        }
        const std::string probe = "PULSE_SERVER='" + address() + "' pactl info >/dev/null 2>&1";
        return waitUntil([&] { return std::system(probe.c_str()) == 0; }, 10s);
    }

    void kill(int sig)
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, sig);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    fs::path m_dir;
    pid_t m_pid = -1;
};

// The child's part: records from and plays to its own server, kills it, and
// checks that every channel on it stops and is told so, then that the layer
// works again once a server is back.
void serverGoneChild(const fs::path &dir)
{
    PrivateServer server(dir / "pulse");
    ASSERT_TRUE(server.start()) << "see " << (dir / "pulse" / "pulse.log");
    setenv("PULSE_SERVER", server.address().c_str(), 1);

    const int dev = recordDeviceNamed("qv_gone_sink.monitor");
    ASSERT_GE(dev, 0);
    ASSERT_TRUE(BASS_RecordInit(dev));
    Captured c, again;
    SyncLog recEnds, playEnds;
    FreeOnExit guard;
    HRECORD r = BASS_RecordStart(kRate, 2, 0, recordProc, &c);
    ASSERT_NE(r, 0u) << BASS_ErrorGetCode();
    guard.handles.push_back(r);
    ASSERT_NE(BASS_ChannelSetSync(r, BASS_SYNC_END, 0, logSync, &recEnds), 0u);
    const fs::path file = dir / "enc.raw";
    const std::string cmd = "sh -c \"cat > '" + file.string() + "'\"";
    HENCODE e = BASS_Encode_Start(r, cmd.c_str(), 0, nullptr, nullptr);
    ASSERT_NE(e, 0u) << BASS_ErrorGetCode();

    const std::string wav = (dir / "tone.wav").string();
    ASSERT_TRUE(writeWav(wav, kRate, 2, toneFrames(kRate, 1.0, 440, 0.5, 440, 0.5)));
    const int sink = outputDeviceNamed("qv_gone_sink");
    ASSERT_GT(sink, 0);
    ASSERT_TRUE(BASS_Init(sink, 44100, 0, nullptr, nullptr));
    HSTREAM st = BASS_StreamCreateFile(FALSE, wav.c_str(), 0, 0, BASS_SAMPLE_LOOP);
    ASSERT_NE(st, 0u) << BASS_ErrorGetCode();
    guard.handles.push_back(st);
    ASSERT_NE(BASS_ChannelSetSync(st, BASS_SYNC_END, 0, logSync, &playEnds), 0u);
    ASSERT_TRUE(BASS_ChannelPlay(st, FALSE));
    ASSERT_TRUE(waitUntil([&] { return c.frames() > 4800; }, 5s));
    ASSERT_TRUE(waitUntil([&] { return BASS_ChannelGetPosition(st, 0) > 0; }, 5s));

    server.kill(SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return BASS_ChannelIsActive(r) == BASS_ACTIVE_STOPPED; }, 5s));
    EXPECT_TRUE(waitUntil([&] { return BASS_ChannelIsActive(st) == BASS_ACTIVE_STOPPED; }, 5s));
    EXPECT_TRUE(waitUntil([&] { return recEnds.count > 0 && playEnds.count > 0; }, 5s));
    EXPECT_EQ(recEnds.count, 1);
    EXPECT_EQ(playEnds.count, 1);
    ASSERT_TRUE(BASS_Encode_WaitExit(e, 5000));
    {
        std::lock_guard<std::mutex> g(c.m);
        auto raw = readFile(file);
        ASSERT_GE(raw.size(), 44u);
        EXPECT_EQ(raw.size() - 44, c.samples.size() * 2);
    }
    // Without a server a new recording fails clearly.
    EXPECT_EQ(BASS_RecordStart(kRate, 2, 0, recordProc, &c), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DRIVER);
    EXPECT_TRUE(BASS_ChannelStop(r));

    // A server back at the same address: the layer connects again.
    ASSERT_TRUE(server.start());
    HRECORD r2 = 0;
    ASSERT_TRUE(waitUntil(
        [&] { return (r2 = BASS_RecordStart(kRate, 2, 0, recordProc, &again)) != 0; }, 10s))
        << BASS_ErrorGetCode();
    guard.handles.push_back(r2);
    EXPECT_TRUE(waitUntil([&] { return again.frames() > 4800; }, 5s));
    EXPECT_TRUE(BASS_ChannelStop(r2));
    const QWORD stoppedAt = BASS_ChannelGetPosition(st, 0);
    ASSERT_TRUE(BASS_ChannelPlay(st, FALSE));
    EXPECT_TRUE(waitUntil([&] { return BASS_ChannelGetPosition(st, 0) > stoppedAt; }, 5s));
    EXPECT_EQ(BASS_ChannelIsActive(st), BASS_ACTIVE_PLAYING);
    EXPECT_TRUE(BASS_StreamFree(st));
}

TEST(AudioLayerServerGone, ChannelsStopWhenTheServerDiesAndWorkAgainOnceItIsBack)
{
    if (const char *dir = std::getenv("QV_AUDIO_SERVER_GONE_CHILD")) {
        serverGoneChild(dir);
        return;
    }
    REQUIRE_PULSE(); // the suite's server shows pulseaudio is here to run
    const fs::path dir = fs::temp_directory_path() /
                         ("qv-audiolayer-gone-" + std::to_string(getpid()));
    fs::create_directories(dir);
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    self[len] = 0;
    std::string filter = "--gtest_filter=AudioLayerServerGone.*";
    char *argv[] = {self, filter.data(), nullptr};
    std::vector<std::string> env = {"QV_AUDIO_SERVER_GONE_CHILD=" + dir.string()};
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "PULSE_SERVER=", 13) != 0)
            env.push_back(*e);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::error_code ec;
    fs::remove_all(dir, ec);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Memory -------------------------------------------------------------------------------

// The malloc arenas of the process, from glibc's own report.
int mallocArenas()
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    if (!f)
        return -1;
    malloc_info(0, f);
    std::fclose(f);
    int n = 0;
    for (const char *p = buf; (p = std::strstr(p, "<heap nr=")); ++p)
        ++n;
    std::free(buf);
    return n;
}

// glibc would give each new thread an arena of its own (up to eight per core); once the layer
// is in use, new threads share the few there are.
TEST(AudioLayerMemory, ThreadsStartedOnceTheLayerIsUpShareAFewMallocArenas)
{
    if (std::getenv("MALLOC_ARENA_MAX") || std::getenv("GLIBC_TUNABLES"))
        GTEST_SKIP() << "the environment sets the arenas";
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    const int before = mallocArenas();
    ASSERT_GT(before, 0);
    constexpr int kThreads = 16;
    std::mutex m;
    std::condition_variable cv;
    int holding = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            void *p = std::malloc(64 * 1024);
            std::memset(p, 1, 64 * 1024);
            std::unique_lock<std::mutex> l(m);
            ++holding;
            cv.notify_all();
            // All hold their block at once, so that none can take an arena another let go of.
            cv.wait(l, [&] { return holding == kThreads; });
            l.unlock();
            std::free(p);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_LE(mallocArenas(), std::max(before, audiolayer::kMallocArenas));
}

// ---- Without a server -----------------------------------------------------------------

// Runs this binary again with a server address where nothing listens.
TEST(AudioLayerNoServer, TheNoSoundDeviceWorksAndRecordingDevicesFailClearly)
{
    if (std::getenv("QV_AUDIO_NO_SERVER_CHILD")) {
        EXPECT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
        BASS_DEVICEINFO info;
        EXPECT_TRUE(BASS_GetDeviceInfo(0, &info));
        EXPECT_FALSE(BASS_GetDeviceInfo(1, &info));
        EXPECT_FALSE(BASS_RecordGetDeviceInfo(0, &info));
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DRIVER);
        EXPECT_FALSE(BASS_RecordInit(0));
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DRIVER);
        EXPECT_FALSE(BASS_Init(1, 44100, 0, nullptr, nullptr));
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DRIVER);
        EXPECT_EQ(BASS_RecordStart(44100, 2, 0, nullptr, nullptr), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
        return;
    }
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    self[len] = 0;
    std::string filter = "--gtest_filter=AudioLayerNoServer.*";
    char *argv[] = {self, filter.data(), nullptr};
    std::vector<std::string> env = {"QV_AUDIO_NO_SERVER_CHILD=1",
                                    "PULSE_SERVER=unix:/nonexistent/qv-no-server"};
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "PULSE_SERVER=", 13) != 0)
            env.push_back(*e);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
