// The activity log against the MariaDB test server (its table made on first use and again after
// it was dropped, the row it writes), and the choice of the workstation's network identity.
#include "VmkActivityLog.h"

#include "SchemaTestSupport.h"
#include "VmkNetshare.h"
#include "vmkUtils.h"

#include <QRegularExpression>

using namespace dbtest;

namespace
{

// Each test starts as a process that has not logged yet. The library keeps its state in globals,
// so the fixture sets them around every test; otherwise the result would depend on which test ran
// before.
class ActivityLog : public LibraryDbTest
{
protected:
    void SetUp() override
    {
        LibraryDbTest::SetUp();
        // While this flag is true the log counts its table as already checked. Left over from an
        // earlier test, it would keep the first call here from being a real first call.
        ActivityLogRevisado = false;
    }
    // The globals hold plain pointers to objects owned by the test, and the query behind
    // UserDataset is already gone when this runs. They are cleared before the base class takes
    // down its own part.
    void TearDown() override
    {
        UserDataset = nullptr;
        UserNameField.clear();
        DefaultConnection = nullptr;
        LibraryDbTest::TearDown();
    }
};

} // namespace

TEST_F(ActivityLog, FirstCallMakesTheTableAndARowHoldsWhatHappened)
{
    // The second of slack on both sides allows for a stored time without fractions: a row written
    // at 10:00:05.7 and kept as 10:00:05 still passes against 10:00:04.7.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    // Quotes, a backslash, a semicolon and a comment mark would break or cut short a statement
    // built by plain joining. Reading the same text back shows it was stored as data.
    const QString accion = "Borró la estación 'Radio\\Uno'; DROP TABLE x; --";
    // The result is the ID of the new row, hence 1 in a fresh table and 2 for the next call. The
    // 77 comes without an object name, which the NULL checks below rely on.
    EXPECT_EQ(RegistraActividad(m_Conn.get(), accion, "O'Neil \\ admin", "", 77), 1);
    EXPECT_TRUE(ActivityLogRevisado);

    QStringList names;
    auto cols = Abre("SHOW COLUMNS FROM ActivityLog");
    for (cols->First(); !cols->Eof(); cols->Next())
        names << cols->Fields(0)->AsString();
    EXPECT_EQ(names, QStringList({"ID", "TS", "FechaLocal", "IP", "MAC", "Usuario", "Accion",
                                  "Objeto", "IDObjeto", "Programa", "Version"}));

    auto row = Abre("SELECT * FROM ActivityLog");
    ASSERT_EQ(row->RecordCount(), 1);
    const QDateTime fecha = row->FieldByName("FechaLocal")->AsDateTime();
    EXPECT_GE(fecha, before);
    EXPECT_LE(fecha, QDateTime::currentDateTime().addSecs(1));
    EXPECT_EQ(row->FieldByName("Usuario")->AsString(), "O'Neil \\ admin");
    EXPECT_EQ(row->FieldByName("Accion")->AsString(), accion);
    EXPECT_EQ(row->FieldByName("Programa")->AsString(), GetProductName());
    EXPECT_EQ(row->FieldByName("Version")->AsString(), GetFileVersion());
    EXPECT_EQ(row->FieldByName("IP")->AsString(), GetLocalIP());
    EXPECT_EQ(row->FieldByName("MAC")->AsString(), GetMACAddress());
    // Without an object name the object stays NULL, whatever its number.
    EXPECT_TRUE(row->FieldByName("Objeto")->IsNull());
    EXPECT_TRUE(row->FieldByName("IDObjeto")->IsNull());

    // With a name present the number is kept even when negative, so a missing name and not the
    // number's sign decides whether it becomes NULL.
    EXPECT_EQ(RegistraActividad(m_Conn.get(), "Editó", "ana", "Estación 'A'", -5), 2);
    row = Abre("SELECT Objeto, IDObjeto FROM ActivityLog WHERE ID = 2");
    EXPECT_EQ(row->Fields(0)->AsString(), "Estación 'A'");
    EXPECT_EQ(row->Fields(1)->AsInteger(), -5);

    // The table as made is the table as defined: checking it again changes nothing.
    ASSERT_EQ(Cambios().size(), 1);
    EXPECT_TRUE(Cambios()[0].startsWith("CREATE TABLE ActivityLog ("));
    CreaTablaActivityLog(m_Conn.get(), "ActivityLog");
    EXPECT_EQ(Cambios().size(), 1);
}

TEST_F(ActivityLog, ATableDroppedBehindItsBackIsMadeAgain)
{
    EXPECT_EQ(RegistraActividad(m_Conn.get(), "uno", "ana", "", 0), 1);
    m_Conn->Execute("DROP TABLE ActivityLog");
    // The flag is still true from the call before, so the missing table has to be noticed while
    // writing. The ID is 1 again because the table is new.
    EXPECT_EQ(RegistraActividad(m_Conn.get(), "dos", "ana", "", 0), 1);
    EXPECT_EQ(Abre("SELECT Accion FROM ActivityLog")->Fields(0)->AsString(), "dos");

    // A column the table lost is given back the same way.
    m_Conn->Execute("ALTER TABLE ActivityLog DROP COLUMN MAC");
    // Here the table itself survived with the row 'dos' in it, so the new row gets ID 2.
    EXPECT_EQ(RegistraActividad(m_Conn.get(), "tres", "ana", "", 0), 2);
    EXPECT_EQ(Abre("SELECT MAC FROM ActivityLog WHERE ID = 2")->Fields(0)->AsString(),
              GetMACAddress());
}

TEST_F(ActivityLog, TheDefaultConnectionAndTheSignedInUser)
{
    auto users = std::make_unique<TZQuery>();
    users->SetConnection(m_Conn.get());
    users->SetSQL("SELECT 'luis' AS Login UNION ALL SELECT 'ana'");
    users->Open();
    // The cursor now stands on 'ana', the second row. A log that read the first row would store
    // 'luis', so the test shows that the current row counts and that the dataset is not moved.
    users->Next();
    UserDataset = users.get();
    UserNameField = "Login";
    DefaultConnection = m_Conn.get();
    EXPECT_EQ(RegistraActividad(nullptr, "entró", "", "", 0), 1);
    // A user name passed by the caller wins over the signed-in one.
    EXPECT_EQ(RegistraActividad(nullptr, "salió", "pepe", "", 0), 2);
    auto rows = Abre("SELECT Usuario FROM ActivityLog ORDER BY ID");
    EXPECT_EQ(rows->Fields(0)->AsString(), "ana");
    rows->Next();
    EXPECT_EQ(rows->Fields(0)->AsString(), "pepe");

    DefaultConnection = nullptr;
    // With neither a connection argument nor a default one the call throws; it does not just skip
    // the entry.
    EXPECT_THROW(RegistraActividad(nullptr, "x", "y", "", 0), EDatabaseError);
}

// The choice is tested on made-up adapter lists, so it needs neither a database nor a particular
// network setup.
TEST(NetworkIdentity, TheFirstAdapterUpWithAnAddress)
{
    const QByteArray zeros(6, '\0');
    const QByteArray real = QByteArray::fromHex("001a2b3c4d5e");
    const QByteArray other = QByteArray::fromHex("02000000000f");
    struct Case {
        const char *what;
        std::vector<TAdaptadorRed> adapters;
        QString ip;
        QString mac;
    };
    const QString noIP = "Error al obtener la IP de la PC";
    const Case cases[] = {
        {"loopback and a card",
         {{"lo", true, true, "127.0.0.1", zeros}, {"eth0", true, false, "192.0.2.2", real}},
         "192.0.2.2",
         "00-1A-2B-3C-4D-5E"},
        {"a card that is down is passed over",
         {{"eth0", false, false, "10.0.0.1", other}, {"eth1", true, false, "10.0.0.2", real}},
         "10.0.0.2",
         "00-1A-2B-3C-4D-5E"},
        {"an all-zero address gives way to the next adapter's",
         {{"tun0", true, false, "10.8.0.1", zeros}, {"eth0", true, false, "", real}},
         "10.8.0.1",
         "00-1A-2B-3C-4D-5E"},
        {"the adapter of the address comes first",
         {{"wlan0", true, false, "", other}, {"eth0", true, false, "192.0.2.9", real}},
         "192.0.2.9",
         "00-1A-2B-3C-4D-5E"},
        {"every address all zeros",
         {{"tun0", true, false, "10.8.0.1", zeros}},
         "10.8.0.1",
         "00-00-00-00-00-00"},
        {"no adapter but the loopback", {{"lo", true, true, "127.0.0.1", zeros}}, noIP, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(EligeIP(c.adapters), c.ip);
        EXPECT_EQ(EligeMAC(c.adapters), c.mac);
    }

    // This machine: an address in dotted form or the error text, a MAC in its form or nothing.
    const QString ip = GetLocalIP();
    EXPECT_TRUE(ip == noIP ||
                QRegularExpression("^\\d+\\.\\d+\\.\\d+\\.\\d+$").match(ip).hasMatch())
        << ip.toStdString();
    // Loopback is excluded here too: a machine without another address must give the error text.
    EXPECT_FALSE(ip.startsWith("127."));
    EXPECT_TRUE(
        QRegularExpression("^$|^([0-9A-F]{2}-){5}[0-9A-F]{2}$").match(GetMACAddress()).hasMatch());
}
