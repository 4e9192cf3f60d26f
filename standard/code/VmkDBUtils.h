// The shared library's database routines over the database layer (platform/db): connections
// and queries made with retries, statements with their new row's id or changed-row count,
// bringing a connection to given parameters, creating and finding databases and tables, and
// handing a connection to a form's datasets.
//
// Every routine runs on the calling thread (the main thread, like the forms that use them) and
// blocks until the server has answered. The queries made here are TVMKZQuery: a failure to open
// or execute one leaves an SQL error dump (DEBUG/SQLERROR_*.err) before it reaches the caller.
#pragma once

#include "DbLayer.h"

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <memory>

// A query that dumps its statement when opening or executing fails, then lets the same
// exception go on.
class TVMKZQuery : public TZQuery
{
    Q_OBJECT

public:
    using TZQuery::TZQuery;
    void ExecSQL() override;

protected:
    void InternalOpen() override;
};

// A new connected connection (protocol "mysql-5", port 3306 unless the host names one), or null
// after eleven failed attempts, each logged always.
std::unique_ptr<TZConnection> NuevaConeccion(const QString &Host, const QString &Database,
                                             const QString &User, const QString &Password);
// A new query on the connection, or null after eleven failed attempts.
std::unique_ptr<TVMKZQuery> NuevoQry(TZConnection *Connection);
// An open query; Params fill its ":Name" parameters. Throws on failure.
std::unique_ptr<TVMKZQuery> AbreQry(TZConnection *Connection, const QString &SQL,
                                    const QVariantMap &Params = {});
// Runs a statement that returns no rows; saves it first to FileName when not empty. The result
// is the new row's id for an INSERT, the changed rows for an UPDATE or DELETE on a MySQL
// connection, else -1. Params fill the statement's ":Name" parameters. Throws on failure.
int32_t EjecutaSQL(TZConnection *Connection, const QString &SQL, const QString &FileName,
                   const QVariantMap &Params = {});
// Brings the connection to the given parameters, reconnecting only when something changed, it
// was not connected, or the server no longer answers on it. False with the reason appended to
// Error (after LF CR) when it fails.
bool ConfiguraConeccion(TZConnection *Connection, const QString &Host, const QString &Database,
                        const QString &User, const QString &Password, QString &Error);
// CREATE DATABASE IF NOT EXISTS, with the collation when not empty. False with the reason in
// Error when it fails (a name or collation that cannot be a name fails without a statement).
bool CreaBaseDatos(TZConnection *Connection, const QString &Database, QString &Error,
                   const QString &Collation);
bool ExisteBaseDatos(TZConnection *Connection, const QString &Database);
// Connects to the server's own schema to ask; every failure gives false.
bool ExisteBaseDatosEnServidor(const QString &Host, const QString &User, const QString &Password,
                               const QString &Database);
bool ExisteTabla(TZConnection *Connection, const QString &Database, const QString &Table);
// Hands the connection to the form's queries whose Tag is 0 or 1 (also when it is null), then
// opens its datasets whose Tag is 0 or 2 (a query only when its connection is connected).
// Failures are logged in debug mode and passed over.
void AssignConnections(TZConnection *Connection, QObject *Form);

// A name made safe as part of a file name: every character other than a letter, a digit, "_",
// "-" or "$" becomes "_".
QString NombreArchivoSeguro(const QString &Name);

// The activity log: records what a user did in the table ActivityLog of the connection's
// database (the default connection when none is given) and returns the new row's ID.
int32_t RegistraActividad(TZConnection *Connection, const QString &Accion, const QString &Usuario,
                          const QString &Objeto, int32_t IDObjeto);
