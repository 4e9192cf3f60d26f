// The activity log: what users did, in the table ActivityLog of the database a connection
// points at, with the workstation's address, the user, the program and its version. The writer
// itself, RegistraActividad, is declared with the other database routines in VmkDBUtils.h.
//
// The table is made through the schema checker: the first time a process writes to it when it
// is missing, and again whenever an insertion fails (it may have been dropped meanwhile); the
// insertion is then tried once more. Every value travels as a bound parameter.
#pragma once

#include "RevisaDBMySQL.h"
#include "VmkDBUtils.h"

// True once the table was found or made in this process; never reset.
extern bool ActivityLogRevisado;

// The table's definition: the standard ID, primary key and TS, then FechaLocal, IP, MAC,
// Usuario, Accion, Objeto, IDObjeto, Programa and Version.
void DefineTablaActivityLog(TDBObjectDefinition &Def, const QString &Tabla);
// Makes or brings up to date the table on the connection's server and database, through the
// schema checker with the library's own account (DBUser, AdminPassword); undeclared columns are
// dropped and the version guard is skipped.
void CreaTablaActivityLog(TZConnection *Connection, const QString &Tabla);
