// When a recording deck tries again after a start failed or its recording ended by itself,
// and when it need not wait that long. Window-free, so that table tests reach the rules.
//
// - A failure caused on this workstation (the disk, the folder, the encoder) backs off: the
//   next try after 1 s, twice as long after every failure in a row, at most 60 s.
// - A stream that cannot be opened, or that ends, is dialled again every 500 ms for the first
//   30 s of a run of failures, then every 2 s: an outage ends within 2 s of the server's
//   return, and a URL that keeps failing is not asked twice a second for ever.
// - Any other failed start (a device deck's device) waits for the schedule's next try, 60 s.
// - A recording that has run 5 s works: every run of failures starts over.
// - While a deck waits on a full disk, or on a folder that cannot be made or takes no files,
//   it looks at the disk every second (MideDisco) and tries at once when that got better
//   (HayLugar), whatever the back-off says.
#pragma once

#include "DeckCore.h"

#include <QString>

namespace deck
{

// The schedule's tick while a deck records or starts, and after a start that failed for a
// reason of no rule below.
constexpr int kIntervaloHorario = 500;
constexpr int kIntervaloDispositivo = 60000;
// A recording that has run this long works.
constexpr qint64 kProbadoMs = 5000;
// Streams: the fast tries, for this long into a run of failures, and the slow ones after.
constexpr int kIntervaloStreamRapido = 500;
constexpr int kIntervaloStreamLento = 2000;
constexpr qint64 kStreamRapidoMs = 30000;
// How often a deck that waits on its disk looks at it.
constexpr int kIntervaloDiscoMs = 1000;
// What a try needs free on the disk: the write test's 64 KB, and as much again.
constexpr qint64 kEspacioMinimo = 128 * 1024;

// Milliseconds to the next try after `fallas` failed starts in a row whose cause is on this
// workstation: 1 s, doubling with every failure, at most 60 s.
int IntervaloReintento(int fallas);

// Milliseconds to the next try of a stream whose run of failures began `msDesdeLaPrimera` ago.
int IntervaloStream(qint64 msDesdeLaPrimera);

// The schedule's interval after a tick that tried to start the deck: kIntervaloHorario when it
// records (or starts), the interval its failure asked for, else kIntervaloDispositivo.
int IntervaloTick(bool grabando, int intervaloFalla);

// A deck's runs of failures.
class Reintentos
{
public:
    // A failure caused on this workstation: the interval to the next try.
    int FallaLocal();
    // A stream that could not be opened, or ended; `ahoraMs` on a steady clock.
    int FallaStream(qint64 ahoraMs);
    // The recording works: every run starts over.
    void Funciona();
    int FallasLocales() const { return m_FallasLocales; }

private:
    int m_FallasLocales = 0;
    qint64 m_PrimeraFallaStream = -1;
};

// What a deck waiting on its disk looks at.
struct EstadoDisco {
    bool existe = false;      // the recording folder is there
    QString ancestro;         // the deepest folder on the way to it that is there
    bool bloqueado = false;   // something that is no folder stands where the next one should
    quint64 dispositivo = 0;  // the file system of `ancestro` (a disk mounted there changes it)
    bool soloLectura = false; // that file system is mounted read-only
    qint64 libres = -1;       // bytes this process may still write there (-1: unknown)
};

EstadoDisco MideDisco(const QString &folder);

// Whether a deck whose start failed with `causa` (not Escritura::Posible) while its disk looked
// like `antes` should try again at once now that it looks like `ahora`: the folder or the
// disk changed for the better, or, on a full disk, room came.
bool HayLugar(Escritura causa, const EstadoDisco &antes, const EstadoDisco &ahora);

} // namespace deck
