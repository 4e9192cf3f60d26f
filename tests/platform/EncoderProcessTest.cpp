// External encoder processes: command-line splitting, program look-up, a real
// lame run decoded back, start failures, early exits, a program that stops
// reading its input, and many encoders served together.
#include "EncoderProcess.h"

#include "AudioLayer.h"
#include "EncoderTestUtil.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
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

int threadsOfProcess()
{
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/task")) {
        while (dirent *e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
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

// A callback may also let go of another encoder whose program still runs: it is killed and
// reaped then and there, without waiting for the thread that is running the callback.
TEST(EncoderProcessExit, AnotherEncoderMayBeReleasedInsideOnDied)
{
    int err = -1;
    std::unique_ptr<EncoderProcess> other = EncoderProcess::start("sleep 60", 44100, 2, 16, err);
    ASSERT_TRUE(other);
    const pid_t otherPid = other->pid();
    Flag released;
    auto dying = EncoderProcess::start("false", 44100, 2, 16, err, [&] {
        other.reset();
        released.raise();
    });
    ASSERT_TRUE(dying);
    ASSERT_TRUE(released.waitRaised(20000));
    EXPECT_EQ(::kill(otherPid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    dying.reset();
    EXPECT_TRUE(noChildLeft());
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

// Every encoder of the process is served by one thread. A program that never reads and one that
// floods its stderr before reading hold none of the others up, and each input ends once its
// queue is written, also while a program started after it still runs (it holds none of the
// others' pipes).
TEST(EncoderProcessShared, OneThreadServesEveryEncoderAndNoneHoldsAnotherUp)
{
    TempDir dir;
    const std::string copier = dir.file("copier"), chatty = dir.file("chatty");
    writeExecutable(copier, "#!/bin/sh\nexec cat > \"$1\"\n");
    // Four times what its stderr pipe holds, before it reads anything.
    writeExecutable(chatty,
                    "#!/bin/sh\nhead -c 262144 /dev/zero | tr '\\000' x >&2\nexec cat > \"$1\"\n");
    const int rate = 8000;
    const int threadsBefore = threadsOfProcess();
    int err = -1;
    struct Copy {
        std::string out;
        std::unique_ptr<EncoderProcess> enc;
    };
    std::vector<Copy> copies;
    for (int i = 0; i < 8; ++i) {
        Copy c{dir.file("out " + std::to_string(i) + ".wav"), nullptr};
        const std::string &program = i == 0 ? chatty : copier;
        c.enc = EncoderProcess::start("\"" + program + "\" \"" + c.out + "\"", rate, 1, 16, err);
        ASSERT_TRUE(c.enc) << err;
        copies.push_back(std::move(c));
    }
    auto stuck = EncoderProcess::start("sleep 60", rate, 1, 16, err);
    ASSERT_TRUE(stuck);
    EXPECT_LE(threadsOfProcess() - threadsBefore, 1);

    std::vector<int16_t> block(size_t(rate) / 10); // 100 ms
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = int16_t(i * 37);
    const size_t bytes = block.size() * sizeof(int16_t);
    for (int i = 0; i < 10 * (EncoderProcess::kQueueSeconds + 10); ++i)
        stuck->write(block.data(), bytes);
    EXPECT_GT(stuck->droppedBytes(), 0u);
    const int blocks = 20;
    for (int i = 0; i < blocks; ++i)
        for (auto &c : copies)
            ASSERT_TRUE(c.enc->write(block.data(), bytes));
    for (auto &c : copies)
        c.enc->closeInput();

    const std::vector<uint8_t> header = EncoderProcess::waveHeader(rate, 1, 16);
    for (auto &c : copies) {
        SCOPED_TRACE(c.out);
        ASSERT_TRUE(c.enc->waitExit(20000));
        EXPECT_EQ(c.enc->exitStatus(), 0);
        EXPECT_FALSE(c.enc->diedEarly());
        std::ifstream f(c.out, std::ios::binary);
        std::vector<uint8_t> got((std::istreambuf_iterator<char>(f)), {});
        ASSERT_EQ(got.size(), header.size() + blocks * bytes);
        EXPECT_TRUE(std::equal(header.begin(), header.end(), got.begin()));
        for (int i = 0; i < blocks; ++i)
            ASSERT_EQ(std::memcmp(got.data() + header.size() + i * bytes, block.data(), bytes), 0)
                << "block " << i;
    }
    EXPECT_EQ(copies[0].enc->stderrTail(), std::string(4096, 'x'));
    EXPECT_FALSE(stuck->hasExited());
    stuck->kill();
    ASSERT_TRUE(stuck->waitExit(10000));
    EXPECT_EQ(stuck->exitStatus(), 128 + SIGKILL);
}
