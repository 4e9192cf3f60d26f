// What the benchmarks that run decks share: the decks' clock, which a benchmark sets to put a
// boundary a moment ahead, waiting on the event loop, and the recording device of a sink.
#pragma once

#include "AudioLayer.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>

#include <chrono>
#include <functional>
#include <mutex>

namespace deckbench
{

struct DeckClock {
    std::mutex m;
    QDateTime base;
    std::chrono::steady_clock::time_point since;
};

inline DeckClock &Clock()
{
    static DeckClock c;
    return c;
}

// The decks' clock (VmkSetClockForTests(deckbench::Now)): a base that moves on in real time.
inline void SetClock(const QDateTime &t)
{
    DeckClock &c = Clock();
    std::lock_guard<std::mutex> g(c.m);
    c.base = t;
    c.since = std::chrono::steady_clock::now();
}

inline QDateTime Now()
{
    DeckClock &c = Clock();
    std::lock_guard<std::mutex> g(c.m);
    return c.base.addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - c.since)
                               .count());
}

inline void Pump(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

inline bool WaitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The recording device of that driver name (a sink's monitor, "qv_sink_a.monitor"), or -1.
inline int RecordingDevice(const char *driver)
{
    BASS_RecordInit(0);
    BASS_DEVICEINFO info{};
    for (DWORD d = 0; BASS_RecordGetDeviceInfo(d, &info); ++d)
        if (info.driver && QByteArray(info.driver) == driver)
            return int(d);
    return -1;
}

} // namespace deckbench
