// CPU cost of the M4A encoder program: seconds of CPU per minute of stereo audio at
// 128 kbit/s, for our neroaacenc beside ffmpeg's own AAC encoder doing the same job.
//
// Both read the same generated WAVE stream (44.1 kHz, 16-bit stereo, tones with noise) on
// standard input; the child's CPU time comes from wait4. Usage: m4a_cost [minutes]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

// Times two encoder programs on identical input held in memory, so neither generating the audio
// nor reading a source file enters the figures. The main function builds the header and the
// samples once, then runs one child after the other, each fed through a pipe and writing its own
// file in a temporary folder. Each run yields a Result whose ok flag decides whether its figures
// are printed and whether the ratio and a zero exit status are possible.
extern char **environ;

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;

struct Result {
    bool ok = false;
    double cpu = 0;  // user + system seconds of the child
    double sys = 0;  // of which system
    double wall = 0; // seconds
    uintmax_t bytes = 0;
};

// Appends the low byte first, as WAVE requires, whatever the host's byte order: 16 becomes 10 00
// 00 00 in hex.
void put32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}

void put16(std::vector<uint8_t> &v, uint16_t x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

std::vector<uint8_t> waveHeader()
{
    std::vector<uint8_t> h;
    auto tag = [&](const char *t) { h.insert(h.end(), t, t + 4); };
    tag("RIFF");
    // The stream goes down a pipe, so both length fields hold the largest value instead of a real
    // size; neroaacenc is given -ignorelength to match.
    put32(h, 0xFFFFFFFFu);
    tag("WAVE");
    tag("fmt ");
    put32(h, 16);
    put16(h, 1);
    put16(h, kChannels);
    put32(h, kRate);
    // Bytes per second: 44100 * 2 channels * 2 bytes = 176400.
    put32(h, kRate * kChannels * 2);
    put16(h, kChannels * 2);
    put16(h, 16);
    tag("data");
    put32(h, 0xFFFFFFFFu);
    return h;
}

// Programme-like material rather than a pure tone: a few drifting partials, different on each
// side, with a noise floor, so the encoder has real work to do.
std::vector<int16_t> material(double seconds)
{
    // The fixed seed gives the same noise on every run, so results from separate runs stay
    // comparable.
    std::mt19937 rng(12345);
    std::normal_distribution<double> noise(0.0, 0.03);
    size_t frames = size_t(seconds * kRate);
    std::vector<int16_t> pcm(frames * kChannels);
    for (size_t i = 0; i < frames; ++i) {
        double t = double(i) / kRate;
        double l = 0.25 * std::sin(2 * M_PI * (220 + 30 * std::sin(0.1 * t)) * t) +
                   0.15 * std::sin(2 * M_PI * 1330 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 2 * t)) +
                   noise(rng);
        double r = 0.25 * std::sin(2 * M_PI * (330 + 20 * std::sin(0.13 * t)) * t) +
                   0.12 * std::sin(2 * M_PI * 4400 * t) + noise(rng);
        // Clamping before scaling keeps a rare noise peak within 16 bits; without noise the left
        // side peaks at 0.25 + 0.15 = 0.40, or 12800.
        pcm[2 * i] = int16_t(std::lround(std::clamp(l, -1.0, 1.0) * 32000));
        pcm[2 * i + 1] = int16_t(std::lround(std::clamp(r, -1.0, 1.0) * 32000));
    }
    return pcm;
}

Result run(const std::vector<std::string> &args, const std::vector<uint8_t> &header,
           const std::vector<int16_t> &pcm, const std::string &out)
{
    Result res;
    int fds[2];
    // Close-on-exec keeps the write end out of the child, which would otherwise hold its own input
    // open and never see end of file. The copy made on descriptor 0 stays open across the exec.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return res;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    // These pointers borrow the strings in args, which must stay unchanged until the spawn
    // returns.
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's read end closed, a write fails once the child has gone, instead of
    // blocking on a full pipe.
    close(fds[0]);
    if (rc != 0) {
        close(fds[1]);
        std::fprintf(stderr, "cannot start %s\n", args[0].c_str());
        return res;
    }
    // A pipe may take only part of a buffer, so the loop advances by what was accepted.
    auto writeAll = [&](const void *p, size_t n) {
        const char *c = static_cast<const char *>(p);
        while (n > 0) {
            ssize_t w = write(fds[1], c, n);
            if (w <= 0)
                return false;
            c += w;
            n -= size_t(w);
        }
        return true;
    };
    bool fed = writeAll(header.data(), header.size()) &&
               writeAll(pcm.data(), pcm.size() * sizeof(int16_t));
    // Closing the pipe is what tells the encoder its input has ended; it must come before wait4,
    // or both processes would wait for each other.
    close(fds[1]);
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    res.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    res.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    res.sys = double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6;
    // With an error code, a missing output file marks the run as failed instead of throwing.
    std::error_code ec;
    res.bytes = std::filesystem::file_size(out, ec);
    res.ok = fed && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !ec;
    return res;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN); // a child that dies early shows as a failed run, not our death
    const double minutes = argc > 1 ? std::atof(argv[1]) : 3.0;
    if (minutes <= 0) {
        std::fprintf(stderr, "usage: m4a_cost [minutes]\n");
        return 2;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    char tmpl[] = "/tmp/m4a_cost_XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl;

    const std::vector<uint8_t> header = waveHeader();
    const std::vector<int16_t> pcm = material(minutes * 60.0);

    const std::string ours = dir + "/ours.m4a";
    const std::string theirs = dir + "/ffmpeg.m4a";
    Result a = run({self + "/neroaacenc", "-ignorelength", "-cbr", "128000", "-if", "-", "-of",
                    ours},
                   header, pcm, ours);
    Result b = run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "wav", "-i", "-", "-c:a",
                    "aac", "-b:a", "128k", theirs},
                   header, pcm, theirs);
    // Safe to delete only now, because run reads each output's size before returning.
    std::filesystem::remove_all(dir);

    std::printf("m4a_cost: %.1f min of 44.1 kHz 16-bit stereo at 128 kbit/s\n", minutes);
    auto line = [&](const char *name, const Result &r) {
        if (!r.ok) {
            std::printf("  %-34s FAILED\n", name);
            return;
        }
        std::printf("  %-32s %6.3f s CPU/min (%5.2f s CPU of which %4.2f s system, %5.2f s wall,"
                    " %5.1f kbit/s out)\n",
                    name, r.cpu / minutes, r.cpu, r.sys, r.wall,
                    double(r.bytes) * 8.0 / (minutes * 60.0) / 1000.0);
    };
    line("neroaacenc (fragmented, synced)", a);
    line("ffmpeg -c:a aac -b:a 128k", b);
    if (a.ok && b.ok && b.cpu > 0)
        std::printf("  ratio neroaacenc / ffmpeg: %.2f\n", a.cpu / b.cpu);
    return a.ok && b.ok ? 0 : 1;
}
