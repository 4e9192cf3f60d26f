// The deck settings file ConfDecks.ini (see ConfDecks.h).
#include "ConfDecks.h"

#include "VmkIniFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace deck {

// Keeps each deck's settings in its own section of one INI file and judges whether they suffice to
// record. RutaConfDecks gives the file and SeccionDeck the section name that both LeeConfDeck and
// GuardaConfDeck use, so the two meet on the same keys. Neither checks the values: incomplete
// settings can be stored and loaded, and EstaConfigurado is the separate test on the loaded
// structure.
QString RutaConfDecks() {
    QString dir = QCoreApplication::applicationDirPath();
    // Qt gives an empty folder while no application object exists; the running program's link then
    // supplies it, with the last path part cut off: "/opt/q/rec" gives "/opt/q".
    if (dir.isEmpty())
        dir = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section('/', 0, -2);
    return QDir(dir).filePath(QStringLiteral("ConfDecks.ini"));
}

QString SeccionDeck(int numDeck) {
    return QStringLiteral("CONFIG") + QString::asprintf("%.2d", numDeck);
}

// The defaults repeat TConfDeck's initial values, so change both together. A missing section
// yields an empty station and zero rates, which EstaConfigurado rejects.
TConfDeck LeeConfDeck(const QString &file, int numDeck) {
    const TIniFile ini(file);
    const QString s = SeccionDeck(numDeck);
    TConfDeck c;
    // Narrowed to an unsigned byte: a stored -1 becomes 255, which EstaConfigurado rejects as a
    // format of 2 or more.
    c.Formato = uint8_t(ini.ReadInteger(s, QStringLiteral("Formato"), 1));
    c.Canal = int8_t(ini.ReadInteger(s, QStringLiteral("Canal"), -1));
    c.Estacion = ini.ReadString(s, QStringLiteral("Estacion"), QString());
    c.Ruta = ini.ReadString(s, QStringLiteral("Ruta"), QString());
    c.Dispositivo = ini.ReadInteger(s, QStringLiteral("Dispositivo"), 0);
    c.Entrada = ini.ReadInteger(s, QStringLiteral("Entrada"), 0);
    c.Inicio = ini.ReadInteger(s, QStringLiteral("Inicio"), 0);
    c.Fin = ini.ReadInteger(s, QStringLiteral("Fin"), 23);
    c.Muestreo = ini.ReadInteger(s, QStringLiteral("Muestreo"), 0);
    c.BitRate = ini.ReadInteger(s, QStringLiteral("BitRate"), 0);
    c.MinArchivo = ini.ReadInteger(s, QStringLiteral("MinArchivo"), 60);
    c.GrabandoURL = ini.ReadBool(s, QStringLiteral("GrabandoURL"), false);
    c.URL = ini.ReadString(s, QStringLiteral("URL"), QString());
    c.TarjetaMonitor = ini.ReadInteger(s, QStringLiteral("TarjetaMonitor"), 0);
    c.MonitorActivo = ini.ReadBool(s, QStringLiteral("MonitorActivo"), false);
    return c;
}

void GuardaConfDeck(const QString &file, int numDeck, const TConfDeck &c) {
    const auto n = [](int v) { return QString::number(v); };
    // One rewrite of the file: a value that cannot be stored (a line break in a text) leaves
    // the whole section as it was, never half of it saved.
    TIniFile(file).WriteValues(SeccionDeck(numDeck),
                               {
                                   {QStringLiteral("Canal"), n(c.Canal)},
                                   {QStringLiteral("Estacion"), c.Estacion},
                                   {QStringLiteral("Ruta"), c.Ruta},
                                   {QStringLiteral("Dispositivo"), n(c.Dispositivo)},
                                   {QStringLiteral("Entrada"), n(c.Entrada)},
                                   {QStringLiteral("Muestreo"), n(c.Muestreo)},
                                   {QStringLiteral("BitRate"), n(c.BitRate)},
                                   {QStringLiteral("Inicio"), n(c.Inicio)},
                                   {QStringLiteral("Fin"), n(c.Fin)},
                                   {QStringLiteral("PUEDESEPARAR"), n(0)},
                                   {QStringLiteral("MinArchivo"), n(c.MinArchivo)},
                                   {QStringLiteral("Formato"), n(c.Formato)},
                                   {QStringLiteral("GrabandoURL"), n(c.GrabandoURL ? 1 : 0)},
                                   {QStringLiteral("URL"), c.URL},
                                   {QStringLiteral("TarjetaMonitor"), n(c.TarjetaMonitor)},
                                   {QStringLiteral("MonitorActivo"), n(c.MonitorActivo ? 1 : 0)},
                               });
}

bool EstaConfigurado(const TConfDeck &c) {
    // These apply to stream decks too, so even a URL deck needs a device index of 0 or more.
    if (c.Estacion.isEmpty() || c.Ruta.isEmpty() || c.Dispositivo <= -1 || c.Muestreo <= 0 ||
        c.BitRate <= 0 || c.Formato >= 2 || c.MinArchivo <= 0)
        return false;
    // A stream deck is judged by its URL alone; its Canal may stay at -1.
    if (c.GrabandoURL)
        return !c.URL.isEmpty();
    return c.Canal > -1;
}

} // namespace deck
