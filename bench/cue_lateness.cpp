// When the player's cue event comes against the end of the sound it marks, on a recording made
// by lame: 2 s of tone and 1 s of silence (the cue search puts the cue where the tone ends), and
// 3 s of tone to the file's end (no cue point: the event comes at the end). For each run:
//   - the length the player reports beside the samples encoded (ms),
//   - where the heard position was when the event ran on the main thread, against the tone's
//     end in the file (ms, + late),
//   - when the event ran against when the tone's end was heard on the null sink's monitor (ms,
//     + late). The monitor's clock errs early by up to a block of the sink (about 20 ms), so
//     this figure can read up to that much later than the event really was.
//
// Needs PULSE_SERVER (tests/scripts/service-pulse.sh). Usage:
//   cue_lateness [runs=5] [sink=qv_sink_b]
#include "VmkDXPlayer.h"

#include "../tests/common/MonitorCapture.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using monitortest::Clock;
constexpr int kRate = 44100;

void WaitFor(const std::function<bool()> &cond, int ms)
{
    const auto giveUp = Clock::now() + std::chrono::milliseconds(ms);
    while (!cond() && Clock::now() < giveUp) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// A stereo 16-bit WAV of `seconds`, a 440 Hz tone at half scale up to `toneUntil`.
bool WriteTone(const QString &path, double seconds, double toneUntil)
{
    const size_t frames = size_t(std::llround(seconds * kRate));
    const size_t loud = size_t(std::llround(toneUntil * kRate));
    std::vector<int16_t> pcm(frames * 2);
    for (size_t f = 0; f < loud; ++f)
        pcm[2 * f] = pcm[2 * f + 1] =
            int16_t(std::lrint(16383 * std::sin(2 * M_PI * 440 * f / kRate)));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const auto u32 = [&](uint32_t v) { file.write(reinterpret_cast<const char *>(&v), 4); };
    const auto u16 = [&](uint16_t v) { file.write(reinterpret_cast<const char *>(&v), 2); };
    const uint32_t bytes = uint32_t(pcm.size() * 2);
    file.write("RIFF", 4);
    u32(36 + bytes);
    file.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(kRate);
    u32(kRate * 4);
    u16(4);
    u16(16);
    file.write("data", 4);
    u32(bytes);
    file.write(reinterpret_cast<const char *>(pcm.data()), bytes);
    return file.flush();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string sink = argc > 2 ? argv[2] : "qv_sink_b";
    if (!std::getenv("PULSE_SERVER")) {
        std::fprintf(stderr, "cue_lateness: PULSE_SERVER is not set\n");
        return 1;
    }
    QTemporaryDir dir;
    const struct {
        const char *what;
        double seconds, toneUntil;
    } files[] = {{"cue where the tone ends (2 s of 3)", 3.0, 2.0},
                 {"tone to the end (3 s)", 3.0, 3.0}};

    QWidget owner;
    TVmkDXPlayer player(&owner);
    const int device = monitortest::OutputDeviceNamed(sink);
    if (device <= 0) {
        std::fprintf(stderr, "cue_lateness: no output device %s\n", sink.c_str());
        return 1;
    }
    player.SetAudioDeviceIndex(device);
    player.SetAutoCue(true);
    for (const auto &f : files) {
        const QString wav = dir.filePath("tone.wav"), mp3 = dir.filePath("XH111.mp3");
        const std::string lame =
            "lame --quiet -h -b 128 '" + wav.toStdString() + "' '" + mp3.toStdString() + "'";
        if (!WriteTone(wav, f.seconds, f.toneUntil) || std::system(lame.c_str()) != 0) {
            std::fprintf(stderr, "cue_lateness: could not make the file\n");
            return 1;
        }
        std::printf("%s, lame -h -b 128:\n", f.what);
        std::vector<double> lengthMs, positionMs, heardMs;
        for (int run = 0; run < runs; ++run) {
            bool found = false, stopped = false;
            Clock::time_point tCue;
            double atCue = -1;
            player.OnCueFound = [&](QObject *) { found = true; };
            player.OnCueReached = [&](QObject *) {
                tCue = Clock::now();
                atCue = player.PositionSecs();
            };
            player.OnStop = [&](QObject *) { stopped = true; };
            monitortest::MonitorCapture capture(sink);
            capture.WaitSteady();
            player.Open(mp3);
            WaitFor([&] { return found; }, 5000);
            player.Play();
            WaitFor([&] { return stopped; }, 10000);
            // The monitor's blocks of the end still on their way.
            WaitFor([] { return false; }, 300);
            capture.Stop();
            const auto sound = capture.SoundOnly();
            if (!found || !stopped || atCue < 0 || sound.empty()) {
                std::printf("  run %d: no cue event or no sound heard\n", run + 1);
                continue;
            }
            lengthMs.push_back((player.LengthSecs() - f.seconds) * 1000);
            positionMs.push_back((atCue - f.toneUntil) * 1000);
            heardMs.push_back(monitortest::SecondsBetween(capture.TimeOf(sound.back().to), tCue) *
                              1000);
            std::printf("  run %d: length %+7.2f ms, position at the event %+6.1f ms, event "
                        "after the heard end %+6.1f ms\n",
                        run + 1, lengthMs.back(), positionMs.back(), heardMs.back());
            std::fflush(stdout);
        }
        std::printf("  median: length %+7.2f ms, position at the event %+6.1f ms, event after the "
                    "heard end %+6.1f ms\n\n",
                    Median(lengthMs), Median(positionMs), Median(heardMs));
    }
    return 0;
}
