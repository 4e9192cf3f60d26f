// Test helper: records the monitor of a PulseAudio sink through the audio layer, with the
// wall-clock time of every block, so that a test can tell when a sound was heard and compare it
// with the moment it called the layer (or the player): the start, a pause, a seek, a stop.
//
// The clock of the capture is estimated from its blocks: a block that arrives at time t holding
// frames up to N was rendered at the latest at t, so frame i was rendered at about
// min(t - N / rate) + i / rate. A null sink renders a little ahead of real time, so the estimate
// errs early by up to a block of the sink (about 20 ms), never late.
#pragma once

#include "AudioLayer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace monitortest {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;

inline int RecordDeviceNamed(const std::string &driver)
{
    BASS_DEVICEINFO info;
    for (DWORD d = 0; BASS_RecordGetDeviceInfo(d, &info); ++d)
        if (driver == info.driver)
            return int(d);
    return -1;
}

inline int OutputDeviceNamed(const std::string &driver)
{
    BASS_DEVICEINFO info;
    for (DWORD d = 0; BASS_GetDeviceInfo(d, &info); ++d)
        if (driver == info.driver)
            return int(d);
    return -1;
}

// A stretch of the capture where the tone sounds, or is silent, for at least 5 ms.
struct SoundRun {
    size_t from, to; // frames
    bool sound;
};

class MonitorCapture
{
public:
    // Starts recording the monitor of `sink` (48 kHz stereo) at once.
    explicit MonitorCapture(const std::string &sink)
    {
        const int dev = RecordDeviceNamed(sink + ".monitor");
        if (dev < 0)
            return;
        BASS_RecordInit(dev);
        BASS_RecordSetDevice(DWORD(dev));
        m_rec = BASS_RecordStart(kRate, 2, 0, &MonitorCapture::Proc, this);
    }
    ~MonitorCapture() { Stop(); }
    bool ok() const { return m_rec != 0; }
    // Waits until the capture has run steadily for a while: a capture that has just started
    // delivers late, and a null sink that nobody listens to renders far ahead and reports that
    // much latency. The clock estimate starts afresh from here. False when nothing arrived.
    bool WaitSteady(std::chrono::milliseconds settle = std::chrono::milliseconds(1000))
    {
        const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(8);
        while (Clock::now() < giveUp) {
            {
                std::lock_guard<std::mutex> g(m_mutex);
                if (m_blocks > 0 && Clock::now() - m_firstBlock >= settle) {
                    m_blocks = 0;
                    m_steadyFrom = m_samples.size() / 2;
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void Stop()
    {
        if (m_rec)
            BASS_ChannelStop(m_rec);
        m_rec = 0;
    }

    // Interleaved stereo samples so far.
    std::vector<int16_t> Samples()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_samples;
    }
    // The wall-clock time at which frame `frame` was rendered.
    Clock::time_point TimeOf(size_t frame)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_origin + std::chrono::microseconds(int64_t(double(frame) * 1e6 / kRate));
    }
    // Sound and silence of the left side (|sample| above 200 is sound), from the moment the
    // capture became steady: what came before may be what the device's capture still held
    // from an earlier recording.
    std::vector<SoundRun> Runs()
    {
        const std::vector<int16_t> s = Samples();
        const size_t frames = s.size() / 2;
        const size_t minQuiet = kRate / 200;
        std::vector<SoundRun> runs;
        bool sound = false;
        size_t start, quiet = 0;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            start = m_steadyFrom;
        }
        for (size_t f = start; f < frames; ++f) {
            if (std::abs(int(s[f * 2])) > 200) {
                if (!sound) {
                    if (f > start)
                        runs.push_back({start, f, false});
                    start = f;
                    sound = true;
                }
                quiet = 0;
            } else if (sound && ++quiet >= minQuiet) {
                runs.push_back({start, f + 1 - quiet, true});
                start = f + 1 - quiet;
                sound = false;
            }
        }
        if (frames > start)
            runs.push_back({start, frames, sound});
        return runs;
    }
    // The stretches of sound of 20 ms or more (a click of a few milliseconds is no sound
    // played).
    std::vector<SoundRun> SoundOnly()
    {
        std::vector<SoundRun> v;
        for (const SoundRun &r : Runs())
            if (r.sound && r.to - r.from >= size_t(kRate / 50))
                v.push_back(r);
        return v;
    }

private:
    static BOOL Proc(HRECORD, const void *buffer, DWORD length, void *user)
    {
        auto *self = static_cast<MonitorCapture *>(user);
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> g(self->m_mutex);
        const auto *p = static_cast<const int16_t *>(buffer);
        self->m_samples.insert(self->m_samples.end(), p, p + length / 2);
        const auto origin = now - std::chrono::microseconds(
                                      int64_t(double(self->m_samples.size() / 2) * 1e6 / kRate));
        if (self->m_samples.size() == size_t(length / 2))
            self->m_firstBlock = now;
        if (self->m_blocks++ == 0 || origin < self->m_origin)
            self->m_origin = origin;
        return TRUE;
    }

    HRECORD m_rec = 0;
    std::mutex m_mutex; // guards the fields below
    std::vector<int16_t> m_samples;
    Clock::time_point m_origin;
    Clock::time_point m_firstBlock;
    int m_blocks = 0; // since the start, or since WaitSteady
    size_t m_steadyFrom = 0;
};

inline double SecondsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Frequency of one side of interleaved stereo from its rising zero crossings.
inline double FrequencyOf(const std::vector<int16_t> &s, int side, size_t fromFrame, size_t toFrame)
{
    int crossings = 0;
    size_t first = 0, last = 0;
    for (size_t f = fromFrame + 1; f < toFrame && f * 2 + side < s.size(); ++f) {
        if (s[(f - 1) * 2 + side] < 0 && s[f * 2 + side] >= 0) {
            if (crossings == 0)
                first = f;
            last = f;
            ++crossings;
        }
    }
    return crossings < 2 ? 0 : double(crossings - 1) * kRate / double(last - first);
}

inline int PeakOf(const std::vector<int16_t> &s, int side, size_t fromFrame, size_t toFrame)
{
    int p = 0;
    for (size_t f = fromFrame; f < toFrame && f * 2 + side < s.size(); ++f)
        p = std::max(p, std::abs(int(s[f * 2 + side])));
    return p;
}

} // namespace monitortest
