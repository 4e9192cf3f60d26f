// The shared library's database routines (see VmkDBUtils.h).
#include "VmkDBUtils.h"

#include "VmkStrings.h"
#include "vmkDebugUtils.h"
#include "vmkUtils.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace
{

// NuevaConeccion and NuevoQry both count up to this. They retry at once, with no pause, and log
// each failed attempt.
constexpr int kMaxIntentos = 10; // attempts 0..10: eleven in all

QString Texto(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

// The lines of a statement, each ended by CR LF, as they are saved to files.
QByteArray LineasCRLF(const QString &sql)
{
    // The pair CR LF comes first in the pattern so that it counts as one break, not two. Mixed
    // endings come out uniform: "a\nb" is saved as "a", "b", each with CR LF. A text that already
    // ends in a line break gains an empty last line.
    const QStringList lines = sql.split(QRegularExpression(QStringLiteral("\r\n|\n|\r")));
    QByteArray out;
    for (const QString &line : lines)
        out += line.toUtf8() + "\r\n";
    return out;
}

void ApplyParams(TZQuery &q, const QVariantMap &params)
{
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        q.SetParam(it.key(), it.value());
}

// Text already in error is kept and the new text goes after it. ConfiguraConeccion thus adds to
// whatever its caller passed in, while CreaBaseDatos clears the string first.
void AppendError(QString &error, const QString &text)
{
    if (!error.isEmpty())
        error += QStringLiteral("\n\r");
    error += text;
}

} // namespace

// --- TVMKZQuery ---------------------------------------------------------------------------------

namespace
{

// The dump must not hide the failure it records: a dump that cannot be written goes to the log.
void Dump(const std::exception &e, const QString &sql)
{
    try {
        LogSQLError(e, sql);
    } catch (const std::exception &dump) {
        Log(QStringLiteral("TVMKZQuery: ") + Texto(dump), -1, true, false);
    }
}

} // namespace

void TVMKZQuery::InternalOpen()
{
    try {
        TZQuery::InternalOpen();
    } catch (const std::exception &e) {
        Dump(e, SQLText());
        // The bare throw passes on the original exception with its own class, which callers print
        // through ExceptionClassName. Dump has already dealt with any std::exception of its own,
        // so that one cannot take its place.
        throw;
    }
}

void TVMKZQuery::ExecSQL()
{
    try {
        TZQuery::ExecSQL();
    } catch (const std::exception &e) {
        Dump(e, SQLText());
        throw;
    }
}

// --- Connections and queries --------------------------------------------------------------------

std::unique_ptr<TZConnection> NuevaConeccion(const QString &Host, const QString &Database,
                                             const QString &User, const QString &Password)
{
    // Each attempt starts from a new connection object; the one that failed is freed at the end of
    // its turn. The log numbers these attempts 0 to 10.
    for (int intento = 0; intento <= kMaxIntentos; ++intento) {
        auto connection = std::make_unique<TZConnection>();
        try {
            connection->SetUser(User);
            connection->SetPassword(Password);
            connection->SetHostName(Host);
            connection->SetDatabase(Database);
            connection->SetProtocol(QStringLiteral("mysql-5"));
            connection->SetPort(3306);
            connection->Connect();
            return connection;
        } catch (const std::exception &e) {
            Log(QStringLiteral("VmkDBUtils.NuevaConeccion: Error al conectarse(%1) -> %2: %3")
                    .arg(intento)
                    .arg(ExceptionClassName(e), Texto(e)),
                -1, true, false);
        }
    }
    // Failure to connect is reported as null, not as an exception, so callers must test the result
    // before using it.
    return nullptr;
}

std::unique_ptr<TVMKZQuery> NuevoQry(TZConnection *Connection)
{
    int intento = 0;
    // The counter moves only in the handler, so the log numbers these attempts 1 to 11, still
    // eleven in all.
    while (intento <= kMaxIntentos) {
        try {
            auto query = std::make_unique<TVMKZQuery>();
            query->SetConnection(Connection);
            return query;
        } catch (const std::exception &e) {
            ++intento;
            Log(QStringLiteral("VmkDBUtils.NuevoQry: Error al crear TVMKZQuery (%1) -> %2: %3")
                    .arg(intento)
                    .arg(ExceptionClassName(e), Texto(e)),
                -1, true, false);
        }
    }
    return nullptr;
}

namespace
{

// Turns NuevoQry's null into an EDatabaseError, so that AbreQry and EjecutaSQL can use the query
// without a test. The argument where names the calling routine in the message.
std::unique_ptr<TVMKZQuery> RequireQry(TZConnection *Connection, const char *where)
{
    std::unique_ptr<TVMKZQuery> q = NuevoQry(Connection);
    if (!q)
        throw EDatabaseError(QStringLiteral("VmkDBUtils.%1: No fue posible crear el query")
                                 .arg(QLatin1String(where)));
    return q;
}

} // namespace

// The caller owns the open query returned. When opening fails the exception passes through and the
// query is freed on the way.
std::unique_ptr<TVMKZQuery> AbreQry(TZConnection *Connection, const QString &SQL,
                                    const QVariantMap &Params)
{
    std::unique_ptr<TVMKZQuery> q = RequireQry(Connection, "AbreQry");
    q->SetSQL(SQL);
    ApplyParams(*q, Params);
    q->Open();
    return q;
}

// The result depends on the statement's first word: the new id for INSERT, the affected rows for
// UPDATE and DELETE on a mysql protocol, and -1 for everything else.
int32_t EjecutaSQL(TZConnection *Connection, const QString &SQL, const QString &FileName,
                   const QVariantMap &Params)
{
    std::unique_ptr<TVMKZQuery> q = RequireQry(Connection, "EjecutaSQL");
    try {
        q->SetSQL(SQL);
    } catch (const std::exception &e) {
        // The ExecSQL override dumps only failures of the execution itself, so a failure while
        // setting the text is dumped here, from the SQL argument.
        Dump(e, SQL);
        throw;
    }
    ApplyParams(*q, Params);
    // The file is written before the statement runs, so its text is on disk even when the
    // execution fails. If it cannot be written, the statement is not sent at all.
    if (!FileName.isEmpty()) {
        QString reason;
        if (!WriteFileAtomically(FileName, LineasCRLF(SQL), &reason))
            throw EDatabaseError(QStringLiteral("No fue posible guardar el SQL en \"%1\": %2")
                                     .arg(FileName, reason));
    }
    q->ExecSQL();
    // The same query object now asks for the result, without the first statement's parameters.
    // last_insert_id() and ROW_COUNT() belong to the connection, and ROW_COUNT() describes the
    // statement just before it, so nothing else may run on this connection in between.
    q->ClearSQL();
    q->ClearParams();
    // Six letters are enough to tell the three words apart: "  insert into t" gives "INSERT",
    // while "REPLACE INTO t" gives "REPLAC" and ends at -1.
    const QString k = AsciiUpperCase(TrimBlanks(SQL).left(6));
    if (k == QLatin1String("INSERT")) {
        q->SetSQL(QStringLiteral("select last_insert_id() as id"));
        q->Open();
        return int32_t(q->FieldByName(QStringLiteral("ID"))->AsLargeInt());
    }
    const bool mysql = AsciiUpperCase(Connection->Protocol().left(5)) == QLatin1String("MYSQL");
    if (mysql && (k == QLatin1String("UPDATE") || k == QLatin1String("DELETE"))) {
        q->SetSQL(QStringLiteral("select ROW_COUNT() as Cuenta"));
        q->Open();
        return int32_t(q->FieldByName(QStringLiteral("Cuenta"))->AsLargeInt());
    }
    return -1;
}

bool ConfiguraConeccion(TZConnection *Connection, const QString &Host, const QString &Database,
                        const QString &User, const QString &Password, QString &Error)
{
    // Set when any setting differs or the connection does not answer; either way the connection is
    // closed and opened again below.
    bool changed = false;
    const auto differs = [](const QString &a, const QString &b) {
        return AsciiUpperCase(a) != AsciiUpperCase(b);
    };
    if (differs(Connection->HostName(), Host)) {
        Connection->SetHostName(Host);
        changed = true;
    }
    if (differs(Connection->Database(), Database)) {
        Connection->SetDatabase(Database);
        changed = true;
    }
    // The server tells user names apart by case, and passwords of course.
    if (Connection->User() != User) {
        Connection->SetUser(User);
        changed = true;
    }
    if (Connection->Password() != Password) {
        Connection->SetPassword(Password);
        changed = true;
    }
    if (differs(Connection->Protocol(), QStringLiteral("mysql-5"))) {
        Connection->SetProtocol(QStringLiteral("mysql-5"));
        changed = true;
    }
    // A connection the server has dropped (a restart, its idle time-out, a KILL) still looks
    // connected here: it must answer before it is reported usable.
    if (!Connection->Connected() || (!changed && !Connection->Ping()))
        changed = true;
    // The ping is sent only when the settings are the same and the connection looks open, since a
    // changed setting forces a reconnection anyway.
    if (!changed)
        return true;
    try {
        // The new settings stay in the object even if Connect fails. A later call with the same
        // arguments then finds no difference, but still tries again because the connection is not
        // open.
        Connection->Disconnect();
        Connection->Connect();
        return true;
    } catch (const std::exception &e) {
        AppendError(Error, Texto(e));
        return false;
    }
}

// Replaces one character by one underscore, so the length stays the same. Different names can meet
// in one file name: "ventas.1" and "ventas 1" both give "ventas_1".
QString NombreArchivoSeguro(const QString &Name)
{
    QString out = Name;
    for (QChar &c : out) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                        (u >= '0' && u <= '9') || u == '_' || u == '-' || u == '$';
        if (!ok)
            c = '_';
    }
    return out;
}

// Every std::exception ends as False with "class: message" in Error; none reaches the caller.
bool CreaBaseDatos(TZConnection *Connection, const QString &Database, QString &Error,
                   const QString &Collation)
{
    Error.clear();
    // Stays empty unless debug mode is on and the statement's file was written; appendToDump does
    // nothing while it is empty.
    QString path;
    const auto appendToDump = [&path](const QStringList &lines) {
        if (path.isEmpty())
            return;
        QFile f(path);
        bool ok = f.open(QIODevice::WriteOnly | QIODevice::Append);
        for (const QString &line : lines)
            ok = ok && f.write(line.toUtf8() + "\r\n") >= 0;
        f.close();
        // Closing flushes what is still buffered, so the file's error is read only after close.
        if (!ok || f.error() != QFileDevice::NoError)
            Log(QStringLiteral("VmkDBUtils.CreaBaseDatos: no se pudo escribir ") + path, -1, true,
                false);
    };
    try {
        // A collation is a name, written bare or in single quotes.
        static const QRegularExpression collation(QStringLiteral("^('?)[A-Za-z0-9_]+\\1$"));
        // The collation is joined to the statement as text, so its form is checked first. The
        // back-reference demands matching quotes: utf8_bin and 'utf8_bin' pass, a single opening
        // quote fails.
        if (!Collation.isEmpty() && !collation.match(Collation).hasMatch())
            throw EDatabaseError(QStringLiteral("'%1' is not a valid collation").arg(Collation));
        // A database that already exists counts as success, and its collation is left as it is.
        QString sql = QStringLiteral("CREATE DATABASE IF NOT EXISTS ") + QuoteIdentifier(Database);
        if (!Collation.isEmpty())
            sql += QStringLiteral(" COLLATE ") + Collation;
        if (IsDebugMode()) {
            const QString folder = DiagnosticsFolder() + QStringLiteral("/DEBUG");
            path = folder + QStringLiteral("/CreateDatabase_") + NombreArchivoSeguro(Database) +
                   QStringLiteral(".sql");
            if (!QDir().mkpath(folder) || !WriteFileAtomically(path, LineasCRLF(sql))) {
                Log(QStringLiteral("VmkDBUtils.CreaBaseDatos: no se pudo escribir ") + path, -1,
                    true, false);
                path.clear();
            }
        }
        // A plain TZQuery does not go through TVMKZQuery's dump; in debug mode the handler below
        // adds the error to this routine's own file instead.
        TZQuery q;
        q.SetConnection(Connection);
        q.SetSQL(sql);
        q.ExecSQL();
        return true;
    } catch (const std::exception &e) {
        if (IsDebugMode())
            appendToDump({QString(), ExceptionClassName(e), Texto(e)});
        AppendError(Error, ExceptionClassName(e) + QStringLiteral(": ") + Texto(e));
        return false;
    }
}

// The server lists only the databases the account may see, so False can also mean that this
// account has no rights on it. Letter case is ignored; a failing query throws.
bool ExisteBaseDatos(TZConnection *Connection, const QString &Database)
{
    std::unique_ptr<TVMKZQuery> q = AbreQry(Connection, QStringLiteral("SHOW DATABASES"));
    TField *name = q->FieldByName(QStringLiteral("Database"));
    const QString wanted = AsciiUpperCase(Database);
    for (q->First(); !q->Eof(); q->Next())
        if (AsciiUpperCase(name->AsString()) == wanted)
            return true;
    return false;
}

bool ExisteTabla(TZConnection *Connection, const QString &Database, const QString &Table)
{
    // SHOW TABLES FROM fails for an unknown database, so this test turns that case into False
    // instead of an exception.
    if (!ExisteBaseDatos(Connection, Database))
        return false;
    std::unique_ptr<TVMKZQuery> q =
        AbreQry(Connection, QStringLiteral("SHOW TABLES FROM ") + QuoteIdentifier(Database));
    if (q->FieldCount() == 0)
        return false;
    // Read by position, because the server puts the database's name into this column's name. The
    // list includes views, so a view of that name also gives True.
    TField *name = q->Fields(0);
    const QString wanted = AsciiUpperCase(Table);
    for (q->First(); !q->Eof(); q->Next())
        if (AsciiUpperCase(name->AsString()) == wanted)
            return true;
    return false;
}

bool ExisteBaseDatosEnServidor(const QString &Host, const QString &User, const QString &Password,
                               const QString &Database)
{
    try {
        // Connects to the server's own mysql database, since the one asked about may not exist.
        std::unique_ptr<TZConnection> c =
            NuevaConeccion(Host, QStringLiteral("mysql"), User, Password);
        if (!c)
            return false;
        return ExisteBaseDatos(c.get(), Database);
    } catch (...) {
        // A failed connection or query also gives False, so False does not prove that the database
        // is missing.
        return false;
    }
}

// Tag selects what happens to each dataset: 0 assigns the connection and opens, 1 only assigns, 2
// only opens, and other values leave it alone. All assignments are done before the first dataset
// is opened. A failure is logged and the rest go on.
void AssignConnections(TZConnection *Connection, QObject *Form)
{
    if (!Form)
        return;
    const auto logFailure = [Form](const char *what, const QObject *ds, const std::exception &e) {
        Log(QStringLiteral("TFrmBtnPanelBase.AssignConnections: %1 %2:%3\r\n    %4\r\n    %5")
                .arg(QLatin1String(what), Form->objectName(), ds->objectName(),
                     ExceptionClassName(e), Texto(e)),
            -1, true, true);
    };
    const QList<TDataSet *> datasets = Form->findChildren<TDataSet *>();
    for (TDataSet *ds : datasets) {
        auto *q = qobject_cast<TZQuery *>(ds);
        if (!q || (q->Tag() != 0 && q->Tag() != 1) || q->Connection() == Connection)
            continue;
        try {
            q->SetConnection(Connection);
        } catch (const std::exception &e) {
            logFailure("No se puedo asignar la coneccion al query", q, e);
        }
    }
    for (TDataSet *ds : datasets) {
        if (ds->Tag() != 0 && ds->Tag() != 2)
            continue;
        // A query without a live connection is skipped silently; datasets that are not a TZQuery
        // are opened without this test.
        if (auto *q = qobject_cast<TZQuery *>(ds)) {
            if (!q->Connection() || !q->Connection()->Connected())
                continue;
        }
        try {
            ds->Open();
        } catch (const std::exception &e) {
            logFailure("No se puedo abrir el dataset", ds, e);
        }
    }
}
