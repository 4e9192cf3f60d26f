// Support ID, settings and command lines of the remote-support launcher.
#include "LantivoCore.h"

#include "VmkIniFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace lantivo
{

// Turns a random draw into the support ID, reads the launcher's settings, and builds winvnc's
// argument lists and program path. The functions keep no state; the caller carries the ID, server
// and port between them. A draw of 5 gives 20005, padded to "020005".
QString IDSoporte(quint32 sorteo)
{
    return QStringLiteral("%1").arg(kIDMinimo + sorteo, 6, 10, QLatin1Char('0'));
}

QString NuevoIDSoporte()
{
    // bounded excludes its upper limit, hence the + 1: draws run from 0 to 979998, so the highest
    // ID is 999998.
    return IDSoporte(QRandomGenerator::system()->bounded(kIDMaximo - kIDMinimo + 1));
}

TConfigLantivo LeeConfigLantivo(const QString &archivoIni)
{
    const TIniFile ini(archivoIni);
    const QString seccion = QLatin1String(kSeccionConfig);
    TConfigLantivo config;
    // Each field serves as its own fallback, which keeps the defaults in TConfigLantivo alone.
    config.ServidorRepetidor =
        ini.ReadString(seccion, QStringLiteral("ServidorRepetidor"), config.ServidorRepetidor);
    config.PuertoRepetidor =
        ini.ReadInteger(seccion, QStringLiteral("PuertoRepetidor"), config.PuertoRepetidor);
    config.TelefonoAsistencia =
        ini.ReadString(seccion, QStringLiteral("TelefonoAsistencia"), config.TelefonoAsistencia);
    return config;
}

QStringList ParametrosInicioVNC(const QString &id, const QString &servidor, int puerto)
{
    return {QStringLiteral("-autoreconnect"), QStringLiteral("ID:") + id,
            QStringLiteral("-connect"), servidor + QLatin1Char(':') + QString::number(puerto),
            QStringLiteral("-run")};
}

QStringList ParametrosFinVNC()
{
    return {QStringLiteral("-kill")};
}

QString BuscaServidorVNC(const QString &carpeta)
{
    const QFileInfo local(carpeta + QLatin1Char('/') + QLatin1String(kServidorVNC));
    // A folder or a non-executable file of that name is passed over in favour of PATH.
    if (local.isFile() && local.isExecutable())
        return local.absoluteFilePath();
    return QStandardPaths::findExecutable(QLatin1String(kServidorVNC));
}

bool ArchivoClaveVNC(const QString &carpeta, QString &archivo, QString &razon)
{
    archivo.clear();
    razon.clear();
    const QString ruta =
        QFileInfo(carpeta + QLatin1Char('/') + QLatin1String(kArchivoClaveVNC)).absoluteFilePath();
    const QByteArray nativa = QFile::encodeName(ruta);
    const auto falla = [&](const QString &porque) {
        razon =
            QStringLiteral("no se puede leer el archivo de contraseña %1: %2").arg(ruta, porque);
        return false;
    };
    // The entry itself, not what a link points to: a link to nothing is an entry too.
    struct stat entrada {
    };
    if (::lstat(nativa.constData(), &entrada) != 0) {
        if (errno == ENOENT)
            return true;
        return falla(QString::fromLocal8Bit(std::strerror(errno)));
    }
    struct stat destino {
    };
    if (::stat(nativa.constData(), &destino) != 0)
        return falla(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISREG(destino.st_mode))
        return falla(S_ISDIR(destino.st_mode) ? QStringLiteral("es una carpeta")
                                              : QStringLiteral("no es un archivo"));
    QFile clave(ruta);
    if (!clave.open(QIODevice::ReadOnly))
        return falla(clave.errorString());
    clave.read(64);
    if (clave.error() != QFileDevice::NoError)
        return falla(clave.errorString());
    archivo = ruta;
    return true;
}

} // namespace lantivo
