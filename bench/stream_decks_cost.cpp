// Cost of N stream decks in the audio layer alone: per deck a decoding URL
// stream of the loopback station's MP3 tone, its recording split on the
// no-sound device feeding an encoder, and a mono monitor split left stopped
// (an unticked monitor), as the recorder's stream decks have them.
//
// Prints, per N: the process's CPU (layer threads and decoding; the encoder
// programs are children and not counted) as a share of one core per deck,
// the threads and the resident memory the decks add above the process before
// them, and the frames the recording splits lost. With --rotate S every deck
// rotates every S seconds as the deck does (stop, stop the encoder, free the
// monitor, the recording split and the stream, open the same URL again), so
// the connection carry-over is part of what is measured.
//
// With --cut-trials K it also cuts a recording split K times on the
// station's frame counter while the decks of each count run, and prints how
// far the frame at the cut lies from the frame the station sent at that
// moment. The station starts counting when it answers, taken as the start of
// the opening (on loopback it answers at once; the opening then waits for
// the first audio).
//
// Needs QV_STREAM_URL_BASE (tests/scripts/service-streams.sh). Usage:
//   stream_decks_cost [--counts 8,16,32,64] [--seconds S=20] [--rotate S=0]
//                     [--encoder "cat >/dev/null"] [--cut-trials K=0]
#include "AudioLayer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

double cpuSeconds()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status ("Threads", "VmRSS" in kB).
long statusField(const char *name)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    const size_t len = std::strlen(name);
    while (std::getline(f, line))
        if (line.compare(0, len, name) == 0 && line.size() > len && line[len] == ':')
            return std::atol(line.c_str() + len + 1);
    return -1;
}

struct Deck {
    std::string url;
    HSTREAM src = 0, rec = 0, mon = 0;
    HENCODE enc = 0;
};

bool startDeck(Deck &d, const std::string &encoder)
{
    BASS_SetDevice(0);
    d.src = BASS_StreamCreateURL(d.url.c_str(), 0, BASS_STREAM_DECODE, nullptr, nullptr);
    if (!d.src)
        return false;
    d.rec = BASS_Split_StreamCreate(d.src, 0, nullptr);
    const int right[] = {1, -1};
    d.mon = BASS_Split_StreamCreate(d.src, BASS_SPEAKER_FRONTLEFT, right);
    BASS_ChannelStop(d.mon); // unticked
    d.enc = BASS_Encode_Start(d.rec, encoder.c_str(), 0, nullptr, nullptr);
    return d.rec && d.mon && d.enc && BASS_ChannelPlay(d.rec, FALSE);
}

void stopDeck(Deck &d)
{
    BASS_ChannelStop(d.rec);
    BASS_Encode_Stop(d.enc);
    BASS_StreamFree(d.mon);
    BASS_StreamFree(d.rec);
    BASS_StreamFree(d.src);
    d.src = d.rec = d.mon = 0;
    d.enc = 0;
}

int64_t epochUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One cut on the counter stream: the frame the split held at, less the frame
// the station had sent when the cut came, in milliseconds.
bool cutTrial(const std::string &base, int trial, double &errorMs)
{
    const std::string url = base + "/counter.wav?burst=0&trial=" + std::to_string(trial);
    const int64_t before = epochUs();
    HSTREAM src = BASS_StreamCreateURL(url.c_str(), 0, BASS_STREAM_DECODE, nullptr, nullptr);
    if (!src)
        return false;
    HSTREAM rec = BASS_Split_StreamCreate(src, 0, nullptr);
    bool ok = rec && BASS_ChannelPlay(rec, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(700 + 37 * trial % 300));
    const int64_t cutMs = epochUs() / 1000 + 300;
    ok = ok && QV_ChannelSetCut(rec, cutMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const double held = double(BASS_ChannelGetPosition(rec, BASS_POS_BYTE) / 4);
    BASS_StreamFree(rec);
    BASS_StreamFree(src);
    // The station sends 441-frame chunks, each once its last frame is due.
    const double sent = (double(cutMs) / 1e3 - double(before) / 1e6) * 44100.0 - 441.0;
    errorMs = (held - sent) / 44.1;
    return ok;
}

// Cuts on the counter stream, as cutTrial, `trials` times; prints the figures.
void cutTrials(const std::string &base, int trials, int decks)
{
    double worst = 0, sum = 0;
    int done = 0;
    for (int t = 0; t < trials; ++t) {
        double e;
        if (!cutTrial(base, t, e))
            continue;
        ++done;
        sum += e;
        worst = std::max(worst, std::abs(e));
    }
    std::printf("      cut beside %d decks: %d of %d trials, frame at the cut off by %+.1f ms on "
                "average, %.1f ms at worst\n",
                decks, done, trials, done ? sum / done : 0.0, worst);
}

std::vector<int> parseCounts(const char *s)
{
    std::vector<int> v;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ','))
        if (std::atoi(item.c_str()) > 0)
            v.push_back(std::atoi(item.c_str()));
    return v;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<int> counts = {8, 16, 32, 64};
    double seconds = 20, rotate = 0;
    int cutTrialCount = 0;
    std::string encoder = "cat >/dev/null";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--counts"))
            counts = parseCounts(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--rotate"))
            rotate = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--encoder"))
            encoder = argv[i + 1];
        else if (!std::strcmp(argv[i], "--cut-trials"))
            cutTrialCount = std::atoi(argv[i + 1]);
    }
    const char *base = std::getenv("QV_STREAM_URL_BASE");
    if (!base) {
        std::fprintf(stderr, "stream_decks_cost: QV_STREAM_URL_BASE not set\n");
        return 2;
    }
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    std::printf("stream_decks_cost: %.0f s per count, rotation %s, encoder \"%s\"\n", seconds,
                rotate > 0 ? (std::to_string(rotate) + " s").c_str() : "off", encoder.c_str());
    std::printf("%5s %14s %12s %12s %10s %10s\n", "decks", "cpu%/deck", "threads+", "threads/deck",
                "rss+ MB", "lost");
    int failures = 0;
    for (int n : counts) {
        const long threads0 = statusField("Threads");
        const long rss0 = statusField("VmRSS");
        std::vector<Deck> decks(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            decks[size_t(i)].url = std::string(base) + "/tone" + std::to_string(300 + 10 * i) +
                                   ".mp3?burstbytes=65536";
            if (!startDeck(decks[size_t(i)], encoder)) {
                std::fprintf(stderr, "deck %d did not start: error %d\n", i, BASS_ErrorGetCode());
                ++failures;
            }
        }
        // The connection bursts are behind, the encoders are running.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double cpu0 = cpuSeconds();
        const Clock::time_point t0 = Clock::now();
        Clock::time_point nextRotation =
            t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(rotate));
        long threadsPeak = 0, rssPeak = 0;
        QWORD lost = 0;
        while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            threadsPeak = std::max(threadsPeak, statusField("Threads"));
            rssPeak = std::max(rssPeak, statusField("VmRSS"));
            if (rotate > 0 && Clock::now() >= nextRotation) {
                for (auto &d : decks) {
                    const QWORD l = QV_ChannelGetLost(d.rec);
                    if (l != QWORD(-1))
                        lost += l;
                    stopDeck(d);
                    if (!startDeck(d, encoder))
                        ++failures;
                }
                nextRotation += std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(rotate));
            }
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = cpuSeconds() - cpu0;
        for (auto &d : decks) {
            const QWORD l = QV_ChannelGetLost(d.rec);
            if (l != QWORD(-1))
                lost += l;
        }
        std::printf("%5d %14.3f %12ld %12.2f %10.2f %10llu\n", n, 100.0 * cpu / wall / n,
                    threadsPeak - threads0, double(threadsPeak - threads0) / n,
                    double(rssPeak - rss0) / 1024.0, (unsigned long long)lost);
        if (cutTrialCount > 0)
            cutTrials(base, cutTrialCount, n);
        std::fflush(stdout);
        for (auto &d : decks)
            stopDeck(d);
        // Let the carried connections go and the encoders finish.
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    BASS_Free();
    return failures ? 1 : 0;
}
