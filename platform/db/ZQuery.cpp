// Queries: their SQL text and parameters, opening and executing on the connection, and the
// statements that send a dataset's edits; the script runner and its statement splitter.
#include "ZQuery.h"

#include <QRegularExpression>
#include <QSet>

namespace
{

// Marks the characters of an SQL text that are code: not inside quotes, back-quotes or comments.
std::vector<bool> CodeMask(const QString &s)
{
    // The mask has one entry per character of s, so callers index both with the same i. Quote
    // characters, comment marks and all they enclose stay false; only what is read in state Code
    // turns true. In "a=':x'" just "a" and "=" are true. A quote or block comment left open keeps
    // everything to the end of the text false.
    std::vector<bool> code(size_t(s.size()), false);
    enum { Code, Single, Double, Back, Line, Block } st = Code;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s[i];
        const QChar n = i + 1 < s.size() ? s[i + 1] : QChar();
        switch (st) {
        case Code:
            if (c == '\'') {
                st = Single;
            } else if (c == '"') {
                st = Double;
            } else if (c == '`') {
                // Two dashes open a comment only before white space or at the end of the text, as
                // MySQL has it: "5--3" stays arithmetic, "5 -- 3" does not.
                st = Back;
            } else if (c == '#' ||
                       (c == '-' && n == '-' && (i + 2 >= s.size() || s[i + 2].isSpace()))) {
                st = Line;
            } else if (c == '/' && n == '*') {
                st = Block;
                ++i;
            } else {
                code[size_t(i)] = true;
            }
            break;
        case Single:
        case Double: {
            // A backslash or a doubled quote takes the next character along, so both 'it\'s' and
            // 'it''s' are one string. The doubled quote must be tested before the single one, or
            // the string would end at its first half.
            const QChar q = st == Single ? '\'' : '"';
            if (c == '\\')
                ++i;
            else if (c == q && n == q)
                ++i;
            else if (c == q)
                st = Code;
            break;
        }
        // Inside back-quotes a backslash is an ordinary character; only a doubled back-quote
        // stands for itself.
        case Back:
            if (c == '`' && n == '`')
                ++i;
            else if (c == '`')
                st = Code;
            break;
        case Line:
            if (c == '\n')
                st = Code;
            break;
        case Block:
            if (c == '*' && n == '/') {
                st = Code;
                ++i;
            }
            break;
        }
    }
    return code;
}

bool IsNameStart(QChar c)
{
    // A digit cannot start a name, so the ":30" of an unquoted 12:30 is no parameter.
    return c.isLetter() || c == '_';
}

bool IsNameChar(QChar c)
{
    return c.isLetterOrNumber() || c == '_';
}

QVariant BoundValue(const TFieldDef &def, const std::optional<QByteArray> &raw)
{
    if (!raw)
        return {};
    // A BIT value travels as the number it is kept as (its text would be taken as its bytes).
    if (def.Bit)
        return raw->trimmed().toULongLong();
    if (def.Binary)
        return *raw;
    return QString::fromUtf8(*raw);
}

QString QualifiedTable(const TFieldDef &def)
{
    // Database and table are quoted apart, giving `shop`.`orders`; quoted together they would name
    // a single table with a dot in it. Without a database the server resolves the table in the
    // connection's current one.
    const QString table = QuoteIdentifier(def.OriginTable);
    return def.OriginDatabase.isEmpty() ? table : QuoteIdentifier(def.OriginDatabase) + '.' + table;
}

bool SameTable(const TFieldDef &a, const TFieldDef &b)
{
    // The database counts too: tables of the same name in two databases are different tables. The
    // comparison is case-sensitive.
    return a.OriginTable == b.OriginTable && a.OriginDatabase == b.OriginDatabase;
}

} // namespace

TZQuery::TZQuery(QObject *owner) : TDataSet(owner) {}

TZQuery::~TZQuery()
{
    // The connection may have been destroyed first, in which case the QPointer is null. The stream
    // is given up here directly because the base destructor can no longer reach this class's
    // InternalClose.
    if (m_Connection) {
        m_Connection->CloseStream(this);
        m_Connection->Detach(this);
    }
}

void TZQuery::SetConnection(TZConnection *connection)
{
    if (connection == m_Connection)
        return;
    // Close has to come while m_Connection is still the old connection, because InternalClose
    // gives up the unread rows through it.
    Close();
    if (m_Connection)
        m_Connection->Detach(this);
    m_Connection = connection;
    if (connection)
        connection->Attach(this);
}

QString TZQuery::SQLText() const
{
    return m_SQL.join(QStringLiteral("\r\n"));
}

void TZQuery::SetSQL(const QString &text)
{
    Close();
    // The two-character break stands first in the pattern, so "a\r\nb" gives two lines and not
    // three with an empty one between. Splitting an empty text would give one empty line, hence
    // the separate case.
    m_SQL = text.isEmpty() ? QStringList()
                           : text.split(QRegularExpression(QStringLiteral("\r\n|\n|\r")));
}

void TZQuery::SetSQL(const QStringList &lines)
{
    Close();
    m_SQL = lines;
}

void TZQuery::AddSQL(const QString &line)
{
    Close();
    m_SQL << line;
}

void TZQuery::ClearSQL()
{
    Close();
    m_SQL.clear();
}

void TZQuery::SetParam(const QString &name, const QVariant &value)
{
    // Names are kept in capitals and without a leading colon, so ":id", "id" and "ID" set the same
    // value, the last one winning. Prepare looks them up in capitals as well.
    QString key = name.toUpper();
    if (key.startsWith(':'))
        key.remove(0, 1);
    m_Params.insert(key, value);
}

TZConnection &TZQuery::RequireConnection() const
{
    // m_Connection is also null once the connection object has been destroyed.
    if (!m_Connection)
        throw EDatabaseError(
            QStringLiteral("%1: Database connection component is not assigned").arg(Name()));
    // A query on a closed connection opens it, as the connection's users expect.
    m_Connection->Connect();
    return *m_Connection;
}

void TZQuery::Prepare(QString &sql, std::vector<QVariant> &values) const
{
    const QString text = SQLText();
    // With no values set, the text is passed on untouched and values stays empty; colons mean
    // nothing special then.
    if (m_Params.isEmpty()) {
        sql = text;
        return;
    }
    const std::vector<bool> code = CodeMask(text);
    sql.clear();
    sql.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // The character before is checked so that the second colon of "::" starts no parameter;
        // ":=" drops out because "=" cannot start a name.
        if (c == ':' && code[size_t(i)] && i + 1 < text.size() && IsNameStart(text[i + 1]) &&
            (i == 0 || text[i - 1] != ':')) {
            qsizetype j = i + 1;
            while (j < text.size() && IsNameChar(text[j]))
                ++j;
            const QString name = text.mid(i + 1, j - i - 1).toUpper();
            if (!m_Params.contains(name))
                throw EDatabaseError(
                    QStringLiteral("%1: Parameter '%2' not found").arg(Name(), name));
            // Values are added once per occurrence, to match the markers in order: with ID set to
            // 7, "a = :id OR b = :id" becomes "a = ? OR b = ?" with the values 7, 7.
            values.push_back(m_Params.value(name));
            sql += '?';
            // The loop's own increment then moves to the first character after the name.
            i = j - 1;
        } else {
            sql += c;
        }
    }
}

TStatementResult TZQuery::Run()
{
    TZConnection &connection = RequireConnection();
    QString sql;
    std::vector<QVariant> values;
    Prepare(sql, values);
    if (sql.trimmed().isEmpty())
        throw EDatabaseError(QStringLiteral("%1: Query is empty").arg(Name()));
    // What decides is whether any parameter is set, not whether the text uses one: a null pointer
    // sends plain text, while a list, even an empty one, has the statement prepared.
    return connection.Execute(sql, m_Params.isEmpty() ? nullptr : &values);
}

void TZQuery::InternalOpen()
{
    m_Keys.clear();
    TStatementResult r;
    bool more = false;
    if (FetchRows() > 0 && m_Params.isEmpty()) {
        TZConnection &connection = RequireConnection();
        const QString sql = SQLText();
        if (sql.trimmed().isEmpty())
            throw EDatabaseError(QStringLiteral("%1: Query is empty").arg(Name()));
        connection.ExecuteStream(this, sql, FetchRows(), r, more);
    } else {
        r = Run();
    }
    if (!r.HasRows)
        throw EDatabaseError(QStringLiteral("%1: Can not open a Resultset").arg(Name()));
    SetResult(r.Fields, std::move(r.Rows), more);
    for (int i = 0; i < FieldCount(); ++i) {
        TField *f = Fields(i);
        f->SetReadOnly(f->Def().OriginTable.isEmpty() || f->Def().OriginName.isEmpty());
    }
}

void TZQuery::InternalClose()
{
    if (m_Connection)
        m_Connection->CloseStream(this);
}

bool TZQuery::InternalFetch(int count, std::vector<QByteArray> &rows)
{
    // RequireConnection is not used here: it could open a new connection, which would not hold the
    // half-read result.
    if (!m_Connection)
        throw EDatabaseError(
            QStringLiteral("%1: Database connection component is not assigned").arg(Name()));
    return m_Connection->FetchStream(this, count, rows);
}

void TZQuery::ExecSQL()
{
    // When Run throws, the count of the previous ExecSQL stays.
    m_RowsAffected = Run().AffectedRows;
}

QString TZQuery::TableOf(const std::vector<bool> &changed) const
{
    // The first changed field sets the table and every later one must share it. An empty return
    // means that nothing changed, since QuoteIdentifier throws for an empty table name.
    const TFieldDef *first = nullptr;
    for (int i = 0; i < FieldCount(); ++i) {
        if (!changed[size_t(i)])
            continue;
        const TFieldDef &d = Fields(i)->Def();
        if (!first)
            first = &d;
        else if (!SameTable(*first, d))
            throw EDatabaseError(
                QStringLiteral("%1: Changes to more than one table cannot be posted").arg(Name()));
    }
    return first ? QualifiedTable(*first) : QString();
}

QStringList TZQuery::KeyOf(const TFieldDef &table) const
{
    const QString qualified = QualifiedTable(table);
    auto it = m_Keys.constFind(qualified);
    if (it == m_Keys.constEnd()) {
        // The table's primary key first, then its unique keys whose columns are all NOT NULL
        // (a unique key lets several NULLs through), in the server's order.
        QList<QStringList> keys;
        QStringList names;
        QSet<QString> nullable;
        const TStatementResult r =
            RequireConnection().Execute(QStringLiteral("SHOW KEYS FROM ") + qualified);
        int nonUnique = -1, keyName = -1, column = -1, null = -1;
        for (int i = 0; i < int(r.Fields.size()); ++i) {
            const QString n = r.Fields[size_t(i)].Name.toUpper();
            if (n == QLatin1String("NON_UNIQUE"))
                nonUnique = i;
            else if (n == QLatin1String("KEY_NAME"))
                keyName = i;
            else if (n == QLatin1String("COLUMN_NAME"))
                column = i;
            else if (n == QLatin1String("NULL"))
                null = i;
        }
        if (nonUnique >= 0 && keyName >= 0 && column >= 0) {
            for (const QByteArray &packed : r.Rows) {
                const std::vector<std::optional<QByteArray>> values =
                    UnpackRow(packed, int(r.Fields.size()));
                const auto value = [&](int field) {
                    const std::optional<QByteArray> &v = values[size_t(field)];
                    return v ? QString::fromUtf8(*v) : QString();
                };
                if (value(nonUnique) != QLatin1String("0"))
                    continue;
                const QString name = value(keyName);
                qsizetype at = names.indexOf(name);
                if (at < 0) {
                    at = name == QLatin1String("PRIMARY") ? 0 : names.size();
                    names.insert(at, name);
                    keys.insert(at, QStringList());
                }
                keys[at] << value(column).toUpper();
                if (null >= 0 && !value(null).isEmpty())
                    nullable.insert(name);
            }
        }
        QList<QStringList> usable;
        for (qsizetype i = 0; i < keys.size(); ++i)
            if (!nullable.contains(names[i]))
                usable << keys[i];
        it = m_Keys.insert(qualified, usable);
    }
    // The first of them that the result holds whole.
    for (const QStringList &key : *it) {
        bool whole = true;
        for (const QString &name : key) {
            bool held = false;
            for (int i = 0; i < FieldCount() && !held; ++i) {
                const TFieldDef &d = Fields(i)->Def();
                held = SameTable(d, table) && d.OriginName.toUpper() == name;
            }
            whole = whole && held;
        }
        if (whole)
            return key;
    }
    return {};
}

QString TZQuery::RecordCondition(int row, const TFieldDef &table,
                                 std::vector<QVariant> &bound) const
{
    // By a key of the table when the result holds the whole of it, else by every original value
    // of the table's columns. Either way one row at most: a part of a key (or a column that
    // repeats) may match several. NULL-safe equality: a NULL finds a NULL.
    const QStringList key = KeyOf(table);
    const std::vector<std::optional<QByteArray>> old = RowValues(row);
    QStringList where;
    for (int i = 0; i < FieldCount(); ++i) {
        const TFieldDef &d = Fields(i)->Def();
        if (!SameTable(d, table) || d.OriginName.isEmpty())
            continue;
        if (!key.isEmpty() && !key.contains(d.OriginName.toUpper()))
            continue;
        where << QuoteIdentifier(d.OriginName) + QStringLiteral(" <=> ?");
        bound.push_back(BoundValue(d, old[size_t(i)]));
    }
    if (where.isEmpty())
        throw EDatabaseError(QStringLiteral("%1: The record cannot be found again").arg(Name()));
    return QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND ")) +
           QStringLiteral(" LIMIT 1");
}

void TZQuery::ApplyUpdate(int row, const std::vector<std::optional<QByteArray>> &values,
                          const std::vector<bool> &changed)
{
    QString table = TableOf(changed);
    if (table.isEmpty())
        return; // nothing was set
    const TFieldDef *ref = nullptr;
    QStringList sets;
    std::vector<QVariant> bound;
    for (int i = 0; i < FieldCount(); ++i) {
        if (!changed[size_t(i)])
            continue;
        const TFieldDef &d = Fields(i)->Def();
        if (Fields(i)->ReadOnly())
            throw EDatabaseError(QStringLiteral("Field '%1' cannot be modified").arg(d.Name));
        ref = &d;
        sets << QuoteIdentifier(d.OriginName) + QStringLiteral(" = ?");
        bound.push_back(BoundValue(d, values[size_t(i)]));
    }
    const QString sql = QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ") +
                        sets.join(QStringLiteral(", ")) + RecordCondition(row, *ref, bound);
    // Rows found, not rows changed: a record posted with the values it already had was found.
    const TStatementResult r = RequireConnection().Execute(sql, &bound);
    if (r.MatchedRows == 0)
        throw RecordNotFound();
}

void TZQuery::ApplyInsert(std::vector<std::optional<QByteArray>> &values,
                          const std::vector<bool> &changed)
{
    // The table of the fields set, or without any, that of the first updatable field.
    const TFieldDef *ref = nullptr;
    if (!TableOf(changed).isEmpty()) {
        for (int i = 0; i < FieldCount() && !ref; ++i)
            if (changed[size_t(i)])
                ref = &Fields(i)->Def();
    }
    for (int i = 0; i < FieldCount() && !ref; ++i)
        if (!Fields(i)->ReadOnly())
            ref = &Fields(i)->Def();
    if (!ref)
        throw EDatabaseError(QStringLiteral("%1: The result cannot be modified").arg(Name()));
    QStringList cols, marks;
    std::vector<QVariant> bound;
    for (int i = 0; i < FieldCount(); ++i) {
        if (!changed[size_t(i)])
            continue;
        const TFieldDef &d = Fields(i)->Def();
        if (Fields(i)->ReadOnly())
            throw EDatabaseError(QStringLiteral("Field '%1' cannot be modified").arg(d.Name));
        cols << QuoteIdentifier(d.OriginName);
        marks << QStringLiteral("?");
        bound.push_back(BoundValue(d, values[size_t(i)]));
    }
    // With no field set both lists are empty, and "() VALUES ()" makes MySQL insert a row of
    // column defaults.
    const QString sql = QStringLiteral("INSERT INTO ") + QualifiedTable(*ref) +
                        QStringLiteral(" (") + cols.join(QStringLiteral(", ")) +
                        QStringLiteral(") VALUES (") + marks.join(QStringLiteral(", ")) + ')';
    const TStatementResult r = RequireConnection().Execute(sql, &bound);
    // The id the server generated is written back into the caller's values, so that the record can
    // show it. A value already present is kept, and an InsertId of 0 means that none was
    // generated.
    for (int i = 0; i < FieldCount(); ++i) {
        const TFieldDef &d = Fields(i)->Def();
        if (d.AutoIncrement && SameTable(d, *ref) && !values[size_t(i)] && r.InsertId)
            values[size_t(i)] = QByteArray::number(r.InsertId);
    }
}

void TZQuery::ApplyDelete(int row)
{
    const TFieldDef *ref = nullptr;
    for (int i = 0; i < FieldCount() && !ref; ++i)
        if (Fields(i)->Def().PrimaryKey && !Fields(i)->ReadOnly())
            ref = &Fields(i)->Def();
    for (int i = 0; i < FieldCount() && !ref; ++i)
        if (!Fields(i)->ReadOnly())
            ref = &Fields(i)->Def();
    if (!ref)
        throw EDatabaseError(QStringLiteral("%1: The result cannot be modified").arg(Name()));
    std::vector<QVariant> bound;
    const QString sql =
        QStringLiteral("DELETE FROM ") + QualifiedTable(*ref) + RecordCondition(row, *ref, bound);
    const TStatementResult r = RequireConnection().Execute(sql, &bound);
    if (r.AffectedRows == 0)
        throw RecordNotFound();
}

EDatabaseError TZQuery::RecordNotFound() const
{
    return EDatabaseError(QStringLiteral("%1: The record was not found in the table; it may have "
                                         "been changed or deleted by another user")
                              .arg(Name()));
}

// --- Script runner ------------------------------------------------------------------------------

TZSQLProcessor::TZSQLProcessor(QObject *owner) : QObject(owner) {}

void TZSQLProcessor::SetScript(const QString &text)
{
    m_Script = text.split(QRegularExpression(QStringLiteral("\r\n|\n|\r")));
}

QStringList TZSQLProcessor::Statements() const
{
    QStringList out;
    // The working delimiter is a local copy: a change made by the script lasts for this call, and
    // the next call starts from m_Delimiter again.
    QString delimiter = m_Delimiter.isEmpty() ? QStringLiteral(";") : m_Delimiter;
    QString buffer;
    // Blank pieces are dropped here, so ";;" or a trailing line break yields no empty statement.
    auto flush = [&](const QString &s) {
        const QString t = s.trimmed();
        if (!t.isEmpty())
            out << t;
    };
    for (const QString &line : m_Script) {
        const QString trimmed = line.trimmed();
        // After a cut the buffer still holds the line's CR LF, hence the trim. Once a statement
        // has begun, a line that looks like a delimiter change is part of its text.
        if (buffer.trimmed().isEmpty()) {
            // A delimiter change stands on a line of its own between statements.
            static const QRegularExpression delim(QStringLiteral("^DELIMITER\\s+(\\S+)\\s*$"),
                                                  QRegularExpression::CaseInsensitiveOption);
            static const QRegularExpression term(
                QStringLiteral("^SET\\s+TERM\\s+(\\S+?)\\s*(\\S*)\\s*$"),
                QRegularExpression::CaseInsensitiveOption);
            if (m_DelimiterType == dtDelimiter) {
                const QRegularExpressionMatch m = delim.match(trimmed);
                if (m.hasMatch()) {
                    delimiter = m.captured(1);
                    buffer.clear();
                    continue;
                }
            } else if (m_DelimiterType == dtSetTerm) {
                const QRegularExpressionMatch m = term.match(trimmed);
                if (m.hasMatch()) {
                    QString d = m.captured(1);
                    if (m.captured(2).isEmpty() && d.size() > 1 && d.endsWith(delimiter) &&
                        d != delimiter)
                        d.chop(delimiter.size()); // "SET TERM ^;" ends with the old delimiter
                    delimiter = d;
                    buffer.clear();
                    continue;
                }
            }
        }
        // In this mode and the next, whole lines separate statements; the continue keeps them from
        // the delimiter search below.
        if (m_DelimiterType == dtGo) {
            if (trimmed.compare(QLatin1String("GO"), Qt::CaseInsensitive) == 0) {
                flush(buffer);
                buffer.clear();
            } else {
                buffer += line + QStringLiteral("\r\n");
            }
            continue;
        }
        if (m_DelimiterType == dtEmptyLine) {
            if (trimmed.isEmpty()) {
                flush(buffer);
                buffer.clear();
            } else {
                buffer += line + QStringLiteral("\r\n");
            }
            continue;
        }
        buffer += line + QStringLiteral("\r\n");
        const bool doubledIsOperator = delimiter.size() == 1 && delimiter != QLatin1String(";");
        // Each round cuts one statement, so a line may hold several. The mask is rebuilt each time
        // because cutting shifts the positions. For "SELECT 1; SELECT ';'" the first round cuts at
        // 8; the second finds only a quoted delimiter, and the rest waits for further lines. The
        // buffer is scanned from its start, as a quote may have opened lines earlier.
        for (;;) {
            const std::vector<bool> code = CodeMask(buffer);
            qsizetype at = -1;
            for (qsizetype i = buffer.indexOf(delimiter); i >= 0;
                 i = buffer.indexOf(delimiter, i + 1)) {
                if (!code[size_t(i)])
                    continue;
                // With a one-character delimiter such as "|", a doubled one is an operator of
                // the statement ("||"), not its end.
                if (doubledIsOperator && buffer.mid(i + 1, 1) == delimiter) {
                    // Together with the search's i + 1 this passes both characters. With "|", the
                    // text "SELECT a || b|" is skipped at 9 and cut at 13.
                    ++i;
                    continue;
                }
                at = i;
                break;
            }
            if (at < 0)
                break;
            flush(buffer.left(at));
            buffer = buffer.mid(at + delimiter.size());
        }
    }
    // The last statement needs no delimiter after it.
    flush(buffer);
    return out;
}

void TZSQLProcessor::Execute()
{
    if (!m_Connection)
        throw EDatabaseError(
            QStringLiteral("%1: Database connection component is not assigned").arg(objectName()));
    m_Connection->Connect();
    // The script is split completely before the first statement is sent. Should one throw, those
    // before it have already run.
    for (const QString &statement : Statements())
        m_Connection->Execute(statement);
}
