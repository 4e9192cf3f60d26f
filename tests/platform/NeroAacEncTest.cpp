// Our M4A encoder program, run as a deck runs it: a tone in, the .m4a decoded
// back; a program killed mid-file; arguments and input it must refuse.
#include "EncoderProcess.h"

#include "AudioLayer.h"
#include "EncoderTestUtil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using enctest::TempDir;

namespace {

std::string m4aLine(long bitRate, const std::string &path)
{
    return "neroaacenc -ignorelength -cbr " + std::to_string(bitRate) + " -if - -of \"" + path +
           "\"";
}

template <typename T>
void feed(EncoderProcess &enc, const std::vector<T> &pcm, int chans)
{
    const size_t step = 2048 * size_t(chans);
    for (size_t i = 0; i < pcm.size(); i += step)
        ASSERT_TRUE(enc.write(pcm.data() + i, std::min(step, pcm.size() - i) * sizeof(T)));
}

// Runs the line with nothing but the WAVE header on its input; gives stderr.
std::string runToEnd(const std::string &line, int &status)
{
    int err = -1;
    auto enc = EncoderProcess::start(line, 44100, 2, 16, err);
    if (!enc) {
        status = -1000 - err;
        return {};
    }
    enc->closeInput();
    enc->waitExit(30000);
    status = enc->exitStatus();
    return enc->stderrTail();
}

} // namespace

TEST(NeroAacEnc, EncodesToneThatDecodesBackToSameLengthAndPitch)
{
    struct Case {
        int rate, chans, bits;
        long bitRate;
        double freq;
    };
    const Case cases[] = {
        {44100, 2, 16, 128000, 1000.0}, // what a stereo deck records
        {48000, 2, 32, 96000, 440.0},   // float input
        {22050, 1, 16, 64000, 300.0},   // one channel
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.chans) + " ch, " +
                     std::to_string(c.bits) + " bit");
        TempDir dir;
        const std::string out = dir.file("XH 111_20240513_140000.m4a");
        int err = -1;
        auto enc = EncoderProcess::start(m4aLine(c.bitRate, out), c.rate, c.chans, c.bits, err);
        ASSERT_TRUE(enc) << "error " << err;
        const double seconds = 4.0;
        if (c.bits == 16)
            feed(*enc, enctest::tone16(c.rate, c.chans, c.freq, seconds), c.chans);
        else
            feed(*enc, enctest::toneFloat(c.rate, c.chans, c.freq, seconds), c.chans);
        enc->closeInput();
        ASSERT_TRUE(enc->waitExit(60000));
        ASSERT_EQ(enc->exitStatus(), 0) << enc->stderrTail();

        EXPECT_EQ(enctest::probe(out, "stream=codec_name"), "aac");
        EXPECT_EQ(enctest::probe(out, "stream=channels"), std::to_string(c.chans));
        EXPECT_EQ(enctest::probe(out, "stream=sample_rate"), std::to_string(c.rate));
        EXPECT_NE(enctest::probe(out, "format=format_name").find("mp4"), std::string::npos);
        double rate = std::atof(enctest::probe(out, "stream=bit_rate").c_str());
        EXPECT_NEAR(rate, double(c.bitRate), 0.15 * double(c.bitRate));

        std::vector<int16_t> pcm = enctest::decodeMono(out, c.rate);
        EXPECT_NEAR(double(pcm.size()) / c.rate, seconds, 0.1);
        EXPECT_NEAR(enctest::toneFrequency(pcm, c.rate), c.freq, c.freq * 0.01);
    }
}

// The file is written in fragments of a few hundredths of a second: killed without warning,
// it still plays up to a quarter second before what it was given.
TEST(NeroAacEnc, FileKilledMidwayStillDecodesUpToItsLastFragment)
{
    TempDir dir;
    const std::string out = dir.file("killed.m4a");
    int err = -1;
    auto enc = EncoderProcess::start(m4aLine(128000, out), 44100, 2, 16, err);
    ASSERT_TRUE(enc) << "error " << err;
    const double fed = 6.0;
    feed(*enc, enctest::tone16(44100, 2, 1000.0, fed), 2);

    // The input stays open, as during a recording; wait until the program has
    // written what it can before it would need more input.
    double decoded = 0;
    for (int i = 0; i < 300 && decoded < fed - 0.25; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        decoded = double(enctest::decodeMono(out, 44100).size()) / 44100.0;
    }
    EXPECT_FALSE(enc->hasExited());
    enc->kill();
    ASSERT_TRUE(enc->waitExit(10000));
    EXPECT_EQ(enc->exitStatus(), 128 + SIGKILL);

    std::vector<int16_t> pcm = enctest::decodeMono(out, 44100);
    const double seconds = double(pcm.size()) / 44100.0;
    EXPECT_GE(seconds, fed - 0.25);
    EXPECT_LE(seconds, fed + 0.05);
    EXPECT_NEAR(enctest::toneFrequency(pcm, 44100), 1000.0, 10.0);
}

namespace
{

// A rising chirp, the same on both sides: every stretch of it sounds different, so where a
// decoded stretch lies in it shows to the sample.
std::vector<int16_t> chirp(int rate, size_t frames)
{
    std::vector<int16_t> v(frames * 2);
    const double seconds = double(frames) / rate, low = 200, high = 4000;
    for (size_t n = 0; n < frames; ++n) {
        const double t = double(n) / rate;
        const double phase = 2 * M_PI * (low * t + (high - low) * t * t / (2 * seconds));
        v[n * 2] = v[n * 2 + 1] = int16_t(std::lrint(12000 * std::sin(phase)));
    }
    return v;
}

// The lag (in frames, within +-range) at which `decoded` from frame `at` best matches `ref`
// from the same frame: 0 when the decoding is aligned with what was encoded.
long lagOf(const std::vector<int16_t> &decoded, const std::vector<int16_t> &ref, size_t at,
           long range)
{
    const size_t window = 4096;
    long best = 0;
    double bestScore = -1e300;
    for (long lag = -range; lag <= range; ++lag) {
        double score = 0;
        for (size_t i = 0; i < window; ++i) {
            const long j = long(at + i) + lag;
            if (j < 0 || size_t(j) * 2 >= ref.size() || (at + i) * 2 >= decoded.size())
                continue;
            score += double(decoded[(at + i) * 2]) * ref[size_t(j) * 2];
        }
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

// Stereo 16-bit frames as the audio layer's reader decodes the file.
std::vector<int16_t> decodeThroughLayer(const std::string &path)
{
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    const HSTREAM h =
        BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    std::vector<int16_t> out;
    if (!h)
        return out;
    std::vector<int16_t> buf(8192);
    for (;;) {
        const DWORD got = BASS_ChannelGetData(h, buf.data(), DWORD(buf.size() * 2));
        if (got == DWORD(-1) || got == 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + got / 2);
    }
    BASS_StreamFree(h);
    return out;
}

} // namespace

// The encoder's priming is declared in the file: two files that carry one signal between them,
// split at a sample that is no frame boundary, decode back to exactly what each was given,
// aligned with it, so that they join without a gap; ffprobe gives each its exact start and
// length (a finished file is a plain MP4).
TEST(NeroAacEnc, ConsecutiveFilesDecodeToExactlyWhatEachWasGiven)
{
    const int rate = 44100;
    const size_t firstFrames = 145531, secondFrames = 119070; // neither a multiple of 1024
    const std::vector<int16_t> signal = chirp(rate, firstFrames + secondFrames);
    const std::vector<int16_t> parts[2] = {
        std::vector<int16_t>(signal.begin(), signal.begin() + long(firstFrames * 2)),
        std::vector<int16_t>(signal.begin() + long(firstFrames * 2), signal.end())};
    TempDir dir;
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const std::string out = dir.file("part" + std::to_string(k) + ".m4a");
        int err = -1;
        auto enc = EncoderProcess::start(m4aLine(128000, out), rate, 2, 16, err);
        ASSERT_TRUE(enc) << "error " << err;
        feed(*enc, parts[k], 2);
        enc->closeInput();
        ASSERT_TRUE(enc->waitExit(60000));
        ASSERT_EQ(enc->exitStatus(), 0) << enc->stderrTail();

        EXPECT_EQ(enctest::probe(out, "format=start_time"), "0.000000");
        char length[32];
        std::snprintf(length, sizeof length, "%.6f", double(parts[k].size() / 2) / rate);
        EXPECT_EQ(enctest::probe(out, "format=duration"), length);
        const std::vector<int16_t> layer = decodeThroughLayer(out);
        EXPECT_EQ(layer.size() / 2, parts[k].size() / 2)
            << "the priming and the padding are left out";
        // Aligned at its start, in its middle and at its end.
        const size_t frames = parts[k].size() / 2;
        for (size_t at : {size_t(2048), frames / 2, frames - 6000})
            EXPECT_EQ(lagOf(layer, parts[k], at, 1500), 0) << "at frame " << at;
        // FFmpeg's own reading starts at the same sample.
        const std::vector<int16_t> ffmpeg = enctest::decodeMono(out, rate);
        std::vector<int16_t> ffmpegStereo(ffmpeg.size() * 2);
        for (size_t i = 0; i < ffmpeg.size(); ++i)
            ffmpegStereo[i * 2] = ffmpegStereo[i * 2 + 1] = ffmpeg[i];
        EXPECT_EQ(lagOf(ffmpegStereo, parts[k], 2048, 1500), 0);
    }
}

TEST(NeroAacEnc, RefusesUnknownArgumentsWithUsage)
{
    TempDir dir;
    const std::string out = "\"" + dir.file("x.m4a") + "\"";
    const std::string lines[] = {
        "neroaacenc",
        "neroaacenc -ignorelength -cbr 128000 -if - -of " + out + " -q 0.5",
        "neroaacenc -ignorelength -cbr 128k -if - -of " + out,
        "neroaacenc -ignorelength -cbr 128000 -if in.wav -of " + out,
        "neroaacenc -ignorelength -cbr 128000 -if -",
        "neroaacenc -ignorelength -if - -of " + out,
        "neroaacenc -ignorelength -cbr 128000 -if - -of",
    };
    for (const std::string &line : lines) {
        int status = 0;
        std::string err = runToEnd(line, status);
        EXPECT_EQ(status, 2) << line;
        EXPECT_NE(err.find("usage:"), std::string::npos) << line << "\n" << err;
    }
}

TEST(NeroAacEnc, FailsWithMessageOnBadInputOrOutput)
{
    TempDir dir;
    int status = 0;
    std::string err = runToEnd(m4aLine(128000, dir.path() + "/no such folder/x.m4a"), status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("cannot create"), std::string::npos) << err;

    // Input that is not WAVE at all, fed straight to its standard input.
    const std::string out = dir.file("y.m4a");
    status = std::system(("printf 'this is not audio' | " + enctest::exeDir() +
                              "/neroaacenc -ignorelength -cbr 128000 -if - -of " +
                              enctest::shellQuote(out) + " 2>/dev/null")
                                 .c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // A WAVE header of a format it cannot take (24-bit).
    status = std::system(("printf 'RIFF\\377\\377\\377\\377WAVEfmt \\020\\0\\0\\0\\001\\0\\002\\0"
                          "\\104\\254\\0\\0\\030\\065\\004\\0\\006\\0\\030\\0data\\377\\377\\377\\377"
                          "\\0\\0\\0\\0\\0\\0' | " +
                          enctest::exeDir() + "/neroaacenc -ignorelength -cbr 128000 -if - -of " +
                          enctest::shellQuote(out) + " 2>/dev/null")
                             .c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}
