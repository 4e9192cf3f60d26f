// Shared fixture of the deck tests: a ConfDecks.ini beside the test program (restored after
// each test), the clock seam, a host widget, a recording root, a log of the test's own, and
// helpers for sound tests (a tone played into a PulseAudio null sink, recording device look-up,
// decoding files back), stand-in encoder programs, small disks and the test station's
// connection counts.
#pragma once

#include "AudioLayer.h"
#include "ConfDecks.h"
#include "Deck1Frm.h"
#include "VmkClock.h"
#include "vmkDebugUtils.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <functional>
#include <mutex>
#include <vector>

#include <ostream>

// Readable QStrings in failure messages.
inline void PrintTo(const QString &s, std::ostream *os) {
    *os << '"' << s.toStdString() << '"';
}

namespace decktest {

// The clock tests set: it moves on in real time from the moment it was set, so that a
// recording deck still sees seconds pass.
inline std::mutex g_ClockMutex;
inline QDateTime g_ClockBase;
inline QElapsedTimer g_ClockSince;

inline void SetClock(const QDateTime &t) {
    {
        std::lock_guard<std::mutex> lock(g_ClockMutex);
        g_ClockBase = t;
        g_ClockSince.start();
    }
    VmkSetClockForTests([] {
        std::lock_guard<std::mutex> lock(g_ClockMutex);
        return g_ClockBase.addMSecs(g_ClockSince.elapsed());
    });
}

inline bool WaitFor(const std::function<bool()> &done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

inline void Pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

inline TConfDeck DeviceDeck(const QString &station) {
    TConfDeck c;
    c.Estacion = station;
    c.Ruta = "/tmp/";
    c.Dispositivo = 0;
    c.Canal = 0;
    c.Muestreo = 48000;
    c.BitRate = 128000;
    c.Formato = 0;
    c.MinArchivo = 60;
    c.Inicio = 0;
    c.Fin = 23;
    return c;
}

class DeckFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_Path = deck::RutaConfDecks();
        QFile f(m_Path);
        m_Existed = f.open(QIODevice::ReadOnly);
        if (m_Existed)
            m_Saved = f.readAll();
        f.close();
        QFile::remove(m_Path);
        ASSERT_TRUE(m_Root.isValid());
        // QV_KEEP_RECORDINGS=1 keeps the recordings for a look after the run.
        if (qEnvironmentVariableIsSet("QV_KEEP_RECORDINGS")) {
            m_Root.setAutoRemove(false);
            std::printf("recordings in %s\n", qPrintable(m_Root.path()));
        }
        SetClock(QDateTime(QDate(2024, 5, 13), QTime(14, 23, 10)));
        ASSERT_TRUE(m_Logs.isValid());
        VmkSetLogRootForTests(m_Logs.path());
    }

    void TearDown() override {
        VmkSetLogRootForTests(QString());
        VmkSetClockForTests({});
        QFile::remove(m_Path);
        if (m_Existed) {
            QFile f(m_Path);
            if (f.open(QIODevice::WriteOnly))
                f.write(m_Saved);
        }
    }

    void WriteSection(int numDeck, TConfDeck c) {
        if (c.Ruta == "/tmp/")
            c.Ruta = m_Root.path() + "/";
        deck::GuardaConfDeck(m_Path, numDeck, c);
    }

    QString ReadConfText() const {
        QFile f(m_Path);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll());
    }

    // Everything the daily log holds so far.
    QString LogText() const {
        QString text;
        QDirIterator it(m_Logs.path(), {"*.log"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(f.readAll());
        }
        return text;
    }

    QWidget m_Host;
    QTemporaryDir m_Root;
    QTemporaryDir m_Logs;
    QString m_Path;
    QByteArray m_Saved;
    bool m_Existed = false;
};

// A TCP listener that never accepts: a client's connection is made by the kernel, its request
// is never answered, and the client waits for its own time-out.
class SilentServer {
public:
    SilentServer() {
        m_Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (m_Fd < 0 || ::bind(m_Fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(m_Fd, 8) != 0)
            return;
        socklen_t len = sizeof a;
        if (::getsockname(m_Fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            m_Port = ntohs(a.sin_port);
    }
    ~SilentServer() {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    int Port() const { return m_Port; }

private:
    int m_Fd = -1;
    int m_Port = 0;
};

// The body of the test station's answer to `path`; empty when it cannot be asked.
inline QByteArray StationGet(const QString &base, const QString &path)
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
            char buf[512];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0)
                reply.append(buf, int(n));
        }
    }
    if (fd >= 0)
        ::close(fd);
    const int body = reply.indexOf("\r\n\r\n");
    return body < 0 ? QByteArray() : reply.mid(body + 4);
}

// The number of connections the test station saw made with ?id=`id`; -1 when it cannot be asked.
inline int StationConnections(const QString &base, const QString &id)
{
    const QByteArray body = StationGet(base, "/connections?id=" + id);
    return body.isEmpty() ? -1 : body.trimmed().toInt();
}

// Stand-in encoder programs for one test: shell scripts named like the real ones ("lame",
// "neroaacenc") in a folder put first on PATH while the object lives. The deck looks for its
// encoders beside the program first, where neither of these names lies but neroaacenc, which is
// why the scripts stand in for lame.
class StandInEncoders {
public:
    StandInEncoders() : m_SavedPath(qgetenv("PATH")) {
        qputenv("PATH", QFile::encodeName(m_Dir.path()) + ":" + m_SavedPath);
    }
    ~StandInEncoders() { qputenv("PATH", m_SavedPath); }
    // `body` runs with the encoder's arguments; "$last" is the output file.
    bool Add(const QString &name, const QByteArray &body) {
        QFile f(m_Dir.filePath(name));
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write("#!/bin/sh\nfor last; do :; done\n" + body + "\n");
        f.close();
        return f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // PATH without any folder that holds lame: the encoder is missing.
    void HideSystemPrograms() { qputenv("PATH", QFile::encodeName(m_Dir.path())); }

private:
    QTemporaryDir m_Dir;
    QByteArray m_SavedPath;
};

// A small tmpfs of the test's own, as a disk that fills up or a file system mounted read-only.
// Needs root; Ok() is false where mounting is not allowed.
class SmallDisk {
public:
    explicit SmallDisk(int kilobytes) {
        const QByteArray dir = QFile::encodeName(m_Dir.path());
        const QByteArray opts = "size=" + QByteArray::number(kilobytes) + "k";
        m_Mounted = ::mount("tmpfs", dir.constData(), "tmpfs", 0, opts.constData()) == 0;
    }
    ~SmallDisk() {
        if (m_Mounted)
            ::umount2(QFile::encodeName(m_Dir.path()).constData(), MNT_DETACH);
    }
    bool Ok() const { return m_Mounted; }
    QString Path() const { return m_Dir.path(); }
    // Fills what is left with one file; Free() removes it again.
    void Fill() {
        QFile f(m_Dir.filePath("filler"));
        if (!f.open(QIODevice::WriteOnly))
            return;
        const QByteArray block(4096, 'x');
        while (f.write(block) == block.size() && f.flush()) {
        }
    }
    void Free() { QFile::remove(m_Dir.filePath("filler")); }
    bool ReadOnly(bool ro) {
        const QByteArray dir = QFile::encodeName(m_Dir.path());
        return ::mount("tmpfs", dir.constData(), "tmpfs",
                       MS_REMOUNT | (ro ? static_cast<unsigned long>(MS_RDONLY) : 0UL),
                       nullptr) == 0;
    }

private:
    QTemporaryDir m_Dir;
    bool m_Mounted = false;
};

// Files below `folder`, recursively.
inline QStringList FilesBelow(const QString &folder) {
    QStringList out;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    out.sort();
    return out;
}

// The paths a deck hands to the upload queue, in order. The connection lives
// with this object, so a deck that outlives it (and hands over a file as it
// closes) never reaches a list that is gone.
class ClosedFiles {
public:
    explicit ClosedFiles(TfrmDeck1 *deck) {
        QObject::connect(deck, &TfrmDeck1::ArchivoCerrado, &m_Context,
                         [this](const QString &path) { m_Paths << path; });
    }
    int count() const { return int(m_Paths.size()); }
    QString at(int i) const { return m_Paths.value(i); }
    const QStringList &Paths() const { return m_Paths; }

private:
    QStringList m_Paths;
    QObject m_Context;
};

// --- Sound ------------------------------------------------------------------------------------

inline bool HaveSound() {
    return !qEnvironmentVariableIsEmpty("PULSE_SERVER");
}

// The recording device whose PulseAudio name is `driver` (e.g. "qv_sink_a.monitor"); -1 when
// there is none.
inline int RecordingDevice(const char *driver) {
    BASS_DEVICEINFO info{};
    for (DWORD d = 0; BASS_RecordGetDeviceInfo(d, &info); ++d) {
        if (info.driver && QByteArray(info.driver) == driver)
            return int(d);
    }
    return -1;
}

// The same, with the device list read from the sound server first when it was not yet.
inline int ListedRecordingDevice(const char *driver) {
    const int d = RecordingDevice(driver);
    if (d >= 0)
        return d;
    BASS_RecordInit(0);
    return RecordingDevice(driver);
}

// Writes a 16-bit stereo WAVE file: a sine of `hz` on the left side only (right silent) when
// leftOnly, else on both sides.
inline bool WriteTone(const QString &path, int seconds, int rate, double hz, bool leftOnly) {
    const uint32_t frames = uint32_t(seconds * rate);
    const uint32_t dataBytes = frames * 4;
    QByteArray b;
    auto u32 = [&](uint32_t v) { b.append(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { b.append(reinterpret_cast<const char *>(&v), 2); };
    b.append("RIFF");
    u32(36 + dataBytes);
    b.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(2);
    u32(uint32_t(rate));
    u32(uint32_t(rate * 4));
    u16(4);
    u16(16);
    b.append("data");
    u32(dataBytes);
    b.reserve(b.size() + int(dataBytes));
    for (uint32_t i = 0; i < frames; ++i) {
        const int16_t v = int16_t(std::lround(12000.0 * std::sin(2 * M_PI * hz * i / rate)));
        u16(uint16_t(v));
        u16(uint16_t(leftOnly ? 0 : v));
    }
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(b) == b.size();
}

// paplay of a WAVE file into a sink, for as long as the object lives.
class TonePlayer {
public:
    TonePlayer(const QString &wav, const QString &sink) {
        m_Proc.setProgram("paplay");
        m_Proc.setArguments({"--device=" + sink, wav});
        m_Proc.start();
        m_Proc.waitForStarted(5000);
    }
    ~TonePlayer() {
        m_Proc.kill();
        m_Proc.waitForFinished(3000);
    }
    bool Running() const { return m_Proc.state() == QProcess::Running; }

private:
    QProcess m_Proc;
};

struct Decoded {
    bool ok = false;
    int chans = 0;
    int rate = 0;
    double seconds = 0;
    double rmsLeft = 0; // over the second half of the file
    double rmsRight = 0;
};

// Decodes a recording back through the audio layer.
inline Decoded Decode(const QString &path) {
    Decoded d;
    const QByteArray p = QFile::encodeName(path);
    const HSTREAM s =
        BASS_StreamCreateFile(FALSE, p.constData(), 0, 0, BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    if (!s)
        return d;
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(s, &info);
    d.chans = int(info.chans);
    d.rate = int(info.freq);
    std::vector<int16_t> buf(8192);
    // Sums per block, so that the levels can be taken over the file's second half: the tone
    // may reach the sink a moment after the capture began.
    std::vector<std::array<double, 3>> blocks; // frames, left, right
    uint64_t frames = 0;
    for (;;) {
        const DWORD got = BASS_ChannelGetData(s, buf.data(), DWORD(buf.size() * 2));
        if (got == DWORD(-1) || got == 0)
            break;
        const size_t samples = got / 2;
        std::array<double, 3> b{0, 0, 0};
        for (size_t i = 0; i + size_t(d.chans) <= samples; i += size_t(d.chans)) {
            b[1] += double(buf[i]) * buf[i];
            const int16_t r = d.chans > 1 ? buf[i + 1] : buf[i];
            b[2] += double(r) * r;
            b[0] += 1;
        }
        frames += uint64_t(b[0]);
        blocks.push_back(b);
    }
    BASS_StreamFree(s);
    if (d.rate > 0)
        d.seconds = double(frames) / d.rate;
    double n = 0, sumL = 0, sumR = 0;
    for (size_t i = blocks.size() / 2; i < blocks.size(); ++i) {
        n += blocks[i][0];
        sumL += blocks[i][1];
        sumR += blocks[i][2];
    }
    if (n > 0) {
        d.rmsLeft = std::sqrt(sumL / n);
        d.rmsRight = std::sqrt(sumR / n);
    }
    d.ok = frames > 0;
    return d;
}

} // namespace decktest
