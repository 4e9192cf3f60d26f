// Decoding files and URL streams through FfmpegSource: exact lengths, seeks,
// downmix, and the network cases a station can throw at it (ICY metadata,
// playlists, redirects and their loops, web pages, garbage, errors, stalls,
// hang-ups, cancel, a listener dialling again into the burst). URL cases use
// the loopback station of tests/streams (QV_STREAM_URL_BASE) and skip without it.
#include "FfmpegSource.h"

#include "AudioLayer.h"
#include "ServiceSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 44100;
constexpr double kLeftHz = 440.0;
constexpr double kRightHz = 1000.0;
constexpr double kAmplitude = 0.5;
// Not a multiple of any codec's frame size, so padding would show.
constexpr int64_t kFrames = 110257;

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int run(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool writeStereoWav(const std::string &path, int64_t frames, int rate = kRate)
{
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    const uint32_t dataBytes = uint32_t(frames * 4);
    f.write("RIFF", 4);
    u32(36 + dataBytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(uint32_t(rate));
    u32(uint32_t(rate * 4));
    u16(4);
    u16(16);
    f.write("data", 4);
    u32(dataBytes);
    for (int64_t n = 0; n < frames; ++n) {
        const double t = double(n) / rate;
        u16(uint16_t(int16_t(std::lround(32767 * kAmplitude * std::sin(2 * M_PI * kLeftHz * t)))));
        u16(uint16_t(int16_t(std::lround(32767 * kAmplitude * std::sin(2 * M_PI * kRightHz * t)))));
    }
    f.flush();
    return bool(f);
}

// Amplitude of the component at `hz` (Goertzel) over every `stride`-th sample.
double toneAmplitude(const float *x, size_t n, size_t stride, double hz, double rate)
{
    const double w = 2 * M_PI * hz / rate;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double s0 = x[i * stride] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double re = s1 - s2 * std::cos(w);
    const double im = s2 * std::sin(w);
    return 2 * std::sqrt(re * re + im * im) / double(n);
}

// Share of the signal's power that sits in the tone: 1 for a clean sine.
double tonePurity(const float *x, size_t n, size_t stride, double hz, double rate)
{
    double power = 0;
    for (size_t i = 0; i < n; ++i)
        power += double(x[i * stride]) * x[i * stride];
    power /= double(n);
    const double a = toneAmplitude(x, n, stride, hz, rate);
    return power > 0 ? (a * a / 2) / power : 0;
}

template <typename T> std::vector<T> readAll(FfmpegSource &src, long chunk = 4096)
{
    std::vector<T> all;
    std::vector<T> buf(size_t(chunk) * size_t(src.channels()));
    for (;;) {
        long n = src.read(buf.data(), chunk);
        if (n <= 0) {
            EXPECT_EQ(n, 0) << "read error " << src.lastError();
            break;
        }
        all.insert(all.end(), buf.begin(), buf.begin() + n * src.channels());
    }
    return all;
}

// ---------------------------------------------------------------------------
// Files

class FfmpegFileTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/qv-ffsrc.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        s_dir = tmpl;
        s_wav = s_dir + "/tones.wav";
        ASSERT_TRUE(writeStereoWav(s_wav, kFrames));
        s_mp3 = s_dir + "/tones.mp3";
        ASSERT_EQ(run({"lame", "--quiet", "-b", "192", s_wav, s_mp3}), 0);
        // Without noise substitution: its random generator runs on across
        // frames, so a seek would not give the very samples a straight read
        // gives, and the comparison could not tell that from a wrong position.
        s_m4a = s_dir + "/tones.m4a";
        ASSERT_EQ(run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", s_wav, "-c:a", "aac",
                       "-aac_pns", "0", "-b:a", "160k", s_m4a}),
                  0);
        s_flac = s_dir + "/tones.flac";
        ASSERT_EQ(run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", s_wav, s_flac}), 0);
        // No LAME tag: nothing tells the decoder the encoder's delay and padding.
        s_mp3Bare = s_dir + "/bare.mp3";
        ASSERT_EQ(run({"lame", "--quiet", "-t", "-b", "128", s_wav, s_mp3Bare}), 0);
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(s_dir, ec);
    }
    static std::unique_ptr<FfmpegSource> open(const std::string &path, FfmpegSource::Options o = {})
    {
        int err = -99;
        auto src = FfmpegSource::openFile(path, o, err);
        EXPECT_TRUE(src) << path << " error " << err;
        if (src) {
            EXPECT_EQ(err, BASS_OK);
        }
        return src;
    }

    static std::string s_dir, s_wav, s_mp3, s_m4a, s_flac, s_mp3Bare;
};
std::string FfmpegFileTest::s_dir, FfmpegFileTest::s_wav, FfmpegFileTest::s_mp3,
    FfmpegFileTest::s_m4a, FfmpegFileTest::s_flac, FfmpegFileTest::s_mp3Bare;

TEST_F(FfmpegFileTest, PrescanGivesExactLengthAndReadsMatchIt)
{
    // WAV, FLAC and MP3 with LAME's delay and padding tag carry the exact
    // length. An M4A from FFmpeg's muxer states its length in milliseconds
    // only and a bare MP3 not at all, so there the decoder's count (encoder
    // padding included) is what there is; it must still be what read() gives.
    struct Case {
        const std::string *path;
        bool exact;
    } cases[] = {
        {&s_wav, true}, {&s_mp3, true}, {&s_flac, true}, {&s_m4a, false}, {&s_mp3Bare, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(*c.path);
        FfmpegSource::Options o;
        o.prescan = true;
        auto src = open(*c.path, o);
        ASSERT_TRUE(src);
        EXPECT_EQ(src->sampleRate(), kRate);
        EXPECT_EQ(src->channels(), 2);
        EXPECT_FALSE(src->isFloat());
        EXPECT_EQ(src->bytesPerFrame(), 4);
        EXPECT_FALSE(src->isNetwork());
        const int64_t length = src->lengthFrames();
        if (c.exact)
            EXPECT_EQ(length, kFrames);
        else
            EXPECT_NEAR(double(length), double(kFrames), 2 * 1152 + 576 + 529);
        EXPECT_EQ(src->positionFrames(), 0);
        auto pcm = readAll<int16_t>(*src);
        EXPECT_EQ(int64_t(pcm.size() / 2), length);
        EXPECT_TRUE(src->ended());
        EXPECT_EQ(src->positionFrames(), length);
        EXPECT_EQ(src->read(pcm.data(), 100), 0); // stays at the end

        // Without prescan the length is the container's estimate, or what an
        // MP3's tag declares.
        auto quick = open(*c.path);
        ASSERT_TRUE(quick);
        std::printf("[ info ] %s: length without prescan %lld, with prescan %lld, written %lld\n",
                    fs::path(*c.path).filename().c_str(), (long long)quick->lengthFrames(),
                    (long long)length, (long long)kFrames);
        EXPECT_NEAR(double(quick->lengthFrames()), double(kFrames), kFrames * 0.02);
    }
}

// The lag of `got` behind `want` (mono 16-bit) in frames, from -range to range, where the two
// agree best.
int bestLag(const std::vector<int16_t> &got, const std::vector<int16_t> &want, int range)
{
    int best = 0;
    double bestError = -1;
    const size_t frames = std::min(got.size(), want.size());
    for (int lag = -range; lag <= range; ++lag) {
        double error = 0;
        for (size_t f = size_t(range) + 2048; f + size_t(range) < frames && f < 40000; ++f) {
            const double d = double(got[f + size_t(lag)]) - want[f];
            error += d * d;
        }
        if (bestError < 0 || error < bestError) {
            bestError = error;
            best = lag;
        }
    }
    return best;
}

// An MP3 from LAME (or FFmpeg's muxer, which writes the same tag) declares the encoder's delay
// and padding: its length is the samples encoded, to the sample, without scanning the file,
// and position 0 is the first sample encoded.
TEST_F(FfmpegFileTest, AnMp3sLengthIsWhatWasEncodedAndStartsAtItsFirstSample)
{
    const std::string wav22 = s_dir + "/tones22.wav";
    constexpr int64_t kFrames22 = 66157;
    ASSERT_TRUE(writeStereoWav(wav22, kFrames22, 22050));
    struct Case {
        const char *what;
        std::vector<std::string> encode; // the output path is appended
        const std::string *source;
        int rate;
        int64_t frames;
    } cases[] = {
        {"lame, constant bit rate",
         {"lame", "--quiet", "-b", "128", s_wav},
         &s_wav,
         kRate,
         kFrames},
        {"lame, the recorder's mono",
         {"lame", "--quiet", "-h", "-m", "m", "-b", "64", s_wav},
         &s_wav,
         kRate,
         kFrames},
        {"lame, variable bit rate", {"lame", "--quiet", "-V", "2", s_wav}, &s_wav, kRate, kFrames},
        {"lame, MPEG-2 at 22.05 kHz",
         {"lame", "--quiet", "-b", "64", wav22},
         &wav22,
         22050,
         kFrames22},
        {"lame, behind an ID3v2 tag",
         {"lame", "--quiet", "-b", "128", "--id3v2-only", "--tt", "XH111 13:45", s_wav},
         &s_wav,
         kRate,
         kFrames},
        {"FFmpeg's libmp3lame",
         {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", s_wav, "-c:a", "libmp3lame",
          "-b:a", "128k"},
         &s_wav,
         kRate,
         kFrames},
    };
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mp3 = s_dir + "/gapless" + std::to_string(index++) + ".mp3";
        std::vector<std::string> encode = c.encode;
        encode.push_back(mp3);
        ASSERT_EQ(run(encode), 0);

        auto quick = open(mp3);
        ASSERT_TRUE(quick);
        EXPECT_EQ(quick->sampleRate(), c.rate);
        EXPECT_EQ(quick->lengthFrames(), c.frames);
        FfmpegSource::Options o;
        o.prescan = true;
        auto scanned = open(mp3, o);
        ASSERT_TRUE(scanned);
        EXPECT_EQ(scanned->lengthFrames(), c.frames);

        const auto decoded = readAll<int16_t>(*quick);
        EXPECT_EQ(int64_t(decoded.size()) / quick->channels(), c.frames);
        EXPECT_EQ(quick->positionFrames(), c.frames);
        // Both sides mixed, as the recorder's mono files are made.
        FfmpegSource::Options mono;
        mono.mono = true;
        auto mp3Mono = open(mp3, mono);
        auto wavMono = open(*c.source, mono);
        ASSERT_TRUE(mp3Mono && wavMono);
        EXPECT_EQ(bestLag(readAll<int16_t>(*mp3Mono), readAll<int16_t>(*wavMono), 600), 0);
    }
}

TEST_F(FfmpegFileTest, SeekLandsOnTheSampleASequentialReadGives)
{
    const int64_t targets[] = {54321, 1, 0, kFrames / 2 + 7, 12345, kFrames - 300, 100000, 3};
    for (const std::string *path : {&s_wav, &s_mp3, &s_m4a, &s_flac, &s_mp3Bare}) {
        for (bool prescan : {true, false}) {
            SCOPED_TRACE(*path + (prescan ? " prescan" : ""));
            FfmpegSource::Options o;
            o.prescan = prescan;
            auto ref = open(*path, o);
            ASSERT_TRUE(ref);
            const auto all = readAll<int16_t>(*ref);
            const int64_t total = int64_t(all.size() / 2);
            ASSERT_GE(total, kFrames);

            auto src = open(*path, o);
            ASSERT_TRUE(src);
            std::vector<int16_t> buf(2 * 2048);
            for (int64_t t : targets) {
                SCOPED_TRACE(t);
                ASSERT_TRUE(src->seekFrame(t)) << src->lastError();
                EXPECT_EQ(src->positionFrames(), t);
                EXPECT_FALSE(src->ended());
                long n = src->read(buf.data(), 2048);
                ASSERT_EQ(n, std::min<long>(2048, long(total - t)));
                EXPECT_EQ(src->positionFrames(), t + n);
                // A lossy decoder restarted just before the target settles
                // within a unit or two; one sample off would be hundreds.
                int worst = 0;
                for (long i = 0; i < n * 2; ++i)
                    worst = std::max(worst, std::abs(int(buf[size_t(i)]) - all[size_t(2 * t + i)]));
                EXPECT_LE(worst, 8);
            }
            // To the very end: nothing more to read.
            ASSERT_TRUE(src->seekFrame(total));
            EXPECT_EQ(src->read(buf.data(), 2048), 0);
            EXPECT_TRUE(src->ended());
        }
    }
}

TEST_F(FfmpegFileTest, SeekBeyondTheEndIsRefusedAndKeepsThePosition)
{
    for (const std::string *path : {&s_wav, &s_mp3}) {
        SCOPED_TRACE(*path);
        FfmpegSource::Options o;
        o.prescan = true;
        auto src = open(*path, o);
        ASSERT_TRUE(src);
        auto ref = open(*path, o);
        ASSERT_TRUE(ref);
        const auto all = readAll<int16_t>(*ref);

        ASSERT_TRUE(src->seekFrame(20000));
        EXPECT_FALSE(src->seekFrame(kFrames + 1));
        EXPECT_EQ(src->lastError(), BASS_ERROR_POSITION);
        EXPECT_FALSE(src->seekFrame(-5));
        EXPECT_EQ(src->positionFrames(), 20000);
        std::vector<int16_t> buf(2 * 64);
        ASSERT_EQ(src->read(buf.data(), 64), 64);
        for (int i = 0; i < 128; ++i)
            EXPECT_NEAR(buf[size_t(i)], all[size_t(40000 + i)], 8) << i;
    }
    // Without prescan the length is an estimate: a target past the real end
    // is found out while decoding, and the stream stays where it was.
    auto src = open(s_mp3);
    ASSERT_TRUE(src);
    ASSERT_TRUE(src->seekFrame(5000));
    EXPECT_FALSE(src->seekFrame(kFrames + 44100));
    EXPECT_EQ(src->positionFrames(), 5000);
    std::vector<int16_t> buf(2 * 64);
    EXPECT_EQ(src->read(buf.data(), 64), 64);
}

TEST_F(FfmpegFileTest, MonoIsTheAverageOfBothSides)
{
    for (const std::string *path : {&s_wav, &s_mp3}) {
        SCOPED_TRACE(*path);
        FfmpegSource::Options st;
        st.floatSamples = true;
        auto stereo = open(*path, st);
        ASSERT_TRUE(stereo);
        EXPECT_TRUE(stereo->isFloat());
        EXPECT_EQ(stereo->bytesPerFrame(), 8);
        const auto lr = readAll<float>(*stereo);

        FfmpegSource::Options mo = st;
        mo.mono = true;
        auto mono = open(*path, mo);
        ASSERT_TRUE(mono);
        EXPECT_EQ(mono->channels(), 1);
        EXPECT_EQ(mono->bytesPerFrame(), 4);
        const auto m = readAll<float>(*mono);
        ASSERT_EQ(m.size() * 2, lr.size());
        float worst = 0;
        for (size_t i = 0; i < m.size(); ++i)
            worst = std::max(worst, std::fabs(m[i] - (lr[2 * i] + lr[2 * i + 1]) / 2));
        EXPECT_LT(worst, 1e-4f);
        // Both tones are there, each at half its level on its own side.
        const size_t n = 32768;
        ASSERT_GT(m.size(), 8192 + n);
        EXPECT_NEAR(toneAmplitude(m.data() + 8192, n, 1, kLeftHz, kRate), kAmplitude / 2, 0.02);
        EXPECT_NEAR(toneAmplitude(m.data() + 8192, n, 1, kRightHz, kRate), kAmplitude / 2, 0.02);

        // 16-bit mono is the same signal.
        FfmpegSource::Options mi;
        mi.mono = true;
        auto mono16 = open(*path, mi);
        ASSERT_TRUE(mono16);
        EXPECT_EQ(mono16->bytesPerFrame(), 2);
        const auto m16 = readAll<int16_t>(*mono16);
        ASSERT_EQ(m16.size(), m.size());
        for (size_t i = 0; i < m.size(); i += 997)
            EXPECT_NEAR(m16[i] / 32768.0, m[i], 2.0 / 32768) << i;
    }
}

TEST_F(FfmpegFileTest, FloatAndSixteenBitCarryTheSameSamples)
{
    FfmpegSource::Options fo;
    fo.floatSamples = true;
    auto f = open(s_wav, fo);
    auto i = open(s_wav);
    ASSERT_TRUE(f && i);
    const auto fl = readAll<float>(*f);
    const auto in = readAll<int16_t>(*i);
    ASSERT_EQ(fl.size(), in.size());
    for (size_t k = 0; k < in.size(); k += 101)
        EXPECT_FLOAT_EQ(fl[k], in[k] / 32768.0f) << k;
    // The left side is the 440 Hz tone, the right side 1000 Hz.
    EXPECT_GT(tonePurity(fl.data(), 32768, 2, kLeftHz, kRate), 0.99);
    EXPECT_GT(tonePurity(fl.data() + 1, 32768, 2, kRightHz, kRate), 0.99);
}

TEST_F(FfmpegFileTest, BadFilesGiveTheirErrors)
{
    const std::string text = s_dir + "/notes.txt";
    {
        std::ofstream(text) << "these are not samples\n";
    }
    const std::string empty = s_dir + "/empty.mp3";
    {
        std::ofstream e(empty);
    }
    struct Case {
        std::string path;
        int error;
    } cases[] = {
        {s_dir + "/missing.mp3", BASS_ERROR_FILEOPEN},
        {s_dir, BASS_ERROR_FILEOPEN},
        {"", BASS_ERROR_FILEOPEN},
        {text, BASS_ERROR_FILEFORM},
        {empty, BASS_ERROR_FILEFORM},
        // A name is a path, never an FFmpeg protocol.
        {"pipe:0", BASS_ERROR_FILEOPEN},
        {"http://127.0.0.1:9/x.mp3", BASS_ERROR_FILEOPEN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        int err = 0;
        auto src = FfmpegSource::openFile(c.path, {}, err);
        EXPECT_FALSE(src);
        EXPECT_EQ(err, c.error);
    }
}

// ---------------------------------------------------------------------------
// URL streams

class FfmpegUrlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char *base = std::getenv("QV_STREAM_URL_BASE");
        if (!base || !*base)
            QV_SKIP_WITHOUT("streams",
                            "QV_STREAM_URL_BASE is not set (tests/scripts/service-streams.sh "
                            "starts the loopback station)");
        m_base = base;
        while (!m_base.empty() && m_base.back() == '/')
            m_base.pop_back();
        m_id = std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    std::string url(const std::string &path) const { return m_base + path; }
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
        return body == std::string::npos ? std::string() : reply.substr(body + 4);
    }
    // Reads up to `frames` 16-bit frames.
    static std::vector<int16_t> readFrames(FfmpegSource &src, long frames)
    {
        std::vector<int16_t> all;
        std::vector<int16_t> buf(size_t(1024 * src.channels()));
        long got = 0;
        while (got < frames) {
            const long n = src.read(buf.data(), std::min(1024L, frames - got));
            if (n <= 0)
                break;
            all.insert(all.end(), buf.begin(), buf.begin() + n * src.channels());
            got += n;
        }
        return all;
    }

    static std::unique_ptr<FfmpegSource> open(const std::string &u, FfmpegSource::Options o,
                                              int &err, double *ms = nullptr)
    {
        const auto t0 = Clock::now();
        auto src = FfmpegSource::openUrl(u, o, err);
        if (ms)
            *ms = msSince(t0);
        return src;
    }
    static FfmpegSource::Options floatOptions(int timeoutMs = 5000)
    {
        FfmpegSource::Options o;
        o.floatSamples = true;
        o.netTimeoutMs = timeoutMs;
        return o;
    }
    // Reads `seconds` of audio (or to the end); returns the interleaved samples.
    static std::vector<float> readSeconds(FfmpegSource &src, double seconds)
    {
        std::vector<float> all;
        const long want = long(seconds * src.sampleRate());
        std::vector<float> buf(size_t(1024 * src.channels()));
        long got = 0;
        while (got < want) {
            long n = src.read(buf.data(), std::min(1024L, want - got));
            if (n <= 0)
                break;
            all.insert(all.end(), buf.begin(), buf.begin() + n * src.channels());
            got += n;
        }
        return all;
    }
    // Every block of the left channel is a clean tone of `hz`; metadata left
    // in the audio or a broken frame sequence shows as a dirty block. The
    // first block is left out: a decoder joining a live stream mid-way starts
    // with one frame of transient.
    static void expectCleanTone(const std::vector<float> &x, int channels, double hz)
    {
        const size_t block = 4096;
        const size_t frames = x.size() / size_t(channels);
        ASSERT_GE(frames, 5 * block);
        double worst = 1;
        for (size_t at = block; at + block <= frames; at += block)
            worst = std::min(worst, tonePurity(x.data() + at * size_t(channels), block,
                                               size_t(channels), hz, 44100));
        EXPECT_GT(worst, 0.97) << "tone " << hz << " Hz";
        std::printf("[ info ] %.0f Hz: worst block purity %.5f over %zu frames\n", hz, worst,
                    frames);
    }

    std::string m_base;
    std::string m_id;
};

// Where `window` (stereo frames) lies in `in`, or -1.
int64_t findFrames(const std::vector<int16_t> &in, const int16_t *window, size_t frames)
{
    const size_t n = in.size() / 2;
    for (size_t at = 0; at + frames <= n; ++at)
        if (in[at * 2] == window[0] &&
            std::memcmp(&in[at * 2], window, frames * 2 * sizeof(int16_t)) == 0)
            return int64_t(at);
    return -1;
}

TEST_F(FfmpegUrlTest, AConnectionAfterAnotherSkipsWhatThatOneDelivered)
{
    // A listener cut off while the station goes on (its clock is the wall clock) dials again:
    // the burst, four seconds and more, holds what the first connection already delivered.
    // Compressed streams match by their packets, raw PCM by its samples.
    struct Case {
        const char *path;
        const char *listener; // the same stream with a longer burst; null: no overlap
        int gapMs;            // from the first connection's end to the second's start
    } cases[] = {
        {"/chirp.mp3?clock=wall", "/chirp.mp3?clock=wall&burst=12", 500},
        {"/chirp.aac?clock=wall", "/chirp.aac?clock=wall&burst=12", 500},
        {"/counter.wav?clock=wall&burst=4", "/counter.wav?clock=wall&burst=12", 500},
        // Each connection hears the chirp from its own start: a source that began again.
        {"/chirp.mp3", nullptr, 500},
        // Out for longer than the burst reaches back.
        {"/chirp.mp3?clock=wall&burst=1", nullptr, 1800},
    };
    const long kWindow = 64;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // A listener that stays on, heard from well before the first connection's start.
        int err = 0;
        std::unique_ptr<FfmpegSource> ref;
        std::vector<int16_t> heard;
        std::thread listener;
        if (c.listener) {
            ref = open(url(c.listener), {}, err);
            ASSERT_TRUE(ref) << err;
            listener = std::thread([&] { heard = readFrames(*ref, long(44100 * 17)); });
        }

        auto first = open(url(c.path), {}, err);
        ASSERT_TRUE(first) << err;
        EXPECT_EQ(first->skippedAtStart(), 0);
        const std::vector<int16_t> a = readFrames(*first, long(44100 * 6));
        ASSERT_EQ(a.size(), size_t(44100 * 6 * 2));
        auto tail = first->tail(0);
        ASSERT_TRUE(tail);
        EXPECT_EQ(tail->delivered, 44100 * 6);
        first.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));

        FfmpegSource::Options o;
        o.after = tail;
        auto second = open(url(c.path), o, err);
        ASSERT_TRUE(second) << err;
        const std::vector<int16_t> b = readFrames(*second, kWindow * 4);
        if (listener.joinable())
            listener.join();
        ASSERT_EQ(b.size(), size_t(kWindow * 4 * 2));
        if (!c.listener) {
            EXPECT_EQ(second->skippedAtStart(), 0) << "nothing of it was delivered before";
            continue;
        }
        EXPECT_GT(second->skippedAtStart(), 44100);
        const int64_t end = findFrames(heard, &a[a.size() - size_t(kWindow) * 2], size_t(kWindow));
        const int64_t start = findFrames(heard, b.data(), size_t(kWindow));
        ASSERT_GE(end, 0) << "the first connection's end is in what the listener heard";
        ASSERT_GE(start, 0) << "the second's start decodes as the listener heard it";
        EXPECT_EQ(start - (end + kWindow), 0) << "frames lost (repeated when negative)";
    }
    // Another URL's tail is not this stream's.
    int err = 0;
    auto one = open(url("/chirp.mp3?clock=wall"), {}, err);
    ASSERT_TRUE(one) << err;
    readFrames(*one, 44100);
    FfmpegSource::Options o;
    o.after = one->tail(0);
    one.reset();
    auto other = open(url("/chirp.mp3?clock=wall&other=1"), o, err);
    ASSERT_TRUE(other) << err;
    EXPECT_EQ(other->skippedAtStart(), 0);
}

TEST_F(FfmpegUrlTest, LiveStreamOpensQuicklyWithItsMetadataStripped)
{
    struct Case {
        const char *path;
        double hz;
    } cases[] = {{"/tone440.mp3", 440}, {"/tone440.mp3?burst=0", 440}, {"/tone1000.mp3", 1000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        int err = -1;
        double ms = 0;
        auto src = open(url(c.path), floatOptions(), err, &ms);
        ASSERT_TRUE(src) << "error " << err;
        std::printf("[ info ] open time of %s: %.1f ms\n", c.path, ms);
        EXPECT_TRUE(src->isNetwork());
        EXPECT_EQ(src->lengthFrames(), -1);
        EXPECT_EQ(src->sampleRate(), 44100);
        EXPECT_EQ(src->channels(), 2);
        EXPECT_FALSE(src->seekFrame(0));
        EXPECT_EQ(src->lastError(), BASS_ERROR_NOTAVAIL);
        // Past several metadata blocks (one each 8192 bytes, about 0.5 s).
        const auto pcm = readSeconds(*src, 3.5);
        EXPECT_EQ(src->positionFrames(), int64_t(pcm.size() / 2));
        EXPECT_FALSE(src->ended());
        expectCleanTone(pcm, 2, c.hz);
    }
}

TEST_F(FfmpegUrlTest, SeveralStreamsAtOnceKeepTheirOwnTones)
{
    const char *paths[] = {"/tone440.mp3", "/tone1000.mp3", "/tone440.mp3", "/tone1000.mp3"};
    const double hz[] = {440, 1000, 440, 1000};
    std::vector<std::unique_ptr<FfmpegSource>> srcs;
    for (const char *p : paths) {
        int err = 0;
        FfmpegSource::Options o = floatOptions();
        o.mono = true;
        srcs.push_back(open(url(p), o, err));
        ASSERT_TRUE(srcs.back()) << p << " error " << err;
        EXPECT_EQ(srcs.back()->channels(), 1);
    }
    std::vector<std::vector<float>> pcm(srcs.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < srcs.size(); ++i)
        readers.emplace_back([&, i] { pcm[i] = readSeconds(*srcs[i], 2.0); });
    for (auto &t : readers)
        t.join();
    for (size_t i = 0; i < srcs.size(); ++i)
        expectCleanTone(pcm[i], 1, hz[i]);
}

TEST_F(FfmpegUrlTest, PlaylistsAndRedirectsLeadToTheStream)
{
    const char *paths[] = {"/tone1000.pls", "/tone1000.m3u", "/redirect?to=/tone1000.mp3",
                           "/redirect?to=/tone1000.pls"};
    for (const char *p : paths) {
        SCOPED_TRACE(p);
        FfmpegSource::Options o = floatOptions();
        o.followPlaylist = true;
        int err = 0;
        double ms = 0;
        auto src = open(url(p), o, err, &ms);
        ASSERT_TRUE(src) << "error " << err;
        std::printf("[ info ] open time of %s: %.1f ms\n", p, ms);
        EXPECT_EQ(src->location(), url("/tone1000.mp3"));
        expectCleanTone(readSeconds(*src, 1.5), 2, 1000);
    }
    // Not asked to follow playlists: a playlist is no audio.
    for (const char *p : {"/tone1000.pls", "/tone1000.m3u"}) {
        int err = 0;
        EXPECT_FALSE(open(url(p), floatOptions(), err)) << p;
        EXPECT_EQ(err, BASS_ERROR_FILEFORM) << p;
    }
}

TEST_F(FfmpegUrlTest, RefusedAndFailedOpensGiveTheirErrors)
{
    struct Case {
        std::string url;
        int error;
    } cases[] = {
        {url("/nothing-here.mp3"), BASS_ERROR_FILEOPEN},
        {url("/evil.pls"), BASS_ERROR_ILLPARAM},
        {url("/evil.m3u"), BASS_ERROR_ILLPARAM},
        {"file:///etc/passwd", BASS_ERROR_ILLPARAM},
        {"/etc/passwd", BASS_ERROR_ILLPARAM},
        {"ftp://127.0.0.1/x.mp3", BASS_ERROR_ILLPARAM},
        {"pipe:0", BASS_ERROR_ILLPARAM},
        // Nothing listens on the discard port of loopback.
        {"http://127.0.0.1:9/x.mp3", BASS_ERROR_NONET},
        // A web page where the stream should be, kept open as an HTTP/1.1 server does.
        {url("/page.html"), BASS_ERROR_FILEFORM},
        {url("/"), BASS_ERROR_FILEFORM},
        // A redirect loop ends at the cap, as a failure of its own.
        {url("/loop?id=" + m_id + "loop"), BASS_ERROR_FILEOPEN},
        // Bytes that never make audio.
        {url("/garbage.mp3"), BASS_ERROR_DECODE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        FfmpegSource::Options o = floatOptions();
        o.followPlaylist = true;
        int err = 0;
        EXPECT_FALSE(open(c.url, o, err));
        EXPECT_EQ(err, c.error);
    }
    EXPECT_EQ(stationGet("/connections?id=" + m_id + "loop"),
              std::to_string(1 + FfmpegSource::kMaxRedirects) + "\n")
        << "the first request and five redirects";
    // The scheme is not case-sensitive.
    int err0 = 0;
    std::string upper = url("/tone440.mp3");
    upper.replace(0, 4, "HTTP");
    EXPECT_TRUE(open(upper, floatOptions(), err0)) << err0;
    // A redirect may not lead out of the web either.
    FfmpegSource::Options o = floatOptions();
    int err = 0;
    EXPECT_FALSE(open(url("/redirect?to=file:///etc/passwd"), o, err));
    EXPECT_EQ(err, BASS_ERROR_ILLPARAM);
}

TEST_F(FfmpegUrlTest, AnUntrustedCertificateIsRefused)
{
    // The station's HTTPS side runs under a self-signed certificate; a client
    // that does not check certificates would play it.
    const char *tls = std::getenv("QV_STREAM_TLS_URL_BASE");
    if (!tls || !*tls)
        QV_SKIP_WITHOUT("streams-tls",
                        "QV_STREAM_TLS_URL_BASE is not set (needs openssl for the certificate)");
    int err = 0;
    double ms = 0;
    EXPECT_FALSE(open(std::string(tls) + "/tone440.mp3", floatOptions(), err, &ms));
    EXPECT_EQ(err, BASS_ERROR_NONET);
    std::printf("[ info ] untrusted HTTPS refused after %.0f ms\n", ms);
}

TEST_F(FfmpegUrlTest, ASilentServerTimesOut)
{
    const int timeoutMs = 1500;
    int err = 0;
    double ms = 0;
    auto src = open(url("/stall"), floatOptions(timeoutMs), err, &ms);
    EXPECT_FALSE(src);
    EXPECT_EQ(err, BASS_ERROR_TIMEOUT);
    std::printf("[ info ] silent server gave up after %.0f ms (time-out %d ms)\n", ms, timeoutMs);
    EXPECT_LT(ms, timeoutMs + 2000.0); // bounded by the time-out, not by the server

    // A stream that goes quiet after a while: the read fails within the time-out.
    auto live = open(url("/tone440.mp3?burst=0&stallafter=1"), floatOptions(timeoutMs), err);
    ASSERT_TRUE(live) << err;
    std::vector<float> buf(2 * 1024);
    long n = 0;
    double longestRead = 0;
    for (;;) {
        const auto t0 = Clock::now();
        n = live->read(buf.data(), 1024);
        longestRead = std::max(longestRead, msSince(t0));
        if (n <= 0)
            break;
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(live->lastError(), BASS_ERROR_TIMEOUT);
    EXPECT_FALSE(live->ended());
    std::printf("[ info ] stalled stream: longest read %.0f ms (time-out %d ms)\n", longestRead,
                timeoutMs);
    EXPECT_LT(longestRead, timeoutMs + 2000.0);
    EXPECT_EQ(live->read(buf.data(), 1024), -1); // and stays failed
    EXPECT_EQ(live->lastError(), BASS_ERROR_TIMEOUT);
}

TEST_F(FfmpegUrlTest, AServerThatHangsUpEndsTheStream)
{
    for (const char *p : {"/close?after=2", "/close?after=1&tone=1000&burst=0"}) {
        SCOPED_TRACE(p);
        int err = 0;
        auto src = open(url(p), floatOptions(), err);
        ASSERT_TRUE(src) << err;
        std::vector<float> buf(2 * 1024);
        long n = 0, total = 0;
        while ((n = src->read(buf.data(), 1024)) > 0)
            total += n;
        EXPECT_EQ(n, 0) << "error " << src->lastError();
        EXPECT_TRUE(src->ended());
        EXPECT_GT(total, 44100 / 2);
        EXPECT_EQ(src->positionFrames(), total);
        EXPECT_EQ(src->read(buf.data(), 1024), 0);
    }
}

TEST_F(FfmpegUrlTest, CancelAbortsOpeningAndReading)
{
    std::atomic<bool> cancel{false};
    FfmpegSource::Options o = floatOptions(30000);
    o.cancel = &cancel;
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    int err = 0;
    double ms = 0;
    auto src = open(url("/stall"), o, err, &ms);
    t.join();
    EXPECT_FALSE(src);
    EXPECT_EQ(err, BASS_ERROR_NONET);
    std::printf("[ info ] cancelled open returned after %.0f ms\n", ms);
    EXPECT_LT(ms, 5000.0); // far below the 30 s time-out

    cancel = false;
    auto live = open(url("/tone440.mp3?burst=0"), o, err);
    ASSERT_TRUE(live) << err;
    std::vector<float> buf(2 * 1024);
    ASSERT_GT(live->read(buf.data(), 1024), 0);
    cancel = true;
    const auto t0 = Clock::now();
    long n = 0;
    while ((n = live->read(buf.data(), 1024)) > 0 && msSince(t0) < 10000) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(live->lastError(), BASS_ERROR_NONET);
    EXPECT_LT(msSince(t0), 5000.0);
}

} // namespace
