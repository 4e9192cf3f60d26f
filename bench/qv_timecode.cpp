// Plays the wall clock into PulseAudio sinks, for the benchmarks that measure where a
// recording was cut: qv_timecode SINK... plays into each sink, until killed, a 440 Hz hum with
// a 60 ms burst at every second of the system clock, of 1000 + 125 * (second mod 16) Hz, on
// both channels (48 kHz, 16-bit). Each sink's stream asks the server when the next sample it
// writes will be played and writes the signal for that moment, so what a sink's monitor
// captures at a moment carries that moment, whatever the stream's buffering.
//
// A process of its own, so that its buffers and its CPU are nobody else's figures.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int kRate = 48000;
constexpr int kBlock = 480; // 10 ms
constexpr double kBurstSeconds = 0.060;
constexpr double kBaseHz = 1000;
constexpr double kStepHz = 125;
constexpr int kCodes = 16;
constexpr double kHumHz = 440;
constexpr double kHum = 2000;
constexpr double kPeak = 16000;
// A stream whose measured timing strays this far from the running one is set to it again.
constexpr double kResyncSeconds = 0.002;

std::atomic<bool> g_stop{false};

void OnSignal(int)
{
    g_stop = true;
}

double WallSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The signal at `second` + `u` (0 <= u < 1) of the system clock.
int16_t Signal(int64_t second, double u)
{
    double v = kHum * std::sin(2 * M_PI * kHumHz * u);
    if (u < kBurstSeconds) {
        const double f = kBaseHz + kStepHz * double(((second % kCodes) + kCodes) % kCodes);
        v += kPeak * std::sin(2 * M_PI * f * u);
    }
    return int16_t(std::lround(v));
}

// A playback stream into `sink`; nullptr when the server does not take it.
pa_simple *Open(const std::string &server, const std::string &sink)
{
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = kRate;
    spec.channels = 2;
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(kRate * 4 * 40 / 1000); // 40 ms in the server
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(kBlock * 4);
    attr.fragsize = uint32_t(-1);
    int err = 0;
    // A server that many clients call at once refuses those beyond its listening queue: one
    // after another, and again after a moment.
    for (int attempt = 0; attempt < 20 && !g_stop; ++attempt) {
        pa_simple *s = pa_simple_new(server.empty() ? nullptr : server.c_str(), "qv_timecode",
                                     PA_STREAM_PLAYBACK, sink.c_str(), "time code", &spec, nullptr,
                                     &attr, &err);
        if (s)
            return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "qv_timecode: %s: %s\n", sink.c_str(), pa_strerror(err));
    return nullptr;
}

// Runs on a thread of its own: feeds one sink until stopped.
void Play(pa_simple *s, const std::string &sink, std::atomic<int> &resyncs)
{
    int err = 0;
    std::vector<int16_t> block(size_t(kBlock) * 2);
    double next = 0; // system-clock time of the next sample written; 0 until known
    while (!g_stop) {
        const pa_usec_t latency = pa_simple_get_latency(s, &err);
        if (latency != pa_usec_t(-1)) {
            const double measured = WallSeconds() + double(latency) / 1e6;
            if (next == 0 || std::fabs(measured - next) > kResyncSeconds) {
                if (next != 0)
                    ++resyncs;
                next = measured;
            }
        }
        if (next == 0)
            next = WallSeconds();
        for (int i = 0; i < kBlock; ++i) {
            const double t = next + double(i) / kRate;
            const double second = std::floor(t);
            const int16_t v = Signal(int64_t(second), t - second);
            block[size_t(i) * 2] = v;
            block[size_t(i) * 2 + 1] = v;
        }
        next += double(kBlock) / kRate;
        if (pa_simple_write(s, block.data(), block.size() * 2, &err) < 0) {
            std::fprintf(stderr, "qv_timecode: %s: %s\n", sink.c_str(), pa_strerror(err));
            break;
        }
    }
    pa_simple_free(s);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: qv_timecode SINK...\n");
        return 2;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    const char *env = std::getenv("PULSE_SERVER");
    const std::string server = env ? env : "";
    std::atomic<int> resyncs{0};
    std::vector<std::thread> threads;
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        pa_simple *s = Open(server, argv[i]);
        if (s)
            threads.emplace_back(Play, s, std::string(argv[i]), std::ref(resyncs));
        else
            ++failed;
    }
    for (auto &t : threads)
        t.join();
    if (resyncs)
        std::fprintf(stderr, "qv_timecode: %d times a stream's timing was set again\n",
                     resyncs.load());
    return failed ? 1 : 0;
}
