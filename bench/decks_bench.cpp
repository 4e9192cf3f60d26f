// N recording decks for a few minutes, half of them (by default) device decks on null sinks of
// their own, half stream decks on the loopback station, all writing MP3 through lame. Prints,
// per N: the recorder's CPU (this process: decks, audio layer, Qt), RSS and threads, against
// the same process before any deck was made; the encoders' CPU; where each file was cut
// against its boundary; the audio lost or repeated at the joins; the frames the layer lost
// (the decks log them); the files produced against those expected. With --soak, a rotation
// soak instead: decks rotating every few seconds, RSS printed every 1,000 rotations.
//
// How the cuts are measured. Every signal carries the wall clock: a 440 Hz hum with a 60 ms
// burst at every second of the system clock, whose pitch, 1000 + 125 * (second mod 16) Hz,
// names the second. The device decks' signal comes from qv_timecode, a process of its own (so
// its buffers and CPU are nobody's figures here) that asks the sound server when each sample
// it writes will play and writes the signal for that moment. The stream decks record the
// station's /timecode.mp3, whose every frame is sent when it is due on the system clock (after
// the 64 KB burst that a new listener gets, as public servers give it). Each file is decoded
// after the run; every burst in it gives the moment of the file's first sample: the burst's
// second less its position. The start of a file after a rotation is its cut; against the
// boundary, that is where the deck cut, plus the pipeline's latency (the capture's buffering,
// the encoder's and decoder's delays, a few ms and the same for every device deck), which is
// taken out as the median over all device decks' cuts. A stream deck records its stream
// somewhat behind the station's clock (as far as its connection buffered), so the stream decks
// get a median of their own; the range of each stream deck's own median lag is printed beside
// it. Per boundary the bench prints the spread (latest cut less earliest: no latency taken
// out) and the worst cut against the boundary less that median. Where every deck cuts late
// (rotations queued on a busy main thread) the median holds that lateness too, so the cuts as
// measured, nothing taken out, are printed as well. The end of a file is its
// last burst's moment plus what follows it; a join's gap (the next file's start less this end)
// is audio lost, a negative one audio repeated, to a millisecond or so. A break inside a file
// is two bursts that disagree on where the file began.
//
// Needs PULSE_SERVER and QV_STREAM_URL_BASE, as tests/scripts/services.sh sets them (the
// stream decks become device decks without the station). The bench loads a null sink per
// device deck (pactl) and unloads them after; the private server needs an open-file limit
// above 256 for 64 sinks (tests/scripts/service-pulse.sh sets it):
//   export QV_TEST_RUNTIME=$(mktemp -d); source tests/scripts/services.sh; qv_services_start
//   build/bin/decks_bench 8 16 32 64 [--device D] [--file-minutes 1] [--minutes 3]
//   build/bin/decks_bench --soak [--rotations 10000] [--file-seconds 2] [--device 16]
//       [--stream 16]
// A count alone is half device, half stream decks (--device sets how many are device decks).
// Several counts run one after another, each in a process of its own. The soak counts
// rotations over all decks (32 decks rotating every 2 s make 10,000 in about 10 minutes). It
// shortens the files through the decks' clock seam: a moment before each turn the clock is
// set a second ahead of a minute boundary and the decks armed again, so that each deck's own
// timer rotates it, and the layer cuts it, at that boundary. The sound server's native
// protocol takes 64 clients at most: qv_timecode takes one per device deck.
#include "AudioLayer.h"
#include "ConfDecks.h"
#include "DeckBenchSupport.h"
#include "Deck1Frm.h"
#include "VmkClock.h"
#include "vmkDebugUtils.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace
{

// The time code (see qv_timecode and the station's /timecode.mp3).
constexpr int kCodes = 16;
constexpr double kBaseHz = 1000;
constexpr double kStepHz = 125;
constexpr int kThreshold = 9000; // a burst's peak is 16000 over a hum of 2000
constexpr double kQuietS = 0.2;  // before a burst's onset

struct Options {
    std::vector<int> counts;
    int device = -1; // -1: half
    int stream = -1; // soak only; -1: as many as device decks
    int fileMinutes = 1;
    double minutes = 3;
    bool soak = false;
    int rotations = 10000;
    int fileSeconds = 2;
};

// Runs the event loop for `ms`, sleeping between events as the program's own loop does (a
// loop of processEvents() calls would spin a core and count it as the recorder's).
void Pump(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

bool WaitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        Pump(20);
    }
    return true;
}

int RecordingDevice(const QByteArray &driver)
{
    BASS_DEVICEINFO info{};
    for (DWORD d = 0; BASS_RecordGetDeviceInfo(d, &info); ++d) {
        if (info.driver && QByteArray(info.driver) == driver)
            return int(d);
    }
    return -1;
}

double CpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long StatusValue(const char *key)
{
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

struct Footprint {
    long rssKb = 0;
    long threads = 0;
    static Footprint Now() { return {StatusValue("VmRSS:"), StatusValue("Threads:")}; }
};

double Mb(long kb)
{
    return double(kb) / 1024.0;
}

// Null sinks of the bench's own, unloaded again when the object goes.
class Sinks
{
public:
    bool Load(int n)
    {
        for (int i = 0; i < n; ++i) {
            const QString name = QString("qv_bench%1_%2").arg(getpid()).arg(i);
            QProcess p;
            p.start("pactl", {"load-module", "module-null-sink", "sink_name=" + name, "rate=48000",
                              "sink_properties=device.description=" + name});
            if (!p.waitForFinished(10000) || p.exitCode() != 0) {
                std::fprintf(stderr, "decks_bench: pactl cannot load sink %d: %s\n", i,
                             p.readAllStandardError().constData());
                return false;
            }
            m_Modules << QString::fromUtf8(p.readAllStandardOutput()).trimmed();
            m_Names << name;
        }
        return true;
    }
    ~Sinks()
    {
        for (const QString &m : std::as_const(m_Modules))
            QProcess::execute("pactl", {"unload-module", m});
    }
    const QStringList &Names() const { return m_Names; }

private:
    QStringList m_Modules;
    QStringList m_Names;
};

// qv_timecode on the sinks, detached: neither a child whose CPU counts as the encoders' nor
// memory of this process.
class TimecodePlayer
{
public:
    bool Start(const QStringList &sinks)
    {
        if (sinks.isEmpty())
            return true;
        const QString program = QCoreApplication::applicationDirPath() + "/qv_timecode";
        return QProcess::startDetached(program, sinks, QString(), &m_Pid);
    }
    ~TimecodePlayer()
    {
        if (m_Pid <= 0)
            return;
        ::kill(pid_t(m_Pid), SIGTERM);
        for (int i = 0; i < 50 && ::kill(pid_t(m_Pid), 0) == 0; ++i)
            usleep(100000);
    }

private:
    qint64 m_Pid = 0;
};

// The sound server's playback streams (pactl list short sink-inputs).
int PlaybackStreams()
{
    QProcess p;
    p.start("pactl", {"list", "short", "sink-inputs"});
    if (!p.waitForFinished(10000))
        return -1;
    return int(p.readAllStandardOutput().count('\n'));
}

// --- The time code in a file ---------------------------------------------------------------

struct Burst {
    long pos;
    int code;
};

// The bursts of one channel of 16-bit samples: where each begins and the second it names.
std::vector<Burst> FindBursts(const std::vector<int16_t> &x, int rate)
{
    std::vector<Burst> out;
    const long quiet = long(kQuietS * rate);
    const long from = long(0.005 * rate), to = long(0.055 * rate);
    long lastLoud = 0; // a file's first moments may be a burst's end
    for (long i = 0; i < long(x.size()); ++i) {
        if (std::abs(int(x[size_t(i)])) <= kThreshold)
            continue;
        const bool onset = i - lastLoud > quiet;
        lastLoud = i;
        if (!onset || i + to >= long(x.size()))
            continue;
        int crossings = 0;
        for (long j = i + from + 1; j < i + to; ++j)
            crossings += (x[size_t(j - 1)] < 0) != (x[size_t(j)] < 0);
        const double hz = crossings / 2.0 / (double(to - from) / rate);
        const long code = std::lround((hz - kBaseHz) / kStepHz);
        if (code < 0 || code >= kCodes || std::fabs(hz - kBaseHz - kStepHz * code) > 40)
            continue;
        out.push_back({i, int(code)});
    }
    return out;
}

struct FileTime {
    bool ok = false;
    double start = 0; // system-clock seconds of the first sample
    double end = 0;   // of the moment after the last one
    int breaks = 0;
};

// Where a file lies on the system clock, from its bursts. `guess`: about when its first
// sample was sent (within 8 s).
FileTime TimeOf(const QString &path, double guess)
{
    FileTime ft;
    const QByteArray p = QFile::encodeName(path);
    const HSTREAM s = BASS_StreamCreateFile(FALSE, p.constData(), 0, 0, BASS_STREAM_DECODE);
    if (!s)
        return ft;
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(s, &info);
    const int chans = std::max(1, int(info.chans));
    const int rate = int(info.freq);
    std::vector<int16_t> one;
    std::vector<int16_t> buf(16384);
    for (;;) {
        const DWORD got = BASS_ChannelGetData(s, buf.data(), DWORD(buf.size() * 2));
        if (got == DWORD(-1) || got == 0)
            break;
        for (size_t i = 0; i + size_t(chans) <= got / 2; i += size_t(chans))
            one.push_back(buf[i]);
    }
    BASS_StreamFree(s);
    if (rate <= 0)
        return ft;
    double last = 0;
    bool first = true;
    for (const Burst &b : FindBursts(one, rate)) {
        // The second whose code the burst carries, nearest to where the guess puts it.
        const double approx = guess + double(b.pos) / rate;
        double best = 0, bestDist = 1e9;
        for (long k = std::lround(approx) - kCodes / 2; k <= std::lround(approx) + kCodes / 2;
             ++k) {
            if (((k % kCodes) + kCodes) % kCodes != b.code)
                continue;
            if (std::fabs(double(k) - approx) < bestDist) {
                bestDist = std::fabs(double(k) - approx);
                best = double(k);
            }
        }
        const double start = best - double(b.pos) / rate;
        if (first) {
            ft.start = start;
            first = false;
        } else if (std::fabs(start - last) > 0.005) {
            ++ft.breaks;
        }
        last = start;
        guess = start;
        ft.end = start + double(one.size()) / rate;
        ft.ok = true;
    }
    return ft;
}

// A file's time stamp from its name (..._yyyyMMdd_HHmmss.mp3, maybe with _2 after it), in
// system-clock seconds; 0 when it has none.
double NameTime(const QString &path)
{
    static const QRegularExpression re("_(\\d{8}_\\d{6})(_\\d+)?\\.\\w+$");
    const QRegularExpressionMatch m = re.match(path);
    if (!m.hasMatch())
        return 0;
    const QDateTime t = QDateTime::fromString(m.captured(1), "yyyyMMdd_HHmmss");
    return t.isValid() ? double(t.toMSecsSinceEpoch()) / 1000.0 : 0;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Frames the decks logged as lost, by station.
std::map<QString, quint64> LoggedLoss(const QString &logRoot)
{
    std::map<QString, quint64> lost;
    static const QRegularExpression re("(\\S+) --> Se perdieron (\\d+) muestras");
    QDirIterator it(logRoot, {"*.log"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (!f.open(QIODevice::ReadOnly))
            continue;
        auto m = re.globalMatch(QString::fromUtf8(f.readAll()));
        while (m.hasNext()) {
            const QRegularExpressionMatch x = m.next();
            lost[x.captured(1)] += x.captured(2).toULongLong();
        }
    }
    return lost;
}

// --- The decks ----------------------------------------------------------------------------

struct Bench {
    QTemporaryDir root;
    QTemporaryDir logs;
    QWidget host;
    Sinks sinks;
    TimecodePlayer player;
    std::vector<std::unique_ptr<TfrmDeck1>> decks;
    std::vector<QStringList> closed;
    QString streamBase;
    int deviceDecks = 0;
    Footprint base;

    QString Station(int i) const { return QString("BENCH%1").arg(i); }
    bool IsStream(int i) const { return i >= deviceDecks; }

    // Sinks, signal and settings for `device` device decks and `stream` stream decks.
    bool Prepare(int device, int stream, int fileMinutes)
    {
        deviceDecks = device;
        if (!sinks.Load(device) || !player.Start(sinks.Names())) {
            std::fprintf(stderr, "decks_bench: cannot play the time code into the sinks\n");
            return false;
        }
        // Every sink has its signal before a deck records it.
        if (!WaitFor([&] { return PlaybackStreams() >= device; }, 15000)) {
            std::fprintf(stderr, "decks_bench: qv_timecode plays into %d of %d sinks\n",
                         PlaybackStreams(), device);
            return false;
        }
        if (stream > 0 && deckbench::StationGet(streamBase, "/timecode.mp3?burstbytes=0", 1).isEmpty()) {
            std::fprintf(stderr, "decks_bench: the station serves no time code\n");
            return false;
        }
        // The process before any deck: Qt, the layer and the devices the decks use.
        BASS_Init(0, 44100, 0, nullptr, nullptr);
        BASS_RecordInit(0);
        std::vector<int> devices;
        for (const QString &sink : sinks.Names()) {
            devices.push_back(RecordingDevice((sink + ".monitor").toUtf8()));
            if (devices.back() < 0) {
                std::fprintf(stderr, "decks_bench: no recording device %s.monitor\n",
                             qPrintable(sink));
                return false;
            }
            BASS_RecordInit(devices.back());
        }
        Pump(1000);
        base = Footprint::Now();
        VmkSetLogRootForTests(logs.path());

        const QString ini = deck::RutaConfDecks();
        QFile::remove(ini);
        const int n = device + stream;
        for (int i = 0; i < n; ++i) {
            TConfDeck c;
            c.Estacion = Station(i);
            c.Ruta = root.path() + "/";
            c.Muestreo = 48000;
            c.BitRate = 128000;
            c.MinArchivo = fileMinutes;
            c.Formato = 0;
            c.Inicio = 0;
            c.Fin = 23;
            if (IsStream(i)) {
                c.GrabandoURL = true;
                c.URL = streamBase + QString("/timecode.mp3?id=bench%1_%2").arg(getpid()).arg(i);
            } else {
                c.Dispositivo = devices[size_t(i)];
                // Stereo, and both single-channel choices, which pick a side per frame.
                c.Canal = int8_t(i % 4 == 1 ? 1 : i % 4 == 3 ? 2 : 0);
            }
            deck::GuardaConfDeck(ini, i, c);
        }
        closed.assign(size_t(n), {});
        for (int i = 0; i < n; ++i) {
            auto d = std::make_unique<TfrmDeck1>(&host, i);
            d->FTPActivo = true;
            QObject::connect(d.get(), &TfrmDeck1::ArchivoCerrado, d.get(),
                             [this, i](const QString &p) { closed[size_t(i)] << p; });
            decks.push_back(std::move(d));
        }
        return true;
    }

    bool AllRecording() const
    {
        return std::all_of(decks.begin(), decks.end(),
                           [](const auto &d) { return d->Grabando && !d->AbriendoURL(); });
    }

    int CutsTaken() const
    {
        return int(std::count_if(decks.begin(), decks.end(),
                                 [](const auto &d) { return d->CortaEnLimite(); }));
    }

    void StopAll()
    {
        for (auto &d : decks)
            d->btnStopClick();
        WaitFor(
            [&] {
                return std::all_of(decks.begin(), decks.end(),
                                   [](const auto &d) { return d->ArchivosPendientes() == 0; });
            },
            20000);
    }

    void Close()
    {
        QList<TfrmDeck1 *> list;
        for (auto &d : decks)
            list << d.get();
        TfrmDeck1::CierraDecks(list);
        VmkSetLogRootForTests(QString());
    }

    ~Bench()
    {
        decks.clear();
        QFile::remove(deck::RutaConfDecks());
    }
};

// Seconds since the epoch of the boundaries of `period` seconds (counted from the top of the
// hour, as the decks count them) in (from, to].
std::vector<double> BoundariesIn(double from, double to, int period)
{
    std::vector<double> out;
    for (double hour = std::floor(from / 3600) * 3600; hour <= to; hour += 3600) {
        for (double b = hour; b < hour + 3600; b += period) {
            if (b > from && b <= to)
                out.push_back(b);
        }
    }
    return out;
}

double WallNow()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

int Round(const Options &o, int n)
{
    Bench b;
    b.streamBase = qEnvironmentVariable("QV_STREAM_URL_BASE");
    int device = o.device >= 0 ? std::min(o.device, n) : n / 2;
    if (b.streamBase.isEmpty())
        device = n;
    const int stream = n - device;
    const int period = o.fileMinutes * 60;
    if (!b.Prepare(device, stream, o.fileMinutes))
        return 2;

    // Start well after a boundary and well before the next, so that every deck's first file
    // begins before the first boundary however long its stream takes to open.
    auto inPeriod = [&] { return std::fmod(WallNow(), double(period)); };
    if (period >= 60)
        while (inPeriod() < 5 || inPeriod() > period - 20)
            Pump(200);
    const double started = WallNow();
    const double cpuChildren0 = CpuSeconds(RUSAGE_CHILDREN);
    for (auto &d : b.decks)
        d->btnRecordClick();
    const bool recording = WaitFor([&] { return b.AllRecording(); }, 20000);
    // The stop: the run's length on, moved off any boundary it would fall near.
    double stopAt = started + o.minutes * 60;
    if (std::fmod(stopAt, double(period)) < 10 || std::fmod(stopAt, double(period)) > period - 10)
        stopAt += 20;

    std::printf("decks_bench: %d decks (%d device, %d stream), %d-minute MP3 files, %.1f "
                "minutes from %s\n",
                n, device, stream, o.fileMinutes, (stopAt - started) / 60,
                qPrintable(QDateTime::currentDateTime().toString("HH:mm:ss")));
    if (!recording)
        std::printf("  not every deck records after 20 s\n");
    std::fflush(stdout);

    // The recorder's CPU once every deck runs, to the stop.
    Pump(5000);
    const int cutsTaken = b.CutsTaken();
    const double cpuFrom = CpuSeconds(RUSAGE_SELF);
    QElapsedTimer window;
    window.start();
    Footprint peak = Footprint::Now();
    while (WallNow() < stopAt) {
        Pump(1000);
        const Footprint f = Footprint::Now();
        peak.rssKb = std::max(peak.rssKb, f.rssKb);
        peak.threads = std::max(peak.threads, f.threads);
    }
    const double cpuSelf = CpuSeconds(RUSAGE_SELF) - cpuFrom;
    const double windowS = window.elapsed() / 1000.0;
    const Footprint atStop = Footprint::Now();
    const double stopped = WallNow();
    b.StopAll();
    b.Close();
    const double cpuEncoders = CpuSeconds(RUSAGE_CHILDREN) - cpuChildren0;
    const double recordedS = stopped - started;

    // Files, cuts and joins.
    const std::vector<double> bounds = BoundariesIn(started, stopped, period);
    const int expectedPerDeck = int(bounds.size()) + 1;
    int produced = 0, expected = 0;
    QStringList offCount;
    std::vector<double> deviceCuts;                 // cut - boundary
    std::map<int, std::vector<double>> streamCuts;  // by deck
    std::map<std::pair<int, size_t>, double> cutAt; // (deck, boundary) -> cut - boundary
    struct JoinSum {
        int joins = 0, bad = 0, breaks = 0, unmeasured = 0;
        double lostMs = 0, repeatedMs = 0, worstMs = 0;
        QStringList unreadable; // files without a time code
    } joins[2];
    for (int i = 0; i < n; ++i) {
        const QStringList &files = b.closed[size_t(i)];
        produced += int(files.size());
        expected += expectedPerDeck;
        if (files.size() != expectedPerDeck)
            offCount << QString("%1 (%2)").arg(b.Station(i)).arg(files.size());
        const bool isStream = b.IsStream(i);
        JoinSum &js = joins[isStream ? 1 : 0];
        FileTime prev;
        for (int k = 0; k < files.size(); ++k) {
            const double name = NameTime(files[k]);
            const FileTime ft = TimeOf(files[k], name);
            js.breaks += ft.breaks;
            if (!ft.ok)
                js.unreadable << QFileInfo(files[k]).fileName();
            if (k > 0) {
                if (!ft.ok || !prev.ok) {
                    ++js.unmeasured;
                } else {
                    const double gapMs = 1000 * (ft.start - prev.end);
                    ++js.joins;
                    if (gapMs > 0)
                        js.lostMs += gapMs;
                    else
                        js.repeatedMs -= gapMs;
                    js.bad += std::fabs(gapMs) > 2;
                    if (std::fabs(gapMs) > std::fabs(js.worstMs))
                        js.worstMs = gapMs;
                }
                // The boundary the file belongs to.
                for (size_t j = 0; j < bounds.size(); ++j) {
                    if (ft.ok && std::fabs(name - bounds[j]) < 3) {
                        const double cut = ft.start - bounds[j];
                        cutAt[{i, j}] = cut;
                        if (isStream)
                            streamCuts[i].push_back(cut);
                        else
                            deviceCuts.push_back(cut);
                    }
                }
            }
            prev = ft;
        }
    }
    const double latency = Median(deviceCuts);
    std::vector<double> allStreamCuts;
    double lagMin = 1e9, lagMax = -1e9;
    for (const auto &[deck, cuts] : streamCuts) {
        allStreamCuts.insert(allStreamCuts.end(), cuts.begin(), cuts.end());
        lagMin = std::min(lagMin, Median(cuts));
        lagMax = std::max(lagMax, Median(cuts));
    }
    const double streamLatency = Median(allStreamCuts);

    const double perDeck = 100.0 / n;
    std::printf("  the layer's cut at the boundary: taken by %d of %d decks\n", cutsTaken, n);
    std::printf("  recorder: CPU %.1f %% of a core, %.3f %% per deck (%.0f s once all "
                "recorded)\n",
                100 * cpuSelf / windowS, perDeck * cpuSelf / windowS, windowS);
    std::printf("  recorder: RSS %.1f MB at the stop (peak %.1f MB), base %.1f MB: %+.2f MB per "
                "deck\n",
                Mb(atStop.rssKb), Mb(peak.rssKb), Mb(b.base.rssKb),
                Mb(atStop.rssKb - b.base.rssKb) / n);
    std::printf("  recorder: threads %ld at the stop (peak %ld), base %ld: %+.2f per deck\n",
                atStop.threads, peak.threads, b.base.threads,
                double(atStop.threads - b.base.threads) / n);
    std::printf("  encoders: CPU %.1f %% of a core, %.3f %% per deck (%d lame runs)\n",
                100 * cpuEncoders / recordedS, perDeck * cpuEncoders / recordedS, produced);

    std::printf("  cuts, from the time code: device decks less their pipeline latency of %.1f "
                "ms",
                1000 * latency);
    if (!streamCuts.empty())
        std::printf("; stream decks less theirs of %.1f ms (each deck's own: %.1f to %.1f ms)",
                    1000 * streamLatency, 1000 * lagMin, 1000 * lagMax);
    std::printf("\n    %-10s %28s %28s\n", "boundary", "device: spread / worst",
                "stream: spread / worst");
    double worstDevice = 0, worstStream = 0;
    for (size_t j = 0; j < bounds.size(); ++j) {
        double dMin = 1e9, dMax = -1e9, sMin = 1e9, sMax = -1e9, dWorst = 0, sWorst = 0;
        int nd = 0, ns = 0;
        for (int i = 0; i < n; ++i) {
            auto it = cutAt.find({i, j});
            if (it == cutAt.end())
                continue;
            if (b.IsStream(i)) {
                const double c = it->second - streamLatency;
                sMin = std::min(sMin, c);
                sMax = std::max(sMax, c);
                sWorst = std::max(sWorst, std::fabs(c));
                ++ns;
            } else {
                const double c = it->second - latency;
                dMin = std::min(dMin, c);
                dMax = std::max(dMax, c);
                dWorst = std::max(dWorst, std::fabs(c));
                ++nd;
            }
        }
        worstDevice = std::max(worstDevice, dWorst);
        worstStream = std::max(worstStream, sWorst);
        auto cell = [](int count, double lo, double hi, double worst) {
            if (!count)
                return QString("-");
            return QString("%1 / %2 ms (%3)")
                .arg(1000 * (hi - lo), 0, 'f', 1)
                .arg(1000 * worst, 0, 'f', 1)
                .arg(count);
        };
        const QString at =
            QDateTime::fromMSecsSinceEpoch(qint64(bounds[j] * 1000)).toString("HH:mm:ss");
        std::printf("    %-10s %28s %28s\n", qPrintable(at),
                    qPrintable(cell(nd, dMin, dMax, dWorst)),
                    qPrintable(cell(ns, sMin, sMax, sWorst)));
    }
    std::printf("  worst cut against its boundary: device %.1f ms (%zu cuts), stream %.1f ms "
                "(%zu cuts)\n",
                1000 * worstDevice, deviceCuts.size(), 1000 * worstStream, allStreamCuts.size());
    auto range = [](const std::vector<double> &v) {
        if (v.empty())
            return QString("-");
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return QString("%1 to %2 ms").arg(1000 * *lo, 0, 'f', 1).arg(1000 * *hi, 0, 'f', 1);
    };
    std::printf("  cuts as measured, less their boundary (nothing taken out): device %s, stream "
                "%s\n",
                qPrintable(range(deviceCuts)), qPrintable(range(allStreamCuts)));
    const char *kinds[] = {"device", "stream"};
    for (int t = 0; t < 2; ++t) {
        const JoinSum &j = joins[t];
        std::printf("  joins, %s decks, from the time code: %d measured (%d not), lost %.1f ms "
                    "and repeated %.1f ms in all, %d beyond 2 ms, worst %+.1f ms; breaks inside "
                    "files %d\n",
                    kinds[t], j.joins, j.unmeasured, j.lostMs, j.repeatedMs, j.bad, j.worstMs,
                    j.breaks);
        if (!j.unreadable.isEmpty())
            std::printf("    no time code in: %s\n", qPrintable(j.unreadable.join(", ")));
    }
    quint64 lostDevice = 0, lostStream = 0;
    for (const auto &[station, frames] : LoggedLoss(b.logs.path())) {
        const int i = station.mid(5).toInt();
        (b.IsStream(i) ? lostStream : lostDevice) += frames;
    }
    std::printf("  lost frames (the layer's count, from the decks' log): device %llu, stream "
                "%llu\n",
                static_cast<unsigned long long>(lostDevice),
                static_cast<unsigned long long>(lostStream));
    if (stream > 0) {
        int connections = 0;
        for (int i = device; i < n; ++i)
            connections +=
                deckbench::StationGet(b.streamBase, QString("/connections?id=bench%1_%2").arg(getpid()).arg(i),
                           64)
                    .trimmed()
                    .toInt();
        std::printf("  stream connections: %d for %d stream decks\n", connections, stream);
    }
    std::printf("  files: produced %d, expected %d (%d per deck)%s%s\n", produced, expected,
                expectedPerDeck,
                offCount.isEmpty() ? "" : "; off: ", qPrintable(offCount.join(", ")));
    std::fflush(stdout);
    return 0;
}

// --- The soak -----------------------------------------------------------------------------

int Soak(const Options &o)
{
    Bench b;
    b.streamBase = qEnvironmentVariable("QV_STREAM_URL_BASE");
    const int device = o.device >= 0 ? o.device : 16;
    int stream = o.stream >= 0 ? o.stream : device;
    if (b.streamBase.isEmpty())
        stream = 0;
    const int n = device + stream;
    deckbench::SetClock(QDateTime(QDate(2024, 5, 13), QTime(0, 59, 0)));
    VmkSetClockForTests(deckbench::Now);
    if (n == 0 || !b.Prepare(device, stream, 1))
        return 2;
    int closedFiles = 0;
    for (int i = 0; i < n; ++i) {
        // Counted and removed as they come: ten thousand files need no keeping, and the list
        // the timed runs keep would be this process's own growth, not the recorder's.
        QObject::disconnect(b.decks[size_t(i)].get(), &TfrmDeck1::ArchivoCerrado, nullptr,
                            nullptr);
        QObject::connect(b.decks[size_t(i)].get(), &TfrmDeck1::ArchivoCerrado,
                         b.decks[size_t(i)].get(), [&closedFiles](const QString &p) {
                             ++closedFiles;
                             QFile::remove(p);
                         });
    }
    for (auto &d : b.decks)
        d->btnRecordClick();
    const bool recording = WaitFor([&] { return b.AllRecording(); }, 20000);
    std::printf("decks_bench --soak: %d decks (%d device, %d stream), %d s files, %d rotations "
                "in all (each deck rotates every turn)\n",
                n, device, stream, o.fileSeconds, o.rotations);
    if (!recording)
        std::printf("  not every deck records after 20 s\n");
    std::printf("  %10s %10s %8s %8s %12s %8s\n", "rotations", "RSS (MB)", "threads", "files",
                "lost frames", "time (s)");
    QElapsedTimer soakTime;
    soakTime.start();
    auto row = [&](int rotations) {
        const Footprint f = Footprint::Now();
        quint64 lost = 0;
        for (const auto &[station, frames] : LoggedLoss(b.logs.path()))
            lost += frames;
        std::printf("  %10d %10.1f %8ld %8d %12llu %8.0f\n", rotations, Mb(f.rssKb), f.threads,
                    closedFiles, static_cast<unsigned long long>(lost),
                    soakTime.elapsed() / 1000.0);
        std::fflush(stdout);
        return f;
    };
    std::printf("  %10s %10.1f %8ld %8s (before the decks)\n", "base", Mb(b.base.rssKb),
                b.base.threads, "");
    row(0);
    std::vector<long> rss;
    int rotations = 0;
    int nextRow = 1000;
    for (int turn = 0; rotations < o.rotations; ++turn) {
        // A minute boundary a second ahead on the decks' clock: each deck's own timer rotates
        // it then, and the layer cuts there.
        const QDateTime boundary = QDateTime(QDate(2024, 5, 13), QTime(1, 0, 0)).addSecs(60 * turn);
        deckbench::SetClock(boundary.addMSecs(-1000));
        for (auto &d : b.decks)
            d->ProgramaCambioArchivo();
        Pump(o.fileSeconds * 1000);
        rotations += n;
        if (rotations >= nextRow) {
            rss.push_back(row(rotations).rssKb);
            nextRow += 1000;
        }
    }
    b.StopAll();
    const int expectedFiles = rotations + n;
    b.Close();
    if (rss.size() >= 4) {
        const size_t half = rss.size() / 2;
        std::printf("  RSS over the second half: %+.1f kB per 1,000 rotations (%.1f to %.1f "
                    "MB)\n",
                    double(rss.back() - rss[half - 1]) / double(rss.size() - half),
                    Mb(rss[half - 1]), Mb(rss.back()));
    }
    std::printf("  files: closed %d, expected %d\n", closedFiles, expectedFiles);
    VmkSetClockForTests({});
    return 0;
}

Options Parse(const QStringList &args)
{
    Options o;
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args[i];
        const QString v = i + 1 < args.size() ? args[i + 1] : QString();
        if (a == "--device")
            o.device = v.toInt(), ++i;
        else if (a == "--stream")
            o.stream = v.toInt(), ++i;
        else if (a == "--file-minutes")
            o.fileMinutes = std::max(1, v.toInt()), ++i;
        else if (a == "--minutes")
            o.minutes = std::max(0.5, v.toDouble()), ++i;
        else if (a == "--soak")
            o.soak = true;
        else if (a == "--rotations")
            o.rotations = std::max(1, v.toInt()), ++i;
        else if (a == "--file-seconds")
            o.fileSeconds = std::max(1, v.toInt()), ++i;
        else if (a.toInt() > 0)
            o.counts.push_back(a.toInt());
        else
            std::fprintf(stderr, "decks_bench: unknown argument %s\n", qPrintable(a));
    }
    if (o.counts.empty())
        o.counts.push_back(8);
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const Options o = Parse(args);
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        std::fprintf(stderr,
                     "decks_bench: PULSE_SERVER not set (start tests/scripts/services.sh)\n");
        return 2;
    }
    if (o.soak)
        return Soak(o);
    if (o.counts.size() == 1)
        return Round(o, o.counts.front());
    // One process per count, so that no count's memory is another's.
    int rc = 0;
    for (int n : o.counts) {
        QStringList rest;
        for (int i = 1; i < args.size(); ++i) {
            if (args[i].toInt() <= 0 || (i > 1 && args[i - 1].startsWith("--")))
                rest << args[i];
        }
        rest.prepend(QString::number(n));
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(QCoreApplication::applicationFilePath(), rest);
        p.waitForFinished(-1);
        rc = std::max(rc, p.exitCode());
    }
    return rc;
}
