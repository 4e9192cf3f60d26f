// Audio lost or repeated at file rotations, through the deck, for a device deck and a stream
// deck side by side, and how close to its boundary each rotation cuts. Then what a deck does
// when its stream closes or goes quiet, when its monitor is ticked on late, when its starts
// fail on the disk or the encoder, and how long closing takes when encoders never end.
//
// Rotations: the device deck records the monitor of a null sink fed a frame counter; the stream
// deck records the test station's chirp (128 kbit/s MP3 whose every moment sounds different,
// sent with the 64 KB burst a public server gives a new listener). Both decks write through a
// stand-in encoder named lame that keeps the WAVE stream it is given (qv_rawsink), so each file
// holds exactly the samples the deck handed over. The clock seam puts a minute boundary a moment
// ahead, K times; at each, the decks rotate as they would at the top of an hour. Lost and
// repeated audio comes from the counter (device) and from where the stream's samples fall in a
// decoding of the same chirp (stream); the cut is when the rotation fired against the boundary.
//
// Needs PULSE_SERVER and QV_STREAM_URL_BASE, as scripts/test.sh sets them:
//   export QV_TEST_RUNTIME=$(mktemp -d); source tests/scripts/services.sh; qv_services_start
//   build/bin/rotation_gap [K=5]
// The failing-start part needs root (a small tmpfs as a full disk). Exits 1 when a rotation
// lost or repeated audio or could not be measured. A capture's first audio comes a moment
// after its start (the sound server's start-up); the rotations begin once the device deck's
// audio flows, and that cold start is reported on its own line.
#include "AudioLayer.h"
#include "ConfDecks.h"
#include "Deck1Frm.h"
#include "VmkClock.h"
#include "VmkLevel.h"
#include "vmkDebugUtils.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// The decks' clock: a base that moves on in real time, and can be moved.
std::mutex g_clockMutex;
QDateTime g_clockBase;
Clock::time_point g_clockSince;

void SetClock(const QDateTime &t)
{
    std::lock_guard<std::mutex> g(g_clockMutex);
    g_clockBase = t;
    g_clockSince = Clock::now();
}

QDateTime Now()
{
    std::lock_guard<std::mutex> g(g_clockMutex);
    return g_clockBase.addMSecs(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_clockSince).count());
}

void Pump(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool WaitFor(const std::function<bool()> &done, int ms)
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

int RecordingDevice(const char *driver)
{
    BASS_RecordInit(0);
    BASS_DEVICEINFO info{};
    for (DWORD d = 0; BASS_RecordGetDeviceInfo(d, &info); ++d)
        if (info.driver && QByteArray(info.driver) == driver)
            return int(d);
    return -1;
}

// Feeds pacat a frame counter (left: bits 0-14, right: bits 15-29) until destroyed.
class CounterFeeder
{
public:
    explicit CounterFeeder(const char *sink)
    {
        const QByteArray cmd = QByteArray("exec pacat --playback --device=") + sink +
                               " --format=s16le --rate=48000 --channels=2 --raw "
                               "--latency-msec=30";
        m_pipe = popen(cmd.constData(), "w");
        if (m_pipe)
            m_thread = std::thread([this] { Run(); });
    }
    ~CounterFeeder()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_pipe)
            pclose(m_pipe);
    }
    bool Ok() const { return m_pipe != nullptr; }

private:
    // Runs on a thread of its own.
    void Run()
    {
        std::vector<int16_t> block(480 * 2);
        uint64_t n = 1;
        while (!m_stop) {
            for (size_t f = 0; f < 480; ++f, ++n) {
                block[f * 2] = int16_t(n & 0x7FFF);
                block[f * 2 + 1] = int16_t((n >> 15) & 0x7FFF);
            }
            if (fwrite(block.data(), 2, block.size(), m_pipe) != block.size())
                break;
            fflush(m_pipe);
        }
    }
    FILE *m_pipe = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

// The interleaved 16-bit samples of a WAVE file as qv_rawsink wrote it.
std::vector<int16_t> SamplesOf(const QString &path)
{
    QFile f(path);
    std::vector<int16_t> v;
    if (!f.open(QIODevice::ReadOnly))
        return v;
    const QByteArray b = f.readAll();
    if (b.size() > 44) {
        v.resize(size_t(b.size() - 44) / 2);
        std::memcpy(v.data(), b.constData() + 44, v.size() * 2);
    }
    return v;
}

uint64_t Counter(const std::vector<int16_t> &s, size_t frame)
{
    return uint64_t(uint16_t(s[frame * 2]) & 0x7FFF) |
           (uint64_t(uint16_t(s[frame * 2 + 1]) & 0x7FFF) << 15);
}

// Where a stretch of stereo samples lies in one period of the station's chirp, as the layer
// decodes it.
class ChirpIndex
{
public:
    static constexpr size_t kWindow = 32; // frames that make a key

    bool Build(const QString &url, int seconds)
    {
        const QByteArray u = url.toUtf8();
        const HSTREAM s =
            BASS_StreamCreateURL(u.constData(), 0, BASS_STREAM_DECODE, nullptr, nullptr);
        if (!s)
            return false;
        std::vector<int16_t> buf(8192);
        while (m_ref.size() < size_t(seconds) * 44100 * 2) {
            const DWORD got = BASS_ChannelGetData(s, buf.data(), DWORD(buf.size() * 2));
            if (got == DWORD(-1) || got == 0)
                break;
            m_ref.insert(m_ref.end(), buf.begin(), buf.begin() + got / 2);
        }
        BASS_StreamFree(s);
        // One period from the second second on: the decoder's first frames have settled.
        const size_t frames = m_ref.size() / 2;
        const size_t from = 44100;
        for (size_t f = from; f + kWindow < frames; ++f) {
            const uint64_t k = Key(&m_ref[f * 2]);
            if (m_index.count(k)) {
                m_period = f - m_index[k]; // the chirp came round again
                break;
            }
            m_index[k] = f;
        }
        return m_period > 0;
    }
    // The frame of the reference that `at` (kWindow frames) matches, or -1.
    int64_t Find(const int16_t *at) const
    {
        auto it = m_index.find(Key(at));
        if (it == m_index.end())
            return -1;
        const int16_t *r = &m_ref[it->second * 2];
        return std::memcmp(r, at, kWindow * 4) == 0 ? int64_t(it->second) : -1;
    }
    int64_t Period() const { return int64_t(m_period); }

private:
    static uint64_t Key(const int16_t *p)
    {
        uint64_t h = 1469598103934665603ull;
        for (size_t i = 0; i < kWindow * 2; ++i)
            h = (h ^ uint16_t(p[i])) * 1099511628211ull;
        return h;
    }
    std::vector<int16_t> m_ref;
    std::unordered_map<uint64_t, size_t> m_index;
    size_t m_period = 0;
};

struct Join {
    long lost = 0; // negative: repeated
    bool measured = false;
};

// Joins of consecutive files by the frame counter, and breaks inside the files.
std::vector<Join> CounterJoins(const QStringList &files, long &inside)
{
    std::vector<Join> joins;
    std::vector<std::vector<int16_t>> s;
    for (const QString &f : files)
        s.push_back(SamplesOf(f));
    for (const auto &v : s)
        for (size_t i = 1; i < v.size() / 2; ++i)
            inside += Counter(v, i) != Counter(v, i - 1) + 1;
    for (size_t k = 1; k < s.size(); ++k) {
        Join j;
        if (s[k - 1].size() >= 2 && s[k].size() >= 2) {
            j.lost = long(Counter(s[k], 0)) - long(Counter(s[k - 1], s[k - 1].size() / 2 - 1)) - 1;
            j.measured = true;
        }
        joins.push_back(j);
    }
    return joins;
}

// The same by where the stream's samples fall in the chirp.
std::vector<Join> ChirpJoins(const QStringList &files, const ChirpIndex &chirp, long &inside)
{
    std::vector<Join> joins;
    std::vector<std::vector<int16_t>> s;
    for (const QString &f : files)
        s.push_back(SamplesOf(f));
    const int64_t period = chirp.Period();
    auto wrap = [&](int64_t d) {
        d %= period;
        if (d > period / 2)
            d -= period;
        if (d < -period / 2)
            d += period;
        return d;
    };
    constexpr size_t w = ChirpIndex::kWindow;
    // Inside a file: every half second lies where the last one said it would.
    for (const auto &v : s) {
        const size_t frames = v.size() / 2;
        int64_t last = -1;
        size_t lastAt = 0;
        for (size_t at = 44100; at + w < frames; at += 22050) {
            const int64_t p = chirp.Find(&v[at * 2]);
            if (p < 0)
                continue;
            if (last >= 0 && wrap(p - last - int64_t(at - lastAt)) != 0)
                ++inside;
            last = p;
            lastAt = at;
        }
    }
    for (size_t k = 1; k < s.size(); ++k) {
        Join j;
        const size_t prevFrames = s[k - 1].size() / 2;
        if (prevFrames > w && s[k].size() / 2 > w) {
            const int64_t end = chirp.Find(&s[k - 1][(prevFrames - w) * 2]);
            const int64_t start = chirp.Find(&s[k][0]);
            if (end >= 0 && start >= 0) {
                j.lost = long(wrap(start - (end + int64_t(w))));
                j.measured = true;
            }
        }
        joins.push_back(j);
    }
    return joins;
}

// Notes when a timer fires, before its owner handles it.
class FiringWatch : public QObject
{
public:
    explicit FiringWatch(QTimer *timer, std::function<bool()> counts = {})
        : m_counts(std::move(counts))
    {
        timer->installEventFilter(this);
    }
    std::vector<Clock::time_point> fired;

protected:
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Timer && (!m_counts || m_counts()))
            fired.push_back(Clock::now());
        return false;
    }

private:
    std::function<bool()> m_counts;
};

int RecordingsBelow(const QString &folder)
{
    int n = 0;
    QDirIterator it(folder, {"*.mp3"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

// A stand-in encoder folder put first on PATH while the object lives.
class StandIn
{
public:
    StandIn(const QByteArray &body) : m_saved(qgetenv("PATH"))
    {
        QFile f(m_dir.filePath("lame"));
        if (f.open(QIODevice::WriteOnly)) {
            f.write("#!/bin/sh\nfor last; do :; done\n" + body + "\n");
            f.close();
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("PATH", QFile::encodeName(m_dir.path()) + ":" + m_saved);
    }
    ~StandIn() { qputenv("PATH", m_saved); }

private:
    QTemporaryDir m_dir;
    QByteArray m_saved;
};

TConfDeck BaseDeck(const QString &station, const QString &root)
{
    TConfDeck c;
    c.Estacion = station;
    c.Ruta = root + "/";
    c.Canal = 0;
    c.Muestreo = 48000;
    c.BitRate = 128000;
    c.Formato = 0;
    c.MinArchivo = 1;
    c.Inicio = 0;
    c.Fin = 23;
    c.TarjetaMonitor = 0;
    return c;
}

// False when a rotation lost or repeated audio, or could not be measured.
bool Rotations(int k, const QString &streamBase, QWidget &host)
{
    QTemporaryDir root;
    const int dev = RecordingDevice("qv_sink_a.monitor");
    CounterFeeder feeder("qv_sink_a");
    if (dev < 0 || !feeder.Ok()) {
        std::printf("rotation_gap: no qv_sink_a to feed\n");
        return false;
    }
    ChirpIndex chirp;
    if (!chirp.Build(streamBase + "/chirp.mp3?burst=14", 14)) {
        std::printf("rotation_gap: the station's chirp cannot be read\n");
        return false;
    }
    const QString rawsink = QCoreApplication::applicationDirPath() + "/qv_rawsink";
    StandIn lame("exec \"" + QFile::encodeName(rawsink) + "\" \"$last\"");

    TConfDeck d = BaseDeck("DEVICE", root.path());
    d.Dispositivo = dev;
    TConfDeck s = BaseDeck("STREAM", root.path());
    s.GrabandoURL = true;
    s.URL = streamBase + "/chirp.mp3"; // the station's 64 KB burst
    deck::GuardaConfDeck(deck::RutaConfDecks(), 0, d);
    deck::GuardaConfDeck(deck::RutaConfDecks(), 1, s);
    TfrmDeck1 device(&host, 0);
    TfrmDeck1 stream(&host, 1);
    device.FTPActivo = stream.FTPActivo = true;
    QStringList filesDevice, filesStream;
    QObject::connect(&device, &TfrmDeck1::ArchivoCerrado, &device,
                     [&](const QString &p) { filesDevice << p; });
    QObject::connect(&stream, &TfrmDeck1::ArchivoCerrado, &stream,
                     [&](const QString &p) { filesStream << p; });
    FiringWatch watchDevice(device.tmrCambiaArchivo);
    FiringWatch watchStream(stream.tmrCambiaArchivo);

    SetClock(QDateTime(QDate(2024, 5, 13), QTime(13, 0, 10)));
    QElapsedTimer sinceRecord;
    sinceRecord.start();
    device.btnRecordClick();
    stream.btnRecordClick();
    if (!WaitFor([&] { return device.Grabando && stream.Grabando && !stream.AbriendoURL(); },
                 10000)) {
        std::printf("rotation_gap: the decks do not record: %s / %s\n",
                    qPrintable(device.lblArchivo->text()), qPrintable(stream.lblArchivo->text()));
        return false;
    }
    // A cold capture's first audio comes after the sound server's start-up: the first file
    // would be empty if the first rotation came sooner. The meters show the counter once it
    // flows.
    const bool flowing = WaitFor(
        [&] { return device.LevelL->Level() > -40 || device.LevelR->Level() > -40; }, 10000);
    const qint64 coldMs = sinceRecord.elapsed();
    Pump(2500);
    std::vector<Clock::time_point> boundaries;
    for (int i = 0; i < k; ++i) {
        // A boundary 1.2 s ahead, at the top of the next hour.
        const QDateTime boundary(QDate(2024, 5, 13), QTime(14 + i, 0, 0));
        SetClock(boundary.addMSecs(-1200));
        const Clock::time_point at = Clock::now() + std::chrono::milliseconds(1200);
        device.ProgramaCambioArchivo();
        stream.ProgramaCambioArchivo();
        boundaries.push_back(at);
        Pump(1200 + 1300 + int(i % 3) * 150);
    }
    device.btnStopClick();
    stream.btnStopClick();
    WaitFor([&] { return !device.ArchivosPendientes() && !stream.ArchivosPendientes(); }, 10000);
    Pump(300);

    long insideDevice = 0, insideStream = 0;
    const std::vector<Join> jd = CounterJoins(filesDevice, insideDevice);
    const std::vector<Join> js = ChirpJoins(filesStream, chirp, insideStream);
    std::printf("rotation_gap: %d rotations, through the deck; device deck 48 kHz from a null "
                "sink's monitor, stream deck on the station's 128 kbit/s MP3 with its 64 KB "
                "burst\n",
                k);
    if (flowing)
        std::printf("  cold start: the device deck's first audio %lld ms after Record (the "
                    "rotations began once it flowed)\n",
                    static_cast<long long>(coldMs));
    else
        std::printf("  cold start: no audio from the device deck %lld ms after Record\n",
                    static_cast<long long>(coldMs));
    std::printf("  %-7s %8s %14s %10s %10s\n", "deck", "rotation", "cut vs boundary", "lost (ms)",
                "repeated");
    auto rows = [&](const char *what, const std::vector<Join> &joins, const FiringWatch &w,
                    int rate, long &sumLost, long &sumRepeated, double &worstCut) {
        for (size_t i = 0; i < joins.size(); ++i) {
            const double cut =
                i < w.fired.size() && i < boundaries.size()
                    ? std::chrono::duration<double, std::milli>(w.fired[i] - boundaries[i]).count()
                    : NAN;
            worstCut = std::max(worstCut, std::fabs(cut));
            if (!joins[i].measured) {
                std::printf("  %-7s %8zu %+12.1f ms %10s\n", what, i + 1, cut, "not found");
                continue;
            }
            const long lost = std::max(0L, joins[i].lost);
            const long rep = std::max(0L, -joins[i].lost);
            sumLost += lost;
            sumRepeated += rep;
            std::printf("  %-7s %8zu %+12.1f ms %6ld (%.1f) %6ld\n", what, i + 1, cut, lost,
                        1000.0 * lost / rate, rep);
        }
    };
    long dl = 0, dr = 0, sl = 0, sr = 0;
    double worstCut = 0;
    rows("device", jd, watchDevice, 48000, dl, dr, worstCut);
    rows("stream", js, watchStream, 44100, sl, sr, worstCut);
    const auto measured = [](const std::vector<Join> &joins, int expected) {
        return int(joins.size()) == expected &&
               std::all_of(joins.begin(), joins.end(), [](const Join &j) { return j.measured; });
    };
    std::printf("  files: device %d, stream %d; samples lost / repeated at rotations: device "
                "%ld / %ld, stream %ld / %ld; breaks inside files: device %ld, stream %ld; worst "
                "cut %.1f ms from its boundary\n",
                int(filesDevice.size()), int(filesStream.size()), dl, dr, sl, sr, insideDevice,
                insideStream, worstCut);
    QFile::remove(deck::RutaConfDecks());
    return measured(jd, k) && measured(js, k) && dl == 0 && dr == 0 && sl == 0 && sr == 0 &&
           insideDevice == 0 && insideStream == 0;
}

// A stream deck whose station closes or goes quiet three seconds after it connects: how long
// until the red line, counted from that moment (the connection was made before the stream came
// back to the deck, so this is an upper bound), and how much of what was sent is in the file.
void Outages(const QString &streamBase, QWidget &host)
{
    QTemporaryDir root;
    std::printf("outages (stream deck, 64 KB burst, 128 kbit/s MP3, the station stops 3 s after "
                "connecting):\n");
    for (const char *q : {"closeafter=3", "stallafter=3"}) {
        TConfDeck s = BaseDeck("CORTE", root.path());
        s.GrabandoURL = true;
        s.URL = streamBase + "/tone440.mp3?" + q;
        deck::GuardaConfDeck(deck::RutaConfDecks(), 2, s);
        TfrmDeck1 deck(&host, 2);
        deck.FTPActivo = true;
        QStringList files;
        QObject::connect(&deck, &TfrmDeck1::ArchivoCerrado, &deck,
                         [&](const QString &p) { files << p; });
        SetClock(QDateTime(QDate(2024, 5, 13), QTime(15, 10, 0)));
        deck.btnRecordClick();
        WaitFor([&] { return !deck.AbriendoURL(); }, 10000);
        const Clock::time_point quiet = Clock::now() + std::chrono::seconds(3);
        WaitFor([&] { return !deck.Grabando; }, 20000);
        const double noticed = std::chrono::duration<double>(Clock::now() - quiet).count();
        const QString line = deck.lblArchivo->text();
        deck.Timer->stop();
        WaitFor([&] { return !files.isEmpty(); }, 5000);
        double seconds = -1;
        if (!files.isEmpty()) {
            const QByteArray p = QFile::encodeName(files.first());
            const HSTREAM h = BASS_StreamCreateFile(FALSE, p.constData(), 0, 0,
                                                    BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
            seconds = BASS_ChannelBytes2Seconds(h, BASS_ChannelGetLength(h, BASS_POS_BYTE));
            BASS_StreamFree(h);
        }
        std::printf("  %-13s red line %.2f s after the station stopped; file %.2f s of the "
                    "%.2f s sent; %s\n",
                    q, noticed, seconds, 3.0 + 65536.0 / 16000.0,
                    qPrintable(line.section(": ", 1)));
        deck.FormClose();
    }
    QFile::remove(deck::RutaConfDecks());
}

// The monitor split ticked on two seconds after the stream opened: where it starts against
// what the recording split has reached.
void MonitorLag(const QString &streamBase)
{
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    BASS_SetDevice(0);
    const QByteArray url = (streamBase + "/counter.wav?burst=2").toUtf8();
    const HSTREAM src =
        BASS_StreamCreateURL(url.constData(), 0, BASS_STREAM_DECODE, nullptr, nullptr);
    if (!src)
        return;
    QTemporaryDir dir;
    const HSTREAM rec = BASS_Split_StreamCreate(src, 0, nullptr);
    const HSTREAM mon = BASS_Split_StreamCreate(src, 0, nullptr);
    BASS_ChannelStop(mon);
    const QByteArray cmd = "sh -c \"cat > '" + QFile::encodeName(dir.filePath("m.wav")) + "'\"";
    BASS_ChannelPlay(rec, FALSE);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const uint64_t live = BASS_ChannelGetPosition(rec, BASS_POS_BYTE) / 4;
    const HENCODE e = BASS_Encode_Start(mon, cmd.constData(), 0, nullptr, nullptr);
    BASS_ChannelPlay(mon, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    BASS_Encode_Stop(e);
    BASS_StreamFree(mon);
    BASS_StreamFree(rec);
    BASS_StreamFree(src);
    BASS_Encode_WaitExit(e, 3000);
    const std::vector<int16_t> m = SamplesOf(dir.filePath("m.wav"));
    if (m.size() < 2)
        return;
    std::printf("monitor ticked on 2 s after opening: starts %.0f ms behind the recording\n",
                1000.0 * (double(live) - double(Counter(m, 0))) / 44100.0);
}

// A device deck whose starts keep failing for `seconds`: on a full disk, and with an encoder
// that exits at once. Files left, upload entries, tries and log lines.
void FailingStarts(QWidget &host, int seconds)
{
    QTemporaryDir disk;
    const bool mounted =
        ::mount("tmpfs", QFile::encodeName(disk.path()).constData(), "tmpfs", 0, "size=256k") == 0;
    const int dev = RecordingDevice("qv_sink_a.monitor");
    std::printf("failing starts, %d s each:\n", seconds);
    struct Case {
        const char *what;
        bool fullDisk;
    } cases[] = {{"full disk", true}, {"encoder exits at once", false}};
    for (const Case &c : cases) {
        if (c.fullDisk && !mounted) {
            std::printf("  %-22s skipped: cannot mount a tmpfs (needs root)\n", c.what);
            continue;
        }
        QTemporaryDir root;
        const QString ruta = c.fullDisk ? disk.path() : root.path();
        if (c.fullDisk) {
            QFile f(disk.filePath("filler"));
            f.open(QIODevice::WriteOnly);
            const QByteArray block(4096, 'x');
            while (f.write(block) == block.size() && f.flush()) {
            }
        }
        std::unique_ptr<StandIn> lame;
        if (!c.fullDisk)
            lame = std::make_unique<StandIn>(": > \"$last\"; exit 1");
        QTemporaryDir logs;
        VmkSetLogRootForTests(logs.path());
        TConfDeck d = BaseDeck("FALLA", ruta);
        d.Dispositivo = dev;
        deck::GuardaConfDeck(deck::RutaConfDecks(), 3, d);
        int queued = 0;
        {
            TfrmDeck1 deck(&host, 3);
            deck.FTPActivo = true;
            QObject::connect(&deck, &TfrmDeck1::ArchivoCerrado, &deck, [&] { ++queued; });
            SetClock(QDateTime(QDate(2024, 5, 13), QTime(16, 0, 0)));
            // A tick that finds the deck idle tries to start it.
            FiringWatch ticks(deck.Timer, [&] { return !deck.Grabando; });
            deck.btnRecordClick();
            Pump(seconds * 1000);
            std::printf("  %-22s %d tries, next in %d s; %d files left, %d queued; ", c.what,
                        int(ticks.fired.size()) + 1, deck.Timer->interval() / 1000,
                        RecordingsBelow(ruta), queued);
            std::printf("\"%s\"\n", qPrintable(deck.lblArchivo->text().section(": ", 1)));
            deck.FormClose();
        }
        int lines = 0;
        QDirIterator it(logs.path(), {"*.log"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly))
                lines += int(f.readAll().count('\n'));
        }
        std::printf("  %-22s log lines written: %d\n", "", lines);
        VmkSetLogRootForTests(QString());
    }
    if (mounted)
        ::umount2(QFile::encodeName(disk.path()).constData(), MNT_DETACH);
    QFile::remove(deck::RutaConfDecks());
}

// Four decks whose encoders never end, closed together as the main window closes them.
void HungClose(QWidget &host)
{
    QTemporaryDir root;
    StandIn lame("exec sleep 600");
    const int dev = RecordingDevice("qv_sink_a.monitor");
    std::vector<std::unique_ptr<TfrmDeck1>> decks;
    QList<TfrmDeck1 *> list;
    for (int i = 0; i < 4; ++i) {
        TConfDeck d = BaseDeck(QString("CIERRE%1").arg(i), root.path());
        d.Dispositivo = dev;
        deck::GuardaConfDeck(deck::RutaConfDecks(), 4 + i, d);
        decks.push_back(std::make_unique<TfrmDeck1>(&host, 4 + i));
        decks.back()->btnRecordClick();
        list << decks.back().get();
    }
    Pump(1000);
    QElapsedTimer t;
    t.start();
    TfrmDeck1::CierraDecks(list);
    std::printf("closing 4 decks whose encoders never end: %.2f s (each encoder killed)\n",
                t.elapsed() / 1000.0);
    decks.clear();
    QFile::remove(deck::RutaConfDecks());
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const int k = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const QString streamBase = qEnvironmentVariable("QV_STREAM_URL_BASE");
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER") || streamBase.isEmpty()) {
        std::printf("rotation_gap: PULSE_SERVER or QV_STREAM_URL_BASE not set; start "
                    "tests/scripts/services.sh\n");
        return 0;
    }
    VmkSetClockForTests(Now);
    QFile::remove(deck::RutaConfDecks());
    QWidget host;
    const bool rotationsOk = Rotations(k, streamBase, host);
    Outages(streamBase, host);
    MonitorLag(streamBase);
    FailingStarts(host, 20);
    HungClose(host);
    VmkSetClockForTests({});
    return rotationsOk ? 0 : 1;
}
