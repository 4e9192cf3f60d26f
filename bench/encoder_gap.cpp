// Audio lost or repeated where the encoders' files meet, through the deck, with the real
// encoders: (1) an encoder killed with SIGKILL while it records, on a stream deck writing MP3
// (lame), a stream deck writing M4A (neroaacenc) and a device deck writing MP3; (2) the joins
// of consecutive M4A files at rotations.
//
// Every signal is a rising chirp whose pitch tells where in its period a moment lies: the
// stream decks record the test station's /chirp.mp3 (sent with the 64 KB burst a public server
// gives a new listener), the device decks a chirp of our own played into a null sink. Each
// file is decoded after the run (through the audio layer's reader, and for the M4A joins also
// through ffmpeg), and where its first and last samples lie in the chirp is found by the pitch
// and then, to the sample, by correlation with one period of the chirp as decoded. A join's
// gap (where the next file begins less where the last one ended) is audio lost; a negative
// one is audio repeated. For a kill, "restart" is the time from the kill until the deck has
// its next file and encoder, and what is lost is what the dead program held (lame keeps about
// a quarter second of its output in its buffers). Exits 1 when a join was not measured or an
// M4A join through our reader is off by more than 2 ms.
//
// Needs PULSE_SERVER and QV_STREAM_URL_BASE, as scripts/test.sh sets them:
//   export QV_TEST_RUNTIME=$(mktemp -d); source tests/scripts/services.sh; qv_services_start
//   build/bin/encoder_gap [JOINS=4]
#include "AudioLayer.h"
#include "ConfDecks.h"
#include "DeckBenchSupport.h"
#include "Deck1Frm.h"
#include "VmkClock.h"
#include "VmkLevel.h"

#include <QApplication>
#include <QDateTime>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

using deckbench::Now;
using deckbench::Pump;
using deckbench::RecordingDevice;
using deckbench::SetClock;
using deckbench::WaitFor;

TConfDeck BaseDeck(const QString &station, const QString &root, int formato)
{
    TConfDeck c;
    c.Estacion = station;
    c.Ruta = root + "/";
    c.Canal = 0;
    c.Muestreo = 48000;
    c.BitRate = formato == 0 ? 128000 : 96000;
    c.Formato = uint8_t(formato);
    c.MinArchivo = 1;
    c.Inicio = 0;
    c.Fin = 23;
    c.TarjetaMonitor = 0;
    return c;
}

// Our own encoder child of that program name, or -1.
pid_t EncoderChild(const char *program)
{
    const QByteArray name = QByteArray("(") + program + ")";
    QDirIterator it("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString dir = it.next();
        QFile stat(dir + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray s = stat.readAll();
        const int close = s.lastIndexOf(')');
        const QList<QByteArray> rest = s.mid(close + 2).split(' ');
        if (rest.size() > 2 && rest.at(1).toInt() == getpid() && s.contains(name))
            return pid_t(dir.section('/', -1).toInt());
    }
    return -1;
}

// The device decks' chirp: 200 to 4000 Hz over kChirpSeconds, then again, at 48 kHz.
constexpr int kDeviceRate = 48000;
constexpr int kChirpSeconds = 10;

int16_t DeviceChirp(uint64_t n)
{
    const double period = double(kDeviceRate) * kChirpSeconds;
    const double k = std::fmod(double(n), period);
    const double phase = 2 * M_PI * (200 * k + 3800 * k * k / (2 * period)) / kDeviceRate;
    return int16_t(std::lrint(12000 * std::sin(phase)));
}

// One period of a chirp (mono), and where a stretch of a decoding lies in it: by its pitch
// (zero crossings against those of the period), then to the sample by correlation.
class ChirpPeriod
{
public:
    static constexpr size_t kWindow = 4096;
    static constexpr size_t kStep = 256;

    void Set(std::vector<int16_t> period)
    {
        m_ref = std::move(period);
        m_pitch.clear();
        for (size_t at = 0; at + kWindow <= m_ref.size(); at += kStep)
            m_pitch.push_back(Crossings(&m_ref[at]));
    }
    size_t Size() const { return m_ref.size(); }

    // Where `s[at, at + kWindow)` lies in the period, or -1 when it matches nowhere well.
    int64_t Find(const std::vector<int16_t> &s, size_t at) const
    {
        if (at + kWindow > s.size() || m_ref.empty())
            return -1;
        const int c = Crossings(&s[at]);
        // The few places of the period with that pitch, each refined.
        std::vector<size_t> cand;
        for (size_t i = 0; i < m_pitch.size(); ++i)
            if (std::abs(m_pitch[i] - c) <= 2)
                cand.push_back(i * kStep);
        double best = 0.6; // normalised correlation it must beat
        int64_t where = -1;
        const int64_t n = int64_t(m_ref.size());
        for (size_t base : cand) {
            for (int64_t lag = -int64_t(2 * kStep); lag <= int64_t(2 * kStep); ++lag) {
                const int64_t p = ((int64_t(base) + lag) % n + n) % n;
                double xy = 0, xx = 0, yy = 0;
                for (size_t i = 0; i < kWindow; i += 2) {
                    const double x = s[at + i], y = m_ref[size_t((p + int64_t(i)) % n)];
                    xy += x * y;
                    xx += x * x;
                    yy += y * y;
                }
                const double r = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
                if (r > best) {
                    best = r;
                    where = p;
                }
            }
        }
        if (where < 0)
            return -1;
        // Every sample of the best stretch, around it.
        double bestFull = -1;
        int64_t exact = where;
        for (int64_t lag = -2; lag <= 2; ++lag) {
            const int64_t p = ((where + lag) % n + n) % n;
            double xy = 0, xx = 0, yy = 0;
            for (size_t i = 0; i < kWindow; ++i) {
                const double x = s[at + i], y = m_ref[size_t((p + int64_t(i)) % n)];
                xy += x * y;
                xx += x * x;
                yy += y * y;
            }
            const double r = xy / std::sqrt(xx * yy + 1);
            if (r > bestFull) {
                bestFull = r;
                exact = p;
            }
        }
        return exact;
    }
    // A difference of positions in the period, folded to within half a period.
    int64_t Wrap(int64_t d) const
    {
        const int64_t n = int64_t(m_ref.size());
        d %= n;
        if (d > n / 2)
            d -= n;
        if (d < -n / 2)
            d += n;
        return d;
    }

private:
    static int Crossings(const int16_t *p)
    {
        int c = 0;
        for (size_t i = 1; i < kWindow; ++i)
            c += p[i - 1] < 0 && p[i] >= 0;
        return c;
    }
    std::vector<int16_t> m_ref;
    std::vector<int> m_pitch;
};

// Mono 16-bit samples of a file as the audio layer's reader decodes it.
std::vector<int16_t> DecodeLayer(const QString &path, int &rate)
{
    const QByteArray p = QFile::encodeName(path);
    const HSTREAM h = BASS_StreamCreateFile(
        FALSE, p.constData(), 0, 0, BASS_STREAM_DECODE | BASS_STREAM_PRESCAN | BASS_SAMPLE_MONO);
    std::vector<int16_t> out;
    rate = 0;
    if (!h)
        return out;
    BASS_CHANNELINFO info{};
    if (BASS_ChannelGetInfo(h, &info))
        rate = int(info.freq);
    std::vector<int16_t> buf(16384);
    for (;;) {
        const DWORD got = BASS_ChannelGetData(h, buf.data(), DWORD(buf.size() * 2));
        if (got == DWORD(-1) || got == 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + got / 2);
    }
    BASS_StreamFree(h);
    return out;
}

// The same through the ffmpeg program.
std::vector<int16_t> DecodeFfmpeg(const QString &path)
{
    QProcess p;
    p.start("ffmpeg", {"-nostdin", "-v", "quiet", "-i", path, "-f", "s16le", "-ac", "1", "-"});
    p.waitForFinished(60000);
    const QByteArray b = p.readAllStandardOutput();
    std::vector<int16_t> v(size_t(b.size()) / 2);
    std::memcpy(v.data(), b.constData(), v.size() * 2);
    return v;
}

QString Probe(const QString &path, const QString &entry)
{
    QProcess p;
    p.start("ffprobe", {"-v", "quiet", "-show_entries", entry, "-of", "default=nw=1:nk=1", path});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Where a decoding's first and last samples lie in the chirp (-1: not found). The first few
// thousand samples are skipped in the search (a file whose decoder delay was not declared
// begins with it) and counted back.
struct Ends {
    int64_t first = -1, last = -1;
};

Ends EndsOf(const std::vector<int16_t> &s, const ChirpPeriod &chirp)
{
    Ends e;
    const size_t w = ChirpPeriod::kWindow;
    if (s.size() < 6 * w)
        return e;
    const int64_t n = int64_t(chirp.Size());
    for (size_t at = 2 * w; at < 5 * w && e.first < 0; at += w / 2) {
        const int64_t p = chirp.Find(s, at);
        if (p >= 0)
            e.first = ((p - int64_t(at)) % n + n) % n;
    }
    for (size_t back = 2 * w; back < 5 * w && e.last < 0; back += w / 2) {
        const size_t at = s.size() - back;
        const int64_t p = chirp.Find(s, at);
        if (p >= 0)
            e.last = (p + int64_t(back) - 1) % n;
    }
    return e;
}

// Samples lost (negative: repeated) where `next` follows `prev`; false when not measured.
bool JoinGap(const Ends &prev, const Ends &next, const ChirpPeriod &chirp, int64_t &gap)
{
    if (prev.last < 0 || next.first < 0)
        return false;
    gap = chirp.Wrap(next.first - prev.last - 1);
    return true;
}

// One period of the station's chirp, as the layer decodes it, at 44100 Hz.
bool StationChirp(const QString &streamBase, ChirpPeriod &chirp)
{
    const QByteArray u = (streamBase + "/chirp.mp3?burst=24").toUtf8();
    const HSTREAM s = BASS_StreamCreateURL(u.constData(), 0, BASS_STREAM_DECODE | BASS_SAMPLE_MONO,
                                           nullptr, nullptr);
    if (!s)
        return false;
    std::vector<int16_t> all, buf(8192);
    while (all.size() < size_t(22) * 44100) {
        const DWORD got = BASS_ChannelGetData(s, buf.data(), DWORD(buf.size() * 2));
        if (got == DWORD(-1) || got == 0)
            break;
        all.insert(all.end(), buf.begin(), buf.begin() + got / 2);
    }
    BASS_StreamFree(s);
    // The loop is 383 MP3 frames of 1152 samples.
    const size_t period = 383 * 1152;
    if (all.size() < 44100 + period)
        return false;
    chirp.Set(std::vector<int16_t>(all.begin() + 44100, all.begin() + long(44100 + period)));
    return true;
}

void DeviceChirpPeriod(ChirpPeriod &chirp)
{
    std::vector<int16_t> v(size_t(kDeviceRate) * kChirpSeconds);
    for (size_t n = 0; n < v.size(); ++n)
        v[n] = DeviceChirp(n);
    chirp.Set(std::move(v));
}

struct KillCase {
    const char *what;
    bool stream;
    int formato;
    const char *program;
};

// Records, kills the encoder, records on, stops; prints the restart and the join.
bool KillJoin(const KillCase &c, const QString &streamBase, int device, QWidget &host, int index)
{
    QTemporaryDir root;
    TConfDeck d = BaseDeck(QString("KILL%1").arg(index), root.path(), c.formato);
    if (c.stream) {
        d.GrabandoURL = true;
        d.URL = streamBase + "/chirp.mp3";
    } else {
        d.Dispositivo = device;
    }
    deck::GuardaConfDeck(deck::RutaConfDecks(), index, d);
    QStringList files;
    double restartMs = -1;
    {
        TfrmDeck1 deck(&host, index);
        deck.FTPActivo = true;
        QObject::connect(&deck, &TfrmDeck1::ArchivoCerrado, &deck,
                         [&](const QString &p) { files << p; });
        SetClock(QDateTime(QDate(2024, 5, 13), QTime(10, 0, 10)));
        deck.btnRecordClick();
        if (!WaitFor([&] { return deck.Grabando && !deck.AbriendoURL(); }, 10000) ||
            !WaitFor([&] { return deck.LevelL->Level() > -40; }, 10000)) {
            std::printf("  %-22s the deck does not record: %s\n", c.what,
                        qPrintable(deck.lblArchivo->text()));
            return false;
        }
        Pump(8000); // past the five seconds after which a recording counts as working
        const QString first = deck.ArchivoActual;
        const pid_t victim = EncoderChild(c.program);
        if (victim <= 0) {
            std::printf("  %-22s no %s to kill\n", c.what, c.program);
            return false;
        }
        const Clock::time_point killed = Clock::now();
        ::kill(victim, SIGKILL);
        if (WaitFor(
                [&] {
                    return deck.Grabando && !deck.AbriendoURL() && deck.ArchivoActual != first &&
                           EncoderChild(c.program) > 0;
                },
                20000))
            restartMs = std::chrono::duration<double, std::milli>(Clock::now() - killed).count();
        Pump(5000);
        deck.btnStopClick();
        WaitFor([&] { return !deck.ArchivosPendientes(); }, 15000);
        Pump(200);
        deck.FormClose();
    }
    files.sort(); // by the names' time
    ChirpPeriod chirp;
    if (c.stream) {
        if (!StationChirp(streamBase, chirp)) {
            std::printf("  %-22s the station's chirp cannot be read\n", c.what);
            return false;
        }
    } else {
        DeviceChirpPeriod(chirp);
    }
    int64_t gap = 0;
    bool measured = false;
    int rate = 0;
    if (files.size() == 2) {
        const std::vector<int16_t> a = DecodeLayer(files[0], rate);
        const std::vector<int16_t> b = DecodeLayer(files[1], rate);
        measured = JoinGap(EndsOf(a, chirp), EndsOf(b, chirp), chirp, gap);
    }
    if (!measured) {
        std::printf("  %-22s restart %6.0f ms; join not measured (%d files)\n", c.what, restartMs,
                    int(files.size()));
        return false;
    }
    std::printf("  %-22s restart %6.0f ms; lost %7.1f ms, repeated %7.1f ms\n", c.what, restartMs,
                gap > 0 ? 1000.0 * double(gap) / rate : 0.0,
                gap < 0 ? -1000.0 * double(gap) / rate : 0.0);
    return true;
}

// An M4A device deck rotated `k` times: each join as our reader and ffmpeg decode the files,
// and what ffprobe says of each file against its decoded length.
bool M4aJoins(int k, int device, QWidget &host)
{
    QTemporaryDir root;
    TConfDeck d = BaseDeck("JOIN", root.path(), 1);
    d.Dispositivo = device;
    deck::GuardaConfDeck(deck::RutaConfDecks(), 9, d);
    QStringList files;
    {
        TfrmDeck1 deck(&host, 9);
        deck.FTPActivo = true;
        QObject::connect(&deck, &TfrmDeck1::ArchivoCerrado, &deck,
                         [&](const QString &p) { files << p; });
        SetClock(QDateTime(QDate(2024, 5, 13), QTime(13, 0, 10)));
        deck.btnRecordClick();
        if (!WaitFor([&] { return deck.Grabando && deck.LevelL->Level() > -40; }, 10000)) {
            std::printf("encoder_gap: the M4A deck does not record: %s\n",
                        qPrintable(deck.lblArchivo->text()));
            return false;
        }
        Pump(2500);
        for (int i = 0; i < k; ++i) {
            const QDateTime boundary(QDate(2024, 5, 13), QTime(14 + i, 0, 0));
            SetClock(boundary.addMSecs(-1200));
            deck.ProgramaCambioArchivo();
            Pump(1200 + 2300 + (i % 3) * 170);
        }
        deck.btnStopClick();
        WaitFor([&] { return !deck.ArchivosPendientes(); }, 15000);
        Pump(200);
        deck.FormClose();
    }
    files.sort();
    ChirpPeriod chirp;
    DeviceChirpPeriod(chirp);
    std::printf("M4A joins (device deck, 48 kHz, 96 kbit/s, %d rotations; the rotation itself "
                "loses nothing):\n",
                k);
    std::printf("  %-5s %22s %22s\n", "join", "our reader: gap (ms)", "ffmpeg: gap (ms)*");
    bool ok = int(files.size()) == k + 1;
    double worst = 0;
    std::vector<Ends> layer, ffmpeg;
    std::vector<size_t> lengths;
    for (const QString &f : files) {
        int rate = 0;
        const std::vector<int16_t> s = DecodeLayer(f, rate);
        lengths.push_back(s.size());
        layer.push_back(EndsOf(s, chirp));
        ffmpeg.push_back(EndsOf(DecodeFfmpeg(f), chirp));
    }
    for (int i = 1; i < int(files.size()); ++i) {
        int64_t g1 = 0, g2 = 0;
        const bool m1 = JoinGap(layer[size_t(i - 1)], layer[size_t(i)], chirp, g1);
        const bool m2 = JoinGap(ffmpeg[size_t(i - 1)], ffmpeg[size_t(i)], chirp, g2);
        ok = ok && m1;
        if (m1)
            worst = std::max(worst, std::fabs(1000.0 * double(g1) / kDeviceRate));
        std::printf("  %-5d %22s %22s\n", i,
                    m1 ? qPrintable(QString::number(1000.0 * double(g1) / kDeviceRate, 'f', 2))
                       : "not found",
                    m2 ? qPrintable(QString::number(1000.0 * double(g2) / kDeviceRate, 'f', 2))
                       : "not found");
    }
    for (int i = 0; i < int(files.size()); ++i)
        std::printf("  file %d: ffprobe start_time %s, duration %s; our reader %.6f s\n", i + 1,
                    qPrintable(Probe(files[i], "format=start_time")),
                    qPrintable(Probe(files[i], "format=duration")),
                    double(lengths[size_t(i)]) / kDeviceRate);
    std::printf("  * ffmpeg decodes each file's last frame whole: its padding (up to 1024 samples, "
                "whatever the file declares) stands between the files, as a negative gap\n");
    std::printf("  worst join through our reader: %.2f ms\n", worst);
    return ok && worst <= 2.0;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const int joins = argc > 1 ? std::max(1, atoi(argv[1])) : 4;
    const QString streamBase = qEnvironmentVariable("QV_STREAM_URL_BASE");
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER") || streamBase.isEmpty()) {
        std::printf("encoder_gap: PULSE_SERVER or QV_STREAM_URL_BASE not set; start "
                    "tests/scripts/services.sh\n");
        return 0;
    }
    VmkSetClockForTests(Now);
    QFile::remove(deck::RutaConfDecks());
    QWidget host;
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    const int device = RecordingDevice("qv_sink_a.monitor");
    // The chirp from its first sample on both sides.
    deckbench::SinkFeeder feeder("qv_sink_a", [](uint64_t n, int16_t &left, int16_t &right) {
        left = right = DeviceChirp(n - 1);
    });
    if (device < 0 || !feeder.Ok()) {
        std::printf("encoder_gap: no qv_sink_a to feed\n");
        return 1;
    }
    bool ok = true;
    std::printf("encoder kill -9 while recording (the station's chirp with its 64 KB burst; a "
                "null sink's monitor at 48 kHz):\n");
    const KillCase cases[] = {{"stream deck, MP3", true, 0, "lame"},
                              {"stream deck, M4A", true, 1, "neroaacenc"},
                              {"device deck, MP3", false, 0, "lame"}};
    int index = 0;
    for (const KillCase &c : cases)
        ok = KillJoin(c, streamBase, device, host, index++) && ok;
    ok = M4aJoins(joins, device, host) && ok;
    QFile::remove(deck::RutaConfDecks());
    VmkSetClockForTests({});
    return ok ? 0 : 1;
}
