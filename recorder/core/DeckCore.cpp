// Window-free rules of the recording decks (see DeckCore.h).
#include "DeckCore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace deck {

// Holds the decks' decisions as functions of their arguments: when to record and change files,
// what to name them, whether the folder takes data, how to start the encoder, and what to log and
// show on the meters. A file's path comes from CarpetaGrabacion, NombreArchivo and NombreLibre, is
// tried by PruebaEscritura and then goes into LineaCodificador. RegistroFallas is the part with
// memory: it folds a run of equal failures into one line and a count.
bool DentroDeHorario(int hour, int inicio, int fin) {
    return inicio <= hour && hour <= fin;
}

qint64 IntervaloCambioArchivo(const QDateTime &now, int minArchivo) {
    if (minArchivo <= 0)
        return -1;
    const qint64 m = now.time().minute();
    const qint64 s = now.time().second();
    // Boundaries are counted from the full hour. At 10:07:20.250 with 15 minutes: 15 * 1 - 7 = 8
    // minutes, less 20 s is 460 s, less 250 ms is 459750 ms, which lands on 10:15:00.000. Exactly
    // on a boundary the result is a whole period, 900000 ms, never 0, so a change cannot trigger
    // itself again at once.
    const qint64 mm = minArchivo;
    // To the boundary itself, not to the same fraction of a second past it.
    return ((mm * (m / mm + 1) - m) * 60 - s) * 1000 - now.time().msec();
}

QDateTime ProximoCambioArchivo(const QDateTime &now, int minArchivo) {
    const qint64 ms = IntervaloCambioArchivo(now, minArchivo);
    // The invalid time stands for no change, and CorteEnReloj turns it into 0.
    if (ms < 0)
        return {};
    return now.addMSecs(ms);
}

QDateTime CambioDelArchivo(const QDateTime &inicio, const QDateTime &ahora, int minArchivo)
{
    const QDateTime limite = ProximoCambioArchivo(inicio, minArchivo);
    if (limite.isValid() && limite <= ahora)
        return ProximoCambioArchivo(ahora, minArchivo);
    return limite;
}

qint64 CorteEnReloj(const QDateTime &limite, const QDateTime &ahora, qint64 ahoraRealMs,
                    bool relojReal)
{
    if (!limite.isValid() || !ahora.isValid())
        return 0;
    // When `ahora` does not come from the real clock, only its distance to the limit counts, laid
    // on the real time: 5 s ahead at real time 1000000 gives 1005000.
    const qint64 epochMs =
        relojReal ? limite.toMSecsSinceEpoch() : ahoraRealMs + ahora.msecsTo(limite);
    // A cut already behind would end the recording's audio at once.
    return epochMs > ahoraRealMs ? epochMs : 0;
}

QString TextoPerdidas(quint64 muestras, int frecuencia, const QString &archivo)
{
    if (muestras == 0)
        return {};
    const double segundos = frecuencia > 0 ? double(muestras) / frecuencia : 0.0;
    // 22050 samples at 44100 Hz read as 0.50 s. The file name is filled in last, so a "%1" inside
    // it is not taken for a placeholder.
    return QStringLiteral(" --> Se perdieron %1 muestras (%2 s) en %3")
        .arg(muestras)
        .arg(segundos, 0, 'f', 2)
        .arg(archivo);
}

// A "/" would add a folder level and a quote would end the quoted path in the encoder's command
// line. Folder and file name both pass through here, so they agree: `Radio "X"/FM` becomes `Radio
// -X--FM`.
QString EstacionEnRuta(const QString &estacion) {
    QString s = estacion;
    s.replace(QLatin1Char('/'), QLatin1Char('-'));
    s.replace(QLatin1Char('"'), QLatin1Char('-'));
    return s;
}

// Nothing is put between root and station, so `ruta` must end in "/": "/rec/" and "Uno" give
// "/rec/Uno/yyyy MM/".
QString CarpetaGrabacion(const QString &ruta, const QString &estacion, const QDateTime &t) {
    return ruta + EstacionEnRuta(estacion) + QLatin1Char('/') +
           t.toString(QStringLiteral("yyyy MM")) + QLatin1Char('/');
}

// The playback window reads station, date and time back from this name, so its shape must stay.
// Two files begun in the same second get equal names, which NombreLibre tells apart.
QString NombreArchivo(const QString &estacion, const QDateTime &t, int formato) {
    QString ext;
    if (formato == 0)
        ext = QStringLiteral(".mp3");
    else if (formato == 1)
        ext = QStringLiteral(".m4a");
    else
        return {};
    return EstacionEnRuta(estacion) + QLatin1Char('_') +
           t.toString(QStringLiteral("yyyyMMdd_HHmmss")) + ext;
}

QDateTime InicioAlAire(const QDateTime &ahora, qint64 alAireMs, qint64 ahoraRealMs)
{
    if (alAireMs <= 0 || alAireMs > ahoraRealMs)
        return ahora;
    const QDateTime t = ahora.addMSecs(alAireMs - ahoraRealMs);
    const int ms = t.time().msec();
    return t.addMSecs(ms >= 500 ? 1000 - ms : -ms);
}

QString NombreLibre(const QString &folder, const QString &name) {
    QDir dir(folder);
    if (!QFileInfo::exists(dir.filePath(name)))
        return name;
    // The last dot splits the name, so dots in the station survive: "a.b.mp3" is tried as
    // "a.b_2.mp3", then "a.b_3.mp3".
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot < 0 ? name : name.left(dot);
    const QString ext = dot < 0 ? QString() : name.mid(dot);
    for (int n = 2;; ++n) {
        const QString candidate = base + QLatin1Char('_') + QString::number(n) + ext;
        if (!QFileInfo::exists(dir.filePath(candidate)))
            return candidate;
    }
}

Escritura PruebaEscritura(const QString &folder, const QString &path) {
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir())
        return Escritura::CarpetaNoCreada;
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL refuses an existing file, so the zeros and the unlink below cannot touch a recording.
    // The path must therefore be a free one; a taken one is reported as a folder that cannot be
    // written.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == ENOSPC || errno == EDQUOT ? Escritura::DiscoLleno
                                                  : Escritura::CarpetaNoEscribible;
    // Enough for an encoder's first seconds, written through to the disk: a tmpfs or a disk
    // with a few bytes left refuses it here.
    static const char block[64 * 1024] = {};
    Escritura e = Escritura::Posible;
    size_t done = 0;
    while (done < sizeof block) {
        const ssize_t n = ::write(fd, block + done, sizeof block - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a full disk; going on would repeat it for ever.
        if (n <= 0) {
            e = (n < 0 && errno != ENOSPC && errno != EDQUOT) ? Escritura::CarpetaNoEscribible
                                                              : Escritura::DiscoLleno;
            break;
        }
        done += size_t(n);
    }
    // Some file systems reserve the space only when data is flushed, so a full disk may first show
    // here. Other sync errors are ignored, as not every file system supports the call.
    if (e == Escritura::Posible && ::fsync(fd) != 0 && (errno == ENOSPC || errno == EDQUOT))
        e = Escritura::DiscoLleno;
    ::close(fd);
    ::unlink(name.constData());
    return e;
}

// The text begins with ": " so that it can follow the caller's own words; Posible gives an empty
// text.
QString TextoEscritura(Escritura e, const QString &folder) {
    switch (e) {
    case Escritura::Posible:
        break;
    case Escritura::CarpetaNoCreada:
        return QStringLiteral(": No fue posible crear la carpeta ") + folder;
    case Escritura::CarpetaNoEscribible:
        return QStringLiteral(": No fue posible escribir en la carpeta ") + folder;
    case Escritura::DiscoLleno:
        return QStringLiteral(": Disco lleno, no fue posible escribir en ") + folder;
    }
    return {};
}

// Ends the run and forgets its text, so the same failure coming later is logged again. The count
// includes the first occurrence, and a single failure adds no line.
QStringList RegistroFallas::FinDeRacha() {
    QStringList lines;
    if (m_Veces > 1)
        lines << QStringLiteral(" --> La falla anterior se repitió %1 veces").arg(m_Veces);
    m_Ultima.clear();
    m_Veces = 0;
    return lines;
}

QStringList RegistroFallas::Falla(const QString &texto) {
    // For A, A, A, B the log gets A at once, nothing for the repeats, then at B the line with 3
    // and B itself. An empty text would look like no failure, so callers must pass a real one.
    if (texto == m_Ultima) {
        ++m_Veces;
        return {};
    }
    QStringList lines = FinDeRacha();
    lines << texto;
    m_Ultima = texto;
    m_Veces = 1;
    return lines;
}

QStringList RegistroFallas::Recuperacion(const QString &texto) {
    // With no run open there is nothing to recover from, so this can be called after every
    // success.
    if (m_Ultima.isEmpty())
        return {};
    QStringList lines = FinDeRacha();
    lines << texto;
    return lines;
}

// Writes the pending count without claiming a recovery; without it the repeats since the last line
// would be lost.
QStringList RegistroFallas::Cierre() {
    return FinDeRacha();
}

// Both encoders read the sound from standard input, the lone "-". %1 is the bit rate and %2 the
// output file. For MP3, any channel but 0 is encoded as mono, since TomaCanal makes both sides
// equal.
QString PatronCodificador(int formato, int canal) {
    if (formato == 0) {
        if (canal == 0)
            return QStringLiteral("lame -h -b %1 - \"%2\"");
        return QStringLiteral("lame -h -m m -b %1 - \"%2\"");
    }
    if (formato == 1)
        return QStringLiteral("neroaacenc -ignorelength -cbr %1 -if - -of \"%2\"");
    return {};
}

QString TextoBitRate(int formato, int bitRate) {
    // lame takes kilobits and neroaacenc bits per second: 128000 becomes "128" for the first and
    // stays "128000" for the second.
    if (formato == 0)
        return QString::number(bitRate / 1000);
    return QString::number(bitRate);
}

QString LineaCodificador(int formato, int canal, int bitRate, const QString &path) {
    const QString pattern = PatronCodificador(formato, canal);
    if (pattern.isEmpty())
        return {};
    // Both values go in with one call, so a "%1" within the path is left as it is.
    return pattern.arg(TextoBitRate(formato, bitRate), path);
}

QString NombreErrorBASS(int code) {
    switch (code) {
    case 0:
        return QStringLiteral("BASS_OK");
    case 1:
        return QStringLiteral("BASS_ERROR_MEM");
    case 2:
        return QStringLiteral("BASS_ERROR_FILEOPEN");
    case 3:
        return QStringLiteral("BASS_ERROR_DRIVER");
    case 4:
        return QStringLiteral("BASS_ERROR_BUFLOST");
    case 5:
        return QStringLiteral("BASS_ERROR_HANDLE");
    case 6:
        return QStringLiteral("BASS_ERROR_FORMAT");
    case 7:
        return QStringLiteral("BASS_ERROR_POSITION");
    case 8:
        return QStringLiteral("BASS_ERROR_INIT");
    case 9:
        return QStringLiteral("BASS_ERROR_START");
    case 14:
        return QStringLiteral("BASS_ERROR_ALREADY");
    case 18:
        return QStringLiteral("BASS_ERROR_NOCHAN");
    case 19:
        return QStringLiteral("BASS_ERROR_ILLTYPE");
    case 20:
        return QStringLiteral("BASS_ERROR_ILLPARAM");
    case 21:
        return QStringLiteral("BASS_ERROR_NO3D");
    case 22:
        return QStringLiteral("BASS_ERROR_NOEAX");
    case 23:
        return QStringLiteral("BASS_ERROR_DEVICE");
    case 24:
        return QStringLiteral("BASS_ERROR_NOPLAY");
    case 25:
        return QStringLiteral("BASS_ERROR_FREQ");
    case 27:
        return QStringLiteral("BASS_ERROR_NOTFILE");
    case 29:
        return QStringLiteral("BASS_ERROR_NOHW");
    case 31:
        return QStringLiteral("BASS_ERROR_EMPTY");
    case 32:
        return QStringLiteral("BASS_ERROR_NONET");
    case 33:
        return QStringLiteral("BASS_ERROR_CREATE");
    case 34:
        return QStringLiteral("BASS_ERROR_NOFX");
    case 37:
        return QStringLiteral("BASS_ERROR_NOTAVAIL");
    case 38:
        return QStringLiteral("BASS_ERROR_DECODE");
    case 39:
        return QStringLiteral("BASS_ERROR_DX");
    case 40:
        return QStringLiteral("BASS_ERROR_TIMEOUT");
    case 41:
        return QStringLiteral("BASS_ERROR_FILEFORM");
    case 42:
        return QStringLiteral("BASS_ERROR_SPEAKER");
    case 43:
        return QStringLiteral("BASS_ERROR_VERSION");
    case 44:
        return QStringLiteral("BASS_ERROR_CODEC");
    case 45:
        return QStringLiteral("BASS_ERROR_ENDED");
    case 46:
        return QStringLiteral("BASS_ERROR_BUSY");
    // Codes without a case above, negative ones included, share this name.
    default:
        return QStringLiteral("BASS_ERROR_UNKNOWN");
    }
}

float NivelADB(int v) {
    // The logarithm of 0 is minus infinity, so silence gets the scale's floor. Full scale, 32768,
    // gives 0 dB and half of it, 16384, about -6.
    if (v == 0)
        return -90.0f;
    const float x = 20.0f * std::log10(float(v) / 32768.0f);
    if (x > 0.0f)
        return -90.0f;
    return x;
}

// One word carries two 16-bit levels: 0x40002000 splits into a high half of 16384 and a low half
// of 8192. With a single channel chosen, both meters show the same half, as both sides of the
// recording carry the same sound.
NivelesMedidores NivelesPorCanal(uint32_t levelWord, int canal) {
    const int lo = int(levelWord & 0xFFFFu);
    const int hi = int(levelWord >> 16);
    if (canal == 0)
        return {hi, lo};
    if (canal == 1)
        return {hi, hi};
    return {lo, lo};
}

bool TomaCanal(const void *in, void *out, uint32_t length, int canal) {
    // False leaves `out` untouched: the caller keeps using the input as it came.
    if (canal != 1 && canal != 2)
        return false;
    const int pick = canal == 1 ? 1 : 0;
    // A frame is two 16-bit samples, 4 bytes: a length of 10 holds 2 frames and 2 spare bytes.
    const uint32_t frames = length / 4;
    const auto *src = static_cast<const int16_t *>(in);
    auto *dst = static_cast<int16_t *>(out);
    for (uint32_t i = 0; i < frames; ++i) {
        // Read before either write, so `in` and `out` may be the same buffer.
        const int16_t v = src[2 * i + pick];
        dst[2 * i] = v;
        dst[2 * i + 1] = v;
    }
    // A trailing partial frame (never sent by the layer) is cleared rather than left undefined.
    if (length % 4)
        std::memset(static_cast<char *>(out) + frames * 4, 0, length % 4);
    return true;
}

} // namespace deck
