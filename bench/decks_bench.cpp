// Eight recording decks running for a few minutes with one-minute files: device decks capture
// tones played into the test sound server's null sinks, stream decks record the loopback
// station. Prints the CPU per deck (the program's own threads and the encoders), the memory,
// the audio lost at each rotation and the files produced against those expected.
//
// Needs PULSE_SERVER (and QV_STREAM_URL_BASE for the stream decks), as scripts/test.sh sets them:
//   export QV_TEST_RUNTIME=$(mktemp -d); source tests/scripts/services.sh; qv_services_start
//   build/bin/decks_bench --minutes 3
#include "AudioLayer.h"
#include "ConfDecks.h"
#include "Deck1Frm.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

int RecordingDevice(const char *driver) {
    BASS_RecordInit(0);
    BASS_DEVICEINFO info{};
    for (DWORD d = 0; BASS_RecordGetDeviceInfo(d, &info); ++d) {
        if (info.driver && QByteArray(info.driver) == driver)
            return int(d);
    }
    return -1;
}

bool WriteTone(const QString &path, int seconds, double hz) {
    const int rate = 48000;
    const uint32_t frames = uint32_t(seconds * rate);
    QByteArray b;
    auto u32 = [&](uint32_t v) { b.append(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { b.append(reinterpret_cast<const char *>(&v), 2); };
    b.append("RIFF");
    u32(36 + frames * 4);
    b.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    b.append("data");
    u32(frames * 4);
    for (uint32_t i = 0; i < frames; ++i) {
        const int16_t v = int16_t(std::lround(10000.0 * std::sin(2 * M_PI * hz * i / rate)));
        u16(uint16_t(v));
        u16(uint16_t(v));
    }
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(b) == b.size();
}

double Seconds(const QString &path) {
    const QByteArray p = QFile::encodeName(path);
    const HSTREAM s =
        BASS_StreamCreateFile(FALSE, p.constData(), 0, 0, BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    if (!s)
        return -1;
    const double sec = BASS_ChannelBytes2Seconds(s, BASS_ChannelGetLength(s, BASS_POS_BYTE));
    BASS_StreamFree(s);
    return sec;
}

double CpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long StatusKb(const char *key) {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    int minutes = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--minutes")
            minutes = std::max(1, atoi(argv[i + 1]));
    }
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        std::fprintf(stderr,
                     "decks_bench: PULSE_SERVER not set (start tests/scripts/services.sh)\n");
        return 2;
    }
    const QString streamBase = qEnvironmentVariable("QV_STREAM_URL_BASE");
    const char *sources[] = {"qv_sink_a.monitor", "qv_sink_b.monitor", "qv_src_a", "qv_src_b"};
    int devices[4];
    for (int i = 0; i < 4; ++i) {
        devices[i] = RecordingDevice(sources[i]);
        if (devices[i] < 0) {
            std::fprintf(stderr, "decks_bench: no recording device %s\n", sources[i]);
            return 2;
        }
    }

    QTemporaryDir root;
    const QString wav = root.filePath("tone.wav");
    if (!WriteTone(wav, minutes * 60 + 120, 440.0))
        return 2;
    std::vector<std::unique_ptr<QProcess>> players;
    for (const char *sink : {"qv_sink_a", "qv_sink_b"}) {
        auto p = std::make_unique<QProcess>();
        p->start("paplay", {QString("--device=") + sink, wav});
        p->waitForStarted(5000);
        players.push_back(std::move(p));
    }

    // Settings beside the program: four device decks (stereo MP3, mono MP3 from each side,
    // M4A) and four stream decks (device decks again when there is no stream server).
    const QString ini = deck::RutaConfDecks();
    QFile::remove(ini);
    constexpr int kDecks = 8;
    for (int i = 0; i < kDecks; ++i) {
        TConfDeck c;
        c.Estacion = QString("BENCH%1").arg(i);
        c.Ruta = root.path() + "/";
        c.Dispositivo = devices[i % 4];
        c.Muestreo = 48000;
        c.BitRate = 128000;
        c.MinArchivo = 1;
        c.Formato = (i % 4 == 3) ? 1 : 0;
        c.Canal = int8_t(i % 4 == 1 ? 1 : i % 4 == 2 ? 2 : 0);
        if (i >= 4 && !streamBase.isEmpty()) {
            c.GrabandoURL = true;
            c.URL = streamBase + QString("/tone%1.mp3").arg(440 + 110 * i);
            c.Formato = 0;
        }
        deck::GuardaConfDeck(ini, i, c);
    }

    QWidget host;
    std::vector<std::unique_ptr<TfrmDeck1>> decks;
    QMap<int, QStringList> closed;
    for (int i = kDecks - 1; i >= 0; --i) {
        auto d = std::make_unique<TfrmDeck1>(&host, i);
        d->FTPActivo = true;
        QObject::connect(d.get(), &TfrmDeck1::ArchivoCerrado, d.get(),
                         [&closed, i](const QString &p) { closed[i] << p; });
        decks.push_back(std::move(d));
    }
    std::reverse(decks.begin(), decks.end());

    const double cpuSelf0 = CpuSeconds(RUSAGE_SELF);
    const double cpuChildren0 = CpuSeconds(RUSAGE_CHILDREN);
    const QDateTime started = QDateTime::currentDateTime();
    QElapsedTimer wall;
    wall.start();
    for (auto &d : decks)
        d->btnRecordClick();

    std::printf("decks_bench: %d decks, %d minute(s) of one-minute files, streams %s\n", kDecks,
                minutes, streamBase.isEmpty() ? "off (all device decks)" : "on");
    std::fflush(stdout);
    QTimer::singleShot(minutes * 60 * 1000, &app, [&] {
        for (auto &d : decks)
            d->btnStopClick();
        // Let the encoders finish the last files and the poll hand them over.
        QTimer::singleShot(8000, &app, &QApplication::quit);
    });
    app.exec();
    const double elapsed = wall.elapsed() / 1000.0;
    const QDateTime ended = started.addMSecs(qint64(minutes) * 60000);

    const double cpuSelf = CpuSeconds(RUSAGE_SELF) - cpuSelf0;
    for (auto &d : decks)
        d->FormClose();
    const double cpuChildren = CpuSeconds(RUSAGE_CHILDREN) - cpuChildren0;
    for (auto &p : players) {
        p->kill();
        p->waitForFinished(3000);
    }
    players.clear();

    // Boundaries crossed: one more file each.
    const int boundaries = int(started.secsTo(ended) / 60) +
                           ((started.time().second() > ended.time().second()) ? 1 : 0);
    const int expectedPerDeck = boundaries + 1;
    int produced = 0;
    std::vector<double> lostDevice, lostStream;
    for (int i = 0; i < kDecks; ++i) {
        const QStringList &files = closed.value(i);
        produced += int(files.size());
        // Files between two rotations run a whole minute.
        for (int k = 1; k + 1 < files.size(); ++k) {
            const double s = Seconds(files[k]);
            if (s < 0)
                continue;
            (decks[size_t(i)]->GrabandoURL ? lostStream : lostDevice).push_back(60.0 - s);
        }
    }
    auto summary = [](const std::vector<double> &v, const char *what) {
        if (v.empty()) {
            std::printf("  audio lost per rotation, %s: no whole-minute files\n", what);
            return;
        }
        double sum = 0, worst = -1e9;
        for (double x : v) {
            sum += x;
            worst = std::max(worst, x);
        }
        std::printf("  audio lost per rotation, %s: mean %.3f s, worst %.3f s (%zu files)\n", what,
                    sum / double(v.size()), worst, v.size());
    };

    std::printf("  wall time %.1f s\n", elapsed);
    std::printf("  CPU per deck: %.2f %% of a core (program %.2f %%, encoders %.2f %%)\n",
                100.0 * (cpuSelf + cpuChildren) / elapsed / kDecks,
                100.0 * cpuSelf / elapsed / kDecks, 100.0 * cpuChildren / elapsed / kDecks);
    std::printf("  memory: peak RSS %ld kB, RSS now %ld kB\n", StatusKb("VmHWM:"),
                StatusKb("VmRSS:"));
    summary(lostDevice, "device decks");
    summary(lostStream, "stream decks");
    std::printf("  files produced %d, expected %d (%d per deck)\n", produced,
                expectedPerDeck * kDecks, expectedPerDeck);
    for (int i = 0; i < kDecks; ++i)
        std::printf("    deck %d (%s): %d files\n", i,
                    decks[size_t(i)]->GrabandoURL ? "stream" : "device",
                    int(closed.value(i).size()));
    QFile::remove(ini);
    return 0;
}
