// A connection to a MySQL or MariaDB server, on MariaDB Connector/C. See DbLayer.h for the
// conventions of the database layer.
#pragma once

#include "DataSet.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <vector>

class TZQuery;
struct st_mysql;
struct st_mysql_res;

// An error the server (or the client library talking to it) reported: the message is
// "SQL Error: " and the library's text; ErrorCode is the server's error number (or the client
// library's, 2000 and up), SQLState its five-character state.
class EZSQLException : public EDatabaseError
{
public:
    EZSQLException(const QString &message, int errorCode, const QString &sqlState);
    int ErrorCode() const { return m_ErrorCode; }
    const QString &SQLState() const { return m_SQLState; }

private:
    int m_ErrorCode;
    QString m_SQLState;
};

// What one statement gave back.
struct TStatementResult {
    bool HasRows = false; // the statement produced a result set
    std::vector<TFieldDef> Fields;
    std::vector<QByteArray> Rows; // packed as TDataSet keeps them
    qint64 AffectedRows = -1;
    // The rows an UPDATE found, whether or not it changed them (-1 for other statements).
    qint64 MatchedRows = -1;
    quint64 InsertId = 0;
};

class TZConnection : public QObject
{
    Q_OBJECT

public:
    explicit TZConnection(QObject *owner = nullptr);
    ~TZConnection() override;

    QString Name() const { return objectName(); }

    // Where and as whom. A host "name:port" (or "[v6-address]:port") names its own port, which
    // then wins over Port. Changes take effect at the next Connect.
    QString HostName() const { return m_HostName; }
    void SetHostName(const QString &value) { m_HostName = value; }
    QString Database() const { return m_Database; }
    void SetDatabase(const QString &value) { m_Database = value; }
    QString User() const { return m_User; }
    void SetUser(const QString &value) { m_User = value; }
    QString Password() const { return m_Password; }
    void SetPassword(const QString &value) { m_Password = value; }
    // "mysql..." or "mariadb..." in any case; anything else is refused by Connect.
    QString Protocol() const { return m_Protocol; }
    void SetProtocol(const QString &value) { m_Protocol = value; }
    int Port() const { return m_Port; }
    void SetPort(int value) { m_Port = value; }
    // Seconds an attempt to reach the server may take before it fails.
    int ConnectTimeout() const { return m_ConnectTimeout; }
    void SetConnectTimeout(int seconds) { m_ConnectTimeout = seconds; }

    // Throws EZSQLException when the server cannot be reached or refuses the login, and
    // EDatabaseError for a protocol this layer does not speak. Connecting while connected does
    // nothing.
    void Connect();
    // Closes every query on this connection first. Never throws.
    void Disconnect();
    bool Connected() const { return m_Handle != nullptr; }
    void SetConnected(bool value);
    // Whether the server still answers on this connection: false when it is not connected, or
    // when the server has dropped it (a restart, a time-out, a KILL). Never throws.
    bool Ping();

    // Runs one statement. params replace the "?" markers of sql, in order (a null QVariant is
    // NULL); with params the statement is prepared and the values travel bound, never inside
    // the text. Throws EZSQLException on failure. A query still reading a result a page at a
    // time on this connection reads the rest of it first.
    TStatementResult Execute(const QString &sql, const std::vector<QVariant> *params = nullptr);

    // The server's id for the last row inserted on this connection, and the rows the last
    // statement changed (-1 when it was not a change).
    quint64 LastInsertID() const { return m_LastInsertId; }
    qint64 LastRowsAffected() const { return m_LastAffected; }
    QString ServerVersion() const;

private:
    friend class TZQuery;
    void Attach(TZQuery *query);
    void Detach(TZQuery *query);

    // A result read as it is asked for (a query's paged reading): runs sql and reads up to
    // firstRows of its rows into out; more tells whether further rows may remain, which owner
    // reads with FetchStream. While they remain the connection can run nothing else, so any
    // other statement first has owner read the rest (FinishStream).
    void ExecuteStream(TZQuery *owner, const QString &sql, int firstRows, TStatementResult &out,
                       bool &more);
    bool FetchStream(TZQuery *owner, int count, std::vector<QByteArray> &rows);
    // owner gives up the rows it has not read; the server's rest is skipped.
    void CloseStream(TZQuery *owner);
    void FinishStream();
    void EndStream();
    [[noreturn]] void ThrowError(const char *what = nullptr) const;

    QString m_HostName;
    QString m_Database;
    QString m_User;
    QString m_Password;
    QString m_Protocol;
    int m_Port = 3306;
    int m_ConnectTimeout = 3;
    st_mysql *m_Handle = nullptr;
    st_mysql_res *m_Stream = nullptr; // the result being read a page at a time, if any
    QPointer<TZQuery> m_StreamOwner;
    QList<QPointer<TZQuery>> m_Queries;
    quint64 m_LastInsertId = 0;
    qint64 m_LastAffected = -1;
};

// Identifiers (databases, tables, columns) that go into a statement's text: a name of 1 to 64
// characters without NUL that does not end in a blank is valid; QuoteIdentifier encloses it in
// back-quotes (a back-quote inside doubled) and throws EDatabaseError for an invalid one.
bool IsValidIdentifier(const QString &name);
QString QuoteIdentifier(const QString &name);
