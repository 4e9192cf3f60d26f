// Window-free rules of the playback window: what a recording's file name says (station, date
// and start time) and which mounted file systems the window's drive list offers.
#pragma once

#include <QString>
#include <QStringList>
#include <QTime>

namespace reproductor {

// What the playback window shows of a recording's name.
struct DatosGrabacion {
    // The station, as it reads; the whole file name (without its folder) when the name fits
    // no pattern.
    QString Estacion;
    // "yyyy/mm/dd"; empty when the name fits no pattern.
    QString Fecha;
    // The start time of the recording; invalid when the name fits no pattern.
    QTime HoraInicio;
};

// Reads a recording's name from its end: the station, "_", the date "yyyymmdd", "_", the time
// "hhnnss", optionally "_" and the number the recorder adds so as never to overwrite a file,
// and the extension. A station name may hold "_" itself. A name kept by its bytes
// (VmkFileNames.h) is read, and its station shown, as NombreVisible reads it. Never throws.
DatosGrabacion DatosDeArchivo(const QString &FileName);

// The file systems that may hold recordings, as their mount points in path order: the root,
// /home, /media/* and /mnt/*, network mounts included and pseudo file systems left out, and
// the file system of every recording root given (whatever its kind). Duplicates appear once.
QStringList UnidadesGrabacion(const QStringList &RutasDecks);

// Whether a file system type holds no files of its own (proc, sysfs, tmpfs, ...).
bool EsSistemaVirtual(const QByteArray &Tipo);

} // namespace reproductor
