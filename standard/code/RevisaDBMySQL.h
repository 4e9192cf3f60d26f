// The schema checker: keeps a MySQL or MariaDB database in step with what a program declares.
//
// A program declares each database object (a table, function, procedure, view, script, trigger
// or index) as the text of a TDBObjectDefinition and hands it to RevisaObjetoDB with the server,
// the database and the account to apply it to. The program-version guard decides first whether
// the database may be changed at all: it records per program the newest version that has used
// the database (table VersionesProgramas) and refuses a program older than that one.
//
// Conventions callers rely on:
// - Every routine runs on the main thread: the check shows a row of the shared progress window
//   and its failures and the guard's questions are message boxes.
// - Failures are exceptions. A check stops at the first statement that fails; the statements
//   sent before it stay done. A statement that fails to create an object also leaves its text
//   and the error in DEBUG/ beside the executable ("CreateTable_<name>.sql" and the like).
// - Each statement that changes the schema is written to the daily log, always.
//
// Choices made where a caller could not tell:
// - Tables: the definition is compared in capitals, but what goes to the server is the
//   definition's text as written, so a default 'activo' stays in lower case. A line is taken
//   for a key, index or table option by its first word only; every other line declares a column.
//   The server's own ways of writing a type or default (int(11) for INT, current_timestamp()
//   for CURRENT_TIMESTAMP, 0.00 for 0) count as equal, so an unchanged table is left alone.
// - Views, functions, procedures and triggers are replaced in one statement (CREATE OR
//   REPLACE) where the server offers it; elsewhere the new text is first tried under a
//   temporary name. A definition that fails thus leaves the old object in place.
// - Names that the checker itself writes into a statement (tables, columns, databases) go in
//   back-quotes; values compared in a WHERE travel as bound parameters.
#pragma once

#include "DbLayer.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

// --- Definitions ----------------------------------------------------------------------------

// Kinds of object (TDBObjectDefinition::Tipo); 7 to 255 are accepted and ignored.
enum : uint8_t {
    kDefTabla = 0,
    kDefFuncion = 1,
    kDefProcedimiento = 2,
    kDefVista = 3,
    kDefScript = 4,
    kDefTrigger = 5,
    kDefIndice = 6,
};

// The standard columns of a table, as bits of IniciaDefinicionTabla's Campos.
enum : uint8_t {
    kCampoID = 1,      // "ID int(11) NOT NULL auto_increment,"
    kCampoLlave = 2,   // "PRIMARY KEY  (ID),"
    kCampoTS = 4,      // "TS TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE ..."
    kCampoBorrado = 8, // "Borrado TINYINT(1) UNSIGNED DEFAULT 0,"
    kCampoExtra = 16,  // "Extra BLOB NULL,"
};

// The text of one database object as lines, with its kind and name. A table's text has the form
// that IniciaDefinicionTabla and CierraDefinicionTabla give it: the line "CREATE TABLE <name> (",
// one line per column, the key and index lines, ")", a COLLATE= line and an ENGINE= line.
class TDBObjectDefinition : public QStringList
{
public:
    uint8_t Tipo = 0;
    QString Nombre;    // the object; for a table the checker takes it from the CREATE line
    QString Separador; // statement separator of functions, procedures and triggers
    QString Tabla;     // for an index: the table it belongs to

    // No lines; kind 0, separator "|", no name or table.
    void Limpia();
    void SetNombre(const QString &Value) { Nombre = Value; }
    void SetTipo(uint8_t Value) { Tipo = Value; }
    // The lines joined with CR LF.
    QString Text() const { return join(QStringLiteral("\r\n")); }
};

// Starts a table definition: "CREATE TABLE <Tabla> (" (CREATE TEMPORARY TABLE when Temporal is
// set and debug mode is off), then the standard columns of Campos.
void IniciaDefinicionTabla(TDBObjectDefinition &Def, const QString &Tabla, uint8_t Campos,
                           bool Temporal);
// Appends the standard columns of Campos that the definition does not hold yet.
void AgregaCamposEstandar(TDBObjectDefinition &Def, uint8_t Campos);
// Puts the commas right and appends what is missing of ")", the COLLATE= and the ENGINE= lines.
// Closing a closed definition changes nothing.
void CierraDefinicionTabla(TDBObjectDefinition &Def);

// The text, trimmed and in capitals, begins with the prefix in capitals.
bool EmpiezaCon(const QString &Texto, const QString &Prefijo);

// Records of this module (not the database layer's field definitions of the same name).
namespace RevisaDBMySQL
{

// One column of an existing table, as "SHOW FULL COLUMNS" gives it.
struct TFieldDef {
    QString Nombre; // in capitals
    QString Tipo;   // as the server writes it
    bool AceptaNulos = false;
    QString Llave;      // "PRI", "UNI", "MUL" or empty
    QString Defecto;    // "NULL" when the server's value is null
    QString Comentario; // empty when null
    QString Extra;      // in capitals
};
using TFieldDefArray = std::vector<TFieldDef>;

// One foreign key, read from a definition line or from the server's CREATE statement, without
// back-quotes.
struct TForeignKey {
    QString Nombre;            // the constraint's name; empty when the text has none
    QString Columnas;          // in capitals
    QString TablaReferida;     // in capitals
    QString ColumnasReferidas; // in capitals
    QString AlActualizar;      // "RESTRICT", "CASCADE", "SET NULL", "NO ACTION" or empty
    QString AlBorrar;          // the same
};
using TForeignKeyArray = std::vector<TForeignKey>;

} // namespace RevisaDBMySQL

// Equal for the checker: the same columns, referenced table and columns and the same actions
// (RESTRICT, NO ACTION and none are the same action); the constraint's name does not count.
bool CamposIguales(const RevisaDBMySQL::TForeignKey &A, const RevisaDBMySQL::TForeignKey &B);

// The table exists in that database of that server (a connection of its own). False when the
// database does not exist; a failing query throws.
bool ExisteTablaEnServidor(const QString &Host, const QString &Database, const QString &User,
                           const QString &Password, const QString &Tabla);

// The tables the system itself defines, sorted without regard to case: "AccionesUnicas",
// "ActivityLog" and "VersionesProgramas", and every table checked since. Main thread only.
QStringList &TablasPropias();
void AgregaTablaPropia(const QString &Tabla);

// --- The check ------------------------------------------------------------------------------

// An event with a sender (none is passed).
using TNotifyEvent = std::function<void(QObject *Sender)>;

// Each check shows a row of the progress window. True.
extern bool MostrarProgreso;

// Makes the database hold the object as defined. EliminaCampos lets a table's check drop the
// columns the definition does not declare; Forzar skips the program-version guard, which may
// otherwise answer that nothing is to be applied, or end the program (OnTerminate is called
// first). Throws on failure, after its own connection is freed and its progress row removed.
void RevisaObjetoDB(const QString &Host, const QString &Database, const QString &User,
                    const QString &Password, TDBObjectDefinition &Def, bool EliminaCampos,
                    bool Forzar, const TNotifyEvent &OnTerminate);

// Throws when the definition joins statements with a UNION that says neither ALL nor DISTINCT:
// "UNION sin validar en definición SQL: " and the definition's first line. Words in quotes and
// comments do not count; letter case does not matter.
void ValidaUnion(const TDBObjectDefinition &Def);

// Tests: whether views, functions, procedures and triggers are replaced with CREATE OR REPLACE
// (1) or tried under a temporary name first (0); -1, the default, asks the server.
void SetCreateOrReplaceForTests(int Value);

// --- Tables -----------------------------------------------------------------------------------

// Brings one table in line with its definition (kind 0) on an open connection; Tablas are the
// database's table names. A missing table is created from the text as it stands. ProgressRow is
// the check's row of the progress window, or -1 for none.
void RevisaTabla(TDBObjectDefinition &Def, TZConnection *Connection, const QStringList &Tablas,
                 bool EliminaCampos, int ProgressRow);

// The table's columns in the server's order.
RevisaDBMySQL::TFieldDefArray LeeCamposTabla(const QString &Tabla, TZConnection *Connection);
// The index of the column of that name (capitals and blanks aside), or -1.
int IndiceCampo(const QString &Nombre, const RevisaDBMySQL::TFieldDefArray &Campos);
// The N-th blank-separated word, without one leading and one trailing quote, back-quote, acute
// accent or comma; beyond the last word the last word, for N of 0 or less nothing.
QString PalabraN(QString S, int N);
// S in capitals up to its first COMMENT, the rest as written.
QString MayusculasSinComentario(const QString &S);
// A foreign key from a "[CONSTRAINT name] FOREIGN KEY (...) REFERENCES t (...) [ON ...]" text.
RevisaDBMySQL::TForeignKey LeeLlaveForanea(const QString &Texto);

// --- The program-version guard ----------------------------------------------------------------

// The stored version of one database, as last read.
struct TDatosDBPrograma {
    QString VersionGuardada; // "-2": nothing read since the reset; "-1": none stored
    QString Servidor;
    QString BaseDatos;
};
extern TDatosDBPrograma DatosDBPrograma;
// The dot-separated parts of a version that count. 2.
extern int PartesVersion;

// The newest version of this program that used the database ("-1" for none): read once per
// server and database, creating the database and its VersionesProgramas table when missing,
// and raised to the running version when that is newer. Also clears the activity log of rows
// older than two months. An empty Database is the connection's.
QString LeeVersionDBPrograma(TZConnection *Connection, const QString &Database);
// True when the caller may change the database: the running version is newer than the stored
// one, or Forzar is set. An older program asks the user to end it or, with the administrator
// password, to set the database back to this version.
bool VerificaVersionDB(TZConnection *Connection, const QString &Database, bool Forzar,
                       const TNotifyEvent &OnTerminate);
// The same on a connection of its own to Database. Without a connection: True when Forzar is
// set, else it throws.
bool ConectaYVerificaVersionDB(const QString &Host, const QString &Database, const QString &User,
                               const QString &Password, bool Forzar,
                               const TNotifyEvent &OnTerminate);
// Takes the first dot-separated part off Resto, both trimmed.
void SeparaParteVersion(QString &Resto, QString &Parte);
// Negative, zero or positive as A is older than, equal to or newer than B, comparing the first
// Partes parts (all when 0 or less); numbers as numbers of any length, other parts as texts.
int32_t ComparaVersiones(const QString &A, const QString &B, int Partes);
// Forgets the version read.
void ReiniciaDatosDBPrograma();
