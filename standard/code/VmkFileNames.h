// File names as the file system holds them: bytes. Qt reads a name as UTF-8, so a name that
// is not valid UTF-8 (a recording copied from a Windows share, a station name written in
// Latin-1) is left out of Qt's folder listings, and decoded by Qt it no longer names the file.
// These routines keep every name whole.
//
// Conventions callers rely on:
// - A name is kept in a QString that turns back into its very bytes. Valid UTF-8 reads as the
//   text it is (the same QString Qt gives), so a valid name needs nothing of this unit; each
//   byte that is not part of valid UTF-8 is held as the code point U+DC00 + the byte (U+DC80 to
//   U+DCFF, halves of a surrogate pair, which no decoded text holds on their own).
// - Such a QString is for the file system only: pass it to NombreABytes (or to the routines
//   below), never to QFile, QFileInfo or a QDir object, which would change it (text-only
//   helpers such as QDir::cleanPath keep it). What a window shows of it is NombreVisible.
// - Pure and callable from any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The name of the bytes, losslessly (see above).
QString NombreDeBytes(const QByteArray &Bytes);
// The bytes of a name: those it was made from by NombreDeBytes; a plain text as UTF-8.
QByteArray NombreABytes(const QString &Nombre);

// The name as a person reads it: a byte that is not UTF-8 is read as Windows-1252 (Latin-1 with
// the printable characters Windows puts at 0x80 to 0x9F), the text of such names on Windows
// shares and in old station lists. One character per byte so held; U+FFFD for the five bytes
// that have no character there.
QString NombreVisible(const QString &Nombre);

// Whether the name is a file (a regular file, or a link to one), or a folder (or a link to one).
bool EsArchivo(const QString &Nombre);
bool EsCarpeta(const QString &Nombre);

// The names (without their folder) of the entries of `Carpeta` that are files (Archivos) or
// folders (Carpetas, without "." and ".."), links followed, names that begin with "." left out,
// in the order the file system gives them. Empty when the folder cannot be read.
enum class TEntradas { Archivos, Carpetas };
QStringList EntradasDeCarpeta(const QString &Carpeta, TEntradas Tipo);
