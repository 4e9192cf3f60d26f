// Window-free rules of the recording decks: the daily hour window, the rotation interval and
// its next boundary, the recording folder and file names, the check that a recording can be
// written, the log of repeating failures, the encoder command lines, the names of the audio
// layer's error codes, the level conversion of the meters and the single-channel sample
// picking of the recording callback. When a deck tries again after a failure:
// DeckReintentos.h.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace deck {

// Inside the daily window: inicio <= hour <= fin, both included; it never wraps past midnight.
bool DentroDeHorario(int hour, int inicio, int fin);

// Milliseconds from `now` to the next multiple of `minArchivo` minutes counted from the top of
// the hour (the boundary itself, on the whole second); never 0 (at an exact multiple, or
// within its first second, it is the next boundary). -1 when minArchivo is 0 or below (no
// rotation is possible).
qint64 IntervaloCambioArchivo(const QDateTime &now, int minArchivo);

// The boundary itself: `now` plus IntervaloCambioArchivo; an invalid QDateTime when minArchivo
// is 0 or below.
QDateTime ProximoCambioArchivo(const QDateTime &now, int minArchivo);

// The boundary at which a file whose audio begins at `inicio` ends, `ahora` being now: the next
// one after `inicio`, or, when that one has passed already (a stream's file begins with audio
// that went on air before its connection was made), the next one still ahead.
QDateTime CambioDelArchivo(const QDateTime &inicio, const QDateTime &ahora, int minArchivo);

// Where the audio layer cuts a recording at `limite` (a boundary on the deck's clock, `ahora`
// there now), in milliseconds since the epoch on the system clock, which the layer counts
// in. With the real clock that is the boundary itself; with a clock a test set, the moment the
// system clock (`ahoraRealMs` now) reaches it, the test's clock moving on in real time. 0 (no
// cut) for an invalid boundary or one that is not ahead.
qint64 CorteEnReloj(const QDateTime &limite, const QDateTime &ahora, qint64 ahoraRealMs,
                    bool relojReal);

// The log line of `muestras` frames at `frecuencia` Hz that a recording lost before they
// reached `archivo`: " --> Se perdieron N muestras (x.xx s) en <archivo>". Empty for none.
QString TextoPerdidas(quint64 muestras, int frecuencia, const QString &archivo);

// Whether a recording can go into `path` (a file not yet there) in `folder`: the folder is made
// with its parents when missing, then a little is written to `path` and removed again, so that
// a full disk or a folder that takes no files shows before an encoder makes an empty file.
enum class Escritura { Posible, CarpetaNoCreada, CarpetaNoEscribible, DiscoLleno };
Escritura PruebaEscritura(const QString &folder, const QString &path);
// The cause as the deck's label shows it, after the time stamp: ": Disco lleno: ..." and so on.
// Empty for Escritura::Posible.
QString TextoEscritura(Escritura e, const QString &folder);

// The daily log's view of a deck's failures: a failure is written once, repetitions are counted
// and their number written when the run ends (a different failure, or recording again).
class RegistroFallas {
public:
    // The lines to write for this failure: none while it repeats the last one.
    QStringList Falla(const QString &texto);
    // The lines to write once recording works again (`texto` says so): the count of the run of
    // failures that ends, and `texto`; none when nothing failed.
    QStringList Recuperacion(const QString &texto);
    // The line to write when the deck closes while failing: the count, if any repeated.
    QStringList Cierre();
    bool Fallando() const { return !m_Ultima.isEmpty(); }

private:
    QStringList FinDeRacha();
    QString m_Ultima;
    int m_Veces = 0;
};

// A station name made safe as a path part: a folder separator or a double quote (which would
// end the quoted path of the encoder's command line) becomes "-".
QString EstacionEnRuta(const QString &estacion);

// ruta (ending with "/"), station, "/", "yyyy MM", "/".
QString CarpetaGrabacion(const QString &ruta, const QString &estacion, const QDateTime &t);

// station, "_", "yyyyMMdd_HHmmss", ".mp3" (formato 0) or ".m4a" (formato 1); empty for any other
// formato.
QString NombreArchivo(const QString &estacion, const QDateTime &t, int formato);

// The time a stream's file is named with: when its first sample went on air, `alAireMs` on the
// system clock (the audio layer's QV_ChannelGetAirTime, 0 when it cannot tell), moved to the
// deck's clock (`ahora` there, `ahoraRealMs` on the system clock) and to the nearest second. A
// server sends a new listener a burst of what it sent before: that audio went on air before the
// connection was made. `ahora` itself when the air time is not known.
QDateTime InicioAlAire(const QDateTime &ahora, qint64 alAireMs, qint64 ahoraRealMs);

// `name` when no file of that name exists in `folder`; otherwise the name with "_2", "_3", ...
// before its extension, the first that is free. An existing recording is never overwritten.
QString NombreLibre(const QString &folder, const QString &name);

// The printf-like pattern of the encoder command line (first %1 the bit rate, then %2 the
// path), chosen by format and channel.
QString PatronCodificador(int formato, int canal);
// The bit rate as the encoder takes it: kbit/s for MP3, bit/s for M4A.
QString TextoBitRate(int formato, int bitRate);
// The full command line: program, arguments and the quoted path last. Empty for a formato
// that records nothing.
QString LineaCodificador(int formato, int canal, int bitRate, const QString &path);

// The name of an audio-layer error code ("BASS_ERROR_UNKNOWN" for codes without a name).
QString NombreErrorBASS(int code);

// Decibels of a 16-bit level word (0..32768 full scale): 0 and anything above full scale give
// -90.
float NivelADB(int v);

// The level words that feed the upper and the lower meter, by channel setting.
struct NivelesMedidores {
    int superior;
    int inferior;
};
NivelesMedidores NivelesPorCanal(uint32_t levelWord, int canal);

// Copies one sample of every 16-bit stereo frame of `in` to both sides of `out` (same byte
// length): canal 1 takes the frame's second sample, canal 2 its first. Returns false (and
// writes nothing) for any other canal.
// Runs on the layer's recording thread; must not block.
bool TomaCanal(const void *in, void *out, uint32_t length, int canal);

} // namespace deck
