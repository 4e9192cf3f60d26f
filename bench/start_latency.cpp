// How soon a recording gets its first block, and how much audio it misses, when it starts on
// a sink's monitor: on a cold capture (the device just initialised: program start, or the
// capture failed with its device) with the sink idle, with a player at the server's default
// latency (about two seconds, as most players) and with a low-latency one; and on the
// device's running capture long after its last recording stopped (a deck's retry or the
// next day's schedule). "Missing" is the time since the start less the audio delivered by
// then, so up to one period (50 ms) of it is still on its way, not lost.
//
// Needs PULSE_SERVER (see tests/scripts/service-pulse.sh). Usage:
//   start_latency [runs=4] [sink=qv_sink_a]
#include "AudioLayer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;
constexpr int kRunMs = 2500; // how long each recording runs

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Plays a 440 Hz tone into a sink through pacat until destroyed; latencyMs 0: the server's
// default latency.
class Player {
public:
    Player(const std::string &sink, int latencyMs)
    {
        std::string cmd = "exec pacat --playback --device=" + sink +
                          " --format=s16le --rate=48000 --channels=2 --raw";
        if (latencyMs > 0)
            cmd += " --latency-msec=" + std::to_string(latencyMs);
        m_pipe = popen(cmd.c_str(), "w");
        if (m_pipe)
            m_thread = std::thread([this] { run(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    ~Player()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_pipe)
            pclose(m_pipe);
    }

private:
    // Runs on the player's own thread.
    void run()
    {
        std::vector<int16_t> block(480 * 2);
        while (!m_stop) {
            for (size_t f = 0; f < 480; ++f, ++m_n)
                block[f * 2] = block[f * 2 + 1] =
                    int16_t(8000 * std::sin(2 * M_PI * 440.0 * double(m_n) / kRate));
            if (fwrite(block.data(), 2, block.size(), m_pipe) != block.size())
                break;
            fflush(m_pipe);
        }
    }
    FILE *m_pipe = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    uint64_t m_n = 0;
};

struct Run {
    Clock::time_point start;
    std::atomic<double> firstMs{-1};
    std::atomic<uint64_t> bytes{0};
};

// Runs on the audio layer's recording thread.
BOOL onBlock(HRECORD, const void *, DWORD length, void *user)
{
    auto *run = static_cast<Run *>(user);
    if (run->firstMs < 0)
        run->firstMs = msSince(run->start);
    run->bytes += length;
    return TRUE;
}

// One recording started the way a deck starts one (paused, then played); false on failure.
bool record(double &firstMs, double &missingMs)
{
    Run run;
    run.start = Clock::now();
    HRECORD rec = BASS_RecordStart(kRate, 2, BASS_RECORD_PAUSE, onBlock, &run);
    if (!rec || !BASS_ChannelPlay(rec, FALSE))
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kRunMs));
    const double elapsed = msSince(run.start);
    BASS_ChannelStop(rec);
    firstMs = run.firstMs;
    missingMs = elapsed - double(run.bytes) * 1000.0 / (kRate * 4.0);
    return true;
}

struct Figures {
    std::vector<double> first, missing;
};

void print(const char *what, Figures f)
{
    std::sort(f.first.begin(), f.first.end());
    std::sort(f.missing.begin(), f.missing.end());
    if (f.first.empty()) {
        std::printf("%-44s no runs\n", what);
        return;
    }
    auto mid = [](const std::vector<double> &v) { return v[v.size() / 2]; };
    std::printf("%-44s first block %5.0f %5.0f %5.0f ms   missing %5.0f %5.0f %5.0f ms\n", what,
                f.first.front(), mid(f.first), f.first.back(), f.missing.front(), mid(f.missing),
                f.missing.back());
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    const std::string sink = argc > 2 ? argv[2] : "qv_sink_a";
    if (!std::getenv("PULSE_SERVER")) {
        std::printf("start_latency: PULSE_SERVER not set; start tests/scripts/service-pulse.sh\n");
        return 0;
    }
    int dev = -1;
    BASS_DEVICEINFO info;
    for (DWORD d = 0; BASS_RecordGetDeviceInfo(d, &info); ++d)
        if (sink + ".monitor" == info.driver)
            dev = int(d);
    if (dev < 0) {
        std::fprintf(stderr, "start_latency: no monitor of %s\n", sink.c_str());
        return 1;
    }
    std::mt19937 rng(std::random_device{}());
    // A cold capture: the device freed and initialised again, at a random point of the
    // sink's own cycle.
    auto coldDevice = [&] {
        BASS_RecordFree();
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 2000));
        return BASS_RecordInit(dev) && BASS_RecordSetDevice(DWORD(dev));
    };
    auto cold = [&](Figures &f) {
        for (int i = 0; i < runs; ++i) {
            double first = 0, missing = 0;
            if (coldDevice() && record(first, missing)) {
                f.first.push_back(first);
                f.missing.push_back(missing);
            }
        }
    };

    std::printf("start_latency: %d runs each, %d Hz stereo, monitor of %s; min median max\n",
                runs, kRate, sink.c_str());
    Figures idle, slowPlayer, fastPlayer, restart;
    cold(idle);
    print("cold capture, idle sink", idle);
    {
        Player player(sink, 0);
        cold(slowPlayer);
        print("cold capture, player at default latency", slowPlayer);
        // The device's capture stays running between the recordings.
        double first = 0, missing = 0;
        if (coldDevice() && record(first, missing)) {
            for (int i = 0; i < runs; ++i) {
                std::this_thread::sleep_for(std::chrono::seconds(7));
                if (record(first, missing)) {
                    restart.first.push_back(first);
                    restart.missing.push_back(missing);
                }
            }
        }
        print("running capture, 7 s after the last stop", restart);
    }
    {
        Player player(sink, 30);
        cold(fastPlayer);
        print("cold capture, player at 30 ms latency", fastPlayer);
    }
    BASS_RecordFree();
    return 0;
}
