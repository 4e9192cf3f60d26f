// The query browser and the dataset viewer against the test server: statements into the grid or
// run with their counts, failures shown and dumped, the connection list, ".sql" files, the keys,
// a large result paged in, edits in the grid reaching the table, and the viewer's list, switches,
// filter, column types and SQL file.
#include "BaseFrm.h"
#include "BaseVariables.h"
#include "DBGrid.h"
#include "DataSetModel.h"
#include "DbTestSupport.h"
#include "DebugFrm.h"
#include "ModalTestSupport.h"
#include "QryBrowserFrm.h"
#include "ViewDatasetFrm.h"
#include "VmkDBUtils.h"
#include "VmkDialogs.h"
#include "vmkDebugUtils.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>

using namespace dbtest;
using namespace modaltest;

// Drives the browser and viewer windows through their own widgets, then checks the text and rows
// they show and, after edits, what the table itself holds. The fixture gives a test its own
// database with three stations, a temporary log root and a responder that answers the boxes, so
// none waits for a user. Shown boxes are recorded; Boxes and Messages pick from that record, which
// tests clear before a step whose boxes they count. Callbacks for modal windows are registered
// before the call that opens the window, since that call returns after the window closes. PrintTo
// makes GoogleTest print a QString as quoted text when a comparison fails.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace
{

// A form with two queries, a dataset of its own, a frame (on a panel) with a closed query and a
// frame of its own with another, and one more dataset added through its hook.
class TFrmConDatos : public TFrmBase
{
    Q_OBJECT

public:
    // Builds the owner tree that the viewer test reads back as a list. The queries get no
    // connection here: a test that opens one must set it first, while a test that needs just the
    // names can leave them closed.
    explicit TFrmConDatos(QWidget *owner = nullptr) : TFrmBase(owner)
    {
        setWindowTitle("Datos");
        qryEstaciones = Query(this, "qryEstaciones",
                              "SELECT ID, Nombre, Bits FROM Estaciones "
                              "ORDER BY ID");
        qryOtra = Query(this, "qryOtra", "SELECT COUNT(*) AS n FROM Estaciones");
        // A plain TDataSet, not a TZQuery: it carries no SQL, which is how the test of "Guardar en
        // archivo" gets a dataset that has nothing to save.
        dsMemoria = new TDataSet(this);
        dsMemoria->setObjectName("dsMemoria");
        dsMemoria->SetTag(-1);
        // The panel has an object name, yet the expected list says "frmDeck.qryDeck" without
        // "pnlDecks": a container between the form and a frame must leave no trace in the
        // dataset's path.
        auto *panel = new QWidget(this);
        panel->setObjectName("pnlDecks");
        auto *frame = new QWidget(panel);
        frame->setObjectName("frmDeck");
        qryDeck = Query(frame, "qryDeck", "SELECT 1");
        auto *inner = new QWidget(frame);
        inner->setObjectName("frmNivel");
        // No member keeps this query. It is owned by the inner frame and reached by its path,
        // "frmDeck.frmNivel.qryNivel", which shows that nested frames add one name per level.
        Query(inner, "qryNivel", "SELECT 2");
        extra.setObjectName("Extra");
        extra.SetTag(-1);
    }
    // The member extra has no owner, so a search through the form's children does not find it;
    // this hook is what puts it in the list. The item carries the dataset as a QObject pointer
    // beside its label.
    void AddDebugDatasets(QComboBox *list) override
    {
        list->addItem("Extra", QVariant::fromValue<QObject *>(&extra));
    }
    // Static, so that a test can also hang a query on a plain QWidget. The owner deletes the
    // query; the caller must set a connection before opening it.
    static TZQuery *Query(QObject *owner, const char *name, const char *sql)
    {
        auto *q = new TZQuery(owner);
        q->setObjectName(name);
        q->SetTag(-1); // opened by the test
        q->SetSQL(QString(sql));
        return q;
    }
    TZQuery *qryEstaciones = nullptr;
    TZQuery *qryOtra = nullptr;
    TZQuery *qryDeck = nullptr;
    TDataSet *dsMemoria = nullptr;
    TDataSet extra;
};

// Holds the database, the connection and the recorded dialog state for one test. The log root, the
// dialog responder and DefaultConnection are global, so whatever SetUp or a test changes there has
// to be undone in TearDown.
class DbTools : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        VmkSetLogRootForTests(m_Dir.path());
        ClearDialogsShownForTests();
        SetDialogResponderForTests([this](const TDialogRequest &r, QString &value) {
            // Noted before the kind of box is looked at, so file dialogs leave an entry too. A
            // test that compares the whole vector must clear it first.
            m_BoxCursors.push_back(CursorShape());
            // File dialogs answer with m_File as the chosen path. While m_File is empty they are
            // cancelled, so a test has to set it before it triggers a save or a load.
            if (r.kind == TDialogKind::SaveFile || r.kind == TDialogKind::OpenFile) {
                value = m_File;
                return m_File.isEmpty() ? int(mrCancel) : int(mrOk);
            }
            return int(mrOk);
        });
        QV_REQUIRE_MARIADB();
        m_Db = std::make_unique<TestDatabase>();
        m_Db->Exec("CREATE TABLE Estaciones (ID int NOT NULL AUTO_INCREMENT PRIMARY KEY, "
                   "Nombre varchar(40) NOT NULL, Bits int NULL, Alta date NULL)");
        // The rows get the IDs 1, 2 and 3 from AUTO_INCREMENT, so the first row a test inserts
        // gets 4. Row 2 has NULL in both optional columns; two names start with "RADIO", which the
        // filter test relies on.
        m_Db->Exec("INSERT INTO Estaciones (Nombre, Bits, Alta) VALUES ('RADIO UNO', 128, "
                   "'2024-05-13'), ('RADIO DOS', NULL, NULL), ('TROPICAL', 64, '2023-01-02')");
        m_Conn = Connect(m_Db->Name());
        // The windows show this object name as the connection's name, in the browser's list and in
        // the viewer's label.
        m_Conn->setObjectName("conDatos");
    }
    // GoogleTest calls this even when SetUp stopped early, so it touches nothing but global state
    // and does not assume that m_Db or m_Conn exist. The responder captures this fixture and must
    // be removed before the fixture is destroyed.
    void TearDown() override
    {
        DefaultConnection = nullptr;
        SetDialogResponderForTests({});
        ClearDialogsShownForTests();
        VmkSetLogRootForTests(QString());
    }

    // A browser on the test database: offered after creation, then chosen.
    std::unique_ptr<TFrmQryBrowser> Browser()
    {
        auto b = std::make_unique<TFrmQryBrowser>();
        b->AgregaConeccion(m_Conn.get());
        // With DefaultConnection null, adding a connection must not select it. EXPECT is used
        // because the ASSERT macros return without a value and so cannot stand in a function that
        // returns one.
        EXPECT_EQ(b->cboConnection->currentIndex(), -1);
        EXPECT_EQ(b->ZQuery->Connection(), nullptr);
        // Setting the index from code opens and closes no drop-down list, so the handler for its
        // closing is called by hand. That call is the step that gives ZQuery its connection.
        b->cboConnection->setCurrentIndex(0);
        b->cboConnectionCloseUp();
        return b;
    }
    // Goes through the button rather than a method, so a button left disabled by an earlier
    // statement would make the click do nothing and the next check fail.
    static void Run(TFrmQryBrowser &b, const QString &sql)
    {
        b.memQry->setPlainText(sql);
        b.btnEjecutar->click();
    }
    // Asks the server through a query of its own, so it sees what reached the table and not what
    // the grid holds. The condition is pasted in as it is; the default "1" is true for every row.
    // It shares m_Conn with the browser, so it can also force a partly read result there to be
    // read to its end.
    int Count(const QString &where = "1")
    {
        TZQuery q;
        q.SetConnection(m_Conn.get());
        q.SetSQL("SELECT COUNT(*) FROM Estaciones WHERE " + where);
        q.Open();
        return q.Fields(0)->AsInteger();
    }
    // Returns copies, so the result stays usable after the record of shown boxes is cleared.
    std::vector<TDialogRequest> Boxes(TMsgDlgType type) const
    {
        std::vector<TDialogRequest> out;
        for (const TDialogRequest &r : DialogsShownForTests())
            if (r.kind == TDialogKind::MessageDlg && r.type == type)
                out.push_back(r);
        return out;
    }
    // Picks the plain messages, which are recorded under another kind than the boxes with a type
    // that Boxes looks for.
    QStringList Messages() const
    {
        QStringList out;
        for (const TDialogRequest &r : DialogsShownForTests())
            if (r.kind == TDialogKind::Message)
                out << r.text;
        return out;
    }
    // Relies on SetUp having moved the log root: the dumps land in DEBUG below it. A folder that
    // does not exist yet gives an empty list, which counts as no dumps.
    QStringList Dumps() const
    {
        return QDir(m_Dir.path() + "/DEBUG").entryList({"SQLERROR_*.err"}, QDir::Files);
    }
    // Opened without text mode, so "\r\n" stays visible to the comparisons. A file that cannot be
    // opened reads as an empty string, the same as an empty file.
    static QString ReadFile(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // Gives -1 when no override cursor is set. Qt's shapes start at 0 with the arrow, so -1 cannot
    // be mistaken for one of them.
    static int CursorShape()
    {
        const QCursor *c = QGuiApplication::overrideCursor();
        return c ? int(c->shape()) : -1;
    }

    QTemporaryDir m_Dir;
    QString m_File;
    std::vector<int> m_BoxCursors; // the override cursor as each box was shown
    std::unique_ptr<TestDatabase> m_Db;
    // Declared after m_Db and therefore destroyed before it: the connection goes first, then the
    // database object it was opened on.
    std::unique_ptr<TZConnection> m_Conn;
};

} // namespace

// --- Query browser ------------------------------------------------------------------------------

TEST_F(DbTools, BrowserOpensRowStatementsAndRunsTheOthersWithTheirCount)
{
    auto b = Browser();
    // The flag grid stands for two expectations at once: the query is left open, and the grid has
    // columns. A statement that was run must leave both false.
    struct Case {
        const char *sql;
        bool grid;
        const char *label;
        const char *box; // the information box, when the statement was run
    };
    // The cases share one database, so their order matters. "show tables" finds 1 table because it
    // comes before the CREATE, and the INSERT gets ID 4 after the three initial rows. The first
    // case has leading blanks and lower case and still counts as a row statement, while "(SELECT
    // 1)" starts with a parenthesis and is run instead, with a count of -1.
    const Case cases[] = {
        {"  select ID, Nombre, Bits, Alta from Estaciones order by ID", true,
         "3 registros encontrados.", nullptr},
        {"show tables", true, "1 registros encontrados.", nullptr},
        {"UPDATE Estaciones SET Bits = 1 WHERE ID <= 2", false, "2 registros afectados.",
         "Query ejecutado, se afectaron 2 registros."},
        {"update Estaciones set Bits = 1 where ID = 99", false, "0 registros afectados.",
         "Query ejecutado, se afectaron 0 registros."},
        {"CREATE TABLE Otra (X int)", false, "-1 registros afectados.",
         "Query ejecutado, se afectaron -1 registros."},
        {"(SELECT 1)", false, "-1 registros afectados.",
         "Query ejecutado, se afectaron -1 registros."},
        {"INSERT INTO Estaciones (Nombre) VALUES ('NUEVA')", false, "ID del registro insertado: 4.",
         "Query ejecutado, ID del registro insertado: 4."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        ClearDialogsShownForTests();
        Run(*b, c.sql);
        EXPECT_EQ(b->lblRegistrosAfectados->text(), c.label);
        EXPECT_EQ(b->ZQuery->Active(), c.grid);
        EXPECT_EQ(b->cxdbtv->model()->columnCount() > 0, c.grid);
        const auto info = Boxes(mtInformation);
        ASSERT_EQ(info.size(), c.box ? 1u : 0u);
        if (c.box) {
            EXPECT_EQ(info[0].text, c.box);
        }
        EXPECT_TRUE(Boxes(mtError).empty());
    }
    // Rows 1 and 2 were updated; row 3 keeps 64, the update of ID 99 matched nothing, and the
    // inserted row has NULL in Bits.
    EXPECT_EQ(Count("Bits = 1"), 2);

    // Columns follow the result's fields, with an editor by type; a header names its type.
    Run(*b, "SELECT ID, Nombre, Alta, Bits FROM Estaciones ORDER BY ID");
    // Alta is selected before Bits, the reverse of the table's order, so the checks by index show
    // that the columns follow the select list.
    QAbstractItemModel *m = b->cxdbtv->model();
    ASSERT_EQ(m->columnCount(), 4);
    EXPECT_EQ(m->headerData(1, Qt::Horizontal).toString(), "Nombre");
    EXPECT_EQ(m->data(m->index(3, 1)).toString(), "NUEVA");
    EXPECT_EQ(b->cxGrid1->ColumnEditor(0), ceDefault);
    EXPECT_EQ(b->cxGrid1->ColumnEditor(1), ceText);
    EXPECT_EQ(b->cxGrid1->ColumnEditor(2), ceDate);
    ClearDialogsShownForTests();
    // The header's signal is emitted directly, in place of a mouse click. Sections 1 and 3 are
    // Nombre and Bits, hence "String" and "Integer".
    emit b->cxdbtv->horizontalHeader()->sectionClicked(1);
    emit b->cxdbtv->horizontalHeader()->sectionClicked(3);
    EXPECT_EQ(Messages(), QStringList({"String", "Integer"}));
}

// The three statements fail in different ways: a missing table in a row statement, a misspelt
// first word, and a missing column in a statement that is run.
TEST_F(DbTools, BrowserShowsAFailingStatementInOneBoxDumpsItAndGoesOn)
{
    auto b = Browser();
    const char *failing[] = {"SELECT * FROM NoHay", "SELEC * FROM Estaciones",
                             "UPDATE Estaciones SET NoHay = 1"};
    int dumps = 0;
    for (const char *sql : failing) {
        SCOPED_TRACE(sql);
        ClearDialogsShownForTests();
        Run(*b, sql);
        ASSERT_EQ(DialogsShownForTests().size(), 1u);
        const auto errors = Boxes(mtError);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(
            errors[0].text.startsWith("Error en la ejecucion del Query:\r\n\r\nSQL Error: "))
            << errors[0].text.toStdString();
        EXPECT_TRUE(b->btnEjecutar->isEnabled());
        const QStringList files = Dumps();
        // The counter goes up before the comparison, so each failure must add exactly one dump: 1,
        // 2, then 3.
        ASSERT_EQ(files.size(), ++dumps);
        bool found = false;
        // All dumps are searched for the one that starts with this statement, so the check does
        // not depend on the order in which the files are listed.
        for (const QString &f : files)
            found |= ReadFile(m_Dir.path() + "/DEBUG/" + f).startsWith(QString(sql) + "\r\n");
        EXPECT_TRUE(found);
        QThread::msleep(2); // dumps are named by the millisecond
    }
    // The window goes on working.
    ClearDialogsShownForTests();
    Run(*b, "SELECT * FROM Estaciones");
    EXPECT_EQ(b->lblRegistrosAfectados->text(), "3 registros encontrados.");
    EXPECT_TRUE(DialogsShownForTests().empty());

    // No connection to run on: the same box, no crash.
    TFrmQryBrowser bare;
    EXPECT_EQ(bare.cboConnection->count(), 0);
    EXPECT_EQ(bare.lblServer->text(), "");
    EXPECT_EQ(bare.lblBD->text(), "");
    ClearDialogsShownForTests();
    Run(bare, "SELECT 1");
    ASSERT_EQ(Boxes(mtError).size(), 1u);
    EXPECT_TRUE(Boxes(mtError)[0].text.contains("connection"));
}

TEST_F(DbTools, BrowserShowsTheBusyCursorWhileAStatementRunsAndNotOverItsBoxes)
{
    auto b = Browser();
    // An open result is needed beforehand. Without it the next statement would have nothing to
    // close, and one of the two resets expected below would be missing.
    Run(*b, "SELECT * FROM Estaciones");
    // The grid hears of the old result closing and of the new one: both while the statement is
    // under way.
    std::vector<int> during;
    QObject::connect(b->ZQuery, &TDataSet::DataReset, [&] { during.push_back(CursorShape()); });
    Run(*b, "SELECT SLEEP(0.1) AS s, ID FROM Estaciones");
    EXPECT_EQ(during, std::vector<int>({Qt::WaitCursor, Qt::WaitCursor}));
    EXPECT_EQ(CursorShape(), -1);
    m_BoxCursors.clear();
    // SLEEP returns 0, so the condition holds and the update succeeds after a delay. Its
    // information box and the error box of the next statement are the two entries expected in
    // m_BoxCursors.
    Run(*b, "UPDATE Estaciones SET Bits = 2 WHERE SLEEP(0.05) = 0");
    Run(*b, "SELECT * FROM NoHay");
    EXPECT_EQ(m_BoxCursors, std::vector<int>({-1, -1}));
    EXPECT_EQ(CursorShape(), -1);
}

TEST_F(DbTools, BrowserListsEachConnectionOnceAndSwitchesOnlyWhenChosen)
{
    // Must be set before the browser is created: the constructor is what lists the default
    // connection and selects it, in contrast to one added later.
    DefaultConnection = m_Conn.get();
    TFrmQryBrowser b;
    ASSERT_EQ(b.cboConnection->count(), 1);
    EXPECT_EQ(b.cboConnection->currentText(), "conDatos");
    EXPECT_EQ(b.ZQuery->Connection(), m_Conn.get());
    EXPECT_EQ(b.lblServer->text(), Host());
    EXPECT_EQ(b.lblBD->text(), m_Db->Name());
    b.AgregaConeccion(m_Conn.get());
    EXPECT_EQ(b.cboConnection->count(), 1);

    // Has a table of the same name with 1 row against 3, so the count alone tells which connection
    // answered.
    TestDatabase otra;
    otra.Exec("CREATE TABLE Estaciones (ID int)");
    otra.Exec("INSERT INTO Estaciones VALUES (1)");
    auto conOtra = Connect(otra.Name());
    conOtra->setObjectName("conDatos"); // same name, another object
    b.AgregaConeccion(conOtra.get());
    ASSERT_EQ(b.cboConnection->count(), 2);
    EXPECT_EQ(b.cboConnection->currentIndex(), 0);
    EXPECT_EQ(b.ZQuery->Connection(), m_Conn.get()); // listed, not chosen

    Run(b, "SELECT COUNT(*) AS n FROM Estaciones");
    EXPECT_EQ(b.ZQuery->FieldByName("n")->AsInteger(), 3);
    b.cboConnection->setCurrentIndex(1);
    b.cboConnectionCloseUp();
    EXPECT_EQ(b.lblBD->text(), otra.Name());
    ASSERT_TRUE(b.ZQuery->Active()); // opened again on the chosen connection
    EXPECT_EQ(b.ZQuery->FieldByName("n")->AsInteger(), 1);
    EXPECT_EQ(b.lblRegistrosAfectados->text(), "1 registros encontrados.");
}

TEST_F(DbTools, DebugWindowOffersTheFormsConnectedConnectionsAfterTheDefaultOne)
{
    std::unique_ptr<TFrmConDatos> f(TFrmBase::Create<TFrmConDatos>());
    auto *conForma = new TZConnection(f.get());
    conForma->setObjectName("conForma");
    conForma->SetHostName(Host());
    conForma->SetUser(User());
    conForma->SetPassword(Password());
    conForma->Connect();
    // Never connected, so it must be absent from the list the browser offers.
    auto *conApagada = new TZConnection(f.get());
    conApagada->setObjectName("conApagada");
    DefaultConnection = m_Conn.get();
    SetDebugMode(true);
    QStringList offered;
    TZConnection *chosen = nullptr;
    WhenModalOpens([&](QWidget *w) {
        auto *d = qobject_cast<TFrmDebug *>(w);
        ASSERT_NE(d, nullptr);
        // Registered before the click below, because the click does not return until the browser
        // has closed. Both windows must be cancelled from inside their callbacks, or ShowDebugForm
        // would go on waiting.
        WhenModalOpens([&](QWidget *w2) {
            auto *b = qobject_cast<TFrmQryBrowser *>(w2);
            ASSERT_NE(b, nullptr);
            for (int i = 0; i < b->cboConnection->count(); ++i)
                offered << b->cboConnection->itemText(i);
            chosen = b->ZQuery->Connection();
            b->btnCancelar->click();
        });
        d->btnQueryBrowser->click();
        EXPECT_TRUE(d->isVisible()); // the menu stays open
        d->btnCancelar->click();
    });
    EXPECT_EQ(ShowDebugForm(f.get()), mrCancel);
    // TearDown does not reset the debug mode, so the test switches it off itself.
    SetDebugMode(false);
    EXPECT_EQ(offered, QStringList({"conDatos", "conForma"}));
    EXPECT_EQ(chosen, m_Conn.get());
}

TEST_F(DbTools, BrowserSavesAndLoadsSqlFilesAndReportsAFileItCannotWrite)
{
    auto b = Browser();
    QTemporaryDir dir;
    b->memQry->setPlainText("SELECT *\nFROM Estaciones");
    m_File = dir.path() + "/consulta.sql";
    b->Guardar1->trigger();
    // The file gets "\r\n" line ends and a final one that the editor's text did not have; loading
    // it below takes both away again, so the text survives the round trip.
    EXPECT_EQ(ReadFile(m_File), "SELECT *\r\nFROM Estaciones\r\n");
    ASSERT_EQ(DialogsShownForTests().size(), 1u);
    EXPECT_EQ(DialogsShownForTests()[0].caption, "Guardar query");

    b->memQry->clear();
    b->Cargar1->trigger();
    EXPECT_EQ(b->memQry->toPlainText(), "SELECT *\nFROM Estaciones");
    // A file written by an older editor in Latin-1 loads as it reads.
    QFile latin(dir.path() + "/latin.sql");
    ASSERT_TRUE(latin.open(QIODevice::WriteOnly));
    // The byte F1 followed by "o" is not valid UTF-8, so this text can be read properly only as
    // Latin-1. The escape ends at F1 because "o" is no hexadecimal digit.
    latin.write("SELECT 'a\xf1o'\r\n");
    latin.close();
    m_File = latin.fileName();
    b->Cargar1->trigger();
    EXPECT_EQ(b->memQry->toPlainText(), "SELECT 'año'");

    ClearDialogsShownForTests();
    m_File = dir.path(); // a folder, not a file
    b->Guardar1->trigger();
    const auto errors = Boxes(mtError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].text.startsWith("No fue posible guardar el archivo"))
        << errors[0].text.toStdString();

    // The failed save must have left the editor's text alone: the clipboard receives the statement
    // loaded before it.
    b->Copiaraportapapeles1->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "SELECT 'año'");
}

TEST_F(DbTools, BrowserRunsOnF9AndCtrlEnterButPlainEnterBreaksTheLine)
{
    auto b = Browser();
    b->show();
    b->activateWindow();
    b->memQry->setFocus();
    b->memQry->setPlainText("SELECT * FROM Estaciones");
    // setPlainText leaves the cursor at the start; the plain Enter pressed later must add its line
    // break at the end for the expected text to match.
    b->memQry->moveCursor(QTextCursor::End);
    PressKey(b.get(), Qt::Key_F9);
    EXPECT_EQ(b->lblRegistrosAfectados->text(), "3 registros encontrados.");
    // Emptied so that the same text can only come back from a second run, not stay over from the
    // F9 one.
    b->lblRegistrosAfectados->clear();
    PressKey(b.get(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(b->lblRegistrosAfectados->text(), "3 registros encontrados.");
    EXPECT_EQ(b->memQry->toPlainText(), "SELECT * FROM Estaciones"); // the key was consumed
    b->lblRegistrosAfectados->clear();
    PressKey(b.get(), Qt::Key_Return);
    EXPECT_EQ(b->memQry->toPlainText(), "SELECT * FROM Estaciones\n");
    EXPECT_EQ(b->lblRegistrosAfectados->text(), "");
}

TEST_F(DbTools, BrowserShowsTheFirstPageOfALargeResultAndReadsOnAsTheGridScrolls)
{
    m_Db->Exec("CREATE TABLE Muchos (ID int PRIMARY KEY, Valor varchar(10))");
    // seq_1_to_3000 is a virtual table of MariaDB's Sequence engine, which yields the numbers 1 to
    // 3000 without a loop of inserts.
    m_Db->Exec("INSERT INTO Muchos SELECT seq, CONCAT('v', seq) FROM seq_1_to_3000");
    auto b = Browser();
    Run(*b, "SELECT * FROM Muchos ORDER BY ID");
    EXPECT_EQ(b->lblRegistrosAfectados->text(),
              "512 registros leídos; hay más, que se leen al bajar en la rejilla.");
    QAbstractItemModel *m = b->cxdbtv->model();
    EXPECT_EQ(m->rowCount(), 512);
    // Asks the model directly for the next page, as a view does when it is scrolled to its end:
    // 512 rows become 1024.
    m->fetchMore({});
    EXPECT_EQ(m->rowCount(), 1024);
    EXPECT_EQ(b->lblRegistrosAfectados->text(),
              "1024 registros leídos; hay más, que se leen al bajar en la rejilla.");
    // Another statement on the connection has the rest read first; the count becomes whole.
    EXPECT_EQ(Count(), 3);
    EXPECT_EQ(b->lblRegistrosAfectados->text(), "3000 registros encontrados.");
    // The label is already whole here, but the model hands its rows out through fetchMore, so the
    // loop runs until it has no more. Row index 2999 is then ID 3000.
    while (m->canFetchMore({}))
        m->fetchMore({});
    EXPECT_EQ(m->rowCount(), 3000);
    EXPECT_EQ(m->data(m->index(2999, 1)).toString(), "v3000");
}

TEST_F(DbTools, BrowserGridEditsReachTheTable)
{
    auto b = Browser();
    Run(*b, "SELECT ID, Nombre, Bits FROM Estaciones ORDER BY ID");
    TDBGrid *grid = b->cxGrid1;
    QAbstractItemModel *m = b->cxdbtv->model();
    EXPECT_FALSE(m->flags(m->index(0, 1)) & Qt::ItemIsEditable); // "Read Only" is ticked
    EXPECT_FALSE(grid->NavigatorVisible());
    b->chkReadOnly->click();
    // isVisibleTo asks whether the button would show if the grid were shown, so it works although
    // this test never shows the window.
    EXPECT_FALSE(grid->NavigatorButton(nbFilter)->isVisibleTo(grid));
    EXPECT_TRUE(grid->NavigatorVisible());
    // Indexed by TNavigatorButton, so the order must follow the enumeration. Entries 13 and 14 are
    // buttons without a hint.
    const char *const hints[nbButtonCount] = {
        "First",  "Prior page", "Prior", "Next",   "NextPage", "Last", "Insert", "Append",
        "Delete", "Edit",       "Post",  "Cancel", "Refresh",  "",     "",       "Filter"};
    for (int i = 0; i < nbButtonCount; ++i)
        EXPECT_EQ(grid->NavigatorButton(TNavigatorButton(i))->toolTip(), hints[i]) << i;
    ASSERT_TRUE(m->flags(m->index(0, 1)) & Qt::ItemIsEditable);

    // Row index 1 is ID 2 and column 2 is Bits. The change must be in the table as soon as setData
    // returns, with no click on Post.
    EXPECT_TRUE(m->setData(m->index(1, 2), "77"));
    EXPECT_EQ(Count("ID = 2 AND Bits = 77"), 1);

    grid->ClickNavigator(nbAppend);
    // The existing rows have the indexes 0 to 2, so the appended one sits at 3. Unlike the edit
    // above, it is posted through the navigator before the table is checked.
    const int row = static_cast<TDataSetModel *>(m)->InsertRow();
    ASSERT_EQ(row, 3);
    EXPECT_TRUE(m->setData(m->index(row, 1), "CUATRO"));
    grid->ClickNavigator(nbPost);
    EXPECT_EQ(Count("Nombre = 'CUATRO'"), 1);

    // Delete works on the current row, so the first one, ID 1, is made current beforehand. Three
    // rows plus the appended one minus this one leaves 3.
    b->cxdbtv->setCurrentIndex(m->index(0, 1));
    grid->ClickNavigator(nbDelete);
    EXPECT_EQ(Count(), 3);
    EXPECT_EQ(Count("ID = 1"), 0);

    // The server's refusal reaches the user in a box; the window goes on.
    ClearDialogsShownForTests();
    // With ID 1 gone, row 0 is now ID 2; changing it to 3 collides with the next row's primary
    // key.
    EXPECT_FALSE(m->setData(m->index(0, 0), "3")); // a key that exists
    ASSERT_EQ(Boxes(mtError).size(), 1u);
    EXPECT_TRUE(Boxes(mtError)[0].text.contains("Duplicate"));

    b->chkReadOnly->click();
    EXPECT_FALSE(m->flags(m->index(0, 1)) & Qt::ItemIsEditable);
    EXPECT_FALSE(grid->NavigatorVisible());
}

// --- Dataset viewer -----------------------------------------------------------------------------

namespace
{

QStringList Items(const TFrmViewDataset &v)
{
    QStringList out;
    for (int i = 0; i < v.cboDebug->count(); ++i)
        out << v.cboDebug->itemText(i);
    return out;
}

// Selects by the text shown and then calls the change handler by hand. A text that is not in the
// list gives index -1, which means no choice, so tests check DatasetMostrado or the grid
// afterwards.
void Choose(TFrmViewDataset &v, const QString &text)
{
    v.cboDebug->setCurrentIndex(v.cboDebug->findText(text));
    v.cboDebugChange();
}

} // namespace

TEST_F(DbTools, ViewerListsTheFormsDatasetsAndShowsALoneOneAtOnce)
{
    std::unique_ptr<TFrmConDatos> f(TFrmBase::Create<TFrmConDatos>());
    f->qryEstaciones->SetConnection(m_Conn.get());
    f->qryEstaciones->Open();
    TFrmViewDataset v;
    v.SetForma(f.get());
    EXPECT_EQ(v.windowTitle(), "Ver dataset de la forma: Datos");
    // The order ignores case: by character codes "Extra" would come before "dsMemoria". Closed
    // datasets are listed as well.
    EXPECT_EQ(Items(v), QStringList({"dsMemoria", "Extra", "frmDeck.frmNivel.qryNivel",
                                     "frmDeck.qryDeck", "qryEstaciones", "qryOtra"}));
    EXPECT_EQ(v.DatasetMostrado(), nullptr); // several: nothing until one is chosen
    QObject datos;
    datos.setObjectName("dmDatos");
    auto *usuarios = new TDataSet(&datos);
    usuarios->setObjectName("dsUsuarios");
    // Adds the datasets of an object outside the form, with the given prefix before their names.
    // "dmDatos.dsUsuarios" sorts before "dsMemoria", so it has to appear first and not at the end.
    v.AgregaDatasetsDe(&datos, "dmDatos.");
    EXPECT_EQ(Items(v)[0], "dmDatos.dsUsuarios"); // in order

    QWidget uno;
    uno.setWindowTitle("Uno");
    // The owner is a plain QWidget here, so the viewer must also manage with a window that lacks
    // the AddDebugDatasets hook.
    auto *sola = TFrmConDatos::Query(&uno, "qrySola", "SELECT ID, Nombre, Bits FROM Estaciones");
    sola->SetConnection(m_Conn.get());
    sola->Open();
    TFrmViewDataset w;
    w.SetForma(&uno);
    ASSERT_EQ(w.DatasetMostrado(), sola);
    EXPECT_EQ(w.dbtvDebug->model()->columnCount(), 3);
    EXPECT_EQ(w.dbtvDebug->model()->rowCount(), 3);
    EXPECT_EQ(w.memSQL->toPlainText(), "SELECT ID, Nombre, Bits FROM Estaciones");
    EXPECT_EQ(w.lblConnection->text(), "conDatos");
    EXPECT_EQ(w.lblServer->text(), Host());
    EXPECT_EQ(w.lblBD->text(), m_Db->Name());
    EXPECT_TRUE(w.chkActive->isChecked());
    // The labels line up: "BD:" 4 pixels left of the database, the server in the middle.
    EXPECT_EQ(w.lbllblBD->x() + w.lbllblBD->width(), w.lblBD->x() - 4);
    EXPECT_EQ(w.lblServer->x(), w.lbllblServer->x() + w.lbllblServer->width() + 4);

    // A dataset freed while the viewer is open leaves the list; so do a freed form's, and a
    // further window opened then lists nothing.
    delete usuarios;
    EXPECT_EQ(Items(v).size(), 6);
    // Chosen first, so that freeing the form also frees the dataset on show: the viewer must drop
    // its pointer and its columns, not just the list entries.
    Choose(v, "qryEstaciones");
    f.reset();
    EXPECT_TRUE(Items(v).isEmpty());
    EXPECT_EQ(v.DatasetMostrado(), nullptr);
    EXPECT_EQ(v.dbtvDebug->model()->columnCount(), 0);
    v.SetNoModal(true);
    v.cxButton1->click();
    TFrmViewDataset *nueva = nullptr;
    // The click returns no pointer to the window it opens, so the test looks for a top-level
    // viewer that is neither v nor w, and deletes it itself at the end.
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *o = qobject_cast<TFrmViewDataset *>(top); o && o != &v && o != &w)
            nueva = o;
    ASSERT_NE(nueva, nullptr);
    EXPECT_TRUE(nueva->isVisible());
    EXPECT_TRUE(Items(*nueva).isEmpty());
    delete nueva;
}

TEST_F(DbTools, ViewerFilterSwitchesFollowTheDatasetAndAreRestoredWhenLeft)
{
    std::unique_ptr<TFrmConDatos> f(TFrmBase::Create<TFrmConDatos>());
    for (TZQuery *q : {f->qryEstaciones, f->qryOtra}) {
        q->SetConnection(m_Conn.get());
        q->Open();
    }
    // Given a connection but left closed, for the part below that chooses a closed dataset and
    // then opens it from the viewer.
    f->qryDeck->SetConnection(m_Conn.get());
    TFrmViewDataset v;
    v.SetForma(f.get());
    Choose(v, "qryEstaciones");
    ASSERT_EQ(v.DatasetMostrado(), f->qryEstaciones);

    // "Read Only" locks "Active" and the filter box.
    EXPECT_FALSE(v.chkActive->isEnabled());
    EXPECT_TRUE(v.edFilter->isReadOnly());
    v.chkReadOnly->click();
    EXPECT_TRUE(v.chkActive->isEnabled());
    EXPECT_FALSE(v.edFilter->isReadOnly());

    // Typing sets the filter's text without switching it on, so the count stays at 3 until the box
    // is ticked; then "RADIO UNO" and "RADIO DOS" remain.
    v.edFilter->setText("Nombre = 'RADIO*'");
    EXPECT_EQ(f->qryEstaciones->Filter(), "Nombre = 'RADIO*'");
    EXPECT_EQ(f->qryEstaciones->RecordCount(), 3);
    v.chkFiltered->click();
    EXPECT_TRUE(f->qryEstaciones->Filtered());
    EXPECT_EQ(f->qryEstaciones->RecordCount(), 2);
    EXPECT_EQ(v.dbtvDebug->model()->rowCount(), 2);
    // Leaving it sets its filter back as it was when it was shown.
    Choose(v, "qryOtra");
    EXPECT_FALSE(f->qryEstaciones->Filtered());
    EXPECT_FALSE(v.chkFiltered->isChecked());
    Choose(v, "qryEstaciones");
    // The text typed earlier is still there after the change of dataset; the checks above show
    // that it is the switch which was put back to off.
    EXPECT_EQ(v.edFilter->text(), "Nombre = 'RADIO*'");

    // A filter the dataset cannot parse: its class and message, and filtering off.
    v.chkFiltered->click();
    // Filtering has to be on before the faulty text is typed, since the checks below expect the
    // error to switch it off.
    ASSERT_TRUE(f->qryEstaciones->Filtered());
    ClearDialogsShownForTests();
    v.edFilter->setText("Nombre = ");
    const auto errors = Boxes(mtError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].text.startsWith("EDatabaseError: ")) << errors[0].text.toStdString();
    EXPECT_FALSE(f->qryEstaciones->Filtered());
    EXPECT_FALSE(v.chkFiltered->isChecked());

    // "Active" closes and opens the form's own dataset.
    v.chkActive->click();
    EXPECT_FALSE(f->qryEstaciones->Active());
    v.chkActive->click();
    EXPECT_TRUE(f->qryEstaciones->Active());
    EXPECT_EQ(v.dbtvDebug->model()->columnCount(), 3);

    // A closed dataset: the message, and the grid's columns and the labels keep what they
    // showed; the grid has no rows.
    ClearDialogsShownForTests();
    Choose(v, "frmDeck.qryDeck");
    EXPECT_EQ(Messages(), QStringList({"El dataset no está abierto"}));
    EXPECT_EQ(v.DatasetMostrado(), f->qryDeck);
    QAbstractItemModel *m = v.dbtvDebug->model();
    ASSERT_EQ(m->columnCount(), 3);
    EXPECT_EQ(m->headerData(1, Qt::Horizontal), "Nombre");
    EXPECT_EQ(m->rowCount(), 0);
    EXPECT_EQ(v.lblConnection->text(), "conDatos");
    EXPECT_EQ(v.memSQL->toPlainText(), "SELECT ID, Nombre, Bits FROM Estaciones ORDER BY ID");
    // Opened, it shows its own.
    v.chkActive->setChecked(false); // "Active" still shows the last dataset's state
    // A click flips the box, so it must start unticked for this click to mean open.
    v.chkActive->click();
    EXPECT_TRUE(f->qryDeck->Active());
    ASSERT_EQ(m->columnCount(), 1);
    EXPECT_EQ(m->headerData(0, Qt::Horizontal), "1");
    EXPECT_EQ(m->rowCount(), 1);
}

TEST_F(DbTools, ViewerColumnTypesSqlFileAndGridEdits)
{
    std::unique_ptr<TFrmConDatos> f(TFrmBase::Create<TFrmConDatos>());
    f->qryEstaciones->SetConnection(m_Conn.get());
    f->qryEstaciones->Open();
    f->dsMemoria->Open();
    TFrmViewDataset v;
    v.SetForma(f.get());
    Choose(v, "qryEstaciones");

    // Triggered three times in all, and the messages are compared together below: before a header
    // click, after a click on Nombre, and after a change of dataset that must forget the clicked
    // column.
    v.Tipodedatodecolumna1->trigger();
    emit v.cxgDebug->ColumnHeaderClicked(1);
    v.Tipodedatodecolumna1->trigger();
    Choose(v, "dsMemoria"); // new columns: none clicked yet
    v.Tipodedatodecolumna1->trigger();
    EXPECT_EQ(Messages(), QStringList({"No asignado", "String", "No asignado"}));

    // "Guardar en archivo" is for queries only.
    QTemporaryDir dir;
    m_File = dir.path() + "/consulta.sql";
    ClearDialogsShownForTests();
    // m_File is already set, so a save dialog would have been answered and recorded; an empty
    // record shows that none was opened for the plain dataset.
    v.Guardarenarchivo1->trigger();
    EXPECT_TRUE(DialogsShownForTests().empty());
    Choose(v, "qryEstaciones");
    v.Guardarenarchivo1->trigger();
    ASSERT_EQ(DialogsShownForTests().size(), 1u);
    EXPECT_EQ(DialogsShownForTests()[0].caption, "Guardar Query como ...");
    // The recorded value is the name the dialog proposes, made from the query's object name; the
    // path in m_File is what the responder answers.
    EXPECT_EQ(DialogsShownForTests()[0].value, "qryEstaciones.sql");
    EXPECT_EQ(ReadFile(m_File), "SELECT ID, Nombre, Bits FROM Estaciones ORDER BY ID\r\n");
    m_File = dir.path();
    v.Guardarenarchivo1->trigger();
    ASSERT_EQ(Boxes(mtError).size(), 1u);

    // Edits in the grid go to the form's query and on to the table.
    v.chkReadOnly->click();
    QAbstractItemModel *m = v.dbtvDebug->model();
    EXPECT_TRUE(m->setData(m->index(2, 1), "TROPICAL 2"));
    EXPECT_EQ(Count("Nombre = 'TROPICAL 2'"), 1);
    // FieldByName reads the current record, so the edit in grid row 2 must also have moved the
    // form's own query to that row.
    EXPECT_EQ(f->qryEstaciones->FieldByName("Nombre")->AsString(), "TROPICAL 2");

    // The SQL runs in the query browser on the default connection.
    DefaultConnection = m_Conn.get();
    QString shown;
    WhenModalOpens([&shown](QWidget *w) {
        auto *b = qobject_cast<TFrmQryBrowser *>(w);
        ASSERT_NE(b, nullptr);
        // Read before the window is closed. The count is already there without a click on the run
        // button, so opening the browser from the viewer must also run the SQL.
        shown = b->lblRegistrosAfectados->text();
        EXPECT_EQ(b->memQry->toPlainText(), "SELECT ID, Nombre, Bits FROM Estaciones ORDER BY ID");
        b->btnCancelar->click();
    });
    v.AbrirenQueryBrowser1->trigger();
    EXPECT_EQ(shown, "3 registros encontrados.");
}

#include "test_DbTools.moc"
