// External encoder processes: command-line splitting, program look-up, a real
// lame run decoded back, start failures, early exits and a program that stops
// reading its input.
#include "EncoderProcess.h"

#include "AudioLayer.h"
#include "EncoderTestUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

using enctest::TempDir;

namespace {

struct SplitCase {
    const char *line;
    std::vector<std::string> args;
};

// Feeds `pcm` in blocks of `blockFrames`, as the recording thread does.
template <typename T>
void feed(EncoderProcess &enc, const std::vector<T> &pcm, int chans, size_t blockFrames)
{
    const size_t step = blockFrames * size_t(chans);
    for (size_t i = 0; i < pcm.size(); i += step) {
        size_t n = std::min(step, pcm.size() - i);
        ASSERT_TRUE(enc.write(pcm.data() + i, n * sizeof(T)));
    }
}

void writeExecutable(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
    f.close();
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

bool noChildLeft()
{
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Signals from the encoder's thread, waited for by the test.
struct Flag {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    void raise()
    {
        std::lock_guard<std::mutex> l(m);
        ++count;
        cv.notify_all();
    }
    bool waitRaised(int ms)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [this] { return count > 0; });
    }
};

} // namespace

TEST(EncoderCommandLine, SplitsOnBlanksAndKeepsQuotedPartsWhole)
{
    const SplitCase cases[] = {
        {"lame -h -b 128 - \"/rec/XH 111/2024 05/XH 111_20240513_140000.mp3\"",
         {"lame", "-h", "-b", "128", "-", "/rec/XH 111/2024 05/XH 111_20240513_140000.mp3"}},
        {"neroaacenc -ignorelength -cbr 128000 -if - -of \"/r/a.m4a\"",
         {"neroaacenc", "-ignorelength", "-cbr", "128000", "-if", "-", "-of", "/r/a.m4a"}},
        {"  a \t b  ", {"a", "b"}},
        {"a \"\" b", {"a", "", "b"}},
        {"\"/opt/my encoders/lame\" -h", {"/opt/my encoders/lame", "-h"}},
        {"pre\"fix and\"post x", {"prefix andpost", "x"}},
        {"", {}},
        {"   ", {}},
    };
    for (const SplitCase &c : cases)
        EXPECT_EQ(EncoderProcess::splitCommandLine(c.line), c.args) << c.line;
}

TEST(EncoderCommandLine, FindsProgramBesideExecutableBeforePath)
{
    TempDir first, second;
    ASSERT_FALSE(first.path().empty());
    writeExecutable(first.file("qvfakeenc"), "#!/bin/sh\nexit 0\n");
    writeExecutable(second.file("qvfakeenc"), "#!/bin/sh\nexit 0\n");
    // A decoy of our own encoder on PATH must lose against the one we ship.
    writeExecutable(first.file("neroaacenc"), "#!/bin/sh\nexit 0\n");
    std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (first.path() + ":" + second.path() + ":" + oldPath).c_str(), 1);

    EXPECT_EQ(EncoderProcess::findProgram("qvfakeenc"), first.file("qvfakeenc"));
    EXPECT_EQ(EncoderProcess::findProgram("neroaacenc"), enctest::exeDir() + "/neroaacenc");
    EXPECT_EQ(EncoderProcess::findProgram(second.file("qvfakeenc")), second.file("qvfakeenc"));
    EXPECT_EQ(EncoderProcess::findProgram("qv-no-such-encoder"), "");

    ::setenv("PATH", oldPath.c_str(), 1);
}

// The MP3 command lines exactly as a deck gives them (stereo, and mono from
// duplicated stereo input), with the output path quoted because of its blanks.
TEST(EncoderProcessLame, EncodesToneThatDecodesBackToSameLengthAndPitch)
{
    struct Case {
        const char *args;
        int fileChannels;
    };
    const Case cases[] = {{"-h -b 128 -", 2}, {"-h -m m -b 128 -", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        TempDir dir;
        const std::string out = dir.file("XH 111_20240513_140000.mp3");
        Flag died;
        int err = -1;
        auto enc = EncoderProcess::start(std::string("lame ") + c.args + " \"" + out + "\"",
                                         44100, 2, 16, err, [&] { died.raise(); });
        ASSERT_TRUE(enc) << "error " << err;
        EXPECT_EQ(err, BASS_OK);
        feed(*enc, enctest::tone16(44100, 2, 1000.0, 3.0), 2, 2205);
        enc->closeInput();
        ASSERT_TRUE(enc->waitExit(60000));
        EXPECT_EQ(enc->exitStatus(), 0) << enc->stderrTail();
        EXPECT_FALSE(enc->diedEarly());
        EXPECT_EQ(died.count, 0);
        EXPECT_EQ(enc->droppedBytes(), 0u);

        std::vector<int16_t> pcm = enctest::decodeMono(out, 44100);
        EXPECT_NEAR(double(pcm.size()) / 44100.0, 3.0, 0.1);
        EXPECT_NEAR(enctest::toneFrequency(pcm, 44100), 1000.0, 5.0);
        EXPECT_EQ(enctest::probe(out, "stream=channels"), std::to_string(c.fileChannels));
    }
}

TEST(EncoderProcessStart, ProgramThatCannotRunFailsWithFileOpenAndLeavesNothing)
{
    TempDir dir;
    const std::string notExecutable = dir.file("plain file");
    std::ofstream(notExecutable) << "text\n";
    const std::string noFormat = dir.file("bad binary");
    writeExecutable(noFormat, "neither a script nor a program\n");

    const std::string lines[] = {
        "qv-no-such-encoder -h -",
        "\"" + dir.file("missing encoder") + "\" -",
        "\"" + notExecutable + "\" -",
        "\"" + noFormat + "\" -",
    };
    for (const std::string &line : lines) {
        int err = -1;
        auto enc = EncoderProcess::start(line, 44100, 2, 16, err);
        EXPECT_FALSE(enc) << line;
        EXPECT_EQ(err, BASS_ERROR_FILEOPEN) << line;
        EXPECT_TRUE(noChildLeft()) << line;
    }

    int err = -1;
    EXPECT_FALSE(EncoderProcess::start("   ", 44100, 2, 16, err));
    EXPECT_EQ(err, BASS_ERROR_ILLPARAM);
    EXPECT_FALSE(EncoderProcess::start("lame -", 44100, 2, 24, err));
    EXPECT_EQ(err, BASS_ERROR_ILLPARAM);
}

TEST(EncoderProcessExit, ProgramThatExitsBeforeItsInputEndsIsNoticed)
{
    Flag died;
    int err = -1;
    // Quoted argument through sh: the exit code also shows the quoting held.
    auto enc = EncoderProcess::start("sh -c \"exit 3\"", 44100, 2, 16, err, [&] { died.raise(); });
    ASSERT_TRUE(enc);
    ASSERT_TRUE(died.waitRaised(10000));
    EXPECT_TRUE(enc->hasExited());
    EXPECT_TRUE(enc->diedEarly());
    EXPECT_EQ(enc->exitStatus(), 3);
    std::vector<int16_t> block(4410 * 2);
    EXPECT_FALSE(enc->write(block.data(), block.size() * 2));

    EXPECT_EQ(died.count, 1);

    // Without a callback at the start, one set after the death still hears of
    // it, once.
    auto quiet = EncoderProcess::start("false", 44100, 2, 16, err);
    ASSERT_TRUE(quiet);
    ASSERT_TRUE(quiet->waitExit(10000));
    Flag late;
    quiet->setOnDied([&] { late.raise(); });
    EXPECT_EQ(late.count, 1);
    quiet->setOnDied([&] { late.raise(); });
    EXPECT_EQ(late.count, 1);
    EXPECT_TRUE(quiet->diedEarly());
    EXPECT_EQ(quiet->exitStatus(), 1);
    quiet.reset();
    enc.reset();
    EXPECT_TRUE(noChildLeft());
}

// The layer may drop its last reference from inside the callback, on the
// encoder's own thread: that must neither deadlock nor abort.
TEST(EncoderProcessExit, OwnerMayReleaseTheProcessInsideOnDied)
{
    std::mutex m;
    std::shared_ptr<EncoderProcess> holder;
    Flag released;
    int err = -1;
    std::shared_ptr<EncoderProcess> p = EncoderProcess::start(
        "sleep 0.3", 44100, 2, 16, err, [&] {
            std::shared_ptr<EncoderProcess> last;
            {
                std::lock_guard<std::mutex> g(m);
                last.swap(holder);
            }
            last.reset();
            released.raise();
        });
    ASSERT_TRUE(p);
    {
        std::lock_guard<std::mutex> g(m);
        holder = std::move(p);
    }
    ASSERT_TRUE(released.waitRaised(10000));
    std::lock_guard<std::mutex> g(m);
    EXPECT_FALSE(holder);
}

// A program that closes its input but goes on running: the writer meets a
// broken pipe, which must neither kill us (SIGPIPE) nor go unnoticed.
TEST(EncoderProcessExit, BrokenInputPipeIsReportedNotFatal)
{
    int err = -1;
    auto enc = EncoderProcess::start("sh -c \"exec 0<&-; sleep 20\"", 8000, 1, 16, err);
    ASSERT_TRUE(enc);
    std::vector<int16_t> block(800);
    bool refused = false;
    for (int i = 0; i < 1000 && !refused; ++i) {
        refused = !enc->write(block.data(), block.size() * 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(enc->hasExited());
    enc->kill();
    ASSERT_TRUE(enc->waitExit(10000));
    EXPECT_EQ(enc->exitStatus(), 128 + SIGKILL);
}

// A program that never reads: writes go on returning at once, fill the queue
// to its limit, then are dropped and counted; the destructor ends the program.
TEST(EncoderProcessQueue, WriteNeverWaitsForAProgramThatStopsReading)
{
    const int rate = 8000;
    int err = -1;
    auto enc = EncoderProcess::start("sleep 60", rate, 1, 16, err);
    ASSERT_TRUE(enc);
    const pid_t pid = enc->pid();
    std::vector<int16_t> block(size_t(rate) / 10); // 100 ms
    int accepted = 0, refused = 0;
    for (int i = 0; i < 10 * (EncoderProcess::kQueueSeconds + 10); ++i)
        (enc->write(block.data(), block.size() * 2) ? accepted : refused)++;
    // 30 s fit in the queue; the pipe's own buffer (64 KiB, 4 s here) holds a little more.
    EXPECT_GE(accepted, 10 * EncoderProcess::kQueueSeconds - 1);
    EXPECT_LE(accepted, 10 * (EncoderProcess::kQueueSeconds + 6));
    EXPECT_GT(refused, 0);
    EXPECT_EQ(enc->droppedBytes(), uint64_t(refused) * block.size() * 2);
    EXPECT_FALSE(enc->hasExited());

    enc.reset(); // waits its bounded time, then kills
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(noChildLeft());
}
