// Window-free rules of the deck settings dialog (see ConfiguraCore.h).
#include "ConfiguraCore.h"

#include "AudioLayer.h"

namespace configura
{

namespace
{

// Supplies the settings dialog's list items and turns the chosen texts into the numbers that are
// stored. A format text goes through FormatoSeleccionado, whose result selects the bit rates in
// BitsSeg and the fixed sample rate in MuestreoFijo. EnteroDeTexto reads a list text and
// PosicionDe finds a stored number's item again. The functions share no state, so they can be
// called in any order.
QStringList Horas(const char *minutos)
{
    QStringList items;
    for (int h = 0; h < 24; ++h)
        items << QString::asprintf("%.2d", h) + QLatin1String(minutos);
    return items;
}

} // namespace

QStringList HorasInicio()
{
    return Horas(":00");
}

QStringList HorasFin()
{
    return Horas(":59");
}

// The order is part of the stored settings: moving an item changes the meaning of every saved
// Canal.
QStringList Canales()
{
    return {QStringLiteral("Estereo"), QStringLiteral("Izquierdo "), QStringLiteral("Derecho")};
}

QStringList Formatos()
{
    return {QStringLiteral("MP3"), QStringLiteral("M4A")};
}

QStringList Muestreos()
{
    return {QStringLiteral("44100"), QStringLiteral("22050"), QStringLiteral("8000")};
}

QStringList Duraciones()
{
    return {QStringLiteral("5"), QStringLiteral("10"), QStringLiteral("15"), QStringLiteral("30"),
            QStringLiteral("60")};
}

int FormatoSeleccionado(const QString &texto)
{
    const QString t = texto.toUpper();
    if (t == QLatin1String("MP3"))
        return 0;
    if (t == QLatin1String("M4A"))
        return 1;
    // 2 matches no format: BitsSeg offers nothing for it and EstaConfigurado refuses it.
    return 2;
}

QStringList BitsSeg(int formato)
{
    switch (formato) {
    case 0:
        return {"16000", "24000", "32000", "64000", "128000", "256000"};
    case 1:
        return {"8000", "16000", "24000", "32000", "64000", "128000"};
    default:
        return {};
    }
}

bool MuestreoFijo(int formato)
{
    return formato == 1;
}

int EnteroDeTexto(const QString &texto)
{
    bool ok = false;
    const int v = texto.trimmed().toInt(&ok);
    // A number too big for an int also gives 0, which EstaConfigurado refuses as a rate or file
    // length.
    return ok ? v : 0;
}

int PosicionDe(const QStringList &items, int value)
{
    // The match is on exact text: in Muestreos 22050 gives 1, and an unset 0 gives -1.
    return int(items.indexOf(QString::number(value)));
}

QStringList ProblemasDeConfiguracion(const QString &estacion, bool grabaURL, const QString &url)
{
    // Lines that already read as sentences ("- ... .") are shown as they stand.
    QStringList problemas;
    if (estacion == QLatin1String(".") || estacion == QLatin1String(".."))
        problemas << QStringLiteral("- El nombre de la estación no puede ser \".\" ni \"..\".");
    // EstacionEnRuta would turn the slash into "-", so "A/B" and "A-B" would share one folder.
    if (estacion.contains(QLatin1Char('/')))
        problemas << QStringLiteral("- El nombre de la estación no puede contener \"/\".");
    // An empty URL passes here; EstaConfigurado catches it.
    if (grabaURL && !url.isEmpty() && !BASS_StreamURLSchemeSupported(url.toUtf8().constData()))
        problemas << QStringLiteral("- La URL debe comenzar con http:// o https://.");
    return problemas;
}

} // namespace configura
