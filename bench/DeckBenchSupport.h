// What the benchmarks that run decks share: the decks' clock, which a benchmark sets to put a
// boundary a moment ahead, waiting on the event loop, and the recording device of a sink.
#pragma once

#include "AudioLayer.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

// A plain HTTP GET on the loopback test station: the body of its answer, or only its first
// `bytes` or so of a stream that goes on (bytes >= 0); empty when it cannot be asked.
inline QByteArray StationGet(const QString &base, const QString &path, int bytes = -1)
{
    const int port = base.section(':', -1).toInt();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray reply;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const QByteArray req = "GET " + path.toUtf8() + " HTTP/1.0\r\n\r\n";
        if (::write(fd, req.constData(), size_t(req.size())) == req.size()) {
            char buf[4096];
            ssize_t n;
            while ((bytes < 0 || reply.size() < bytes + 512) &&
                   (n = ::read(fd, buf, sizeof buf)) > 0)
                reply.append(buf, int(n));
        }
    }
    if (fd >= 0)
        ::close(fd);
    const int body = reply.indexOf("\r\n\r\n");
    return body < 0 ? QByteArray() : reply.mid(body + 4);
}

// Plays 48 kHz 16-bit stereo into a sink through pacat until destroyed, frame n (from 1) as
// `frame` makes it.
class SinkFeeder
{
public:
    using Frame = std::function<void(uint64_t n, int16_t &left, int16_t &right)>;
    SinkFeeder(const char *sink, Frame frame) : m_frame(std::move(frame))
    {
        const QByteArray cmd = QByteArray("exec pacat --playback --device=") + sink +
                               " --format=s16le --rate=48000 --channels=2 --raw "
                               "--latency-msec=30";
        m_pipe = popen(cmd.constData(), "w");
        if (m_pipe)
            m_thread = std::thread([this] { Run(); });
    }
    ~SinkFeeder()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_pipe)
            pclose(m_pipe);
    }
    SinkFeeder(const SinkFeeder &) = delete;
    SinkFeeder &operator=(const SinkFeeder &) = delete;
    bool Ok() const { return m_pipe != nullptr; }

private:
    // Runs on a thread of its own.
    void Run()
    {
        std::vector<int16_t> block(480 * 2);
        uint64_t n = 1;
        while (!m_stop) {
            for (size_t f = 0; f < 480; ++f, ++n)
                m_frame(n, block[f * 2], block[f * 2 + 1]);
            if (fwrite(block.data(), 2, block.size(), m_pipe) != block.size())
                break;
            fflush(m_pipe);
        }
    }
    Frame m_frame;
    FILE *m_pipe = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

} // namespace deckbench
