// Samples lost at a file rotation: one recording on a null sink's monitor is
// fed a sample counter, and is stopped and started again K times the way a
// deck rotates its file (stop the capture, stop the encoder, start the next
// capture paused, start its encoder, un-pause). Each file's encoder is
// qv_rawsink, which writes the WAVE stream it gets unchanged; reading the
// counter back from consecutive files gives the frames lost (or repeated) at
// each restart. Also prints how long starting the encoder and the whole
// restart took.
//
// Needs PULSE_SERVER (see tests/scripts/service-pulse.sh). Usage:
//   rotation_gap [K=10] [seconds per file=1.0] [sink=qv_sink_a]
#include "AudioLayer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;

double msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Runs on a thread of its own: feeds pacat a frame counter until told to stop.
void feedCounter(FILE *pipe, std::atomic<bool> *stop)
{
    std::vector<int16_t> block(480 * 2);
    uint64_t n = 1;
    while (!*stop) {
        for (size_t f = 0; f < 480; ++f, ++n) {
            block[f * 2] = int16_t(n & 0x7FFF);
            block[f * 2 + 1] = int16_t((n >> 15) & 0x7FFF);
        }
        if (fwrite(block.data(), 2, block.size(), pipe) != block.size())
            break;
        fflush(pipe);
    }
}

BOOL keepRecording(HRECORD, const void *, DWORD, void *)
{
    return TRUE;
}

std::vector<uint64_t> countersOf(const fs::path &file)
{
    std::ifstream f(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
    std::vector<uint64_t> v;
    for (size_t i = 44; i + 4 <= bytes.size(); i += 4) {
        int16_t l, r;
        std::memcpy(&l, &bytes[i], 2);
        std::memcpy(&r, &bytes[i + 2], 2);
        v.push_back(uint64_t(uint16_t(l) & 0x7FFF) | (uint64_t(uint16_t(r) & 0x7FFF) << 15));
    }
    return v;
}

} // namespace

int main(int argc, char **argv)
{
    const int k = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const double secs = argc > 2 ? std::max(0.2, std::atof(argv[2])) : 1.0;
    const std::string sink = argc > 3 ? argv[3] : "qv_sink_a";
    if (!std::getenv("PULSE_SERVER")) {
        std::printf("rotation_gap: PULSE_SERVER not set; start tests/scripts/service-pulse.sh\n");
        return 0;
    }
    int dev = -1;
    BASS_DEVICEINFO info;
    for (DWORD d = 0; BASS_RecordGetDeviceInfo(d, &info); ++d)
        if (sink + ".monitor" == info.driver)
            dev = int(d);
    if (dev < 0 || (!BASS_RecordInit(dev) && BASS_ErrorGetCode() != BASS_ERROR_ALREADY) ||
        !BASS_RecordSetDevice(DWORD(dev))) {
        std::fprintf(stderr, "rotation_gap: no monitor of %s (error %d)\n", sink.c_str(),
                     BASS_ErrorGetCode());
        return 1;
    }
    const std::string cmd = "exec pacat --playback --device=" + sink +
                            " --format=s16le --rate=48000 --channels=2 --raw --latency-msec=30";
    FILE *pipe = popen(cmd.c_str(), "w");
    if (!pipe) {
        std::perror("pacat");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread feeder(feedCounter, pipe, &stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const fs::path dir = fs::temp_directory_path() / ("qv-rotation-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::vector<fs::path> files;
    std::vector<HENCODE> encoders;
    std::vector<double> encStartMs, restartMs;
    HRECORD rec = 0;
    HENCODE enc = 0;
    int rc = 0;
    for (int i = 0; i <= k; ++i) {
        const Clock::time_point t0 = Clock::now();
        if (rec) {
            BASS_ChannelStop(rec);
            BASS_Encode_Stop(enc);
        }
        files.push_back(dir / ("part" + std::to_string(i) + ".wav"));
        rec = BASS_RecordStart(kRate, 2, BASS_RECORD_PAUSE, keepRecording, nullptr);
        const Clock::time_point t1 = Clock::now();
        const std::string line = "qv_rawsink \"" + files.back().string() + "\"";
        enc = rec ? BASS_Encode_Start(rec, line.c_str(), 0, nullptr, nullptr) : 0;
        const Clock::time_point t2 = Clock::now();
        if (!rec || !enc || !BASS_ChannelPlay(rec, FALSE)) {
            std::fprintf(stderr, "rotation_gap: start %d failed (error %d)\n", i,
                         BASS_ErrorGetCode());
            rc = 1;
            break;
        }
        const Clock::time_point t3 = Clock::now();
        encoders.push_back(enc);
        if (i > 0) {
            encStartMs.push_back(msBetween(t1, t2));
            restartMs.push_back(msBetween(t0, t3));
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    }
    BASS_ChannelStop(rec);
    BASS_Encode_Stop(enc);
    for (HENCODE e : encoders)
        BASS_Encode_WaitExit(e, 5000);
    stop = true;
    feeder.join();
    pclose(pipe);

    std::printf("rotation_gap: %d restarts, %.2f s per file, %d Hz stereo, sink %s\n", k, secs,
                kRate, sink.c_str());
    std::printf("%8s %12s %14s %12s\n", "restart", "lost frames", "encoder start", "restart");
    long totalLost = 0, worst = 0;
    for (size_t i = 1; i < files.size() && i - 1 < restartMs.size(); ++i) {
        auto prev = countersOf(files[i - 1]);
        auto next = countersOf(files[i]);
        long lost = 0;
        if (prev.empty() || next.empty()) {
            std::printf("%8zu %12s\n", i, "no data");
            rc = 1;
            continue;
        }
        lost = long(next.front()) - long(prev.back()) - 1; // negative: repeated
        totalLost += std::labs(lost);
        worst = std::max(worst, std::labs(lost));
        std::printf("%8zu %12ld %11.2f ms %9.2f ms\n", i, lost, encStartMs[i - 1],
                    restartMs[i - 1]);
    }
    // Breaks inside one file would be lost audio too.
    long inside = 0;
    for (auto &f : files) {
        auto v = countersOf(f);
        for (size_t j = 1; j < v.size(); ++j)
            inside += v[j] != v[j - 1] + 1;
    }
    std::printf("total lost or repeated at restarts: %ld frames (worst %ld); breaks inside "
                "files: %ld\n",
                totalLost, worst, inside);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
