// The shared library's database routines against the test server: connecting with retries and
// their log lines, statement results, reconfiguring a connection, creating and finding databases
// and tables, the SQL error dumps, and handing a connection to a form's datasets.
#include "VmkDBUtils.h"

#include "DbTestSupport.h"
#include "vmkDebugUtils.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

using namespace dbtest;

namespace
{

// The log and the dump files go to a folder of the test's own.
class DbUtils : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Root.isValid());
        // Set before the test body runs, so that whatever the library logs or dumps lands in this
        // folder.
        VmkSetLogRootForTests(m_Root.path());
    }
    // Debug mode and the log root outlive the test object, while the folder is deleted along with
    // it. Both are reset so that the next test does not inherit them.
    void TearDown() override
    {
        SetDebugMode(false);
        VmkSetLogRootForTests(QString());
    }

    // Gathers the lines of every log file at any depth below LOGS. Within a file they keep their
    // order, which the test of the numbered attempts needs.
    QStringList LogLines() const
    {
        QStringList lines;
        QDirIterator it(m_Root.path() + "/LOGS", {"*.log"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly))
                lines += QString::fromUtf8(f.readAll()).split("\r\n", Qt::SkipEmptyParts);
        }
        return lines;
    }
    QStringList DumpFiles(const QString &pattern) const
    {
        return QDir(m_Root.path() + "/DEBUG").entryList({pattern}, QDir::Files, QDir::Name);
    }
    // A dump that cannot be opened reads as empty text, so the caller's comparison fails instead
    // of the helper.
    QString ReadDump(const QString &name) const
    {
        QFile f(m_Root.path() + "/DEBUG/" + name);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QTemporaryDir m_Root;
};

// Adds a database with a Decks table whose four rows get IDs 1 to 4. The row counts and new IDs
// expected in the tests start from these.
class DbUtilsServer : public DbUtils
{
protected:
    void SetUp() override
    {
        DbUtils::SetUp();
        QV_REQUIRE_MARIADB();
        m_Db = std::make_unique<TestDatabase>();
        m_Db->Exec("CREATE TABLE Decks (ID int AUTO_INCREMENT PRIMARY KEY, Estacion varchar(20))");
        m_Db->Exec("INSERT INTO Decks (Estacion) VALUES ('A'), ('B'), ('C'), ('D')");
        m_Conn = NuevaConeccion(Host(), m_Db->Name(), User(), Password());
        ASSERT_TRUE(m_Conn);
    }
    // The server numbers its sessions, so an unchanged number proves that the connection was kept
    // and a new one that it was opened again.
    qint64 ConnectionId(TZConnection *c)
    {
        return AbreQry(c, "SELECT CONNECTION_ID()")->Fields(0)->AsLargeInt();
    }

    // Declared before the connection and therefore destroyed after it: the session on the database
    // ends first.
    std::unique_ptr<TestDatabase> m_Db;
    std::unique_ptr<TZConnection> m_Conn;
};

} // namespace

TEST_F(DbUtils, UnreachableServerLogsElevenAttempts)
{
    // Nothing listens on port 1 of the loopback: every attempt is refused at once.
    EXPECT_EQ(NuevaConeccion("127.0.0.1:1", "x", "u", "p"), nullptr);
    const QStringList lines = LogLines();
    // One first attempt and ten retries, numbered 0 to 10 in the log.
    ASSERT_EQ(lines.size(), 11);
    for (int i = 0; i < 11; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(lines[i].contains(
            QString(": VmkDBUtils.NuevaConeccion: Error al conectarse(%1) -> EZSQLException: SQL "
                    "Error: ")
                .arg(i)))
            << lines[i].toStdString();
    }
    // An unreachable server counts as a database that does not exist; no exception gets out.
    EXPECT_FALSE(ExisteBaseDatosEnServidor("127.0.0.1:1", "u", "p", "mysql"));
}

TEST_F(DbUtilsServer, EjecutaSQLGivesIdsAndChangedRows)
{
    struct Case {
        const char *sql;
        int expected;
    };
    // The cases share one table, so their order matters. The insert follows four rows and gives ID
    // 5; the first update changes three rows, and the same update again finds them already 'X' and
    // gives 0. Inserts return the new ID, updates and deletes the changed rows, and other
    // statements -1, REPLACE included. Leading blanks and lower case do not hide the kind of
    // statement.
    const Case cases[] = {
        {"  insert into Decks (Estacion) values ('E')", 5},
        {"UPDATE Decks SET Estacion = 'X' WHERE ID <= 3", 3},
        {"update Decks SET Estacion = 'X' WHERE ID <= 3", 0}, // nothing changes any more
        {"DELETE FROM Decks WHERE ID = 5", 1},
        {"CREATE TABLE Otra (ID int)", -1},
        {"REPLACE INTO Decks (ID, Estacion) VALUES (1, 'R')", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(EjecutaSQL(m_Conn.get(), c.sql, ""), c.expected);
    }
    // Values travel bound.
    EXPECT_EQ(EjecutaSQL(m_Conn.get(), "INSERT INTO Decks (Estacion) VALUES (:e)", "",
                         {{"e", "O'Neil\\"}}),
              6);
    EXPECT_EQ(AbreQry(m_Conn.get(), "SELECT Estacion FROM Decks WHERE ID = :id", {{"id", 6}})
                  ->Fields(0)
                  ->AsString(),
              "O'Neil\\");

    // Only a protocol that says mysql counts changed rows.
    m_Conn->SetProtocol("mariadb-10");
    // Rows 1, 2, 3, 4 and 6 are all changed by this, yet the answer is -1 and not 5.
    EXPECT_EQ(EjecutaSQL(m_Conn.get(), "UPDATE Decks SET Estacion = 'Y'", ""), -1);
}

TEST_F(DbUtilsServer, FailuresLeaveTheirDumpAndTheSavedStatement)
{
    const QString file = m_Root.path() + "/ultimo.sql";
    const QString sql = "UPDATE NoHay SET x = 1\nWHERE y = 2";
    // The third argument names a file that receives the statement, and it is there even though the
    // statement fails. Line ends become CRLF and one is added at the end.
    EXPECT_THROW(EjecutaSQL(m_Conn.get(), sql, file), EZSQLException);
    QFile saved(file);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("UPDATE NoHay SET x = 1\r\nWHERE y = 2\r\n"));

    EXPECT_THROW(AbreQry(m_Conn.get(), "SELECT * FROM Tampoco"), EZSQLException);
    const QStringList dumps = DumpFiles("SQLERROR_*.err");
    ASSERT_EQ(dumps.size(), 2);
    // The two dumps are joined because their sorted names do not say which failure each belongs
    // to.
    QString both = ReadDump(dumps[0]) + ReadDump(dumps[1]);
    EXPECT_TRUE(both.contains("UPDATE NoHay SET x = 1\r\nWHERE y = 2\r\n\r\nExceptionClass: "
                              "EZSQLException\r\n"));
    EXPECT_TRUE(both.contains("SELECT * FROM Tampoco\r\n\r\nExceptionClass: EZSQLException"));
    EXPECT_TRUE(both.contains("ExceptionMessage: SQL Error: Table"));
}

TEST_F(DbUtilsServer, ConfiguraConeccionReconnectsOnlyWhenSomethingChanged)
{
    const qint64 first = ConnectionId(m_Conn.get());
    QString error;
    // Host, database and protocol differ only in case: left alone.
    m_Conn->SetProtocol("MYSQL-5");
    EXPECT_TRUE(ConfiguraConeccion(m_Conn.get(), Host().toUpper(), m_Db->Name().toUpper(), User(),
                                   Password(), error));
    EXPECT_EQ(ConnectionId(m_Conn.get()), first);
    EXPECT_TRUE(error.isEmpty());

    // A password (or a user name) that differs only in case is another one.
    error = "anterior";
    EXPECT_FALSE(ConfiguraConeccion(m_Conn.get(), Host(), m_Db->Name(), User(),
                                    Password().toUpper(), error));
    EXPECT_TRUE(error.startsWith("anterior\n\rSQL Error: Access denied")) << error.toStdString();
    error.clear();
    EXPECT_FALSE(ConfiguraConeccion(m_Conn.get(), Host(), m_Db->Name(), User().toUpper(),
                                    Password(), error));
    EXPECT_TRUE(error.startsWith("SQL Error: Access denied")) << error.toStdString();

    error.clear();
    EXPECT_TRUE(ConfiguraConeccion(m_Conn.get(), Host(), m_Db->Name(), User(), Password(), error));
    const qint64 second = ConnectionId(m_Conn.get());
    EXPECT_NE(second, first);
    EXPECT_EQ(m_Conn->Protocol(), "MYSQL-5"); // it was mysql-5 already

    // A connection the server has dropped is connected again, though nothing changed.
    m_Db->Admin().Execute(QStringLiteral("KILL CONNECTION %1").arg(second));
    EXPECT_TRUE(m_Conn->Connected());
    EXPECT_TRUE(ConfiguraConeccion(m_Conn.get(), Host(), m_Db->Name(), User(), Password(), error));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_NE(ConnectionId(m_Conn.get()), second);
    EXPECT_EQ(EjecutaSQL(m_Conn.get(), "UPDATE Decks SET Estacion = 'K' WHERE ID = 1", ""), 1);
}

TEST_F(DbUtilsServer, CreaBaseDatosQuotesNamesAndChecksCollations)
{
    SetDebugMode(true);
    // The name is awkward in two ways. In the statement its backtick has to be doubled, and in the
    // dump's file name the four characters from the backtick to the slash each become an
    // underscore, so the dump stays inside its folder.
    const QString name = m_Db->Name() + "_n`../x";
    // Unlike ConfiguraConeccion, which appends, this call drops the old text, so a success leaves
    // error empty.
    QString error = "viejo";
    ASSERT_TRUE(CreaBaseDatos(m_Conn.get(), name, error, "'utf8_general_ci'"));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(ExisteBaseDatos(m_Conn.get(), name.toUpper()));
    auto q = AbreQry(m_Conn.get(),
                     "SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE "
                     "SCHEMA_NAME = :n",
                     {{"n", name}});
    EXPECT_EQ(q->Fields(0)->AsString(), "utf8mb3_general_ci"); // the server's name for it
    // The dump's name is made safe from the database's.
    const QString dump = "CreateDatabase_" + m_Db->Name() + "_n____x.sql";
    EXPECT_EQ(DumpFiles("CreateDatabase_*"), QStringList{dump});
    EXPECT_EQ(ReadDump(dump), "CREATE DATABASE IF NOT EXISTS `" + m_Db->Name() +
                                  "_n``../x` COLLATE 'utf8_general_ci'\r\n");
    // The database stands beside the test's own one and is dropped here by hand. Its backtick
    // makes the quoting necessary.
    m_Db->Admin().Execute("DROP DATABASE " + QuoteIdentifier(name));

    // Without collation nothing follows the name.
    ASSERT_TRUE(CreaBaseDatos(m_Conn.get(), m_Db->Name() + "_b", error, ""));
    EXPECT_EQ(ReadDump("CreateDatabase_" + m_Db->Name() + "_b.sql"),
              "CREATE DATABASE IF NOT EXISTS `" + m_Db->Name() + "_b`\r\n");
    m_Db->Admin().Execute("DROP DATABASE `" + m_Db->Name() + "_b`");

    // A collation that is no name never reaches the server.
    EXPECT_FALSE(CreaBaseDatos(m_Conn.get(), m_Db->Name() + "_c", error,
                               "utf8_general_ci; DROP DATABASE x"));
    EXPECT_TRUE(error.startsWith("EDatabaseError: ")) << error.toStdString();
    EXPECT_FALSE(ExisteBaseDatos(m_Conn.get(), m_Db->Name() + "_c"));

    // A server error ends up in the text and in the dump.
    EXPECT_FALSE(CreaBaseDatos(m_Conn.get(), m_Db->Name() + "_d", error, "no_such_collation"));
    EXPECT_TRUE(error.startsWith("EZSQLException: SQL Error: ")) << error.toStdString();
    EXPECT_TRUE(ReadDump("CreateDatabase_" + m_Db->Name() + "_d.sql")
                    .contains("COLLATE no_such_collation\r\n\r\nEZSQLException\r\nSQL Error: "));
}

TEST_F(DbUtilsServer, FindsDatabasesAndTablesIgnoringCase)
{
    EXPECT_TRUE(ExisteBaseDatos(m_Conn.get(), m_Db->Name().toUpper()));
    EXPECT_FALSE(ExisteBaseDatos(m_Conn.get(), m_Db->Name() + "x"));
    EXPECT_TRUE(ExisteTabla(m_Conn.get(), m_Db->Name(), "DECKS"));
    // Only the case is ignored: the start of a table's name is not enough.
    EXPECT_FALSE(ExisteTabla(m_Conn.get(), m_Db->Name(), "Deck"));
    EXPECT_FALSE(ExisteTabla(m_Conn.get(), m_Db->Name() + "x", "Decks"));
    // A missing database is not asked for its tables (that would be an SQL error and a dump).
    EXPECT_TRUE(DumpFiles("*.err").isEmpty());
    EXPECT_TRUE(ExisteBaseDatosEnServidor(Host(), User(), Password(), m_Db->Name()));
    EXPECT_FALSE(ExisteBaseDatosEnServidor(Host(), User(), Password(), m_Db->Name() + "x"));
    // A refused login also gives false, so false does not prove that the database is missing.
    EXPECT_FALSE(ExisteBaseDatosEnServidor(Host(), User(), Password() + "x", m_Db->Name()));
}

// The tag decides what happens to a dataset. With 0 it takes the given connection and is opened,
// with 1 it takes the connection but stays closed, and with 2 it keeps its own and is opened only
// if that is connected. The dataset with tag 5 is left untouched.
TEST_F(DbUtilsServer, AssignConnectionsFollowsEachDatasetsTag)
{
    SetDebugMode(true);
    QObject form;
    form.setObjectName("frmPrueba");
    // A second connection to the same database, so that comparing pointers shows whether q2 kept
    // its own.
    auto own = NuevaConeccion(Host(), m_Db->Name(), User(), Password());
    auto closed = std::make_unique<TZConnection>();
    auto make = [&](const char *name, int tag, TZConnection *conn) {
        auto *q = new TZQuery(&form);
        q->setObjectName(name);
        q->SetTag(tag);
        q->SetConnection(conn);
        q->SetSQL("SELECT * FROM Decks");
        return q;
    };
    TZQuery *q0 = make("q0", 0, nullptr);
    TZQuery *q1 = make("q1", 1, nullptr);
    TZQuery *q2 = make("q2", 2, own.get());
    TZQuery *q2closed = make("q2closed", 2, closed.get());
    TZQuery *q5 = make("q5", 5, nullptr);
    // Datasets on a child object of the form count too.
    QObject panel(&form);
    auto *nested = new TZQuery(&panel);
    // The table does not exist, so opening fails. The failure must end up in the log under the
    // form's and the dataset's names and not leave AssignConnections as an exception.
    nested->SetSQL("SELECT * FROM NoHay");
    nested->setObjectName("qMal");

    AssignConnections(m_Conn.get(), &form);
    EXPECT_EQ(q0->Connection(), m_Conn.get());
    EXPECT_TRUE(q0->Active());
    EXPECT_EQ(q1->Connection(), m_Conn.get());
    EXPECT_FALSE(q1->Active());
    EXPECT_EQ(q2->Connection(), own.get());
    EXPECT_TRUE(q2->Active());
    EXPECT_FALSE(q2closed->Active());
    EXPECT_FALSE(closed->Connected());
    EXPECT_EQ(q5->Connection(), nullptr);
    EXPECT_FALSE(q5->Active());
    EXPECT_FALSE(nested->Active());
    const QString log = LogLines().join('\n');
    EXPECT_TRUE(log.contains("TFrmBtnPanelBase.AssignConnections: No se puedo abrir el dataset "
                             "frmPrueba:qMal"));
    // A dataset on a closed connection is passed over silently and does not count as a failed
    // opening.
    EXPECT_FALSE(log.contains("q2closed"));

    // A null connection detaches the datasets that follow the form's connection and closes the
    // open one, while q2 still keeps its own.
    AssignConnections(nullptr, &form);
    EXPECT_EQ(q0->Connection(), nullptr);
    EXPECT_FALSE(q0->Active());
    EXPECT_EQ(q1->Connection(), nullptr);
    EXPECT_EQ(q2->Connection(), own.get());
}
