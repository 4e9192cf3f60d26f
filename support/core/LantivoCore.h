// Window-free rules of the remote-support launcher: the support ID, the launcher's settings
// file and the VNC server's two command lines.
#pragma once

#include <QString>
#include <QStringList>

namespace lantivo
{

// The support ID is a number from 020000 to 999998, both included, shown with six digits.
inline constexpr quint32 kIDMinimo = 20000;
inline constexpr quint32 kIDMaximo = 999998;

// The ID of a draw from 0 to kIDMaximo - kIDMinimo: kIDMinimo + sorteo, six digits with leading
// zeros (0 gives "020000").
QString IDSoporte(quint32 sorteo);

// A new support ID, drawn uniformly from the system's random source. The ID is what a viewer
// names at the repeater to reach this desktop, so it must not be guessable from the time the
// launcher started.
QString NuevoIDSoporte();

// The launcher's settings, read from section CONFIG of its settings file. A missing file or key
// gives the default.
struct TConfigLantivo {
    QString ServidorRepetidor = QStringLiteral("localhost");
    int PuertoRepetidor = 5502;
    QString TelefonoAsistencia = QStringLiteral("(teléfono de soporte sin configurar)");
};
inline constexpr char kSeccionConfig[] = "CONFIG";

TConfigLantivo LeeConfigLantivo(const QString &archivoIni);

// The VNC server's arguments that connect it to the repeater under the ID, and the one that
// ends it. Joined with single blanks they read "-autoreconnect ID:<id> -connect <host>:<port>
// -run" and "-kill".
QStringList ParametrosInicioVNC(const QString &id, const QString &servidor, int puerto);
QStringList ParametrosFinVNC();

// The VNC server program: "winvnc" in `carpeta` (the launcher's folder), else the first on PATH;
// empty when there is none.
QString BuscaServidorVNC(const QString &carpeta);
inline constexpr char kServidorVNC[] = "winvnc";

// The VNC password file that an installation may put beside the launcher.
inline constexpr char kArchivoClaveVNC[] = "winvnc.passwd";

// The password file of `carpeta` for the VNC server. Only when there is no entry of that name
// at all does the server run without a password: `archivo` is then empty. Any entry that
// exists must be a file that can be read (its absolute path in `archivo`); anything else (a
// link to nothing, a folder, a file that cannot be read) gives false with the reason, and the
// server must not start, so that the desktop is never served without the password it was
// meant to have.
bool ArchivoClaveVNC(const QString &carpeta, QString &archivo, QString &razon);

} // namespace lantivo
