// CPU cost of recording N stations at once to MP3: N recordings, each on a
// PulseAudio source of its own, each feeding lame at 128 kbit/s through the
// audio layer's encoder (the recorder's own MP3 command line, "lame -h -b 128 -
// file"), beside the same work done by N ffmpeg processes that read the same
// sources themselves (-f pulse) and encode with libmp3lame at the same rate,
// bit rate and quality (-compression_level 2 is lame's -h).
//
// Every recording gets a null sink of its own, loaded for the run on the
// server and fed a sine tone by module-sine inside the server (so no feeding
// process is counted), and is recorded from the sink's monitor: the decks of a real
// recorder each capture their own device, and the layer shares one server
// stream among recordings of the same device, so sharing sources would hide
// the per-device cost. The server's own CPU is not counted on either side.
//
// Figures are CPU seconds per minute of audio (per recording): for our side
// the process itself (capture, the layer's threads, feeding the encoders) and
// its lame children (getrusage RUSAGE_CHILDREN after they have exited), for
// ffmpeg its processes (wait4). The minutes of audio are read from the MP3
// files, which are constant bit rate, so both sides are measured by what
// they actually wrote.
//
// Needs PULSE_SERVER (see tests/scripts/service-pulse.sh), lame and ffmpeg on
// PATH. Usage:
//   capture_cost [--seconds S=60] [--counts 1,8,16,32] [--rate 44100]
#include "AudioLayer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBitRate = 128; // kbit/s

double seconds(const timeval &t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

double cpuOf(const rusage &r)
{
    return seconds(r.ru_utime) + seconds(r.ru_stime);
}

// Resident memory of this process in kB.
long rssKb()
{
    long kb = -1;
    if (FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmRSS: %ld", &kb) == 1)
                break;
        std::fclose(f);
    }
    return kb;
}

double cpuNow(int who)
{
    rusage r{};
    getrusage(who, &r);
    return cpuOf(r);
}

// Runs a command through the shell and gives its first line of output.
std::string firstLine(const std::string &cmd)
{
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[256];
        if (fgets(buf, sizeof buf, p))
            out = buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// The run's null sinks with their tones, unloaded when the run ends.
class Sources {
public:
    ~Sources()
    {
        for (auto it = m_modules.rbegin(); it != m_modules.rend(); ++it)
            std::system(("pactl unload-module " + *it + " >/dev/null 2>&1").c_str());
    }

    // Loads sink `name` at `rate` with a tone of `hz` playing into it.
    bool add(const std::string &name, int rate, int hz)
    {
        const std::string sink = firstLine("pactl load-module module-null-sink sink_name=" +
                                           name + " rate=" + std::to_string(rate) +
                                           " 2>/dev/null");
        if (sink.empty() || std::atoi(sink.c_str()) <= 0)
            return false;
        m_modules.push_back(sink);
        const std::string tone = firstLine("pactl load-module module-sine sink=" + name +
                                           " frequency=" + std::to_string(hz) + " 2>/dev/null");
        if (tone.empty() || std::atoi(tone.c_str()) <= 0)
            return false;
        m_modules.push_back(tone);
        return true;
    }

private:
    std::vector<std::string> m_modules;
};

struct Side {
    bool ok = false;
    double selfCpu = 0;     // our process (0 for ffmpeg)
    double childCpu = 0;    // encoders, or the ffmpeg processes
    double audioSecs = 0;   // in every file together
    double wall = 0;
    int files = 0;
    long rssKb = 0; // our process while every recording runs
    double total() const { return selfCpu + childCpu; }
};

double audioSecondsOf(const fs::path &file)
{
    std::error_code ec;
    const auto bytes = fs::file_size(file, ec);
    return ec ? 0.0 : double(bytes) * 8.0 / (kBitRate * 1000.0);
}

BOOL keepRecording(HRECORD, const void *, DWORD, void *)
{
    return TRUE;
}

// Our side: a recording per device, started paused with its encoder, then
// un-paused, as a deck starts its file; stopped capture first, then encoder.
Side runOurs(const std::vector<int> &devices, int rate, double secs, const fs::path &dir)
{
    Side s;
    const double self0 = cpuNow(RUSAGE_SELF);
    const double kids0 = cpuNow(RUSAGE_CHILDREN);
    const Clock::time_point t0 = Clock::now();
    std::vector<HRECORD> recs;
    std::vector<HENCODE> encs;
    std::vector<fs::path> files;
    bool ok = true;
    for (size_t i = 0; i < devices.size() && ok; ++i) {
        files.push_back(dir / ("ours_" + std::to_string(i) + ".mp3"));
        const std::string line = "lame -h -b " + std::to_string(kBitRate) + " - \"" +
                                 files.back().string() + "\"";
        HRECORD r = 0;
        if (BASS_RecordSetDevice(DWORD(devices[i])))
            r = BASS_RecordStart(DWORD(rate), 2, BASS_RECORD_PAUSE, keepRecording, nullptr);
        HENCODE e = r ? BASS_Encode_Start(r, line.c_str(), 0, nullptr, nullptr) : 0;
        if (!r || !e || !BASS_ChannelPlay(r, FALSE)) {
            std::fprintf(stderr, "capture_cost: recording %zu did not start (error %d)\n", i,
                         BASS_ErrorGetCode());
            ok = false;
        }
        if (r)
            recs.push_back(r);
        if (e)
            encs.push_back(e);
    }
    if (ok)
        std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    s.rssKb = rssKb();
    for (HRECORD r : recs) {
        if (BASS_ChannelIsActive(r) != BASS_ACTIVE_PLAYING)
            ok = false; // its device or the server went away
        BASS_ChannelStop(r);
    }
    for (HENCODE e : encs)
        BASS_Encode_Stop(e);
    for (HENCODE e : encs)
        ok = BASS_Encode_WaitExit(e, 60000) && ok;
    s.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    s.selfCpu = cpuNow(RUSAGE_SELF) - self0;
    s.childCpu = cpuNow(RUSAGE_CHILDREN) - kids0;
    for (auto &f : files) {
        const double a = audioSecondsOf(f);
        s.audioSecs += a;
        s.files += a > 0;
    }
    s.ok = ok && s.files == int(devices.size());
    return s;
}

// ffmpeg's side: one process per source for the same wall time, stopped the
// way one stops it by hand (SIGINT: it finishes the file).
Side runFfmpeg(const std::vector<std::string> &sources, int rate, double secs,
               const fs::path &dir)
{
    Side s;
    const Clock::time_point t0 = Clock::now();
    std::vector<pid_t> pids;
    std::vector<fs::path> files;
    bool ok = true;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    for (size_t i = 0; i < sources.size(); ++i) {
        files.push_back(dir / ("ffmpeg_" + std::to_string(i) + ".mp3"));
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error",
                                         "-y", "-f", "pulse", "-sample_rate",
                                         std::to_string(rate), "-channels", "2", "-i",
                                         sources[i], "-c:a", "libmp3lame", "-b:a",
                                         std::to_string(kBitRate) + "k", "-compression_level",
                                         "2", "-ar", std::to_string(rate), "-ac", "2",
                                         files.back().string()};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ) != 0) {
            std::perror("capture_cost: ffmpeg");
            ok = false;
            break;
        }
        pids.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&fa);
    if (ok)
        std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    for (pid_t pid : pids)
        kill(pid, SIGINT);
    for (pid_t pid : pids) {
        int status = 0;
        rusage ru{};
        while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
        }
        s.childCpu += cpuOf(ru);
        // After SIGINT ffmpeg ends with 255 once it has finished its file.
        if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 255))
            ok = false;
    }
    s.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto &f : files) {
        const double a = audioSecondsOf(f);
        s.audioSecs += a;
        s.files += a > 0;
    }
    s.ok = ok && s.files == int(sources.size());
    return s;
}

void usage()
{
    std::fprintf(stderr, "usage: capture_cost [--seconds S=60] [--counts 1,8,16,32] "
                         "[--rate 44100]\n");
}

} // namespace

int main(int argc, char **argv)
{
    double secs = 60;
    int rate = 44100;
    std::vector<int> counts = {1, 8, 16, 32};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--seconds" && v) {
            secs = std::atof(v);
            ++i;
        } else if (a == "--rate" && v) {
            rate = std::atoi(v);
            ++i;
        } else if (a == "--counts" && v) {
            counts.clear();
            std::stringstream ss(v);
            std::string item;
            while (std::getline(ss, item, ','))
                counts.push_back(std::atoi(item.c_str()));
            ++i;
        } else {
            usage();
            return 2;
        }
    }
    if (secs <= 0 || rate < 8000 || rate > 192000 || counts.empty() ||
        std::any_of(counts.begin(), counts.end(), [](int n) { return n < 1 || n > 256; })) {
        usage();
        return 2;
    }
    if (!std::getenv("PULSE_SERVER")) {
        std::printf("capture_cost: PULSE_SERVER not set; start tests/scripts/service-pulse.sh\n");
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);

    const int most = *std::max_element(counts.begin(), counts.end());
    const std::string tag = "qv_cc" + std::to_string(getpid()) + "_";
    Sources sources;
    std::vector<std::string> names;
    for (int i = 0; i < most; ++i) {
        names.push_back(tag + std::to_string(i));
        if (!sources.add(names.back(), rate, 220 + 37 * i)) {
            std::fprintf(stderr, "capture_cost: could not load null sink %d on the server\n", i);
            return 1;
        }
    }
    // A freshly loaded null sink starts with one long block before it runs at
    // the latency its streams ask for: let that pass so every run gets a
    // steady flow.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::vector<int> devices(size_t(most), -1);
    BASS_DEVICEINFO info;
    for (DWORD d = 0; BASS_RecordGetDeviceInfo(d, &info); ++d)
        for (int i = 0; i < most; ++i)
            if (names[size_t(i)] + ".monitor" == info.driver)
                devices[size_t(i)] = int(d);
    for (int i = 0; i < most; ++i) {
        const int d = devices[size_t(i)];
        if (d < 0 || (!BASS_RecordInit(d) && BASS_ErrorGetCode() != BASS_ERROR_ALREADY)) {
            std::fprintf(stderr, "capture_cost: no recording device for %s (error %d)\n",
                         names[size_t(i)].c_str(), BASS_ErrorGetCode());
            return 1;
        }
    }

    char tmpl[] = "/tmp/capture_cost_XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("capture_cost: mkdtemp");
        return 1;
    }
    const fs::path dir = tmpl;

    std::printf("capture_cost: %d Hz 16-bit stereo to MP3 at %d kbit/s, %.0f s per run; one null "
                "sink with a tone per recording\n",
                rate, kBitRate, secs);
    std::printf("CPU seconds per minute of audio (per recording); load = CPU share of one core "
                "for all N\n");
    std::printf("RSS/device = our resident memory while the recordings run, above what it was "
                "before the first one, per device captured so far (a device's capture stays "
                "open)\n");
    std::printf("%4s | %9s %9s %9s %7s | %9s %7s | %6s | %10s | %s\n", "N", "process", "lame",
                "ours", "load", "ffmpeg", "load", "ratio", "RSS/device", "audio min ours / ffmpeg");
    const long rssBase = rssKb();
    int opened = 0;
    int rc = 0;
    for (int n : counts) {
        opened = std::max(opened, n);
        std::vector<int> devs(devices.begin(), devices.begin() + n);
        std::vector<std::string> srcs;
        for (int i = 0; i < n; ++i)
            srcs.push_back(names[size_t(i)] + ".monitor");
        const Side ours = runOurs(devs, rate, secs, dir);
        const Side ff = runFfmpeg(srcs, rate, secs, dir);
        for (auto &e : fs::directory_iterator(dir))
            fs::remove(e.path());
        if (!ours.ok || !ff.ok || ours.audioSecs <= 0 || ff.audioSecs <= 0) {
            std::printf("%4d | FAILED (ours %s, %d files; ffmpeg %s, %d files)\n", n,
                        ours.ok ? "ok" : "failed", ours.files, ff.ok ? "ok" : "failed",
                        ff.files);
            rc = 1;
            continue;
        }
        const double oursMin = ours.audioSecs / 60.0, ffMin = ff.audioSecs / 60.0;
        std::printf("%4d | %9.3f %9.3f %9.3f %6.1f%% | %9.3f %6.1f%% | %6.2f | %7ld kB | %.2f / "
                    "%.2f\n",
                    n, ours.selfCpu / oursMin, ours.childCpu / oursMin, ours.total() / oursMin,
                    100.0 * ours.total() / ours.wall, ff.total() / ffMin,
                    100.0 * ff.total() / ff.wall, (ours.total() / oursMin) / (ff.total() / ffMin),
                    (ours.rssKb - rssBase) / opened, oursMin, ffMin);
        std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
