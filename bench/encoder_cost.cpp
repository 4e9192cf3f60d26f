// What N encoders cost the process that feeds them: N encoder programs fed at
// real-time rate (44.1 kHz, 16-bit stereo, a block every 50 ms, as a recording
// delivers them), the process's CPU and threads while they run, the CPU of
// the feeding thread alone (what the audio thread pays for write()) and the
// allocations it makes per write.
//
// The program is `cat` by default (its output goes to /dev/null), so that the
// figures are ours and not an encoder's; `--cmd` names another one. The
// programs' own CPU is printed apart, from RUSAGE_CHILDREN after they exited.
//
// Usage: encoder_cost [--seconds S=20] [--counts 1,8,16,32,64] [--cmd "cat"]
#include "EncoderProcess.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Allocations made on the feeding thread, counted through the global operator new.
namespace {
thread_local bool t_counting = false;
std::atomic<uint64_t> g_allocations{0};

void *allocate(std::size_t n) noexcept
{
    if (t_counting)
        ++g_allocations;
    return std::malloc(n ? n : 1);
}
} // namespace

void *operator new(std::size_t n)
{
    if (void *p = allocate(n))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n)
{
    return operator new(n);
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    return allocate(n);
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
    return allocate(n);
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr int kBlockMs = 50;

double seconds(const timeval &t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

double cpuOf(int who)
{
    rusage r{};
    ::getrusage(who, &r);
    return seconds(r.ru_utime) + seconds(r.ru_stime);
}

int threadCount()
{
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/task")) {
        while (dirent *e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
    }
    return n;
}

long rssKb()
{
    long kb = 0;
    if (FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "VmRSS:", 6) == 0)
                kb = std::atol(line + 6);
        std::fclose(f);
    }
    return kb;
}

struct Figures {
    int threads = 0;
    double processPct = 0; // of a core
    double feederPct = 0;
    double childrenPct = 0;
    long rssKb = 0;
    uint64_t dropped = 0;
    double allocsPerWrite = 0;
    int failed = 0;
};

Figures run(int n, double secs, const std::string &cmd, int baseThreads)
{
    Figures f;
    std::vector<std::unique_ptr<EncoderProcess>> encs;
    for (int i = 0; i < n; ++i) {
        int err = 0;
        auto e = EncoderProcess::start(cmd, kRate, kChannels, 16, err);
        if (!e) {
            ++f.failed;
            continue;
        }
        encs.push_back(std::move(e));
    }
    const size_t blockFrames = size_t(kRate) * kBlockMs / 1000;
    std::vector<int16_t> block(blockFrames * kChannels);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = int16_t((i * 37) & 0x3FFF);

    const double childBefore = cpuOf(RUSAGE_CHILDREN);
    const double before = cpuOf(RUSAGE_SELF);
    double feeder = 0;
    uint64_t writes = 0;
    const uint64_t allocs0 = g_allocations.load();
    const auto t0 = Clock::now();
    std::thread t([&] {
        const double own0 = cpuOf(RUSAGE_THREAD);
        t_counting = true;
        auto due = Clock::now();
        const auto end =
            due + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
        while (due < end) {
            for (auto &e : encs) {
                e->write(block.data(), block.size() * sizeof(int16_t));
                ++writes;
            }
            due += std::chrono::milliseconds(kBlockMs);
            std::this_thread::sleep_until(due);
        }
        t_counting = false;
        feeder = cpuOf(RUSAGE_THREAD) - own0;
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(secs / 2));
    f.threads = threadCount() - baseThreads - 1; // the encoders' (not the feeder)
    f.rssKb = rssKb();
    t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double used = cpuOf(RUSAGE_SELF) - before;
    for (auto &e : encs) {
        f.dropped += e->droppedBytes();
        e->closeInput();
    }
    for (auto &e : encs)
        e->waitExit(10000);
    encs.clear();
    f.allocsPerWrite = writes ? double(g_allocations.load() - allocs0) / double(writes) : 0;
    f.processPct = 100.0 * used / wall;
    f.feederPct = 100.0 * feeder / wall;
    f.childrenPct = 100.0 * (cpuOf(RUSAGE_CHILDREN) - childBefore) / wall;
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    double secs = 20;
    std::vector<int> counts = {1, 8, 16, 32, 64};
    std::string cmd = "cat";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            secs = std::atof(argv[++i]);
        } else if (a == "--counts" && i + 1 < argc) {
            counts.clear();
            std::stringstream ss(argv[++i]);
            std::string item;
            while (std::getline(ss, item, ','))
                counts.push_back(std::atoi(item.c_str()));
        } else if (a == "--cmd" && i + 1 < argc) {
            cmd = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--counts 1,8,...] [--cmd CMD]\n",
                         argv[0]);
            return 2;
        }
    }
    const int baseThreads = threadCount(); // before any encoder
    std::printf("encoders fed %d ms blocks of 44.1 kHz 16-bit stereo for %.0f s, program \"%s\"\n",
                kBlockMs, secs, cmd.c_str());
    std::printf("%6s %8s %12s %12s %12s %14s %10s %8s %13s\n", "N", "threads", "process %",
                "feeder %", "per enc %", "programs %", "RSS kB", "dropped", "allocs/write");
    for (int n : counts) {
        Figures f = run(n, secs, cmd, baseThreads);
        std::printf("%6d %8d %12.2f %12.2f %12.3f %14.2f %10ld %8llu %13.3f%s\n", n, f.threads,
                    f.processPct, f.feederPct, n ? f.processPct / n : 0.0, f.childrenPct, f.rssKb,
                    (unsigned long long)f.dropped, f.allocsPerWrite,
                    f.failed ? " (some failed to start)" : "");
        std::fflush(stdout);
    }
    return 0;
}
