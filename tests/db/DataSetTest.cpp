// The database layer against the real test server: connecting (and giving up in time), field
// types and NULLs, navigation, bound parameters, filters, edits sent back to the table, the
// script runner and the item model's paging and editing.
#include "DbFilter.h"
#include "DbTestSupport.h"

#include <QElapsedTimer>
#include <QSignalSpy>

#include <functional>
#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace dbtest;

namespace
{

// Exercises connections, queries, filters, edits, scripts and the grid model against a live
// server, with this fixture giving each of its tests a private database holding one three-row
// table. A test drives a query or model on m_Conn, then usually reads the outcome back through a
// second query from Open, so that what the server holds is checked and not just what the first
// query keeps in memory. m_Db->Exec works on a connection of its own and so can play another user
// changing rows behind an open query. The DbConnection tests do without the fixture, and two of
// them need no server.
class DbLayer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Must come first: the macro returns from SetUp when there is no server, before
        // TestDatabase tries to connect. m_Db and m_Conn then stay null, and GoogleTest does not
        // run the test body after a skip or a fatal failure here.
        QV_REQUIRE_MARIADB();
        m_Db = std::make_unique<TestDatabase>();
        // One column for each of nine field types. ID and Nombre are NOT NULL and stand first, so
        // a test can loop over the nullable columns from index 2.
        m_Db->Exec("CREATE TABLE Estaciones (ID int NOT NULL AUTO_INCREMENT PRIMARY KEY, "
                   "Nombre varchar(40) NOT NULL, Bits int NULL, Precio decimal(8,2), "
                   "Alta date, Hora time, Cambio datetime, Datos blob, Nota text)");
        // The rows get the IDs 1, 2 and 3, which the tests use as literals. Row 2 is NULL in every
        // column after Nombre, while row 3 has an empty Datos, so that NULL and '' can be told
        // apart.
        m_Db->Exec("INSERT INTO Estaciones (Nombre, Bits, Precio, Alta, Hora, Cambio, Datos, Nota) "
                   "VALUES ('RADIO UNO', 128000, 12.50, '2024-05-13', '14:23:10', "
                   "'2024-05-13 14:23:10', x'00ff10', 'uno'),"
                   "('RADIO DOS', NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
                   "('TROPICAL', 64000, 3.00, '2023-01-02', '00:00:00', '2023-01-02 00:00:00', "
                   "'', 'tres')");
        m_Conn = Connect(m_Db->Name());
    }

    // Returns the query already open on its first record, and lets any exception from opening
    // reach the test. In a chain such as Open(...)->Fields(0)->AsInteger() the temporary query
    // lives until the end of the full expression, so the field is still valid when it is read.
    std::unique_ptr<TZQuery> Open(const QString &sql)
    {
        auto q = std::make_unique<TZQuery>();
        q->SetConnection(m_Conn.get());
        q->SetSQL(sql);
        q->Open();
        return q;
    }

    // Declared before m_Conn because members are destroyed in reverse order: the test's own
    // connection goes first, and then the database is dropped.
    std::unique_ptr<TestDatabase> m_Db;
    std::unique_ptr<TZConnection> m_Conn;
};

// A listener that never accepts: the kernel completes the TCP connection and the client then
// waits for a greeting that never comes.
class SilentServer
{
public:
    // The zeroed address leaves the port at 0, so the kernel picks a free one and suites running
    // at the same time do not collide. getsockname then reads back the chosen port for Port().
    SilentServer()
    {
        m_Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_Fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(m_Fd, 8);
        socklen_t len = sizeof a;
        ::getsockname(m_Fd, reinterpret_cast<sockaddr *>(&a), &len);
        m_Port = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(m_Fd); }
    int Port() const { return m_Port; }

private:
    int m_Fd = -1;
    int m_Port = 0;
};

} // namespace

// The TCP connection succeeds here, so a limit on the TCP handshake alone would not end the wait;
// the timeout has to cover the wait for the greeting too.
TEST(DbConnection, GivesUpOnAServerThatNeverAnswers)
{
    SilentServer silent;
    TZConnection c;
    c.SetHostName(QStringLiteral("127.0.0.1:%1").arg(silent.Port()));
    c.SetUser("nadie");
    c.SetConnectTimeout(1);
    QElapsedTimer t;
    t.start();
    EXPECT_THROW(c.Connect(), EZSQLException);
    // The timeout is 1 second; the bound of 5 leaves room for a slow machine while still catching
    // a client that hangs.
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_FALSE(c.Connected());
}

// The connect timeout must not carry over to reading results: the statement sleeps 1.5 seconds
// against a timeout of 1, and still has to return its row and leave the connection up.
TEST(DbConnection, StatementsRunLongerThanTheConnectTimeout)
{
    QV_REQUIRE_MARIADB();
    auto c = std::make_unique<TZConnection>();
    c->SetHostName(Host());
    c->SetUser(User());
    c->SetPassword(Password());
    c->SetConnectTimeout(1);
    c->Connect();
    const TStatementResult r = c->Execute("SELECT SLEEP(1.5) AS s");
    ASSERT_EQ(r.Rows.size(), 1u);
    EXPECT_TRUE(c->Connected());
}

TEST(DbConnection, RefusesProtocolsItDoesNotSpeak)
{
    TZConnection c;
    c.SetProtocol("postgresql-9");
    // A protocol check made too late would try this address and end in a connection error, which
    // the first handler reports as having reached the network.
    c.SetHostName("127.0.0.1:1");
    try {
        c.Connect();
        FAIL() << "connected";
    } catch (const EZSQLException &) {
        // This handler has to stand before the one for EDatabaseError, since the first handler
        // that matches wins and a more general one in front would hide the difference.
        FAIL() << "reached the network";
    } catch (const EDatabaseError &e) {
        EXPECT_NE(std::string(e.what()).find("postgresql-9"), std::string::npos);
    }
}

// A back-quote inside a name is doubled, so a`b becomes `a``b` and cannot end the quoting early.
// Names the server does not allow are refused instead of altered: an empty one, one of 65
// characters (the limit is 64), one ending in a space and one holding a NUL.
TEST(DbConnection, IdentifiersAreQuotedOrRefused)
{
    EXPECT_EQ(QuoteIdentifier("Estaciones"), "`Estaciones`");
    EXPECT_EQ(QuoteIdentifier("a`b"), "`a``b`");
    EXPECT_THROW(QuoteIdentifier(""), EDatabaseError);
    EXPECT_THROW(QuoteIdentifier(QString(65, 'x')), EDatabaseError);
    EXPECT_THROW(QuoteIdentifier("fin "), EDatabaseError);
    EXPECT_THROW(QuoteIdentifier(QString("a") + QChar(0)), EDatabaseError);
}

TEST_F(DbLayer, FieldsTypesNullsAndNavigation)
{
    auto q = Open("SELECT * FROM Estaciones ORDER BY ID");
    ASSERT_EQ(q->RecordCount(), 3);
    ASSERT_EQ(q->FieldCount(), 9);
    struct Expect {
        const char *name;
        TFieldType type;
    };
    const Expect types[] = {{"ID", ftAutoInc},      {"Nombre", ftString}, {"Bits", ftInteger},
                            {"Precio", ftBCD},      {"Alta", ftDate},     {"Hora", ftTime},
                            {"Cambio", ftDateTime}, {"Datos", ftBlob},    {"Nota", ftMemo}};
    for (const Expect &e : types) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(q->FieldByName(e.name)->DataType(), e.type);
    }
    EXPECT_EQ(FieldTypeName(ftAutoInc), "AutoInc");
    EXPECT_EQ(FieldTypeName(ftString), "String");

    EXPECT_TRUE(q->Bof());
    EXPECT_EQ(q->FieldByName("nombre")->AsString(), "RADIO UNO"); // names ignore case
    EXPECT_EQ(q->FieldByName("Bits")->AsInteger(), 128000);
    EXPECT_DOUBLE_EQ(q->FieldByName("Precio")->AsFloat(), 12.5);
    EXPECT_EQ(q->FieldByName("Cambio")->AsDateTime(),
              QDateTime(QDate(2024, 5, 13), QTime(14, 23, 10)));
    // The length is given explicitly because the first byte is zero and a plain C string would end
    // there.
    EXPECT_EQ(q->FieldByName("Datos")->AsBytes(), QByteArray("\x00\xff\x10", 3));
    // Text that is no number throws, unlike NULL, which reads as 0 further down. FieldByName
    // throws for an unknown name where FindField returns null.
    EXPECT_THROW(q->FieldByName("Nombre")->AsInteger(), EDatabaseError);
    EXPECT_THROW(q->FieldByName("NoExiste"), EDatabaseError);
    EXPECT_EQ(q->FindField("NoExiste"), nullptr);

    q->Next();
    EXPECT_EQ(q->RecNo(), 2);
    // Starts at 2 to pass over ID and Nombre, which are NOT NULL. The typed accessors give an
    // empty text or 0 for NULL, so IsNull or an invalid Value is what tells NULL from a real empty
    // value.
    for (int i = 2; i < q->FieldCount(); ++i) {
        SCOPED_TRACE(q->Fields(i)->FieldName().toStdString());
        EXPECT_TRUE(q->Fields(i)->IsNull());
        EXPECT_EQ(q->Fields(i)->AsString(), "");
        EXPECT_EQ(q->Fields(i)->AsInteger(), 0);
        EXPECT_FALSE(q->Fields(i)->Value().isValid());
    }
    EXPECT_TRUE(q->FieldByName("Datos")->IsNull());
    q->Next();
    EXPECT_FALSE(q->FieldByName("Datos")->IsNull()); // '' is not NULL
    // Standing on the last record is not yet Eof. The Next that finds no further record sets it
    // and leaves the position on record 3, so a loop on Eof visits the last record once.
    EXPECT_FALSE(q->Eof());
    q->Next();
    EXPECT_TRUE(q->Eof());
    EXPECT_EQ(q->RecNo(), 3);
    q->First();
    q->Prior();
    EXPECT_TRUE(q->Bof());
    EXPECT_EQ(q->RecNo(), 1);

    // An empty result is at both ends at once, yet still knows its nine columns.
    auto empty = Open("SELECT * FROM Estaciones WHERE ID < 0");
    EXPECT_TRUE(empty->Eof());
    EXPECT_TRUE(empty->Bof());
    EXPECT_EQ(empty->RecordCount(), 0);
    EXPECT_EQ(empty->FieldCount(), 9);
}

// Reads one row twice, with the key written in the text and with the key bound, against a single
// table of expectations. The two ways may deliver values in different forms, and a caller must not
// be able to notice.
TEST_F(DbLayer, EveryTypeReadsTheSameWithAndWithoutParameters)
{
    m_Db->Exec("CREATE TABLE Tipos (ID int PRIMARY KEY, i int, u bigint unsigned, f float, "
               "d double, m decimal(10,3), fe date, fh datetime(6), h time, b bit(10), t text, "
               "bl blob, n int NULL)");
    // The values sit at edges: u is the largest unsigned 64-bit number, which no signed integer
    // holds; fh carries microseconds; b is 512 + 4 + 1 = 517; t has a character outside ASCII.
    m_Db->Exec("INSERT INTO Tipos VALUES (1, -42, 18446744073709551615, 1.1, 3.141592653589793, "
               "1234.567, '2024-05-13', '2024-05-13 14:23:10.123456', '14:23:10', b'1000000101', "
               "'texto ñ', x'00ff10', NULL)");
    struct Case {
        const char *column;
        TFieldType type;
        std::optional<QByteArray> text; // nullopt: NULL
        std::function<void(const TField &)> typed;
    };
    const Case cases[] = {
        {"i", ftInteger, "-42", [](const TField &f) { EXPECT_EQ(f.AsInteger(), -42); }},
        {"u", ftLargeint, "18446744073709551615",
         [](const TField &f) { EXPECT_DOUBLE_EQ(f.AsFloat(), 18446744073709551615.0); }},
        {"f", ftFloat, "1.1", [](const TField &f) { EXPECT_DOUBLE_EQ(f.AsFloat(), 1.1); }},
        {"d", ftFloat, "3.141592653589793",
         [](const TField &f) { EXPECT_DOUBLE_EQ(f.AsFloat(), 3.141592653589793); }},
        {"m", ftBCD, "1234.567", [](const TField &f) { EXPECT_DOUBLE_EQ(f.AsFloat(), 1234.567); }},
        {"fe", ftDate, "2024-05-13",
         [](const TField &f) {
             EXPECT_EQ(f.AsDateTime(), QDateTime(QDate(2024, 5, 13), QTime(0, 0)));
         }},
        {"fh", ftDateTime, "2024-05-13 14:23:10.123456",
         [](const TField &f) {
             // AsBytes keeps the six decimals the server gave, but QTime counts in milliseconds,
             // so .123456 reads as 123 ms here.
             EXPECT_EQ(f.AsDateTime(), QDateTime(QDate(2024, 5, 13), QTime(14, 23, 10, 123)));
             EXPECT_EQ(f.Value(), QVariant(QDateTime(QDate(2024, 5, 13), QTime(14, 23, 10, 123))));
         }},
        {"h", ftTime, "14:23:10",
         [](const TField &f) {
             // A time without a date falls on 30 December 1899, day zero of Delphi's TDateTime.
             EXPECT_EQ(f.AsDateTime(), QDateTime(QDate(1899, 12, 30), QTime(14, 23, 10)));
         }},
        {"b", ftLargeint, "517", [](const TField &f) { EXPECT_EQ(f.AsInteger(), 517); }},
        {"t", ftMemo, "texto ñ", [](const TField &f) { EXPECT_EQ(f.AsString(), "texto ñ"); }},
        {"bl", ftBlob, QByteArray("\x00\xff\x10", 3),
         [](const TField &f) { EXPECT_EQ(f.AsBytes(), QByteArray("\x00\xff\x10", 3)); }},
        {"n", ftInteger, std::nullopt,
         [](const TField &f) {
             EXPECT_EQ(f.AsInteger(), 0);
             EXPECT_FALSE(f.Value().isValid());
         }},
    };
    for (const bool bound : {false, true}) {
        TZQuery q;
        q.SetConnection(m_Conn.get());
        q.SetSQL(bound ? "SELECT * FROM Tipos WHERE ID = :id" : "SELECT * FROM Tipos WHERE ID = 1");
        if (bound)
            q.SetParam("id", 1);
        q.Open();
        ASSERT_EQ(q.RecordCount(), 1);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.column) + (bound ? " with parameters" : " as text"));
            const TField &f = *q.FieldByName(c.column);
            EXPECT_EQ(f.DataType(), c.type);
            EXPECT_EQ(f.IsNull(), !c.text.has_value());
            if (c.text) {
                EXPECT_EQ(f.AsBytes(), *c.text);
            }
            // Also run for the NULL column, whose lambda checks what the accessors give when there
            // is no value.
            c.typed(f);
        }
    }

    // A BIT value goes back to the table as the number it reads as.
    auto q = Open("SELECT ID, b FROM Tipos");
    q->Edit();
    q->FieldByName("b")->SetAsInteger(9);
    q->Post();
    // Adding 0 makes the server return the BIT column as a plain number, so the check does not
    // rest on the layer's own decoding of BIT values.
    EXPECT_EQ(Open("SELECT b + 0 FROM Tipos")->Fields(0)->AsInteger(), 9);
    q->Delete(); // found by its key
    EXPECT_EQ(Open("SELECT COUNT(*) FROM Tipos")->Fields(0)->AsInteger(), 0);
}

TEST_F(DbLayer, OpeningAndExecutingReportServerErrors)
{
    TZQuery q;
    q.SetConnection(m_Conn.get());
    q.SetSQL("SELECT * FROM NoHay");
    try {
        q.Open();
        FAIL();
    } catch (const EZSQLException &e) {
        // 1146 and 42S02 are the server's error number and SQLSTATE for a table that does not
        // exist; both have to come through the exception unchanged.
        EXPECT_EQ(e.ErrorCode(), 1146);
        EXPECT_EQ(e.SQLState(), "42S02");
        EXPECT_NE(std::string(e.what()).find("SQL Error: "), std::string::npos);
    }
    EXPECT_FALSE(q.Active());
    q.SetSQL("UPDATE Estaciones SET Bits = 1 WHERE ID > 1");
    // The UPDATE takes effect on the server before the exception, so a caller must not take the
    // exception to mean that nothing was changed.
    EXPECT_THROW(q.Open(), EDatabaseError); // ran, but gave no result to open
    q.SetSQL("UPDATE Estaciones SET Bits = 2 WHERE ID > 1");
    q.ExecSQL();
    // The new value differs from the 1 written just before, so rows 2 and 3 are both matched and
    // changed, and the count is 2 whichever way the server counts.
    EXPECT_EQ(q.RowsAffected(), 2);
    // Two statements in one text are refused: scripts go through the script runner.
    q.SetSQL("DELETE FROM Estaciones; DELETE FROM Estaciones");
    EXPECT_THROW(q.ExecSQL(), EZSQLException);
    // Still three rows: the text was refused whole, so not even its first DELETE ran.
    EXPECT_EQ(Open("SELECT COUNT(*) FROM Estaciones")->Fields(0)->AsInteger(), 3);

    TZQuery none;
    none.SetSQL("SELECT 1");
    EXPECT_THROW(none.Open(), EDatabaseError);
}

// The value holds a quote, a backslash, a semicolon and a comment start, so pasting it into the
// statement would break or change it. It has to come back unaltered with the table still there.
TEST_F(DbLayer, ParametersTravelBoundNotInTheText)
{
    const QString hostile = "O'Brien \\'; DROP TABLE Estaciones; -- ";
    TZQuery ins;
    ins.SetConnection(m_Conn.get());
    ins.SetSQL("INSERT INTO Estaciones (Nombre, Bits, Alta) VALUES (:Nombre, :bits, :ALTA)");
    ins.SetParam("Nombre", hostile);
    // Parameter names ignore case and may be given with their colon: ":Bits" fills :bits, and
    // "Alta" fills :ALTA.
    ins.SetParam(":Bits", 32000);
    ins.SetParam("Alta", QDate(2025, 2, 3));
    ins.ExecSQL();
    EXPECT_EQ(ins.RowsAffected(), 1);
    EXPECT_EQ(m_Conn->LastInsertID(), 4u);

    TZQuery sel;
    sel.SetConnection(m_Conn.get());
    // A colon inside quotes, back-quotes or comments, and ":=", are not parameters.
    sel.SetSQL("SELECT Nombre, Bits, Alta, ':x' AS t, @v := 1 AS `a:b` /* :y */ FROM Estaciones "
               "WHERE Nombre = :n AND Bits > :min");
    sel.SetParam("n", hostile);
    // Just n and min get values. Had :x, :y or the colon in `a:b` been taken for a parameter, Open
    // would throw for a missing value, as the last query of this test does.
    sel.SetParam("min", 100);
    sel.Open();
    ASSERT_EQ(sel.RecordCount(), 1);
    EXPECT_EQ(sel.FieldByName("Nombre")->AsString(), hostile);
    EXPECT_EQ(sel.FieldByName("Bits")->AsInteger(), 32000);
    EXPECT_EQ(sel.FieldByName("Alta")->AsDateTime().date(), QDate(2025, 2, 3));
    EXPECT_EQ(sel.FieldByName("t")->AsString(), ":x");
    EXPECT_EQ(Open("SELECT COUNT(*) FROM Estaciones")->Fields(0)->AsInteger(), 4);

    sel.SetParam("n", QVariant()); // NULL matches nothing with =
    // The new value counts from the next Open, hence the Close and Open that follow.
    sel.Close();
    sel.Open();
    EXPECT_EQ(sel.RecordCount(), 0);

    TZQuery missing;
    missing.SetConnection(m_Conn.get());
    missing.SetSQL("SELECT * FROM Estaciones WHERE ID = :id AND Nombre = :falta");
    missing.SetParam("id", 1);
    EXPECT_THROW(missing.Open(), EDatabaseError);
}

TEST_F(DbLayer, FilterSelectsRecordsAndRefusesWhatItCannotParse)
{
    auto q = Open("SELECT ID, Nombre, Bits, Alta FROM Estaciones ORDER BY ID");
    struct Case {
        const char *filter;
        int count;
    };
    // Counts follow from the three seeded rows. A comparison with NULL is not true, so row 2 fails
    // Bits > 64000 and only 128000 passes. '=' takes * as a wildcard, and '%A_I%' finds the ADI in
    // both RADIO names. In the case with OR, NOT covers just the parentheses: rows 1 and 3 pass by
    // it and row 2 by its ID, making 3.
    const Case cases[] = {
        {"Bits > 64000", 1},
        {"bits >= 64000 and Nombre <> 'RADIO UNO'", 1},
        {"Nombre = 'RADIO*'", 2},
        {"Nombre LIKE '%A_I%'", 2},
        {"Nombre NOT LIKE 'RADIO%'", 1},
        {"Bits IS NULL", 1},
        {"NOT (Bits IS NULL) OR ID = 2", 3},
        {"Alta < '2024-01-01'", 1},
        {"Bits = 1", 0},
        {"", 3},
    };
    q->SetFiltered(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        q->SetFilter(c.filter);
        EXPECT_EQ(q->RecordCount(), c.count);
    }
    // Leaves a valid filter with one match in force, so that the refused filters below have
    // something to disturb.
    q->SetFilter("ID = 3");
    EXPECT_EQ(q->FieldByName("Nombre")->AsString(), "TROPICAL");

    QSignalSpy resets(q.get(), &TDataSet::DataReset);
    // Nesting has a limit (the filter is evaluated by recursion); a long chain has none.
    const QString deep = QString(10000, '(') + "ID = 1" + QString(10000, ')');
    const QString nots = QString("NOT ").repeated(10000) + "ID = 1";
    QStringList ors;
    // Every third term is ID = 1 and the others name IDs from 1000 up, which do not exist: 1000,
    // 1001, 1, 1003 and so on. Joined by OR they let through record 1 alone; joined by AND no
    // record can meet them all.
    for (int i = 0; i < 10000; ++i)
        ors << QStringLiteral("ID = %1").arg(i % 3 == 2 ? 1 : 1000 + i);
    const QString nested =
        QString(TFilterExpr::kMaxDepth, '(') + "ID = 2" + QString(TFilterExpr::kMaxDepth, ')');
    // One pair of parentheses more than nested, which sits exactly at kMaxDepth and is accepted
    // below, so the pair pins down the limit from both sides.
    const QString tooDeep = "(" + nested + ")";
    for (const QString &bad :
         {QString("Bits >"), QString("Falta = 1"), QString("Nombre = 'abierto"), QString("(ID = 1"),
          deep, nots, tooDeep}) {
        SCOPED_TRACE(bad.left(40).toStdString());
        EXPECT_THROW(q->SetFilter(bad), EDatabaseError);
        EXPECT_EQ(q->Filter(), "ID = 3"); // nothing changed
        EXPECT_EQ(q->RecordCount(), 1);
    }
    // A refused filter must not announce a reset either, or attached views would reload for a
    // change that never happened.
    EXPECT_EQ(resets.count(), 0);
    try {
        q->SetFilter(deep);
    } catch (const EDatabaseError &e) {
        EXPECT_STREQ(e.what(), "Filter nested too deeply (more than 200 levels)");
    }
    q->SetFilter(nested);
    EXPECT_EQ(q->FieldByName("Nombre")->AsString(), "RADIO DOS");
    q->SetFilter(ors.join(" OR "));
    EXPECT_EQ(q->RecordCount(), 1);
    q->SetFilter(ors.join(" AND "));
    EXPECT_EQ(q->RecordCount(), 0);

    // A filter set while off takes effect, or fails, when switched on.
    q->SetFiltered(false);
    // With filtering off the text is stored unparsed, so an unknown field raises nothing yet.
    // Switching on parses it, and on failure filtering stays off.
    q->SetFilter("Falta = 1");
    EXPECT_EQ(q->RecordCount(), 3);
    EXPECT_THROW(q->SetFiltered(true), EDatabaseError);
    EXPECT_FALSE(q->Filtered());
}

TEST_F(DbLayer, EditsAreSentToTheTable)
{
    // Mayus is computed by the server and has no column to write back to, so the field is
    // read-only even while the record is being edited.
    auto q = Open("SELECT ID, Nombre, Bits, UPPER(Nombre) AS Mayus FROM Estaciones ORDER BY ID");
    EXPECT_TRUE(q->FieldByName("Mayus")->ReadOnly());
    EXPECT_FALSE(q->FieldByName("Nombre")->ReadOnly());
    EXPECT_THROW(q->FieldByName("Nombre")->SetAsString("x"), EDatabaseError); // not editing

    q->SetRecNo(2);
    q->Edit();
    EXPECT_EQ(q->State(), dsEdit);
    q->FieldByName("Nombre")->SetAsString("RADIO 'DOS'");
    q->FieldByName("Bits")->SetAsInteger(96000);
    EXPECT_THROW(q->FieldByName("Mayus")->SetAsString("x"), EDatabaseError);
    q->Post();
    EXPECT_EQ(q->State(), dsBrowse);
    EXPECT_EQ(q->FieldByName("Nombre")->AsString(), "RADIO 'DOS'");

    q->Append();
    q->FieldByName("Nombre")->SetAsString("NUEVA");
    q->Post();
    EXPECT_EQ(q->RecordCount(), 4);
    EXPECT_EQ(q->FieldByName("ID")->AsInteger(), 4); // the server's auto-increment value

    // Cancel brings back the 128000 that Clear removed, and nothing is sent. The Delete that
    // follows then removes this same record, taking the count from 4 to 3.
    q->SetRecNo(1);
    q->Edit();
    q->FieldByName("Bits")->Clear();
    q->Cancel();
    EXPECT_EQ(q->FieldByName("Bits")->AsInteger(), 128000);
    q->Delete();
    EXPECT_EQ(q->RecordCount(), 3);

    // A fresh query shows what reached the server. Rows 2, 3 and 4 remain, and the quotes in RADIO
    // 'DOS' survived the generated UPDATE.
    auto check = Open("SELECT ID, Nombre, Bits FROM Estaciones ORDER BY ID");
    ASSERT_EQ(check->RecordCount(), 3);
    EXPECT_EQ(check->FieldByName("Nombre")->AsString(), "RADIO 'DOS'");
    EXPECT_EQ(check->FieldByName("Bits")->AsInteger(), 96000);
    check->Last();
    EXPECT_EQ(check->FieldByName("Nombre")->AsString(), "NUEVA");
    EXPECT_TRUE(check->FieldByName("Bits")->IsNull());

    // A record someone else deleted meanwhile is not silently "deleted" again.
    m_Db->Exec("DELETE FROM Estaciones WHERE Nombre = 'NUEVA'");
    check->Last();
    EXPECT_THROW(check->Delete(), EDatabaseError);
    // A failed Delete keeps the record in the query, since it is removed from there only after the
    // server has confirmed a row.
    EXPECT_EQ(check->RecordCount(), 3);

    // A post the server refuses leaves the record in edit state with the typed values.
    q->First();
    q->Edit();
    q->FieldByName("Nombre")->Clear(); // NOT NULL
    EXPECT_THROW(q->Post(), EZSQLException);
    EXPECT_EQ(q->State(), dsEdit);
    q->Cancel();
}

// A record is found again by a whole key, or else by every value it had, and never is more than
// one row reached; a change that finds no row says so and keeps what was typed.
TEST_F(DbLayer, EditsReachOneRowAndSayWhenTheyFindNone)
{
    // All rows share v = 'x', so a record read without b looks like several others: a = 1 with v =
    // 'x' fits three rows.
    m_Db->Exec("CREATE TABLE Pares (a int NOT NULL, b int NOT NULL, v varchar(10), "
               "PRIMARY KEY (a, b))");
    m_Db->Exec("INSERT INTO Pares VALUES (1, 1, 'x'), (1, 2, 'x'), (1, 3, 'x'), (2, 1, 'x')");
    // The nullable unique key is listed before the usable one, so the search for a key must pass
    // over u and go on to k.
    m_Db->Exec("CREATE TABLE Medidas (k varchar(10) NOT NULL, u int NULL, f float, v varchar(10), "
               "UNIQUE KEY (u), UNIQUE KEY (k))");
    m_Db->Exec("INSERT INTO Medidas VALUES ('uno', NULL, 1.1, 'x'), ('dos', NULL, 1.1, 'x')");
    m_Db->Exec("CREATE TABLE Sueltos (u int NULL UNIQUE, f float, v varchar(10))");
    m_Db->Exec("INSERT INTO Sueltos VALUES (NULL, 1.1, 'x'), (NULL, 1.1, 'x'), (NULL, 2.5, 'x')");

    struct Case {
        const char *select;
        const char *table;
        bool post; // Post a new v, else Delete
        bool found;
        const char *after; // COUNT(*) of the table WHERE this, after the change
        int count;
    };
    // The cases run in order on shared tables, so the counts build on each other. Pares starts
    // with 4 rows: the first case turns exactly one of the three fitting rows into 'y', the second
    // deletes one and leaves 3, the third removes the row with a = 2. The FLOAT cases find nothing
    // because a stored 1.1 is not equal to the decimal 1.1 sent back.
    const Case cases[] = {
        // Part of the primary key: by every value, one row.
        {"SELECT a, v FROM Pares WHERE b = 2", "Pares", true, true, "v = 'y'", 1},
        {"SELECT a, v FROM Pares WHERE b = 3", "Pares", false, true, "1", 3},
        // The whole key.
        {"SELECT b, a, v FROM Pares WHERE a = 2", "Pares", false, true, "a = 2", 0},
        // A unique key of NOT NULL columns finds the row though a FLOAT would not.
        {"SELECT k, f, v FROM Medidas WHERE k = 'dos'", "Medidas", true, true,
         "k = 'dos' AND v = 'y'", 1},
        // A unique key that lets NULLs through is no key: by every value, one row.
        {"SELECT u, v FROM Sueltos WHERE f > 2", "Sueltos", false, true, "1", 2},
        // Nothing but a FLOAT and a NULL to go by: no row matches them as sent.
        {"SELECT u, f, v FROM Sueltos WHERE f < 2 LIMIT 1", "Sueltos", true, false, "v = 'x'", 2},
        {"SELECT u, f, v FROM Sueltos WHERE f < 2 LIMIT 1", "Sueltos", false, false, "1", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.select) + (c.post ? " / Post" : " / Delete"));
        auto q = Open(c.select);
        ASSERT_EQ(q->RecordCount(), 1);
        if (c.post) {
            q->Edit();
            q->FieldByName("v")->SetAsString("y");
            if (c.found) {
                q->Post();
                EXPECT_EQ(q->State(), dsBrowse);
            } else {
                // A try block in place of EXPECT_THROW, because the message matters too: it tells
                // a record not found from any other database error.
                try {
                    q->Post();
                    ADD_FAILURE() << "posted";
                } catch (const EDatabaseError &e) {
                    EXPECT_NE(std::string(e.what()).find("The record was not found"),
                              std::string::npos)
                        << e.what();
                }
                EXPECT_EQ(q->State(), dsEdit);
                EXPECT_EQ(q->FieldByName("v")->AsString(), "y"); // what was typed stays
                q->Cancel();
            }
        } else if (c.found) {
            q->Delete();
            EXPECT_EQ(q->RecordCount(), 0);
        } else {
            EXPECT_THROW(q->Delete(), EDatabaseError);
            EXPECT_EQ(q->RecordCount(), 1);
        }
        EXPECT_EQ(Open(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(c.table, c.after))
                      ->Fields(0)
                      ->AsInteger(),
                  c.count);
    }

    // A record another user changed or deleted meanwhile is not found by its old values.
    m_Db->Exec("INSERT INTO Pares VALUES (5, 1, 'x'), (6, 1, 'x')");
    // Without b the key is incomplete, so the record is looked for by its old values. Its v was
    // 'x' and is now 'z' on the server, so no row fits and the other user's change is not
    // overwritten.
    auto q = Open("SELECT a, v FROM Pares WHERE a >= 5 ORDER BY a");
    ASSERT_EQ(q->RecordCount(), 2);
    m_Db->Exec("UPDATE Pares SET v = 'z' WHERE a = 6");
    q->Last();
    q->Edit();
    q->FieldByName("v")->SetAsString("w");
    EXPECT_THROW(q->Post(), EDatabaseError);
    EXPECT_EQ(q->State(), dsEdit);
    q->Cancel();
    // Here the whole key is selected, and Post still has to notice that the row is gone.
    auto k = Open("SELECT a, b, v FROM Pares WHERE a = 5");
    m_Db->Exec("DELETE FROM Pares WHERE a = 5");
    k->Edit();
    k->FieldByName("v")->SetAsString("w");
    EXPECT_THROW(k->Post(), EDatabaseError);
    EXPECT_EQ(k->FieldByName("v")->AsString(), "w");
    // Posting the values a row already has finds it all the same.
    auto same = Open("SELECT a, b, v FROM Pares WHERE a = 6");
    same->Edit();
    // The row holds 'z' already, so the UPDATE changes nothing. A MySQL-family server by default
    // counts changed rows rather than matched ones, and that zero must not be read as a record not
    // found.
    same->FieldByName("v")->SetAsString("z");
    EXPECT_NO_THROW(same->Post());
}

TEST_F(DbLayer, DisconnectingClosesQueriesAndAQueryReconnects)
{
    auto q = Open("SELECT * FROM Estaciones");
    // Disconnecting closes the query but leaves its SQL and its connection in place, which is why
    // a bare Open can work again.
    m_Conn->Disconnect();
    EXPECT_FALSE(q->Active());
    q->Open(); // connects again
    EXPECT_TRUE(m_Conn->Connected());
    EXPECT_EQ(q->RecordCount(), 3);
    // Destroying the connection closes the query and clears its pointer, so a query may outlive
    // its connection without being left with a dangling one.
    m_Conn.reset();
    EXPECT_FALSE(q->Active());
    EXPECT_EQ(q->Connection(), nullptr);
}

TEST_F(DbLayer, ScriptRunnerSplitsAtItsDelimiter)
{
    TZSQLProcessor p;
    p.SetConnection(m_Conn.get());
    p.SetDelimiter("|");
    p.SetDelimiterType(dtSetTerm);
    p.SetScript(QStringList{
        "CREATE PROCEDURE Cuenta(OUT n INT)",
        "BEGIN",
        "  SELECT COUNT(*) INTO n FROM Estaciones; -- a ';' inside is not the end",
        "  SET @t = 'a|b';",
        "END|",
        "SET TERM ;",
        "CALL Cuenta(@n);",
        "INSERT INTO Estaciones (Nombre) VALUES ('x;y');",
    });
    // Three statements: the procedure, the CALL and the INSERT. SET TERM is an order to the
    // splitter, switching the delimiter from | to ;, and is not sent. The delimiters inside quotes
    // and the comment do not split.
    ASSERT_EQ(p.Statements().size(), 3);
    p.Execute();
    // User variables belong to the session, so they are visible only because this query runs on
    // the connection the script used. @n is 3 since the CALL came before the INSERT.
    auto q = Open("SELECT @n AS n, @t AS t");
    EXPECT_EQ(q->FieldByName("n")->AsInteger(), 3);
    EXPECT_EQ(q->FieldByName("t")->AsString(), "a|b");
    EXPECT_EQ(Open("SELECT Nombre FROM Estaciones WHERE ID = 4")->Fields(0)->AsString(), "x;y");

    p.SetDelimiterType(dtDefault);
    p.SetDelimiter(";");
    p.SetScript("INSERT INTO Estaciones (Nombre) VALUES ('a');\nINSERT INTO NoHay VALUES (1);\n"
                "INSERT INTO Estaciones (Nombre) VALUES ('b');");
    // The run stops at the first error and undoes nothing: 'a' stays, taking the four rows to 5.
    EXPECT_THROW(p.Execute(), EZSQLException);
    EXPECT_EQ(Open("SELECT COUNT(*) FROM Estaciones")->Fields(0)->AsInteger(), 5); // 'b' never ran
}

TEST_F(DbLayer, ItemModelPagesInRowsAndPostsEdits)
{
    m_Db->Exec("CREATE TABLE Muchos (ID int PRIMARY KEY, Valor varchar(10))");
    // seq_1_to_1300 is a virtual table of MariaDB's Sequence engine that yields the numbers 1 to
    // 1300.
    m_Db->Exec("INSERT INTO Muchos SELECT seq, CONCAT('v', seq) FROM seq_1_to_1300");
    auto q = Open("SELECT ID, Valor FROM Muchos ORDER BY ID");
    TDataSetModel model(q.get());
    EXPECT_EQ(model.columnCount(), 2);
    EXPECT_EQ(model.headerData(1, Qt::Horizontal), "Valor");
    EXPECT_EQ(model.rowCount(), TDataSetModel::kPage);
    int fetches = 0;
    // With pages of 512 the model starts at 512 rows and goes to 1024 and then 1300, hence two
    // fetches.
    while (model.canFetchMore({})) {
        model.fetchMore({});
        ++fetches;
    }
    EXPECT_EQ(fetches, 2);
    EXPECT_EQ(model.rowCount(), 1300);
    EXPECT_EQ(model.data(model.index(1299, 1)), "v1300");
    EXPECT_EQ(model.data(model.index(0, 0), Qt::TextAlignmentRole).toInt(),
              int(Qt::AlignRight | Qt::AlignVCenter));

    EXPECT_FALSE(model.flags(model.index(0, 1)) & Qt::ItemIsEditable);
    model.SetReadOnly(false);
    ASSERT_TRUE(model.flags(model.index(0, 1)) & Qt::ItemIsEditable);
    // On an existing row setData edits and posts in one step. Model rows count from 0, so row 4 is
    // the record with ID 5.
    EXPECT_TRUE(model.setData(model.index(4, 1), "cinco"));
    EXPECT_EQ(model.data(model.index(4, 1)), "cinco");
    EXPECT_EQ(Open("SELECT Valor FROM Muchos WHERE ID = 5")->Fields(0)->AsString(), "cinco");
    // The server refuses a duplicate key: the view hears of it, nothing is thrown.
    QSignalSpy failed(&model, &TDataSetModel::EditFailed);
    EXPECT_FALSE(model.setData(model.index(4, 0), "1"));
    EXPECT_EQ(failed.count(), 1);
    // The refused edit was also cancelled; left in edit state, the query would hold up the next
    // change.
    EXPECT_EQ(q->State(), dsBrowse);

    q->SetFiltered(true);
    q->SetFilter("ID <= 10");
    EXPECT_EQ(model.rowCount(), 10);
    q->Close();
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.columnCount(), 0);
}

TEST_F(DbLayer, LargeResultsAreReadAPageAtATime)
{
    m_Db->Exec("CREATE TABLE Muchos (ID int PRIMARY KEY, Valor varchar(10))");
    m_Db->Exec("INSERT INTO Muchos SELECT seq, CONCAT('v', seq) FROM seq_1_to_1300");
    TZQuery q;
    q.SetConnection(m_Conn.get());
    q.SetFetchRows(100);
    q.SetSQL("SELECT ID, Valor FROM Muchos ORDER BY ID");
    q.Open();
    EXPECT_EQ(q.RecordCount(), 100);
    EXPECT_FALSE(q.AllFetched());

    // Navigation reads on as it goes past the records read.
    q.SetRecNo(100);
    // Record 100 is the last one read, so this Next has to fetch another 100 before it can move,
    // which brings the count to 200. RecordCount is what has been read, not the size of the
    // result.
    q.Next();
    EXPECT_EQ(q.RecNo(), 101);
    EXPECT_EQ(q.FieldByName("Valor")->AsString(), "v101");
    EXPECT_EQ(q.RecordCount(), 200);
    q.SetRecNo(450);
    EXPECT_EQ(q.FieldByName("ID")->AsInteger(), 450);
    EXPECT_FALSE(q.Eof());

    // A filter that nothing read so far passes reads on to the first record it lets through.
    q.SetFilter("ID > 1250");
    // No ID among the records read passes the filter, so the query keeps reading until it meets
    // 1251 rather than reporting itself empty.
    q.SetFiltered(true);
    ASSERT_FALSE(q.IsEmpty());
    EXPECT_EQ(q.FieldByName("ID")->AsInteger(), 1251);
    // Switched off again so that RecordCount below counts the records read and not the filtered
    // ones.
    q.SetFiltered(false);

    // Another statement on the connection has the query read the rest first.
    TZQuery other;
    other.SetConnection(m_Conn.get());
    other.SetSQL("SELECT COUNT(*) FROM Muchos");
    // The protocol allows no new statement while a result is still being delivered. The half-read
    // query therefore takes in its remaining rows first, which shows in its AllFetched and its
    // count of 1300.
    other.Open();
    EXPECT_EQ(other.Fields(0)->AsInteger(), 1300);
    EXPECT_TRUE(q.AllFetched());
    EXPECT_EQ(q.RecordCount(), 1300);
    q.Last();
    EXPECT_EQ(q.FieldByName("Valor")->AsString(), "v1300");

    // Closing half-way leaves the connection usable; so does freeing the query half-way.
    q.Close();
    q.Open();
    EXPECT_EQ(q.RecordCount(), 100);
    q.Close();
    EXPECT_EQ(Open("SELECT MAX(ID) FROM Muchos")->Fields(0)->AsInteger(), 1300);
    {
        // The inner scope destroys the query with 10 of 1300 rows read; the rest must be cleared
        // from the connection or the next statement would fail.
        TZQuery gone;
        gone.SetConnection(m_Conn.get());
        gone.SetFetchRows(10);
        gone.SetSQL("SELECT * FROM Muchos");
        gone.Open();
    }
    EXPECT_EQ(Open("SELECT COUNT(*) FROM Muchos")->Fields(0)->AsInteger(), 1300);

    // A small result is read whole at once; a statement without rows still runs.
    q.SetSQL("SELECT * FROM Muchos WHERE ID <= 3");
    q.Open();
    // Three rows are fewer than the 100 asked for, so the end is reached within Open itself.
    EXPECT_TRUE(q.AllFetched());
    EXPECT_EQ(q.RecordCount(), 3);
    q.SetSQL("UPDATE Muchos SET Valor = 'x' WHERE ID = 1");
    EXPECT_THROW(q.Open(), EDatabaseError);
    EXPECT_EQ(Open("SELECT Valor FROM Muchos WHERE ID = 1")->Fields(0)->AsString(), "x");

    // The grid's model asks the query for more as the view scrolls.
    q.SetSQL("SELECT ID, Valor FROM Muchos ORDER BY ID");
    q.Open();
    TDataSetModel model(&q);
    EXPECT_EQ(model.rowCount(), 100);
    int fetches = 0;
    while (model.canFetchMore({})) {
        model.fetchMore({});
        ++fetches;
    }
    EXPECT_EQ(fetches, 3); // 100 + 512 + 512 + 176
    EXPECT_EQ(model.rowCount(), 1300);
    EXPECT_EQ(model.data(model.index(1299, 1)), "v1300");
    EXPECT_TRUE(q.AllFetched());
}

TEST_F(DbLayer, ItemModelShowsARecordBeingInsertedUntilItIsPosted)
{
    auto q = Open("SELECT ID, Nombre, Bits FROM Estaciones ORDER BY ID");
    TDataSetModel model(q.get());
    model.SetReadOnly(false);
    q->Append();
    ASSERT_EQ(model.rowCount(), 4);
    EXPECT_EQ(model.InsertRow(), 3);
    EXPECT_EQ(model.headerData(3, Qt::Vertical), "*");
    // While the record is being inserted, setData only fills it in. The state stays dsInsert and
    // the server still counts three rows.
    EXPECT_TRUE(model.setData(model.index(3, 1), "NUEVA"));
    EXPECT_EQ(q->State(), dsInsert);
    EXPECT_EQ(model.data(model.index(3, 1)), "NUEVA");
    EXPECT_EQ(Open("SELECT COUNT(*) FROM Estaciones")->Fields(0)->AsInteger(), 3);

    // Editing another row posts the new record first; the rows keep their places.
    EXPECT_TRUE(model.setData(model.index(0, 2), "1"));
    EXPECT_EQ(model.InsertRow(), -1);
    EXPECT_EQ(model.rowCount(), 4);
    EXPECT_EQ(model.data(model.index(3, 1)), "NUEVA");
    EXPECT_EQ(model.data(model.index(3, 0)), "4");
    auto check = Open("SELECT Nombre, Bits FROM Estaciones ORDER BY ID");
    EXPECT_EQ(check->FieldByName("Bits")->AsInteger(), 1);
    check->Last();
    EXPECT_EQ(check->FieldByName("Nombre")->AsString(), "NUEVA");

    // A record inserted before the current one, dropped again.
    q->SetRecNo(2);
    q->Insert();
    // Insert places the new row at the current record, model row 1, and pushes RADIO DOS to row 2.
    // Its header stays 2 because the unposted row is not numbered.
    EXPECT_EQ(model.InsertRow(), 1);
    EXPECT_EQ(model.data(model.index(2, 1)), "RADIO DOS");
    EXPECT_EQ(model.headerData(2, Qt::Vertical), 2);
    q->Cancel();
    EXPECT_EQ(model.InsertRow(), -1);
    EXPECT_EQ(model.rowCount(), 4);

    // A new record the server refuses stays, with what was typed, and says why.
    QSignalSpy failed(&model, &TDataSetModel::EditFailed);
    q->Append();
    EXPECT_TRUE(model.setData(model.index(4, 2), "5")); // Nombre is NOT NULL
    // Editing row 0 has to post the pending record first. The server refuses that for want of a
    // Nombre, so this edit fails as well, the signal comes once, and the query stays on the new
    // record with the 5 that was typed.
    EXPECT_FALSE(model.setData(model.index(0, 2), "2"));
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(q->State(), dsInsert);
    EXPECT_EQ(model.data(model.index(4, 2)), "5");
    q->Cancel();
}
