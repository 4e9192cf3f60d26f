// The program-version guard of the schema checker: each database records, per program, the
// newest program version that has used it (table VersionesProgramas). Only the first run of a
// newer version brings the schema up to date; an older version may not touch the database
// unless the administrator sets its record back.
#include "RevisaDBMySQL.h"

#include "BaseVariables.h"
#include "RevisaDBMySQLPrivate.h"
#include "VmkDBUtils.h"
#include "VmkDialogs.h"
#include "VmkStrings.h"
#include "vmkUtils.h"
#include "vmkUtilsGui.h"

#include <memory>

using namespace RevisaDBMySQL;

// Cache of the last record read, for one server and database at a time. VersionGuardada "-2" means
// nothing has been read yet; "-1" means the program had no record there, or one with a null
// version. LeeVersionDBPrograma fills the three fields together at its end, so they describe the
// same read.
TDatosDBPrograma DatosDBPrograma{QStringLiteral("-2"), QString(), QString()};
// How many leading parts of a version the guard compares. With 2, versions 3.4.1 and 3.4.9 count
// as equal, so going from one to the other neither updates the record nor asks for a schema check.
int PartesVersion = 2;

namespace
{

const QString kCRLF = QStringLiteral("\r\n");

// Pads with blanks to 65 characters; a longer line comes back whole.
QString Relleno(const QString &line)
{
    return line.leftJustified(65, ' ');
}

// Where the record lives: the table of the connection's database, or of another one named.
struct TReferencia {
    QString BaseDatos;
    QString Tabla;
};

TReferencia Referencia(TZConnection *connection, const QString &database)
{
    // The name is qualified only for a database other than the connection's own, ignoring ASCII
    // case. An empty name means the connection's database.
    if (!database.isEmpty() && AsciiUpperCase(database) != AsciiUpperCase(connection->Database()))
        return {database, NombreSQL(database) + QStringLiteral(".VersionesProgramas")};
    return {connection->Database(), QStringLiteral("VersionesProgramas")};
}

// Two runs of digits as numbers of any length.
int ComparaNumeros(QString a, QString b)
{
    // The last digit is kept, so "000" becomes "0" and not an empty string.
    while (a.size() > 1 && a.startsWith('0'))
        a.remove(0, 1);
    while (b.size() > 1 && b.startsWith('0'))
        b.remove(0, 1);
    // Without leading zeros the longer number is the larger, and at equal length text order is
    // numeric order. "0012" against "9" becomes "12" against "9": two digits beat one, so the
    // result is 1. No conversion to an integer means no overflow.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    const int c = QString::compare(a, b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

} // namespace

void ReiniciaDatosDBPrograma()
{
    DatosDBPrograma.VersionGuardada = QStringLiteral("-2");
    DatosDBPrograma.Servidor.clear();
    DatosDBPrograma.BaseDatos.clear();
}

// Moves the first dotted part from Resto to Parte: "3.4.1" gives Parte "3" and leaves "4.1". The
// last part leaves Resto empty, which is what ends the loop in ComparaVersiones.
void SeparaParteVersion(QString &Resto, QString &Parte)
{
    const qsizetype dot = Resto.indexOf('.');
    if (dot >= 0) {
        Parte = TrimBlanks(Resto.left(dot));
        Resto = TrimBlanks(Resto.mid(dot + 1));
    } else {
        Parte = TrimBlanks(Resto);
        Resto.clear();
    }
}

// Returns -1, 0 or 1 as A is older than, equal to or newer than B, going part by part from the
// left until one differs. As numbers, 2.10 is newer than 2.9, which plain text order would
// reverse. Partes limits how many parts count; zero or less sets no limit.
int32_t ComparaVersiones(const QString &A, const QString &B, int Partes)
{
    QString a = AsciiUpperCase(TrimBlanks(A));
    QString b = AsciiUpperCase(TrimBlanks(B));
    if (a == b)
        return 0;
    int pases = 0;
    int result = 0;
    do {
        ++pases;
        QString pa, pb;
        SeparaParteVersion(a, pa);
        SeparaParteVersion(b, pb);
        if (IsNumber(pa) && IsNumber(pb)) {
            result = ComparaNumeros(pa, pb);
        } else {
            // A part that is not a number on both sides is compared as text; both versions are
            // already in upper case, so 4b equals 4B.
            const int c = QString::compare(pa, pb);
            result = c < 0 ? -1 : c > 0 ? 1 : 0;
        }
    } while (result == 0 && !a.isEmpty() && !b.isEmpty() && (Partes <= 0 || pases < Partes));
    if (result != 0)
        return result;
    // One version ran out before Partes parts were compared, and the one with parts left is the
    // newer: with Partes 2, "3" against "3.1" gives -1.
    if (Partes > 0 && pases < Partes)
        return !a.isEmpty() ? 1 : !b.isEmpty() ? -1 : 0;
    return 0;
}

// Returns the version recorded for this program before this call, and does the upkeep that goes
// with a first read: it creates the table if needed, trims the activity log and raises the record
// when this program is newer.
QString LeeVersionDBPrograma(TZConnection *Connection, const QString &Database)
{
    const TReferencia ref = Referencia(Connection, Database);
    const QString host = Connection->HostName();
    // Both server and database must match, as the same database name can exist on several servers.
    // A hit skips all the statements below.
    if (DatosDBPrograma.VersionGuardada != QLatin1String("-2") &&
        AsciiUpperCase(DatosDBPrograma.Servidor) == AsciiUpperCase(host) &&
        AsciiUpperCase(DatosDBPrograma.BaseDatos) == AsciiUpperCase(ref.BaseDatos))
        return DatosDBPrograma.VersionGuardada;
    // Until this read has succeeded nothing is known of this database.
    ReiniciaDatosDBPrograma();

    QString error;
    CreaBaseDatos(Connection, ref.BaseDatos, error, QStringLiteral("'utf8_general_ci'"));
    EjecutaSQL(Connection,
               QStringLiteral("CREATE TABLE IF NOT EXISTS ") + ref.Tabla + QStringLiteral(" ( ") +
                   kCRLF +
                   Relleno(QStringLiteral("`ID` int(10) unsigned NOT NULL auto_increment,")) +
                   kCRLF + Relleno(QStringLiteral("`Programa` varchar(100) default NULL,")) +
                   kCRLF + Relleno(QStringLiteral("`Version` varchar(20) default NULL,")) + kCRLF +
                   Relleno(QStringLiteral("PRIMARY KEY  (`ID`)")) + kCRLF +
                   Relleno(QStringLiteral(") ENGINE=MyISAM;")),
               QString());
    AgregaTablaPropia(QStringLiteral("VersionesProgramas"));
    AgregaTablaPropia(QStringLiteral("ActivityLog"));
    // The log may not exist yet, and deleting from a missing table would fail. Entries older than
    // two months go.
    if (ExisteTablaEnServidor(host, ref.BaseDatos, DBUser, AdminPassword,
                              QStringLiteral("ActivityLog")))
        EjecutaSQL(Connection,
                   QStringLiteral("DELETE FROM ") + NombreSQL(ref.BaseDatos) +
                       QStringLiteral(".ActivityLog WHERE DATE(TS) < DATE_SUB(NOW(), INTERVAL 2 "
                                      "MONTH)"),
                   QString());

    std::unique_ptr<TVMKZQuery> q = AbreQry(Connection,
                                            QStringLiteral("SELECT * FROM ") + ref.Tabla +
                                                QStringLiteral(" WHERE Programa = :Programa"),
                                            {{QStringLiteral("Programa"), GetProductName()}});
    QString guardada;
    if (q->IsEmpty()) {
        // The new row gets only the program's name. It stays the current row, so the Edit below
        // can fill in its version; until then its null version also reads as "-1".
        guardada = QStringLiteral("-1");
        q->Append();
        q->FieldByName(QStringLiteral("Programa"))->SetAsString(GetProductName());
        q->Post();
    } else {
        TField *version = q->FieldByName(QStringLiteral("Version"));
        guardada = version->IsNull() ? QStringLiteral("-1") : version->AsString();
    }
    // An equal or older program leaves the record alone, so it never goes down here.
    if (ComparaVersiones(GetFileVersion(), guardada, PartesVersion) > 0) {
        q->Edit();
        q->FieldByName(QStringLiteral("Programa"))->SetAsString(GetProductName());
        q->FieldByName(QStringLiteral("Version"))->SetAsString(GetFileVersion());
        q->Post();
    }
    // The version as it was read, also after this run raised it.
    DatosDBPrograma = {guardada, host, ref.BaseDatos};
    // With record 3.4 and program 3.5, the table now holds 3.5 but 3.4 is returned.
    // VerificaVersionDB needs the old value: given 3.5 it would find no difference and the schema
    // would not be updated.
    return guardada;
}

namespace
{

// Returns false so that VerificaVersionDB can end with it directly: the caller must not go on to
// the schema.
bool TerminaPrograma(const TNotifyEvent &OnTerminate)
{
    if (OnTerminate)
        OnTerminate(nullptr);
    TerminateApplication();
    return false;
}

} // namespace

// True tells the caller to bring the schema up to date; false means there is nothing to do or the
// program is closing. Forzar answers true without reading or changing the record.
bool VerificaVersionDB(TZConnection *Connection, const QString &Database, bool Forzar,
                       const TNotifyEvent &OnTerminate)
{
    if (Forzar)
        return true;
    if (ApplicationTerminated())
        return false;
    const QString guardada = LeeVersionDBPrograma(Connection, Database);
    const int c = ComparaVersiones(GetFileVersion(), guardada, PartesVersion);
    if (c == 0)
        return false;
    if (c > 0)
        return true;

    const int answer = MessageDlg(
        QStringLiteral("La base de datos ") + QuotedStr(Database) + QStringLiteral(" en ") +
            QuotedStr(Connection->HostName()) +
            QStringLiteral(" ya fue accesada por un programa con la version ") + guardada +
            QStringLiteral(", que es mas reciente que la que se está usando actualmente (") +
            GetFileVersion() + QStringLiteral(").") + kCRLF +
            QStringLiteral("Para evitar dañar la base de datos, el programa debe cerrarse.") +
            kCRLF + kCRLF +
            QStringLiteral("Presione Aceptar para cerrar el programa, Ignorar para revertir la "
                           "base de datos a esta version del programa (Requiere contraseña)."),
        mtError, mbOK | mbIgnore);
    // Any answer other than Aceptar goes on to the password.
    if (answer == mrOk)
        return TerminaPrograma(OnTerminate);

    QString typed;
    if (InputPassword(QStringLiteral("Contraseña"), QStringLiteral("Ingrese la contraseña"),
                      typed) &&
        MatchesAdminPassword(typed)) {
        // Version "0" is older than a program at 3.4, for example, so the next read treats that
        // program as newer and records its version.
        EjecutaSQL(Connection,
                   QStringLiteral("UPDATE ") + Referencia(Connection, Database).Tabla +
                       QStringLiteral(" SET Version = :Version WHERE Programa = :Programa"),
                   QString(),
                   {{QStringLiteral("Version"), QStringLiteral("0")},
                    {QStringLiteral("Programa"), GetProductName()}});
        // Without this the cached newer version would be returned again and the same dialog would
        // reappear.
        ReiniciaDatosDBPrograma();
        return true;
    }
    MessageDlg(QStringLiteral("Contraseña equivocada"), mtError, mbOK);
    return TerminaPrograma(OnTerminate);
}

bool ConectaYVerificaVersionDB(const QString &Host, const QString &Database, const QString &User,
                               const QString &Password, bool Forzar,
                               const TNotifyEvent &OnTerminate)
{
    std::unique_ptr<TZConnection> connection = NuevaConeccion(Host, Database, User, Password);
    if (!connection) {
        // A forced check needs nothing from the database, so a failed connection does not matter.
        // Otherwise the version cannot be judged and the caller gets an exception.
        if (Forzar)
            return true;
        throw EDatabaseError(QStringLiteral("No fue posible conectarse a la base de datos ") +
                             QuotedStr(Database) + QStringLiteral(" en ") + QuotedStr(Host) +
                             QStringLiteral(" para revisar su version"));
    }
    return VerificaVersionDB(connection.get(), Database, Forzar, OnTerminate);
}
