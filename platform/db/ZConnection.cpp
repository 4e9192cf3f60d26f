// The connection on MariaDB Connector/C: connecting with a time-out, and running one statement
// either as text or prepared with bound values, with its result read whole into packed records.
#include "ZConnection.h"

#include "ZQuery.h"

#include <errmsg.h>
#include <mysql.h>

#include <QRegularExpression>

#include <cstring>
#include <memory>
#include <mutex>

namespace
{

// Guards the one call of mysql_library_init in InitLibrary. That call is not thread-safe, and
// connections may be opened on several threads, so the first Connect runs it while any others
// wait.
std::once_flag gLibraryInit;

void InitLibrary()
{
    std::call_once(gLibraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Splits "name:port" and "[v6]:port"; port stays as given when the host names none.
void SplitHost(const QString &host, QString &name, int &port)
{
    // Worked cases: "db1:3307" gives db1 and 3307; "[::1]:3307" gives ::1 and 3307; "[::1]" gives
    // ::1 and leaves port alone. A bare "::1" matches neither pattern, because the second allows a
    // single colon, so it stays whole as a name.
    name = host.trimmed();
    static const QRegularExpression v6(QStringLiteral("^\\[([^\\]]*)\\](?::(\\d{1,5}))?$"));
    static const QRegularExpression v4(QStringLiteral("^([^:]*):(\\d{1,5})$"));
    QRegularExpressionMatch m = v6.match(name);
    if (m.hasMatch()) {
        name = m.captured(1);
        if (!m.captured(2).isEmpty())
            port = m.captured(2).toInt();
        return;
    }
    m = v4.match(name);
    if (m.hasMatch()) {
        name = m.captured(1);
        port = m.captured(2).toInt();
    }
}

TFieldType TypeOf(const MYSQL_FIELD &f)
{
    // 63 is the number of the server's binary character set. Numbers and dates report it too, so
    // it decides the type only in the string and blob cases below.
    const bool binary = f.charsetnr == 63;
    switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR:
        return (f.flags & AUTO_INCREMENT_FLAG) ? ftAutoInc : ftSmallint;
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
        // An unsigned INT reaches 4294967295, beyond a signed 32-bit integer, so it becomes
        // ftLargeint even when it auto-increments. An unsigned MEDIUMINT ends at 16777215 and
        // stays a 32-bit type. The auto-increment fact is not lost: DefsOf records it separately
        // in AutoIncrement.
        if (f.flags & AUTO_INCREMENT_FLAG)
            return (f.flags & UNSIGNED_FLAG) && f.type == MYSQL_TYPE_LONG ? ftLargeint : ftAutoInc;
        return (f.flags & UNSIGNED_FLAG) && f.type == MYSQL_TYPE_LONG ? ftLargeint : ftInteger;
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_BIT:
        return ftLargeint;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
        return ftFloat;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
        return ftBCD;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
        return ftDate;
    case MYSQL_TYPE_TIME:
        return ftTime;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
        return ftDateTime;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
        return binary ? ftVarBytes : ftString;
    case MYSQL_TYPE_STRING:
        // Results report ENUM and SET columns as plain strings with a flag, so the flag has to be
        // tested before the character set; otherwise one with a binary character set would turn
        // into ftBytes.
        if (f.flags & (ENUM_FLAG | SET_FLAG))
            return ftString;
        return binary ? ftBytes : ftString;
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
        return ftString;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_GEOMETRY:
        // TEXT and BLOB columns share these type codes; the character set is what tells them
        // apart.
        return binary ? ftBlob : ftMemo;
    case MYSQL_TYPE_JSON:
        return ftMemo;
    default:
        return ftUnknown;
    }
}

QString Text(const char *s, unsigned len)
{
    return s ? QString::fromUtf8(s, int(len)) : QString();
}

// Turns the client library's column metadata into the dataset's own definitions. Everything is
// copied, so the result stays valid after the MYSQL_RES that owns the fields has been freed. The
// text and the prepared path both come through here, which gives a column the same definition
// either way.
std::vector<TFieldDef> DefsOf(MYSQL_FIELD *fields, unsigned count)
{
    std::vector<TFieldDef> defs;
    defs.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        const MYSQL_FIELD &f = fields[i];
        TFieldDef d;
        d.Name = Text(f.name, f.name_length);
        d.DataType = TypeOf(f);
        d.Binary = f.charsetnr == 63;
        // Character columns report bytes; utf8mb4 takes up to four per character.
        const int perChar = d.Binary ? 1 : 4;
        // A VARCHAR(50) reports 200 bytes and gets size 50. Numbers and dates count as binary
        // here, so their reported length is kept undivided.
        d.Size = int(f.length / unsigned(perChar));
        d.Decimals = int(f.decimals);
        d.OriginDatabase = Text(f.db, f.db_length);
        d.OriginTable = Text(f.org_table, f.org_table_length);
        d.OriginName = Text(f.org_name, f.org_name_length);
        d.PrimaryKey = (f.flags & PRI_KEY_FLAG) != 0;
        d.AutoIncrement = (f.flags & AUTO_INCREMENT_FLAG) != 0;
        d.Required = (f.flags & NOT_NULL_FLAG) != 0;
        d.Unsigned = (f.flags & UNSIGNED_FLAG) != 0;
        d.Bit = f.type == MYSQL_TYPE_BIT;
        defs.push_back(std::move(d));
    }
    return defs;
}

// The server sends a BIT value as its bytes, most significant first; the dataset keeps it as
// the number in decimal, so that it reads and filters as the integer it is.
QByteArray BitText(const QByteArray &bytes)
{
    // The bytes 01 02 give 1 * 256 + 2, kept as "258". BIT holds at most 64 bits, so the value
    // fits. The cast through uchar matters: a byte such as 80 hex could otherwise be sign-extended
    // and set all the higher bits.
    quint64 v = 0;
    for (const char c : bytes)
        v = (v << 8) | quint64(uchar(c));
    return QByteArray::number(v);
}

// One value as the dataset keeps it.
std::optional<QByteArray> Kept(const MYSQL_FIELD &f, const char *data, unsigned long length)
{
    // A null pointer is SQL NULL, while an empty string arrives as a valid pointer with length 0;
    // the two must stay distinct. The explicit length keeps zero bytes inside a value, and the
    // copy lets the caller reuse its buffer for the next row.
    if (!data)
        return std::nullopt;
    QByteArray v(data, qsizetype(length));
    if (f.type == MYSQL_TYPE_BIT)
        return BitText(v);
    return v;
}

// Reads the row the result is on into a packed record.
QByteArray PackedRow(MYSQL_RES *res, MYSQL_ROW row, unsigned n,
                     std::vector<std::optional<QByteArray>> &values)
{
    // The lengths belong to the row fetched last, so they are asked for again on each row. The
    // caller's values vector is scratch space that saves an allocation per row; every slot is
    // overwritten, so nothing carries over from the row before.
    const unsigned long *lengths = mysql_fetch_lengths(res);
    const MYSQL_FIELD *fields = mysql_fetch_fields(res);
    for (unsigned i = 0; i < n; ++i)
        values[i] = Kept(fields[i], row[i], lengths[i]);
    return TDataSet::PackRow(values);
}

// The rows an UPDATE found, from the server's "Rows matched: n  Changed: m  Warnings: w"; -1
// when the statement said nothing of the kind.
qint64 MatchedRows(MYSQL *handle)
{
    const char *info = mysql_info(handle);
    if (!info)
        return -1;
    // "Rows matched: 3  Changed: 1  Warnings: 0" gives 3. The affected count of the same UPDATE is
    // 1, since it leaves out rows that already held the new values; this is how a caller can tell
    // "not found" from "nothing to change".
    static const QRegularExpression matched(QStringLiteral("^Rows matched:\\s*(\\d+)"));
    const QRegularExpressionMatch m = matched.match(QString::fromLatin1(info));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

// Deleters for unique_ptr, so that results and statements are released on the paths that leave
// Execute by an exception as well.
struct ResultFree {
    void operator()(MYSQL_RES *r) const { mysql_free_result(r); }
};
struct StmtClose {
    void operator()(MYSQL_STMT *s) const { mysql_stmt_close(s); }
};

} // namespace

EZSQLException::EZSQLException(const QString &message, int errorCode, const QString &sqlState)
    : EDatabaseError(message), m_ErrorCode(errorCode), m_SQLState(sqlState)
{
}

bool IsValidIdentifier(const QString &name)
{
    // The server's own limits for a name: 64 characters, no zero character, no trailing space. A
    // backtick is accepted here because QuoteIdentifier doubles it.
    return !name.isEmpty() && name.size() <= 64 && !name.contains(QChar(0)) && !name.endsWith(' ');
}

QString QuoteIdentifier(const QString &name)
{
    if (!IsValidIdentifier(name))
        throw EDatabaseError(QStringLiteral("'%1' is not a valid name").arg(name));
    // The check comes first, so the length limit applies to the name itself and not to its quoted
    // form. A name a`b comes out as `a``b`, which the server reads back as the single name a`b.
    QString q = name;
    q.replace('`', QStringLiteral("``"));
    return '`' + q + '`';
}

TZConnection::TZConnection(QObject *owner) : QObject(owner) {}

TZConnection::~TZConnection()
{
    // The queries are closed while they still point to this connection, and only then is the
    // pointer cleared. Without the second step a query that outlives the connection would keep a
    // dangling pointer. Entries whose query is already gone read as null and are skipped.
    Disconnect();
    for (const QPointer<TZQuery> &q : m_Queries)
        if (q)
            q->m_Connection = nullptr;
}

void TZConnection::ThrowError(const char *what) const
{
    // A given text replaces the message only; the number and SQLSTATE still come from the handle.
    // Call this straight after the failing call, because the next call on the handle can overwrite
    // its error.
    const QString text = what ? QString::fromUtf8(what) : QString::fromUtf8(mysql_error(m_Handle));
    throw EZSQLException(QStringLiteral("SQL Error: ") + text, int(mysql_errno(m_Handle)),
                         QString::fromLatin1(mysql_sqlstate(m_Handle)));
}

void TZConnection::Connect()
{
    // On a live connection this does nothing, so the host, user and other settings are read only
    // when there is no handle.
    if (m_Handle)
        return;
    const QString protocol = m_Protocol.trimmed().toLower();
    if (!protocol.isEmpty() && !protocol.startsWith(QLatin1String("mysql")) &&
        !protocol.startsWith(QLatin1String("mariadb")))
        throw EDatabaseError(
            QStringLiteral("Requested database driver was not found: %1").arg(m_Protocol));
    InitLibrary();
    // The handle stays in a local variable until the server has accepted the login. A non-null
    // m_Handle therefore means that connecting succeeded, and a failed attempt leaves the object
    // as it was.
    MYSQL *h = mysql_init(nullptr);
    if (!h)
        throw EZSQLException(QStringLiteral("SQL Error: out of memory"), CR_OUT_OF_MEMORY,
                             QStringLiteral("HY000"));
    // Zero and negative settings become one second. Converted directly, -1 would turn into
    // 4294967295 seconds.
    const unsigned timeout = unsigned(qMax(1, m_ConnectTimeout));
    // The connect timeout covers the socket and the wait for the server's greeting. No read or
    // write timeout: the client library applies those to the connection for good (setting
    // them again once connected changes nothing), and a statement may run as long as it needs.
    mysql_optionsv(h, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_optionsv(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // The option takes a pointer to an unsigned int; a null pointer would switch the feature on,
    // so the zero needs a variable of its own.
    const unsigned noLocalFiles = 0;
    mysql_optionsv(h, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);

    QString host;
    int port = m_Port > 0 ? m_Port : 3306;
    SplitHost(m_HostName, host, port);
    // The encoded texts need names, since the pointers passed to mysql_real_connect must stay
    // valid during the call.
    const QByteArray h8 = host.toUtf8(), u8 = m_User.toUtf8(), p8 = m_Password.toUtf8(),
                     d8 = m_Database.toUtf8();
    // An empty database goes as null, which connects without a default one. CLIENT_MULTI_RESULTS
    // lets a CALL return its result sets; it does not allow several statements in one text.
    if (!mysql_real_connect(h, host.isEmpty() ? nullptr : h8.constData(), u8.constData(),
                            p8.constData(), m_Database.isEmpty() ? nullptr : d8.constData(),
                            unsigned(port), nullptr, CLIENT_MULTI_RESULTS)) {
        // The error is copied out before mysql_close, which frees the handle that holds it.
        const QString text = QString::fromUtf8(mysql_error(h));
        const int code = int(mysql_errno(h));
        const QString state = QString::fromLatin1(mysql_sqlstate(h));
        mysql_close(h);
        throw EZSQLException(QStringLiteral("SQL Error: ") + text, code, state);
    }
    m_Handle = h;
}

void TZConnection::Disconnect()
{
    if (!m_Handle)
        return;
    // The loop runs over a copy, so a change to m_Queries while a query closes cannot upset the
    // iteration.
    for (const QPointer<TZQuery> &q : QList<QPointer<TZQuery>>(m_Queries))
        if (q) {
            // One query's failure must not keep the others open or stop the disconnect. The
            // destructor also comes through here, and an exception leaving it would end the
            // program.
            try {
                q->Close();
            } catch (...) {
            }
        }
    // An unread result has to be ended before mysql_close, because EndStream still needs the
    // handle.
    if (m_Stream)
        EndStream();
    mysql_close(m_Handle);
    m_Handle = nullptr;
}

void TZConnection::SetConnected(bool value)
{
    if (value)
        Connect();
    else
        Disconnect();
}

bool TZConnection::Ping()
{
    // May take long: when a result is being read in pages, its remaining rows are dealt with
    // before the ping goes out. The handle is tested again afterwards, since the owner's code runs
    // in between and could disconnect. Failures come back as false, not as exceptions.
    if (!m_Handle)
        return false;
    try {
        // A result still being read holds the line: read it, then ask.
        FinishStream();
    } catch (...) {
        return false;
    }
    return m_Handle && mysql_ping(m_Handle) == 0;
}

QString TZConnection::ServerVersion() const
{
    return m_Handle ? QString::fromUtf8(mysql_get_server_info(m_Handle)) : QString();
}

void TZConnection::Attach(TZQuery *query)
{
    // Drops entries of destroyed queries, then adds the query unless it is listed, so attaching
    // twice has no further effect.
    m_Queries.removeAll(QPointer<TZQuery>());
    if (!m_Queries.contains(query))
        m_Queries.append(query);
}

void TZConnection::Detach(TZQuery *query)
{
    m_Queries.removeAll(QPointer<TZQuery>(query));
    m_Queries.removeAll(QPointer<TZQuery>());
}

TStatementResult TZConnection::Execute(const QString &sql, const std::vector<QVariant> *params)
{
    // Runs one statement and reads its result whole. A null params sends plain text; a vector,
    // even an empty one, takes the prepared path. This method does not connect by itself. If it
    // throws, the last affected count and insert id keep their former values.
    if (!m_Handle)
        throw EDatabaseError(QStringLiteral("Not connected to the database server"));
    // Rows of a paged result still on the line would make the next command fail as out of sync.
    // Finishing them runs the owning query's code, so the connection is checked again.
    FinishStream();
    if (!m_Handle)
        throw EDatabaseError(QStringLiteral("Not connected to the database server"));
    const QByteArray text = sql.toUtf8();
    TStatementResult out;

    if (!params) {
        if (mysql_real_query(m_Handle, text.constData(), (unsigned long)text.size()) != 0)
            ThrowError();
        bool first = true;
        // A CALL sends its result sets and then a status. Each one has to be taken off the line,
        // or the next statement would fail, though only the first is kept.
        for (;;) {
            std::unique_ptr<MYSQL_RES, ResultFree> res(mysql_store_result(m_Handle));
            if (res) {
                if (first) {
                    const unsigned n = mysql_num_fields(res.get());
                    out.HasRows = true;
                    out.Fields = DefsOf(mysql_fetch_fields(res.get()), n);
                    out.Rows.reserve(size_t(mysql_num_rows(res.get())));
                    std::vector<std::optional<QByteArray>> values(n);
                    while (MYSQL_ROW row = mysql_fetch_row(res.get()))
                        out.Rows.push_back(PackedRow(res.get(), row, n, values));
                }
            } else if (mysql_field_count(m_Handle) != 0) {
                // A null result has two meanings. If the statement has columns, reading them
                // failed; with no columns it was a statement without rows, handled next.
                ThrowError();
            } else if (first) {
                out.AffectedRows = qint64(mysql_affected_rows(m_Handle));
                out.MatchedRows = MatchedRows(m_Handle);
                out.InsertId = mysql_insert_id(m_Handle);
            }
            first = false;
            // Returns 0 when another result follows, -1 when there are no more, and a positive
            // number on failure.
            const int more = mysql_next_result(m_Handle);
            if (more > 0)
                ThrowError();
            if (more < 0)
                break;
        }
    } else {
        std::unique_ptr<MYSQL_STMT, StmtClose> stmt(mysql_stmt_init(m_Handle));
        if (!stmt)
            ThrowError();
        auto stmtError = [&]() {
            throw EZSQLException(QStringLiteral("SQL Error: ") +
                                     QString::fromUtf8(mysql_stmt_error(stmt.get())),
                                 int(mysql_stmt_errno(stmt.get())),
                                 QString::fromLatin1(mysql_stmt_sqlstate(stmt.get())));
        };
        if (mysql_stmt_prepare(stmt.get(), text.constData(), (unsigned long)text.size()) != 0)
            stmtError();
        const unsigned long count = mysql_stmt_param_count(stmt.get());
        // Checked before binding, because the loop below indexes params by the statement's own
        // count.
        if (count != params->size())
            throw EDatabaseError(QStringLiteral("The statement has %1 parameters, %2 were given")
                                     .arg(count)
                                     .arg(params->size()));
        // The binds hold addresses of elements in the other four vectors. All are sized once,
        // before any address is taken, and live until the statement has run; growing one in the
        // loop would leave earlier binds pointing at freed memory.
        std::vector<MYSQL_BIND> binds(count);
        std::vector<QByteArray> buffers(count);
        std::vector<long long> ints(count);
        std::vector<double> doubles(count);
        std::vector<unsigned long> lengths(count);
        for (unsigned long i = 0; i < count; ++i) {
            MYSQL_BIND &b = binds[i];
            std::memset(&b, 0, sizeof b);
            const QVariant &v = (*params)[i];
            if (!v.isValid() || v.isNull()) {
                b.buffer_type = MYSQL_TYPE_NULL;
                continue;
            }
            switch (v.typeId()) {
            case QMetaType::Bool:
            case QMetaType::Int:
            case QMetaType::LongLong:
            case QMetaType::UInt:
            case QMetaType::Short:
                ints[i] = v.toLongLong();
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &ints[i];
                break;
            case QMetaType::ULongLong:
                // The cast keeps all 64 bits and is_unsigned tells the server how to read them:
                // 18446744073709551615 is stored as -1 and still arrives as the large number.
                ints[i] = (long long)v.toULongLong();
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.is_unsigned = 1;
                b.buffer = &ints[i];
                break;
            case QMetaType::Double:
            case QMetaType::Float:
                doubles[i] = v.toDouble();
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &doubles[i];
                break;
            case QMetaType::QByteArray:
                buffers[i] = v.toByteArray();
                // Bytes are bound as a blob, so the server does not treat them as text in the
                // connection's character set.
                b.buffer_type = MYSQL_TYPE_BLOB;
                break;
            case QMetaType::QDate:
                buffers[i] = v.toDate().toString(QStringLiteral("yyyy-MM-dd")).toLatin1();
                b.buffer_type = MYSQL_TYPE_STRING;
                break;
            case QMetaType::QDateTime:
                buffers[i] =
                    v.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1();
                b.buffer_type = MYSQL_TYPE_STRING;
                break;
            case QMetaType::QTime:
                buffers[i] = v.toTime().toString(QStringLiteral("HH:mm:ss")).toLatin1();
                b.buffer_type = MYSQL_TYPE_STRING;
                break;
            default:
                buffers[i] = v.toString().toUtf8();
                b.buffer_type = MYSQL_TYPE_STRING;
                break;
            }
            // Runs after the switch, when buffers[i] has its final content; assigning to it later
            // would invalidate the pointer taken here.
            if (b.buffer_type == MYSQL_TYPE_STRING || b.buffer_type == MYSQL_TYPE_BLOB) {
                b.buffer = buffers[i].data();
                lengths[i] = (unsigned long)buffers[i].size();
                b.buffer_length = lengths[i];
                b.length = &lengths[i];
            }
        }
        if (count && mysql_stmt_bind_param(stmt.get(), binds.data()) != 0)
            stmtError();
        if (mysql_stmt_execute(stmt.get()) != 0)
            stmtError();

        std::unique_ptr<MYSQL_RES, ResultFree> meta(mysql_stmt_result_metadata(stmt.get()));
        if (meta) {
            const unsigned n = mysql_num_fields(meta.get());
            out.HasRows = true;
            out.Fields = DefsOf(mysql_fetch_fields(meta.get()), n);
            if (mysql_stmt_store_result(stmt.get()) != 0)
                stmtError();
            // Every column comes back as text, as the text protocol gives it. The client
            // library writes numbers and dates as text only as wide as the room it is given, so
            // each column has room for any of them; a longer value (a text, a blob) is fetched
            // again at its real length.
            constexpr unsigned long kRoom = 64;
            const MYSQL_FIELD *fields = mysql_fetch_fields(meta.get());
            std::vector<MYSQL_BIND> cols(n);
            // One block serves all columns, column i starting at i * 64, so column 2 begins at
            // byte 128. It is never resized, which keeps the bound addresses valid for every
            // fetch.
            std::vector<char> room(size_t(n) * kRoom);
            std::vector<unsigned long> lens(n);
            std::vector<my_bool> nulls(n), errors(n);
            for (unsigned i = 0; i < n; ++i) {
                std::memset(&cols[i], 0, sizeof cols[i]);
                cols[i].buffer_type = MYSQL_TYPE_STRING;
                cols[i].buffer = room.data() + size_t(i) * kRoom;
                cols[i].buffer_length = kRoom;
                cols[i].length = &lens[i];
                cols[i].is_null = &nulls[i];
                cols[i].error = &errors[i];
            }
            if (n && mysql_stmt_bind_result(stmt.get(), cols.data()) != 0)
                stmtError();
            std::vector<std::optional<QByteArray>> values(n);
            QByteArray whole;
            for (;;) {
                // Besides end and failure, the call can report truncated data. That is
                // deliberately let through: the length check below finds the values that did not
                // fit.
                const int rc = mysql_stmt_fetch(stmt.get());
                if (rc == MYSQL_NO_DATA)
                    break;
                if (rc == 1)
                    stmtError();
                for (unsigned i = 0; i < n; ++i) {
                    if (nulls[i]) {
                        values[i] = std::nullopt;
                        continue;
                    }
                    const char *data = static_cast<const char *>(cols[i].buffer);
                    // The length is the value's full size even when its buffer was too small. A
                    // text of 200 bytes is fetched again into 200 bytes; one of exactly 64 fits,
                    // as no terminator is needed. The buffer is declared outside the loop because
                    // data points into it until Kept has copied the value.
                    if (lens[i] > kRoom) {
                        whole = QByteArray(qsizetype(lens[i]), Qt::Uninitialized);
                        MYSQL_BIND one;
                        std::memset(&one, 0, sizeof one);
                        unsigned long got = 0;
                        one.buffer_type = MYSQL_TYPE_STRING;
                        one.buffer = whole.data();
                        one.buffer_length = lens[i];
                        one.length = &got;
                        if (mysql_stmt_fetch_column(stmt.get(), &one, i, 0) != 0)
                            stmtError();
                        data = whole.constData();
                    }
                    values[i] = Kept(fields[i], data, lens[i]);
                }
                out.Rows.push_back(TDataSet::PackRow(values));
            }
        } else {
            out.AffectedRows = qint64(mysql_stmt_affected_rows(stmt.get()));
            out.MatchedRows = MatchedRows(m_Handle);
            out.InsertId = mysql_stmt_insert_id(stmt.get());
        }
    }
    m_LastAffected = out.AffectedRows;
    // An id of 0 means that the statement generated none, so the last real one is kept.
    if (out.InsertId)
        m_LastInsertId = out.InsertId;
    return out;
}

// --- Results read a page at a time --------------------------------------------------------------

void TZConnection::ExecuteStream(TZQuery *owner, const QString &sql, int firstRows,
                                 TStatementResult &out, bool &more)
{
    if (!m_Handle)
        throw EDatabaseError(QStringLiteral("Not connected to the database server"));
    FinishStream();
    if (!m_Handle)
        throw EDatabaseError(QStringLiteral("Not connected to the database server"));
    more = false;
    const QByteArray text = sql.toUtf8();
    if (mysql_real_query(m_Handle, text.constData(), (unsigned long)text.size()) != 0)
        ThrowError();
    // Unlike mysql_store_result, this leaves the rows on the line to be read on demand. Until they
    // are finished, the connection can run nothing else.
    MYSQL_RES *res = mysql_use_result(m_Handle);
    if (!res) {
        if (mysql_field_count(m_Handle) != 0)
            ThrowError();
        // A statement without rows: it has run.
        out.AffectedRows = qint64(mysql_affected_rows(m_Handle));
        out.MatchedRows = MatchedRows(m_Handle);
        out.InsertId = mysql_insert_id(m_Handle);
        m_LastAffected = out.AffectedRows;
        if (out.InsertId)
            m_LastInsertId = out.InsertId;
        EndStream();
        return;
    }
    out.HasRows = true;
    out.Fields = DefsOf(mysql_fetch_fields(res), mysql_num_fields(res));
    // Stream and owner are set before the first page is read, because FetchStream checks both. The
    // affected count is -1 as the number of rows is not yet known.
    m_Stream = res;
    m_StreamOwner = owner;
    m_LastAffected = -1;
    more = FetchStream(owner, firstRows, out.Rows);
}

bool TZConnection::FetchStream(TZQuery *owner, int count, std::vector<QByteArray> &rows)
{
    // A query that does not own the stream gets false, never another query's rows. New rows are
    // appended to those already in the vector. True means that the full count was read, not that
    // more rows exist: with 100 rows and a count of 100 the first call returns true, and the next
    // adds nothing and returns false.
    if (!m_Stream || m_StreamOwner != owner)
        return false;
    const unsigned n = mysql_num_fields(m_Stream);
    std::vector<std::optional<QByteArray>> values(n);
    rows.reserve(rows.size() + size_t(qMax(count, 0)));
    for (int i = 0; i < count; ++i) {
        MYSQL_ROW row = mysql_fetch_row(m_Stream);
        if (!row) {
            // The end of the rows, or a failure while they came (a lost connection).
            if (mysql_errno(m_Handle) != 0) {
                // The exception is built before EndStream, whose calls on the handle could replace
                // the error.
                const EZSQLException e(
                    QStringLiteral("SQL Error: ") + QString::fromUtf8(mysql_error(m_Handle)),
                    int(mysql_errno(m_Handle)), QString::fromLatin1(mysql_sqlstate(m_Handle)));
                EndStream();
                throw e;
            }
            EndStream();
            return false;
        }
        rows.push_back(PackedRow(m_Stream, row, n, values));
    }
    return true;
}

void TZConnection::CloseStream(TZQuery *owner)
{
    // The owner is compared so that closing one query leaves a result being read by another
    // untouched.
    if (m_Stream && m_StreamOwner == owner)
        EndStream();
}

void TZConnection::FinishStream()
{
    if (!m_Stream)
        return;
    // An open owner is made to fetch its remaining rows, so its dataset stays complete although
    // another statement needs the line. If the owner is gone or closed, nobody wants the rows and
    // they are dropped.
    const QPointer<TZQuery> owner = m_StreamOwner;
    if (owner && owner->Active()) {
        try {
            owner->FetchAll();
        } catch (...) {
            // The line is freed even when fetching fails; the error then reaches whoever wanted to
            // run the next statement.
            if (m_Stream)
                EndStream();
            throw;
        }
    }
    if (m_Stream)
        EndStream();
}

void TZConnection::EndStream()
{
    // Also called with no stream open: ExecuteStream uses it after a statement without rows to
    // clear the further results. The current result must be freed first, since the next one cannot
    // be read before it.
    if (m_Stream) {
        // Rows not read are skipped: the server sends them all the same.
        mysql_free_result(m_Stream);
        m_Stream = nullptr;
    }
    m_StreamOwner = nullptr;
    if (!m_Handle)
        return;
    // The further results of the statement (the status of a CALL).
    while (mysql_more_results(m_Handle) && mysql_next_result(m_Handle) == 0) {
        // A status has no result set and gives null here, so there is nothing to free.
        if (MYSQL_RES *r = mysql_store_result(m_Handle))
            mysql_free_result(r);
    }
}
