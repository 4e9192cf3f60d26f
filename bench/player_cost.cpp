// What the player's background jobs cost on a one-hour 128 kbit/s MP3, beside FFmpeg decoding
// the same file (ffmpeg -v error -i FILE -f null -) in the same run: the waveform sampling and
// the automatic cue search, each from the player's Open to its hand-back, wall-clock and CPU
// time, and their ratios to FFmpeg's (1.00 = as fast). Also the player's open-to-first-sound
// time: from Open to the first sound heard on a null sink's monitor.
//
// The hour is made once by lame at 128 kbit/s (as a deck makes it) from a tone with a slow
// sweep, and kept in the cache folder. The last 20 seconds are quiet, so the cue search scans
// back through them. A second hour, silent throughout, is the cue search's worst case: it reads
// the whole file back. The first-sound part needs PULSE_SERVER (tests/scripts/service-pulse.sh).
//
// Usage: player_cost [runs=3] [sink=qv_sink_b] [cache=/tmp]
#include "VmkDXPlayer.h"

#include "../tests/common/MonitorCapture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

struct Cost {
    double wall = 0; // s
    double cpu = 0;  // s, user + system
};

double Seconds(const timeval &t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

double SelfCpu()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return Seconds(r.ru_utime) + Seconds(r.ru_stime);
}

// Runs a shell command; its wall time and the CPU time of the processes it started.
Cost RunCommand(const std::string &cmd)
{
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    const auto t0 = Clock::now();
    const int rc = std::system(cmd.c_str());
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    getrusage(RUSAGE_CHILDREN, &after);
    if (rc != 0)
        std::fprintf(stderr, "player_cost: '%s' failed (%d)\n", cmd.c_str(), rc);
    return {wall, Seconds(after.ru_utime) + Seconds(after.ru_stime) - Seconds(before.ru_utime) -
                      Seconds(before.ru_stime)};
}

std::string Quote(const QString &s)
{
    return "'" + s.toStdString() + "'";
}

// Runs the main thread's events until cond holds.
void WaitFor(const std::function<bool()> &cond)
{
    while (!cond()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// From Open to the job's hand-back on the main thread.
Cost TimeJob(TVmkDXPlayer &player, const QString &file, bool wave)
{
    bool done = false;
    player.OnSamplesFound = [&](QObject *, TIntegerList *) { done = true; };
    player.OnCueFound = [&](QObject *) { done = true; };
    player.SetAutoGetWave(wave);
    player.SetAutoCue(!wave);
    // The stream of the last file goes first, so that its release is not counted.
    player.Open(QString());
    const double cpu0 = SelfCpu();
    const auto t0 = Clock::now();
    player.Open(file);
    WaitFor([&] { return done; });
    return {std::chrono::duration<double>(Clock::now() - t0).count(), SelfCpu() - cpu0};
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void Print(const char *what, const std::vector<Cost> &runs, const std::vector<Cost> &ffmpeg)
{
    std::vector<double> wall, cpu, fwall, fcpu;
    for (const Cost &c : runs) {
        wall.push_back(c.wall);
        cpu.push_back(c.cpu);
    }
    for (const Cost &c : ffmpeg) {
        fwall.push_back(c.wall);
        fcpu.push_back(c.cpu);
    }
    std::printf("%-22s wall %7.3f s  cpu %7.3f s   ratio to ffmpeg: wall %5.2f  cpu %5.2f\n", what,
                Median(wall), Median(cpu), Median(wall) / Median(fwall),
                Median(cpu) / Median(fcpu));
}

// The first frame of the capture at or after `from` whose left side is above 1000.
bool FirstSound(monitortest::MonitorCapture &cap, Clock::time_point from, double &ms)
{
    const auto s = cap.Samples();
    for (size_t f = 0; f < s.size() / 2; ++f) {
        if (std::abs(int(s[f * 2])) > 1000 &&
            cap.TimeOf(f) >= from - std::chrono::milliseconds(30)) {
            ms = std::chrono::duration<double, std::milli>(cap.TimeOf(f) - from).count();
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string sink = argc > 2 ? argv[2] : "qv_sink_b";
    const QString cache = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("/tmp");
    const QString hour = cache + "/qv-bench-hour-128k.mp3";
    const QString shortFile = cache + "/qv-bench-tone-128k.mp3";
    // The cue search's worst case: nothing loud anywhere, so it reads the whole hour back.
    const QString silent = cache + "/qv-bench-silent-hour-128k.mp3";

    if (!QFileInfo::exists(hour)) {
        std::printf("making the hour (lame -h -b 128, once) ...\n");
        std::fflush(stdout);
        const std::string src =
            "ffmpeg -nostdin -v error -f lavfi -i "
            "\"aevalsrc=0.4*sin(2*PI*(300+200*sin(2*PI*t/60))*t)*lt(t\\,3580):s=44100:d=3600\" "
            "-ac 2 -f s16le -";
        RunCommand(src +
                   " | lame --quiet -r -s 44.1 --bitwidth 16 --signed --little-endian -h "
                   "-b 128 - " +
                   Quote(hour + ".part") + " && mv " + Quote(hour + ".part") + " " + Quote(hour));
        RunCommand("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=44100:"
                   "duration=10 -ac 2 -f s16le - | lame --quiet -r -s 44.1 --bitwidth 16 "
                   "--signed --little-endian -h -b 128 - " +
                   Quote(shortFile));
    }
    if (!QFileInfo::exists(silent)) {
        std::printf("making the silent hour (once) ...\n");
        std::fflush(stdout);
        RunCommand("ffmpeg -nostdin -v error -f lavfi -i anullsrc=r=44100:cl=stereo -t 3600 -f "
                   "s16le - | lame --quiet -r -s 44.1 --bitwidth 16 --signed --little-endian -h "
                   "-b 128 - " +
                   Quote(silent + ".part") + " && mv " + Quote(silent + ".part") + " " +
                   Quote(silent));
    }
    if (!QFileInfo::exists(hour) || !QFileInfo::exists(silent)) {
        std::fprintf(stderr, "player_cost: could not make %s\n", qPrintable(hour));
        return 1;
    }
    std::printf("file: %s (%.1f MB)\n", qPrintable(hour), QFileInfo(hour).size() / 1e6);

    QWidget owner;
    TVmkDXPlayer player(&owner);
    player.SetAudioDeviceIndex(0);
    std::vector<Cost> ffmpeg, wave, cue, ffmpegSilent, cueSilent;
    for (int i = 0; i < runs; ++i) {
        ffmpeg.push_back(RunCommand("ffmpeg -v error -i " + Quote(hour) + " -f null -"));
        wave.push_back(TimeJob(player, hour, true));
        cue.push_back(TimeJob(player, hour, false));
        std::printf(
            "run %d: ffmpeg %.3f s, waveform %.3f s, cue search %.3f s (cue point %.2f s)\n", i + 1,
            ffmpeg.back().wall, wave.back().wall, cue.back().wall, player.CuePoint());
        ffmpegSilent.push_back(RunCommand("ffmpeg -v error -i " + Quote(silent) + " -f null -"));
        cueSilent.push_back(TimeJob(player, silent, false));
        std::printf("       silent hour: ffmpeg %.3f s, cue search %.3f s (cue point %.2f s)\n",
                    ffmpegSilent.back().wall, cueSilent.back().wall, player.CuePoint());
        std::fflush(stdout);
    }
    std::printf("\nmedians of %d runs, side by side:\n", runs);
    Print("ffmpeg -f null", ffmpeg, ffmpeg);
    Print("waveform sampling", wave, ffmpeg);
    Print("cue search", cue, ffmpeg);
    Print("ffmpeg, silent hour", ffmpegSilent, ffmpegSilent);
    Print("cue search, silent", cueSilent, ffmpegSilent);

    if (!std::getenv("PULSE_SERVER")) {
        std::printf("\nopen-to-first-sound: skipped (PULSE_SERVER not set)\n");
        return 0;
    }
    const int device = monitortest::OutputDeviceNamed(sink);
    monitortest::MonitorCapture cap(sink);
    if (device <= 0 || !cap.ok() || !cap.WaitSteady()) {
        std::printf("\nopen-to-first-sound: skipped (no sink %s)\n", sink.c_str());
        return 0;
    }
    player.SetAudioDeviceIndex(device);
    player.SetAutoCue(true); // as the playback window has it
    player.SetAutoGetWave(false);
    std::vector<double> firstSound, openCall, moving;
    for (int i = 0; i < 5; ++i) {
        player.Open(QString());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto t0 = Clock::now();
        player.Open(shortFile);
        openCall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        player.Play();
        while (player.PositionSecs() <= 0 && Clock::now() - t0 < std::chrono::seconds(3))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        moving.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        double ms = -1;
        const auto giveUp = Clock::now() + std::chrono::seconds(3);
        while (!FirstSound(cap, t0, ms) && Clock::now() < giveUp)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (ms >= 0)
            firstSound.push_back(ms);
        player.Stop();
    }
    std::printf("\nopen-to-first-sound on %s (5 runs): median %.1f ms (min %.1f, max %.1f) in "
                "the sink's monitor, whose clock is good to about 20 ms; %.1f ms until the "
                "player's position moves (the server's own account); the Open call itself "
                "%.1f ms\n",
                sink.c_str(), Median(firstSound),
                firstSound.empty() ? 0 : *std::min_element(firstSound.begin(), firstSound.end()),
                firstSound.empty() ? 0 : *std::max_element(firstSound.begin(), firstSound.end()),
                Median(moving), Median(openCall));
    return 0;
}
