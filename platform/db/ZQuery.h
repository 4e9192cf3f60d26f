// Queries on a server connection, and the script runner. See DbLayer.h for the conventions of
// the database layer.
#pragma once

#include "DataSet.h"
#include "ZConnection.h"

#include <QMap>
#include <QPointer>
#include <QStringList>

// A dataset whose records come from an SQL statement on a connection. The SQL text is a list of
// lines; the server receives them joined with CR LF.
//
// Parameters: once any value is set with SetParam, every ":Name" of the text outside quotes,
// back-quotes and comments is a parameter (":=" is not), and the statement goes to the server
// prepared, with the values bound; a parameter without a value throws EDatabaseError. Without
// values the text goes as it stands.
//
// Opening runs the statement whatever it is: one that gives no rows has run when Open throws
// for want of a result.
//
// Paged reading (SetFetchRows): the rows come from the server as they are read, and until the
// last one has been read the connection runs nothing else; another statement on it first reads
// the rest into this query. Closing the query skips what is left. A statement with parameter
// values is read whole.
//
// Editing: Post, Delete and a posted Append send UPDATE, DELETE and INSERT statements for the
// table the changed columns come from, with the values bound. A record is found by the table's
// primary key (or a unique key of NOT NULL columns) when the result holds the whole key, else by
// all of its original values; no statement ever reaches more than one row. A Post or Delete
// that finds no row (another user changed or deleted it, or a FLOAT value that does not compare
// equal to its text) throws, and the dataset keeps its state and the values typed. Columns the
// server computed are read-only.
class TZQuery : public TDataSet
{
    Q_OBJECT

public:
    explicit TZQuery(QObject *owner = nullptr);
    ~TZQuery() override;

    TZConnection *Connection() const { return m_Connection; }
    // Closes the query when the connection changes.
    void SetConnection(TZConnection *connection);

    QStringList SQL() const { return m_SQL; }
    QString SQLText() const; // the lines joined with CR LF
    // Setting the text closes the query; parameter values stay.
    void SetSQL(const QString &text);
    void SetSQL(const QStringList &lines);
    void AddSQL(const QString &line);
    void ClearSQL();

    void SetParam(const QString &name, const QVariant &value);
    QVariant Param(const QString &name) const { return m_Params.value(name.toUpper()); }
    void ClearParams() { m_Params.clear(); }

    // Runs a statement that returns no rows. Throws on failure.
    virtual void ExecSQL();
    // Rows the last ExecSQL changed; -1 when it was not a change.
    qint64 RowsAffected() const { return m_RowsAffected; }

protected:
    void InternalOpen() override;
    void InternalClose() override;
    bool InternalFetch(int count, std::vector<QByteArray> &rows) override;
    void ApplyUpdate(int row, const std::vector<std::optional<QByteArray>> &values,
                     const std::vector<bool> &changed) override;
    void ApplyInsert(std::vector<std::optional<QByteArray>> &values,
                     const std::vector<bool> &changed) override;
    void ApplyDelete(int row) override;

private:
    friend class TZConnection;
    TZConnection &RequireConnection() const;
    // The text the server gets and the values of its "?" markers.
    void Prepare(QString &sql, std::vector<QVariant> &values) const;
    TStatementResult Run();
    QString TableOf(const std::vector<bool> &changed) const;
    // The key columns (names in capitals) a record of the table is found by: its primary key,
    // or else its first unique key of NOT NULL columns, that the result holds whole; empty when
    // it holds none. The table's keys are read once per opening.
    QStringList KeyOf(const TFieldDef &table) const;
    QString RecordCondition(int row, const TFieldDef &table, std::vector<QVariant> &bound) const;
    EDatabaseError RecordNotFound() const;

    QPointer<TZConnection> m_Connection;
    QStringList m_SQL;
    QMap<QString, QVariant> m_Params; // by name in capitals
    qint64 m_RowsAffected = -1;
    mutable QMap<QString, QList<QStringList>> m_Keys; // by quoted table name; cleared on opening
};

enum TZDelimiterType {
    dtDefault,   // statements end at Delimiter
    dtDelimiter, // and a line "DELIMITER x" changes it
    dtSetTerm,   // and a line "SET TERM x" (with or without the old delimiter) changes it
    dtGo,        // statements end at a line "GO"
    dtEmptyLine, // statements end at an empty line
};

// Runs a script: its text cut into statements at the delimiter (outside quotes, back-quotes and
// comments), each sent on its own, in order. With a one-character delimiter other than ";", a
// doubled delimiter ("||") belongs to the statement. A failing statement throws its
// EZSQLException and the rest do not run.
class TZSQLProcessor : public QObject
{
    Q_OBJECT

public:
    explicit TZSQLProcessor(QObject *owner = nullptr);

    TZConnection *Connection() const { return m_Connection; }
    void SetConnection(TZConnection *connection) { m_Connection = connection; }
    QStringList Script() const { return m_Script; }
    void SetScript(const QStringList &lines) { m_Script = lines; }
    void SetScript(const QString &text);
    QString Delimiter() const { return m_Delimiter; }
    void SetDelimiter(const QString &value) { m_Delimiter = value; }
    TZDelimiterType DelimiterType() const { return m_DelimiterType; }
    void SetDelimiterType(TZDelimiterType value) { m_DelimiterType = value; }

    // The statements the script holds, as Execute would send them.
    QStringList Statements() const;
    void Execute();

private:
    QPointer<TZConnection> m_Connection;
    QStringList m_Script;
    QString m_Delimiter = QStringLiteral(";");
    TZDelimiterType m_DelimiterType = dtDefault;
};
