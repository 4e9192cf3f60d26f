// What the schema checker's sources share among themselves: running a change, writing the
// diagnostic file of a statement that failed, and the small text helpers of the comparison.
#pragma once

#include "DbLayer.h"

#include <QString>

#include <exception>

namespace RevisaDBMySQL
{

// Sends a statement that changes the schema, after writing it to the daily log. Throws on
// failure (the statement's SQL error dump is left by the query).
void EjecutaCambio(TZConnection *Connection, const QString &SQL);

// Saves the statement, an empty line and "class: message" as DEBUG/<Prefijo><Nombre>.sql beside
// the executable, in every mode (the name made safe for a file name). A file that cannot be
// written goes to the log instead.
void GuardaDiagnostico(const QString &Prefijo, const QString &Nombre, const QString &SQL,
                       const std::exception &E);

// Whether the table has an index of that name (PRIMARY for its primary key), case aside.
bool ExisteIndice(TZConnection *Connection, const QString &Tabla, const QString &Nombre);

// "Class: message" of an exception.
QString TextoExcepcion(const std::exception &E);

// A name of a table, view, routine or index for a statement: in back-quotes (a back-quote inside
// doubled), each part of a "database.name" apart. A part already written in back-quotes is
// that name; any other back-quote belongs to the name. Throws EDatabaseError for a name that
// cannot be one (empty, longer than 64 characters).
QString NombreSQL(const QString &Nombre);

// The text in single quotes, each single quote inside doubled.
QString QuotedStr(const QString &S);

} // namespace RevisaDBMySQL
