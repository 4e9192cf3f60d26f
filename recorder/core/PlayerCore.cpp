// Recording names and drive list of the playback window.
#include "PlayerCore.h"

#include "VmkFileNames.h"
#include "vmkUtils.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStorageInfo>

#include <algorithm>

namespace reproductor {

DatosGrabacion DatosDeArchivo(const QString &FileName)
{
    DatosGrabacion d;
    // As it reads: a name kept by its bytes may hold characters that are no text, which no
    // pattern matches.
    const QString name = NombreVisible(FileName.mid(FileName.lastIndexOf(QLatin1Char('/')) + 1));
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot >= 0 ? name.left(dot) : name;
    // Greedy on the station, anchored at the end: a station may hold "_" and digits itself.
    static const QRegularExpression pattern(
        QStringLiteral("^(.*)_(\\d{4})(\\d{2})(\\d{2})_(\\d{2})(\\d{2})(\\d{2})(?:_\\d+)?$"));
    const QRegularExpressionMatch m = pattern.match(base);
    if (m.hasMatch()) {
        try {
            const QString sep = QString(FormatSettings().TimeSeparator);
            const QTime hora = StrToTime(m.captured(5) + sep + m.captured(6) + sep + m.captured(7));
            d.Estacion = m.captured(1);
            d.Fecha =
                m.captured(2) + QLatin1Char('/') + m.captured(3) + QLatin1Char('/') + m.captured(4);
            d.HoraInicio = hora;
            return d;
        } catch (const EConvertError &) {
            // Six digits that are no time of day: the name fits no pattern.
        }
    }
    d.Estacion = name;
    return d;
}

bool EsSistemaVirtual(const QByteArray &Tipo)
{
    // The match is exact and case-sensitive; a type missing from the table, such as nfs4, counts
    // as real storage.
    static const QByteArrayList virtuales = {
        "proc",        "sysfs",    "devtmpfs",  "devpts", "tmpfs",      "ramfs",
        "cgroup",      "cgroup2",  "pstore",    "bpf",    "securityfs", "debugfs",
        "tracefs",     "configfs", "fusectl",   "mqueue", "hugetlbfs",  "autofs",
        "binfmt_misc", "efivarfs", "selinuxfs", "nsfs",   "rpc_pipefs"};
    return virtuales.contains(Tipo);
}

QStringList UnidadesGrabacion(const QStringList &RutasDecks)
{
    QStringList unidades;
    for (const QStorageInfo &v : QStorageInfo::mountedVolumes()) {
        if (!v.isValid() || !v.isReady())
            continue;
        const QString raiz = v.rootPath();
        const bool candidata = raiz == QLatin1String("/") || raiz == QLatin1String("/home") ||
                               raiz.startsWith(QLatin1String("/media/")) ||
                               raiz.startsWith(QLatin1String("/mnt/"));
        if (candidata && !EsSistemaVirtual(v.fileSystemType()))
            unidades << raiz;
    }
    for (const QString &ruta : RutasDecks) {
        if (ruta.trimmed().isEmpty())
            continue;
        // A root not made yet lies on the file system of its nearest existing folder.
        QString existente = QDir::cleanPath(QDir(ruta).absolutePath());
        // Climbs one folder at a time: with just /mnt/a existing, /mnt/a/b/c ends at /mnt/a. The
        // test for "/" guarantees an end.
        while (!QFileInfo::exists(existente) && existente != QLatin1String("/"))
            existente = QFileInfo(existente).path();
        const QStorageInfo v(existente);
        if (v.isValid())
            unidades << v.rootPath();
    }
    // Needed because a deck's volume is often in the list already from the first loop.
    unidades.removeDuplicates();
    std::sort(unidades.begin(), unidades.end());
    return unidades;
}

} // namespace reproductor
