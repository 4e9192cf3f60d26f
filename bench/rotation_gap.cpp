// Audio lost or repeated at file rotations, through the deck, for a device deck and a stream
// deck side by side, and how close to its boundary each rotation cuts. Then what a deck does
// when its stream closes or goes quiet, when its server drops it alone (the station going on:
// audio lost or repeated at the join, and the new file's name against when its first sample went
// on air), when its stream cannot be opened (the tries, the redirects followed, how soon it
// records once the server is back), when its monitor is ticked on late, when its starts fail on
// the disk or the encoder (and how soon it records once space is freed), and how long closing
// takes when encoders never end.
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
// Listener-only cuts: a stream deck on the station's chirp (MP3 128 kbit/s, AAC 96 kbit/s) kept
// on the system clock, as a station's source keeps it; the station hangs up on the deck alone
// (/drop), twice, and the deck dials again; the joins are measured from the chirp as above.
// Names: the same on the station's time code, whose every second names itself; each file's
// first sample went on air at the second its first burst names less the burst's place in the
// file, against the time in the file's name.
//
// Needs PULSE_SERVER and QV_STREAM_URL_BASE, as scripts/test.sh sets them:
//   export QV_TEST_RUNTIME=$(mktemp -d); source tests/scripts/services.sh; qv_services_start
//   build/bin/rotation_gap [K=5]
// The failing-start part needs root (a small tmpfs as a full disk). Exits 1 when a rotation
// lost or repeated audio or could not be measured, when a listener-only cut repeated more than
// 50 ms or lost anything, or when a name was more than half a second off. A capture's first audio
// comes a moment after its start (the sound server's start-up); the rotations begin once the device
// deck's audio flows, and that cold start is reported on its own line.
#include "AudioLayer.h"
#include "ConfDecks.h"
#include "DeckBenchSupport.h"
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
#include <QTemporaryFile>
#include <QTimer>

#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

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

using deckbench::Now;
using deckbench::Pump;
using deckbench::RecordingDevice;
using deckbench::SetClock;
using deckbench::StationGet;
using deckbench::WaitFor;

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
    // A frame counter: left bits 0-14, right bits 15-29.
    deckbench::SinkFeeder feeder("qv_sink_a", [](uint64_t n, int16_t &left, int16_t &right) {
        left = int16_t(n & 0x7FFF);
        right = int16_t((n >> 15) & 0x7FFF);
    });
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

// A stream deck whose server hangs up on it `cuts` times, `everyMs` apart, while the station goes
// on. Its files, in order, and how long each reconnection took from the hang-up to recording.
struct Cuts {
    QStringList files;
    std::vector<double> reconnectS;
    bool ok = false;
};

Cuts RecordWithCuts(QWidget &host, const QString &root, const QString &station, const QString &url,
                    const QString &id, const QString &streamBase, int cuts, int everyMs)
{
    Cuts out;
    TConfDeck s = BaseDeck(station, root);
    s.GrabandoURL = true;
    s.URL = url;
    deck::GuardaConfDeck(deck::RutaConfDecks(), 8, s);
    TfrmDeck1 deck(&host, 8);
    deck.FTPActivo = true;
    QObject::connect(&deck, &TfrmDeck1::ArchivoCerrado, &deck,
                     [&](const QString &p) { out.files << p; });
    deck.btnRecordClick();
    if (!WaitFor([&] { return deck.Grabando && !deck.AbriendoURL(); }, 10000)) {
        std::printf("  %s does not record: %s\n", qPrintable(station),
                    qPrintable(deck.lblArchivo->text()));
        return out;
    }
    out.ok = true;
    for (int i = 0; i < cuts; ++i) {
        Pump(everyMs);
        const Clock::time_point cut = Clock::now();
        StationGet(streamBase, "/drop?id=" + id);
        const bool ended = WaitFor([&] { return !deck.Grabando; }, 5000);
        const bool back =
            ended && WaitFor([&] { return deck.Grabando && !deck.AbriendoURL(); }, 10000);
        out.reconnectS.push_back(back ? std::chrono::duration<double>(Clock::now() - cut).count()
                                      : NAN);
        out.ok = out.ok && back;
    }
    Pump(everyMs);
    deck.btnStopClick();
    WaitFor([&] { return int(out.files.size()) == cuts + 1 && !deck.ArchivosPendientes(); }, 10000);
    deck.FormClose();
    return out;
}

// Listener-only cuts on the chirp: audio lost or repeated at each join. False when a join
// repeated more than 50 ms, lost anything, or could not be measured.
bool ListenerCuts(const QString &streamBase, QWidget &host)
{
    const QString rawsink = QCoreApplication::applicationDirPath() + "/qv_rawsink";
    StandIn lame("exec \"" + QFile::encodeName(rawsink) + "\" \"$last\"");
    SetClock(QDateTime(QDate(2024, 5, 13), QTime(17, 0, 0)));
    std::printf("listener-only cuts (the station goes on; its server hangs up on the deck, which "
                "dials again and gets the station's 64 KB burst):\n");
    std::printf("  %-22s %4s %12s %10s %10s\n", "stream", "join", "reconnect", "lost (ms)",
                "repeated");
    bool ok = true;
    struct Case {
        const char *what;
        const char *path;
    } cases[] = {{"MP3 128 kbit/s", "/chirp.mp3"}, {"AAC 96 kbit/s (ADTS)", "/chirp.aac"}};
    for (const Case &c : cases) {
        QTemporaryDir root;
        ChirpIndex chirp;
        if (!chirp.Build(streamBase + c.path + "?burst=16", 16)) {
            std::printf("  %-22s the station's chirp cannot be read\n", c.what);
            ok = false;
            continue;
        }
        const QString id = QString("cut%1%2").arg(getpid()).arg(QFileInfo(c.path).suffix());
        const Cuts cuts =
            RecordWithCuts(host, root.path(), "CORTE", streamBase + c.path + "?clock=wall&id=" + id,
                           id, streamBase, 2, 3000);
        long inside = 0;
        const std::vector<Join> joins = ChirpJoins(cuts.files, chirp, inside);
        for (size_t i = 0; i < joins.size(); ++i) {
            const double reconnect = i < cuts.reconnectS.size() ? cuts.reconnectS[i] : NAN;
            if (!joins[i].measured) {
                std::printf("  %-22s %4zu %10.2f s %10s\n", c.what, i + 1, reconnect, "not found");
                ok = false;
                continue;
            }
            const double lost = 1000.0 * std::max(0L, joins[i].lost) / 44100;
            const double rep = 1000.0 * std::max(0L, -joins[i].lost) / 44100;
            std::printf("  %-22s %4zu %10.2f s %10.1f %10.1f\n", c.what, i + 1, reconnect, lost,
                        rep);
            ok = ok && rep <= 50 && lost == 0;
        }
        if (joins.size() != 2 || !cuts.ok)
            ok = false;
        std::printf("  %-22s files %d, breaks inside files %ld\n", c.what, int(cuts.files.size()),
                    inside);
    }
    QFile::remove(deck::RutaConfDecks());
    return ok;
}

// --- The station's time code -------------------------------------------------------------

struct Burst {
    long pos;
    int code;
};

// The bursts in the left channel of 16-bit stereo samples: where each begins and the second
// (mod 16) it names.
std::vector<Burst> FindBursts(const std::vector<int16_t> &s, int rate)
{
    constexpr int kThreshold = 9000; // a burst's peak is 16000 over a hum of 2000
    std::vector<Burst> out;
    const long frames = long(s.size() / 2);
    const long quiet = long(0.2 * rate);
    const long from = long(0.005 * rate), to = long(0.055 * rate);
    long lastLoud = -quiet - 1;
    bool seenQuiet = false; // a file's first moments may be a burst's end
    for (long i = 0; i < frames; ++i) {
        if (std::abs(int(s[size_t(i) * 2])) <= kThreshold) {
            seenQuiet = seenQuiet || i - lastLoud > quiet;
            continue;
        }
        const bool onset = i - lastLoud > quiet && (seenQuiet || i > quiet);
        lastLoud = i;
        if (!onset || i + to >= frames)
            continue;
        int crossings = 0;
        for (long j = i + from + 1; j < i + to; ++j)
            crossings += (s[size_t(j - 1) * 2] < 0) != (s[size_t(j) * 2] < 0);
        const double hz = crossings / 2.0 / (double(to - from) / rate);
        const long code = std::lround((hz - 1000) / 125);
        if (code < 0 || code >= 16 || std::fabs(hz - 1000 - 125 * code) > 40)
            continue;
        out.push_back({i, int(code)});
    }
    return out;
}

// When a file's first sample went on air (system clock, seconds since the epoch), from its
// first burst; `guess` within 8 s of it. NAN when the file holds no burst.
double FirstSampleOnAir(const QString &path, double guess)
{
    const std::vector<int16_t> s = SamplesOf(path);
    for (const Burst &b : FindBursts(s, 44100)) {
        const double approx = guess + double(b.pos) / 44100;
        double best = NAN, bestDist = 1e9;
        for (long k = std::lround(approx) - 8; k <= std::lround(approx) + 8; ++k) {
            if (((k % 16) + 16) % 16 == b.code && std::fabs(double(k) - approx) < bestDist) {
                bestDist = std::fabs(double(k) - approx);
                best = double(k);
            }
        }
        return best - double(b.pos) / 44100;
    }
    return NAN;
}

// A recording's name (..._yyyyMMdd_HHmmss.xxx) on the system clock, seconds since the epoch;
// the decks' clock is `deckAheadMs` ahead of it.
double NamedAt(const QString &path, qint64 deckAheadMs)
{
    const QString stem = QFileInfo(path).completeBaseName();
    const QDateTime t = QDateTime::fromString(stem.right(15), "yyyyMMdd_HHmmss");
    return t.isValid() ? (t.toMSecsSinceEpoch() - deckAheadMs) / 1000.0 : NAN;
}

// Files named against when their first sample went on air: a fresh connection and one after a
// listener-only cut, with the station's 64 KB burst (4.1 s at 128 kbit/s) and with a burst as
// long as 64 KB is at 64 kbit/s. False when a name is more than half a second off.
bool ReconnectNames(const QString &streamBase, QWidget &host)
{
    const QString rawsink = QCoreApplication::applicationDirPath() + "/qv_rawsink";
    StandIn lame("exec \"" + QFile::encodeName(rawsink) + "\" \"$last\"");
    std::printf("names against when the first sample went on air (the station's time code; "
                "names are to the second):\n");
    std::printf("  %-30s %-30s %12s\n", "burst", "file", "name less air");
    bool ok = true;
    struct Case {
        const char *what;
        const char *query;
    } cases[] = {{"64 KB (4.1 s at 128 kbit/s)", ""}, {"8.2 s (64 KB at 64 kbit/s)", "&burst=8.2"}};
    for (const Case &c : cases) {
        // The layer's own figure, to the millisecond, on a connection of the bench's own.
        const QByteArray u = (streamBase + "/timecode.mp3?direct=1" + c.query).toUtf8();
        const HSTREAM h =
            BASS_StreamCreateURL(u.constData(), 0, BASS_STREAM_DECODE, nullptr, nullptr);
        const int64_t estimateMs = QV_ChannelGetAirTime(h);
        std::vector<int16_t> first;
        std::vector<int16_t> buf(8192);
        while (h && first.size() < size_t(3 * 44100 * 2)) {
            const DWORD got = BASS_ChannelGetData(h, buf.data(), DWORD(buf.size() * 2));
            if (got == DWORD(-1) || got == 0)
                break;
            first.insert(first.end(), buf.begin(), buf.begin() + got / 2);
        }
        BASS_StreamFree(h);
        QTemporaryFile raw;
        if (raw.open()) {
            raw.write(QByteArray(44, '\0'));
            raw.write(reinterpret_cast<const char *>(first.data()), qint64(first.size() * 2));
            raw.flush();
        }
        const double truth = FirstSampleOnAir(raw.fileName(), estimateMs / 1000.0);
        std::printf("  %-30s %-30s %+10.3f s\n", c.what, "the layer's air time, a stream",
                    estimateMs / 1000.0 - truth);

        QTemporaryDir root;
        const QString id = QString("name%1%2").arg(getpid()).arg(QByteArray(c.query).size());
        SetClock(QDateTime(QDate(2024, 5, 13), QTime(17, 20, 0)));
        const qint64 ahead = QDateTime::currentDateTime().msecsTo(Now());
        const Cuts cuts = RecordWithCuts(host, root.path(), "NOMBRE",
                                         streamBase + "/timecode.mp3?id=" + id + c.query, id,
                                         streamBase, 1, 3000);
        for (int i = 0; i < int(cuts.files.size()); ++i) {
            const double named = NamedAt(cuts.files[i], ahead);
            const double air = FirstSampleOnAir(cuts.files[i], named);
            const double off = named - air;
            std::printf("  %-30s %-30s %+10.2f s\n", c.what,
                        i == 0 ? "a deck's file, first connection" : "after the listener-only cut",
                        off);
            ok = ok && std::fabs(off) <= 0.5;
        }
        if (cuts.files.size() != 2)
            ok = false;
    }
    QFile::remove(deck::RutaConfDecks());
    return ok;
}

// A TCP port that refuses connections until Open(), then hands every connection to the
// station's port, both ways.
class Outage
{
public:
    explicit Outage(int stationPort) : m_Station(stationPort)
    {
        // A port that is free now: bound, and let go at once, so that connections are refused
        // until the forwarder listens on it.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            m_Port = ntohs(a.sin_port);
        if (fd >= 0)
            ::close(fd);
    }
    ~Outage()
    {
        m_Stop = true;
        if (m_Thread.joinable())
            m_Thread.join();
    }
    int Port() const { return m_Port; }
    bool Open()
    {
        m_Listen = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(m_Port));
        if (::bind(m_Listen, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(m_Listen, 16) != 0)
            return false;
        m_Thread = std::thread([this] { Run(); });
        return true;
    }

private:
    // Runs on a thread of its own.
    void Run()
    {
        std::vector<std::pair<int, int>> pairs;
        while (!m_Stop) {
            std::vector<pollfd> fds{{m_Listen, POLLIN, 0}};
            for (const auto &p : pairs) {
                fds.push_back({p.first, POLLIN, 0});
                fds.push_back({p.second, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 100) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int c = ::accept(m_Listen, nullptr, nullptr);
                const int s = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(uint16_t(m_Station));
                if (c >= 0 && s >= 0 &&
                    ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
                    pairs.push_back({c, s});
                } else {
                    if (c >= 0)
                        ::close(c);
                    if (s >= 0)
                        ::close(s);
                }
            }
            std::vector<std::pair<int, int>> alive;
            for (size_t k = 0; k < pairs.size(); ++k) {
                bool gone = false;
                for (int side = 0; side < 2 && !gone; ++side) {
                    if (!(fds[1 + 2 * k + size_t(side)].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    const int from = side ? pairs[k].second : pairs[k].first;
                    const int to = side ? pairs[k].first : pairs[k].second;
                    char buf[65536];
                    const ssize_t n = ::read(from, buf, sizeof buf);
                    gone = n <= 0 || ::write(to, buf, size_t(n)) != n;
                }
                if (gone) {
                    ::close(pairs[k].first);
                    ::close(pairs[k].second);
                } else {
                    alive.push_back(pairs[k]);
                }
            }
            pairs = alive;
        }
        for (const auto &p : pairs) {
            ::close(p.first);
            ::close(p.second);
        }
        ::close(m_Listen);
    }
    int m_Station;
    int m_Port = 0;
    int m_Listen = -1;
    std::thread m_Thread;
    std::atomic<bool> m_Stop{false};
};

// A stream deck whose URL cannot be opened: how often it tries in the first 30 s and after,
// how soon it records once the server is back, and how many requests a redirect loop costs an
// opening.
void FailingUrls(const QString &streamBase, QWidget &host)
{
    QTemporaryDir root;
    SetClock(QDateTime(QDate(2024, 5, 13), QTime(17, 40, 0)));
    std::printf("a stream that cannot be opened:\n");
    Outage outage(streamBase.section(':', -1).toInt());
    TConfDeck s = BaseDeck("CAIDA", root.path());
    s.GrabandoURL = true;
    s.URL = QString("http://127.0.0.1:%1/tone440.mp3").arg(outage.Port());
    deck::GuardaConfDeck(deck::RutaConfDecks(), 9, s);
    {
        TfrmDeck1 deck(&host, 9);
        // A tick that finds the deck idle tries to open the stream.
        FiringWatch tries(deck.Timer, [&] { return !deck.Grabando; });
        const Clock::time_point start = Clock::now();
        deck.btnRecordClick();
        Pump(35000);
        const auto since = [&](const Clock::time_point &t) {
            return std::chrono::duration<double>(t - start).count();
        };
        int first30 = 1, after = 0; // the Record button's own try first
        for (const Clock::time_point &t : tries.fired)
            (since(t) < 30 ? first30 : after) += 1;
        std::printf("  refused for 35 s: %d tries in the first 30 s, %d in the 5 s after (every "
                    "%.1f s by then); \"%s\"\n",
                    first30, after, deck.Timer->interval() / 1000.0,
                    qPrintable(deck.lblArchivo->text().section(": ", 1)));
        const Clock::time_point back = Clock::now();
        outage.Open();
        const bool recording = WaitFor([&] { return deck.Grabando && !deck.AbriendoURL(); }, 10000);
        std::printf("  the server back: recording %.2f s later%s\n",
                    std::chrono::duration<double>(Clock::now() - back).count(),
                    recording ? "" : " (not recording)");
        deck.btnStopClick();
        deck.FormClose();
    }
    const QString id = QString("loop%1").arg(getpid());
    s.URL = streamBase + "/loop?id=" + id;
    deck::GuardaConfDeck(deck::RutaConfDecks(), 9, s);
    {
        TfrmDeck1 deck(&host, 9);
        FiringWatch tries(deck.Timer, [&] { return !deck.Grabando; });
        deck.btnRecordClick();
        Pump(5000);
        deck.Timer->stop();
        WaitFor([&] { return !deck.AbriendoURL(); }, 5000);
        const int opened = int(tries.fired.size()) + 1;
        const int requests = StationGet(streamBase, "/connections?id=" + id).trimmed().toInt();
        std::printf("  a redirect loop for 5 s: %d openings, %d requests (%.1f each, the first "
                    "and its redirects); \"%s\"\n",
                    opened, requests, double(requests) / opened,
                    qPrintable(deck.lblArchivo->text().section(": ", 1)));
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
            if (c.fullDisk) {
                // Space freed, whatever the back-off has grown to: how soon the next file.
                const Clock::time_point freed = Clock::now();
                QFile::remove(disk.filePath("filler"));
                const bool recording = WaitFor([&] { return deck.Grabando; }, 30000);
                const double toRecording =
                    std::chrono::duration<double>(Clock::now() - freed).count();
                const bool written =
                    recording &&
                    WaitFor([&] { return QFileInfo(deck.ArchivoActual).size() > 0; }, 10000);
                const double toBytes = std::chrono::duration<double>(Clock::now() - freed).count();
                std::printf("  %-22s space freed: recording %.2f s later, its file on disk %.2f "
                            "s later%s\n",
                            "", toRecording, toBytes,
                            recording && written ? "" : " (not recording)");
            }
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
    const bool cutsOk = ListenerCuts(streamBase, host);
    const bool namesOk = ReconnectNames(streamBase, host);
    FailingUrls(streamBase, host);
    MonitorLag(streamBase);
    FailingStarts(host, 20);
    HungClose(host);
    VmkSetClockForTests({});
    return rotationsOk && cutsOk && namesOk ? 0 : 1;
}
