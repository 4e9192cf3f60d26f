// Window-free rules of the deck settings dialog: the items of its lists, the bit rates each
// format offers, how typed texts become numbers, and the checks that keep unsafe settings out.
#pragma once

#include <QString>
#include <QStringList>

namespace configura
{

// The device list's last item: the deck records a stream URL.
inline const QString kItemURL = QStringLiteral("URL");

QStringList HorasInicio(); // "00:00" .. "23:00"
QStringList HorasFin();    // "00:59" .. "23:59"
QStringList Canales();     // "Estereo", "Izquierdo ", "Derecho": the item index is Canal
QStringList Formatos();    // "MP3", "M4A"
QStringList Muestreos();   // "44100", "22050", "8000"
QStringList Duraciones();  // minutes per file: "5", "10", "15", "30", "60"

// The format list's text in upper case: "MP3" 0, "M4A" 1, anything else 2.
int FormatoSeleccionado(const QString &texto);
// The bit rates offered for a FormatoSeleccionado value (none for 2).
QStringList BitsSeg(int formato);
// M4A records at 44100 Hz only: the sample-rate list is set to it and disabled.
bool MuestreoFijo(int formato);

// A list's text as a whole number; 0 for a text that is not one.
int EnteroDeTexto(const QString &texto);
// The position of value's decimal text among items; -1 when it is not one of them.
int PosicionDe(const QStringList &items, int value);

// The reasons the settings cannot be accepted, one line each (empty when they can): a station
// name that would lead the deck's folders out of its recording root (".", ".." or one holding
// "/"), and, for a stream deck, a URL whose scheme the audio layer does not open.
QStringList ProblemasDeConfiguracion(const QString &estacion, bool grabaURL, const QString &url);

} // namespace configura
