// The deck settings file ConfDecks.ini beside the executable: one section per deck
// ("CONFIG" and the deck index in at least two digits), read key by key, written a section at
// a time.
#pragma once

#include <QString>

#include <cstdint>

struct TConfDeck {
    QString Estacion;
    QString Ruta;
    int32_t Dispositivo = 0;
    int32_t Entrada = 0;
    int8_t Canal = -1;
    int32_t Muestreo = 0;
    int32_t BitRate = 0;
    uint8_t Formato = 1;
    int32_t MinArchivo = 60;
    int32_t Inicio = 0;
    int32_t Fin = 23;
    bool GrabandoURL = false;
    QString URL;
    int32_t TarjetaMonitor = 0;
    bool MonitorActivo = false;
};

namespace deck {

// "ConfDecks.ini" in the running program's folder.
QString RutaConfDecks();
// "CONFIG" and the index formatted "%.2d": CONFIG00, CONFIG07, CONFIG12, CONFIG100.
QString SeccionDeck(int numDeck);

// Reads one deck's section; a missing file, section or key, or a value that is not a whole
// number, gives the key's default. Never creates the file.
TConfDeck LeeConfDeck(const QString &file, int numDeck);
// Writes the sixteen keys of one deck's section (PUEDESEPARAR always 0) in one rewrite; other
// sections and keys stay as they are. Throws EIniFileException when the file cannot be written
// or a value cannot be stored on one line (a text holding a CR or LF); nothing is written then.
void GuardaConfDeck(const QString &file, int numDeck, const TConfDeck &conf);

// Complete settings: station, root, device > -1, sample rate and bit rate > 0, a format that
// records (0 or 1), minutes per file > 0 (a rotation needs them), and a URL for a stream deck
// or a chosen channel for a device deck.
bool EstaConfigurado(const TConfDeck &conf);

} // namespace deck
