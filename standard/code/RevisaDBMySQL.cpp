// The schema checker's definitions and its entry: the text of a table definition with its
// standard columns, the register of the system's own tables, and RevisaObjetoDB, which applies
// one definition by its kind (tables: RevisaDBMySQLTablas.cpp; the version guard:
// RevisaDBMySQLVersiones.cpp).
#include "RevisaDBMySQL.h"

#include "RevisaDBMySQLPrivate.h"
#include "VmkDBUtils.h"
#include "VmkDialogs.h"
#include "VmkStrings.h"
#include "vmkDebugUtils.h"
#include "vmkUtils.h"
#include "vmkUtilsGui.h"

#include <QDir>
#include <QRegularExpression>
#include <QScopeGuard>

#include <algorithm>
#include <memory>

using namespace RevisaDBMySQL;

// RevisaObjetoDB reads this at its start. When it is false no progress row opens and the row
// number stays -1, which the guard there takes as nothing to hide and which RevisaTabla receives
// as it is.
bool MostrarProgreso = true;

namespace
{

// EjecutaCambio folds this pair to a blank for its log line, and DropMetodo puts it between the
// statement and the error in its message.
const QString kCRLF = QStringLiteral("\r\n");

// The standard columns in the order they are added.
struct TCampoEstandar {
    // Tested against the Campos mask, so one call can ask for any mix of the lines.
    uint8_t Bit;
    const char *Linea;
};
// The key line has a bit of its own. MySQL accepts an auto_increment column only if it is a key,
// so a definition that takes kCampoID also needs kCampoLlave or a key line of its own.
const TCampoEstandar kCamposEstandar[] = {
    {kCampoID, "ID int(11) NOT NULL auto_increment,"},
    {kCampoLlave, "PRIMARY KEY  (ID),"},
    {kCampoTS, "TS TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"},
    {kCampoBorrado, "Borrado TINYINT(1) UNSIGNED DEFAULT 0,"},
    {kCampoExtra, "Extra BLOB NULL,"},
};

// The form in which names and lines are compared in this code: no surrounding blanks, all
// capitals. It serves comparison only; text sent to the server keeps its own case.
QString Mayusculas(const QString &S)
{
    return AsciiUpperCase(TrimBlanks(S));
}

// Everything up to code 32 counts as blank, tabs and line ends included, and the indentation at
// the front is kept.
QString TrimRight(const QString &S)
{
    qsizetype n = S.size();
    while (n > 0 && S.at(n - 1).unicode() <= 32)
        --n;
    return S.left(n);
}

} // namespace

// --- Shared helpers -----------------------------------------------------------------------------

namespace RevisaDBMySQL
{

QString TextoExcepcion(const std::exception &E)
{
    return ExceptionClassName(E) + QStringLiteral(": ") + QString::fromUtf8(E.what());
}

// The statement is logged before it runs, so a failing one is in the log too. Only the logged copy
// is folded to one line; the server gets the SQL unchanged.
void EjecutaCambio(TZConnection *Connection, const QString &SQL)
{
    QString linea = SQL;
    linea.replace(kCRLF, QStringLiteral(" "));
    Log(QStringLiteral("RevisaDBMySQL: ") + linea, -1, true, false);
    EjecutaSQL(Connection, SQL, QString());
}

// Callers use this while handling an exception that they then rethrow. A failed write is therefore
// only logged, together with the original error, and does not replace that error.
void GuardaDiagnostico(const QString &Prefijo, const QString &Nombre, const QString &SQL,
                       const std::exception &E)
{
    const QString folder = DiagnosticsFolder() + QStringLiteral("/DEBUG");
    const QString path =
        folder + '/' + Prefijo + NombreArchivoSeguro(Nombre) + QStringLiteral(".sql");
    QByteArray data;
    // The pair comes first in the pattern so that "\r\n" counts as one break, not two. Whatever
    // line ends the SQL had, the file gets "\r\n".
    for (const QString &line : SQL.split(QRegularExpression(QStringLiteral("\r\n|\n|\r"))))
        data += line.toUtf8() + "\r\n";
    data += "\r\n" + TextoExcepcion(E).toUtf8() + "\r\n";
    QString reason;
    // When the folder cannot be made the write is not tried, and the logged reason stays empty.
    if (!QDir().mkpath(folder) || !WriteFileAtomically(path, data, &reason))
        Log(QStringLiteral("RevisaDBMySQL: no se pudo escribir %1 (%2): %3")
                .arg(path, reason, TextoExcepcion(E)),
            -1, true, false);
}

// Quotes each part on its own, so that base.tabla names a table in a database and not one table
// with a dot in its name. A dot inside back-quotes does not split: `a.b`.c gives the parts a.b and
// c. Names that are already quoted are unquoted first, so they are not quoted twice.
QString NombreSQL(const QString &Nombre)
{
    const QString n = TrimBlanks(Nombre);
    // The parts of "database.name", each bare or written in back-quotes (a back-quote inside
    // doubled). A text that is not such a list is one name as it stands.
    QStringList parts;
    QString part;
    bool quoted = false; // the part was written in back-quotes
    qsizetype i = 0;
    bool wellFormed = true;
    // The pass with i equal to the size stores the last part, which has no dot after it. An empty
    // name thus yields one empty part.
    while (i <= n.size() && wellFormed) {
        // A back-quote opens a quoted part only at the start of that part.
        if (i < n.size() && n[i] == '`' && part.isEmpty() && !quoted) {
            for (++i;; ++i) {
                if (i >= n.size()) {
                    wellFormed = false;
                    break;
                }
                if (n[i] == '`') {
                    if (i + 1 < n.size() && n[i + 1] == '`') {
                        part += '`';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                part += n[i];
            }
            // From here only a dot or the end may follow. Without this flag, `a`b would be read as
            // the single name ab.
            quoted = true;
            continue;
        }
        if (i == n.size() || n[i] == '.') {
            parts << part;
            part.clear();
            quoted = false;
            ++i;
            continue;
        }
        if (quoted || n[i] == '`') {
            wellFormed = false; // text after a closing back-quote, or a stray one
            break;
        }
        part += n[i++];
    }
    // The parts collected so far are dropped and the whole text becomes one identifier: ab`c is
    // quoted as it stands.
    if (!wellFormed)
        parts = QStringList{n};
    for (QString &p : parts)
        p = QuoteIdentifier(p);
    return parts.join('.');
}

// SHOW INDEX returns one row for each column of an index, so an index over several columns appears
// several times; the first row that matches settles the answer.
bool ExisteIndice(TZConnection *Connection, const QString &Tabla, const QString &Nombre)
{
    std::unique_ptr<TVMKZQuery> q =
        AbreQry(Connection, QStringLiteral("SHOW INDEX FROM ") + NombreSQL(Tabla));
    // Fetched once and read again on each row as the query advances; it belongs to the query and
    // must not outlive it.
    TField *key = q->FieldByName(QStringLiteral("Key_name"));
    const QString wanted = Mayusculas(Nombre);
    for (q->First(); !q->Eof(); q->Next())
        if (Mayusculas(key->AsString()) == wanted)
            return true;
    return false;
}

// Doubles the quotes inside the text, so O'Brien becomes 'O''Brien'. RevisaObjetoDB uses it to
// frame names in its error message.
QString QuotedStr(const QString &S)
{
    QString t = S;
    t.replace('\'', QStringLiteral("''"));
    return '\'' + t + '\'';
}

} // namespace RevisaDBMySQL

// --- Definitions --------------------------------------------------------------------------------

void TDBObjectDefinition::Limpia()
{
    // Lines and attributes go together, so that a reused definition carries nothing over. Type 0
    // makes RevisaObjetoDB apply nothing until a kind is set, and the separator is the one
    // RevisaMetodo hands to the script processor.
    clear();
    Tipo = 0;
    Nombre.clear();
    Separador = QStringLiteral("|");
    Tabla.clear();
}

// Blanks around the text and the case of both are ignored, so "  engine=InnoDB" starts with
// "ENGINE=". The prefix itself is not trimmed.
bool EmpiezaCon(const QString &Texto, const QString &Prefijo)
{
    return Mayusculas(Texto).startsWith(AsciiUpperCase(Prefijo));
}

// First step of building a table: this opens the statement, the caller adds its own columns, and
// CierraDefinicionTabla ends it. Whatever the definition held before is lost.
void IniciaDefinicionTabla(TDBObjectDefinition &Def, const QString &Tabla, uint8_t Campos,
                           bool Temporal)
{
    Def.Limpia();
    Def.SetTipo(kDefTabla);
    Def.SetNombre(Tabla);
    // In debug mode the table is created as an ordinary one, so it remains after the connection
    // closes, when the server would drop a temporary one.
    const bool temporal = Temporal && !IsDebugMode();
    // The name goes in as written; one that needs back-quotes must come with them.
    Def << QStringLiteral("CREATE") + (temporal ? QStringLiteral(" TEMPORARY") : QString()) +
               QStringLiteral(" TABLE ") + Tabla + QStringLiteral(" (");
    AgregaCamposEstandar(Def, Campos);
}

void AgregaCamposEstandar(TDBObjectDefinition &Def, uint8_t Campos)
{
    for (const TCampoEstandar &c : kCamposEstandar) {
        if (!(Campos & c.Bit))
            continue;
        const QString line = QString::fromLatin1(c.Linea);
        const QString wanted = Mayusculas(line);
        // Whole lines are compared, apart from case and outer blanks, so asking twice for the same
        // column adds it once. A line that defines the same column in other words does not count
        // as present.
        const bool present = std::any_of(Def.cbegin(), Def.cend(),
                                         [&](const QString &l) { return Mayusculas(l) == wanted; });
        if (!present)
            Def << line;
    }
}

// Completes whatever the caller left out. From "CREATE TABLE T (", "ID int," and "Nombre
// varchar(20)", the last line gets a comma in the loop and loses it again as the last item, then
// ")", the collation and the engine are appended. Commas are settled first, while the line numbers
// found still hold.
void CierraDefinicionTabla(TDBObjectDefinition &Def)
{
    const int n = int(Def.size());
    // The closing line: the last one with a ")" once the parentheses balance.
    int closing = -1;
    // Without the balance test, the ")" of a type such as varchar(20) would be taken for the end
    // of a table that is still open.
    if (ParenthesesBalanced(Def.Text())) {
        for (int i = n - 1; i >= 0 && closing < 0; --i)
            if (Def.at(i).contains(')'))
                closing = i;
    }
    int collate = -1;
    int engine = -1;
    for (int i = 0; i < n; ++i) {
        const QString &line = Def.at(i);
        const bool isCollate = EmpiezaCon(line, QStringLiteral("COLLATE="));
        const bool isEngine = EmpiezaCon(line, QStringLiteral("ENGINE="));
        if (isCollate)
            collate = i;
        if (isEngine)
            engine = i;
        if (i == closing || isCollate || isEngine || EmpiezaCon(line, QStringLiteral("CREATE")))
            continue;
        // Blanks after an existing comma are looked past, so no second comma is added.
        if (!TrimRight(line).endsWith(','))
            Def[i] = line + ',';
    }
    const int lower = collate < 0 ? engine : engine < 0 ? collate : std::min(collate, engine);

    // The last item before the closing parenthesis loses its comma. A closing line that goes on
    // after its ")" with table options still closes the items before it.
    int clean = -1;
    if (closing >= 0) {
        // Only a closing line that begins with ")" leaves the last item on the line before. If the
        // line holds an item itself, as in "Nombre varchar(20))", the line before still needs its
        // comma and nothing is changed.
        if (TrimBlanks(Def.at(closing)).startsWith(')'))
            clean = closing - 1;
    } else {
        // With no closing line yet, the last item stands just before the options, or at the very
        // end.
        clean = lower >= 0 ? lower - 1 : n - 1;
    }
    if (clean >= 0) {
        QString t = TrimBlanks(Def.at(clean));
        if (t.endsWith(','))
            t.chop(1);
        Def[clean] = t;
    }

    if (closing < 0) {
        if (lower < 0)
            Def << QStringLiteral(")");
        else
            Def.insert(lower, QStringLiteral(")"));
    }
    // Options written on the closing line after its ")" count as given.
    QString options;
    // The index still holds: a line is inserted above only when there was no closing line.
    if (closing >= 0) {
        const QString t = AsciiUpperCase(TrimBlanks(Def.at(closing)));
        if (t.startsWith(')'))
            options = t.mid(1);
    }
    const auto hasLine = [&Def](const QString &prefix) {
        return std::any_of(Def.cbegin(), Def.cend(),
                           [&](const QString &l) { return EmpiezaCon(l, prefix); });
    };
    // Searched only in the text after ")", so a column called Type does not pass for an engine
    // option. TYPE is MySQL's older word for ENGINE, and blanks before "=" are allowed.
    static const QRegularExpression collateOption(QStringLiteral("\\bCOLLATE\\s*="));
    static const QRegularExpression engineOption(QStringLiteral("\\b(ENGINE|TYPE)\\s*="));
    if (!hasLine(QStringLiteral("COLLATE=")) && !collateOption.match(options).hasMatch())
        Def << QStringLiteral("COLLATE='utf8_general_ci'");
    if (!hasLine(QStringLiteral("ENGINE=")) && !engineOption.match(options).hasMatch())
        Def << QStringLiteral("ENGINE=MyISAM;");
}

// --- Foreign keys, own tables, tables on a server ---------------------------------------------

namespace
{

// RESTRICT and NO ACTION are the same rule, and the one a server applies when none is given;
// the server's CREATE statement leaves them out.
QString Accion(const QString &S)
{
    const QString a = Mayusculas(S);
    return a == QLatin1String("NO ACTION") || a == QLatin1String("RESTRICT") ? QString() : a;
}

// Blanks after commas do not matter, so "ID, Tipo" equals "id,tipo". The order does, because a
// foreign key pairs its columns by position. Back-quotes are kept, so both sides must be quoted
// alike.
QString Columnas(const QString &S)
{
    QString c = Mayusculas(S);
    c.remove(' ');
    return c;
}

} // namespace

// Tells whether a key already has the wanted effect: a rule left empty on one side equals RESTRICT
// on the other, while CASCADE equals only CASCADE.
bool CamposIguales(const TForeignKey &A, const TForeignKey &B)
{
    return Columnas(A.Columnas) == Columnas(B.Columnas) &&
           Mayusculas(A.TablaReferida) == Mayusculas(B.TablaReferida) &&
           Columnas(A.ColumnasReferidas) == Columnas(B.ColumnasReferidas) &&
           Accion(A.AlActualizar) == Accion(B.AlActualizar) &&
           Accion(A.AlBorrar) == Accion(B.AlBorrar);
}

// Returns the one list itself, built at the first call, so a change made through the reference is
// seen by every later caller. It must stay sorted without regard to case, since AgregaTablaPropia
// finds its place by binary search.
QStringList &TablasPropias()
{
    static QStringList tablas = [] {
        QStringList t{QStringLiteral("AccionesUnicas"), QStringLiteral("ActivityLog"),
                      QStringLiteral("VersionesProgramas")};
        return t;
    }();
    return tablas;
}

void AgregaTablaPropia(const QString &Tabla)
{
    QStringList &tablas = TablasPropias();
    if (tablas.contains(Tabla, Qt::CaseInsensitive))
        return;
    // "Bitacora", for example, goes between ActivityLog and VersionesProgramas.
    const auto at = std::lower_bound(
        tablas.begin(), tablas.end(), Tabla,
        [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    tablas.insert(at, Tabla);
}

// False covers several cases: no such database found, no connection, or no such table. The
// connection's error text is not passed on, so a caller that needs the cause must look for it
// elsewhere.
bool ExisteTablaEnServidor(const QString &Host, const QString &Database, const QString &User,
                           const QString &Password, const QString &Tabla)
{
    if (!ExisteBaseDatosEnServidor(Host, User, Password, Database))
        return false;
    TZConnection connection;
    QString error;
    if (!ConfiguraConeccion(&connection, Host, Database, User, Password, error))
        return false;
    // Declared after the connection and so destroyed before it, on every way out.
    std::unique_ptr<TVMKZQuery> q =
        AbreQry(&connection, QStringLiteral("show tables from ") + QuoteIdentifier(Database));
    const QString wanted = AsciiUpperCase(Tabla);
    for (q->First(); !q->Eof(); q->Next())
        if (AsciiUpperCase(q->Fields(0)->AsString()) == wanted)
            return true;
    return false;
}

// --- UNION check --------------------------------------------------------------------------------

namespace
{

// The words of an SQL text in capitals, leaving out quoted texts, quoted names and comments.
QStringList PalabrasSQL(const QString &S)
{
    QStringList words;
    const qsizetype n = S.size();
    qsizetype i = 0;
    // Characters above 127 belong to the word. If they split it, a name such as UNIONñ would yield
    // the keyword UNION.
    const auto isWordChar = [](QChar c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '$' || c.unicode() > 127;
    };
    while (i < n) {
        const QChar c = S.at(i);
        const QChar next = i + 1 < n ? S.at(i + 1) : QChar();
        if (c == '\'' || c == '"' || c == '`') {
            ++i;
            while (i < n) {
                // A backslash escapes the next character in quoted text but is an ordinary
                // character inside back-quotes. The step of 2 may pass the end, which the loop
                // tests for.
                if (S.at(i) == '\\' && c != '`') {
                    i += 2;
                } else if (S.at(i) == c) {
                    ++i;
                    if (i < n && S.at(i) == c)
                        ++i; // a doubled quote stays inside
                    else
                        break;
                } else {
                    ++i;
                }
            }
        } else if (c == '#' || (c == '-' && next == '-')) {
            // Stops at the line break, which the next pass skips as an ordinary separator.
            while (i < n && S.at(i) != '\n')
                ++i;
        } else if (c == '/' && next == '*') {
            const qsizetype end = S.indexOf(QLatin1String("*/"), i + 2);
            i = end < 0 ? n : end + 2;
        } else if (isWordChar(c)) {
            const qsizetype start = i;
            while (i < n && isWordChar(S.at(i)))
                ++i;
            words << AsciiUpperCase(S.mid(start, i - start));
        } else {
            ++i;
        }
    }
    return words;
}

} // namespace

// A bare UNION silently removes duplicate rows, so a definition has to spell out DISTINCT or ALL.
// "SELECT 1 UNION SELECT 1" throws because the next word is SELECT, and a UNION at the very end
// throws as well. Each one is checked; one explicit UNION does not excuse another.
void ValidaUnion(const TDBObjectDefinition &Def)
{
    const QStringList words = PalabrasSQL(Def.Text());
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (words.at(i) != QLatin1String("UNION"))
            continue;
        const QString next = i + 1 < words.size() ? words.at(i + 1) : QString();
        if (next != QLatin1String("DISTINCT") && next != QLatin1String("ALL"))
            throw EDatabaseError(QStringLiteral("UNION sin validar en definición SQL: ") +
                                 Def.value(0));
    }
}

// --- Views, functions, procedures and triggers ---------------------------------------------------

namespace
{

// -1 lets the server's version decide, 1 takes CREATE OR REPLACE as offered and 0 as not offered.
// Views do not look at it.
int g_createOrReplaceForTests = -1;

// The word serves both the pattern in Cabecera and the DROP statement, so both work only for the
// four kinds listed; any other gives an empty word.
const char *Clase(uint8_t tipo)
{
    switch (tipo) {
    case kDefFuncion:
        return "FUNCTION";
    case kDefProcedimiento:
        return "PROCEDURE";
    case kDefTrigger:
        return "TRIGGER";
    case kDefVista:
        return "VIEW";
    default:
        return "";
    }
}

// The head of the statement that creates an object of the kind: CREATE, any OR REPLACE, the
// words before the kind (DEFINER, ALGORITHM, SQL SECURITY, AGGREGATE), the kind, any
// IF NOT EXISTS, and the object's name.
struct TCabecera {
    bool Encontrada = false;
    qsizetype FinCreate = 0; // just after the word CREATE
    bool OrReplace = false;
    // Positions in the very text given to Cabecera, -1 when the clause is absent. An edit to the
    // text shifts those after it.
    qsizetype InicioIfNotExists = -1, FinIfNotExists = -1;
    qsizetype InicioNombre = 0, FinNombre = 0;
};

TCabecera Cabecera(const QString &statement, uint8_t tipo)
{
    // The stretch before the kind may not cross "(" or ";", which keeps the match in the head: a
    // word FUNCTION inside a body is not taken for it. In "CREATE DEFINER=`a`@`b` FUNCTION IF NOT
    // EXISTS db.F(x int)" the name found is db.F, database included.
    const QRegularExpression re(
        QStringLiteral(
            "^(\\s*CREATE)(\\s+OR\\s+REPLACE)?\\b[^(;]*?\\b%1\\s+(IF\\s+NOT\\s+EXISTS\\s+)?"
            "((?:`[^`]*`|[\\w$]+)(?:\\s*\\.\\s*(?:`[^`]*`|[\\w$]+))?)")
            .arg(QLatin1String(Clase(tipo))),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(statement);
    TCabecera h;
    if (!m.hasMatch())
        return h;
    h.Encontrada = true;
    h.FinCreate = m.capturedEnd(1);
    h.OrReplace = m.capturedLength(2) > 0;
    if (m.capturedLength(3) > 0) {
        h.InicioIfNotExists = m.capturedStart(3);
        h.FinIfNotExists = m.capturedEnd(3);
    }
    h.InicioNombre = m.capturedStart(4);
    h.FinNombre = m.capturedEnd(4);
    return h;
}

// The statement as CREATE OR REPLACE (which cannot go with IF NOT EXISTS).
QString ConOrReplace(const QString &statement, const TCabecera &h)
{
    // The clause is removed first because it lies after CREATE, so FinCreate stays right for the
    // insertion. "CREATE VIEW IF NOT EXISTS V" becomes "CREATE OR REPLACE VIEW V".
    QString s = statement;
    if (h.InicioIfNotExists >= 0)
        s.remove(h.InicioIfNotExists, h.FinIfNotExists - h.InicioIfNotExists);
    if (!h.OrReplace)
        s.insert(h.FinCreate, QStringLiteral(" OR REPLACE"));
    return s;
}

// A name beside the object's under which its new text can be tried: the same database, the
// name with a suffix, within the server's 64 characters.
QString NombrePrueba(const QString &written)
{
    static const QRegularExpression re(
        QStringLiteral("^((?:`[^`]*`|[\\w$]+)\\s*\\.\\s*)?(`[^`]*`|[\\w$]+)$"));
    const QRegularExpressionMatch m = re.match(TrimBlanks(written));
    QString db = m.captured(1);
    QString n = m.hasMatch() ? m.captured(2) : TrimBlanks(written);
    if (n.startsWith('`') && n.endsWith('`') && n.size() >= 2)
        n = n.mid(1, n.size() - 2).replace(QStringLiteral("``"), QStringLiteral("`"));
    // 52 characters plus the 9 of the suffix make at most 61.
    return db + QuoteIdentifier(n.left(52) + QStringLiteral("_qvprueba"));
}

// Whether the server replaces views, routines and triggers in one statement: MariaDB from 10.2
// on. Every server does so for views.
bool OfreceCreateOrReplace(TZConnection *connection, uint8_t tipo)
{
    if (tipo == kDefVista)
        return true;
    if (g_createOrReplaceForTests >= 0)
        return g_createOrReplaceForTests == 1;
    // The digits must stand directly before "-MariaDB": "5.5.5-10.3.8-MariaDB" is read as 10.3 and
    // accepted, not as 5.5. A version without that word gives false and leads to the trial in
    // RevisaMetodo.
    const QString v = connection->ServerVersion();
    static const QRegularExpression mariadb(QStringLiteral("(\\d+)\\.(\\d+)\\.\\d+-MariaDB"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = mariadb.match(v);
    if (!m.hasMatch())
        return false;
    const int major = m.captured(1).toInt();
    const int minor = m.captured(2).toInt();
    return major > 10 || (major == 10 && minor >= 2);
}

// IF EXISTS lets the drop pass when the object is not there, as on its first creation. NombreSQL
// also reads names already in back-quotes, such as those from NombrePrueba.
QString DropDe(uint8_t tipo, const QString &nombre)
{
    return QStringLiteral("DROP %1 IF EXISTS ").arg(QLatin1String(Clase(tipo))) + NombreSQL(nombre);
}

// The drop that comes before creating a routine or trigger again; a failure leaves its
// statement in DEBUG/DropMethod_<name>.sql and shows it.
void DropMetodo(TZConnection *connection, uint8_t tipo, const QString &nombre)
{
    const QString sql = DropDe(tipo, nombre);
    try {
        EjecutaCambio(connection, sql);
    } catch (const std::exception &e) {
        GuardaDiagnostico(QStringLiteral("DropMethod_"), nombre, sql, e);
        ShowMessage(QStringLiteral("Error en la instruccion ") + sql + kCRLF + kCRLF +
                    TextoExcepcion(e));
        throw;
    }
}

// Runs a routine's or trigger's statements; a failure leaves the script in
// DEBUG/CreateMethod_<name>.sql and names its first line.
void CreaMetodo(TZConnection *connection, const TDBObjectDefinition &def,
                const QStringList &statements)
{
    // Statements run in order and stop at the first failure; those before it stay done. The
    // diagnostic file gets the whole definition, not just the failed statement.
    try {
        for (const QString &s : statements)
            EjecutaCambio(connection, s);
    } catch (const std::exception &e) {
        GuardaDiagnostico(QStringLiteral("CreateMethod_"), def.Nombre, def.Text(), e);
        ShowMessage(QStringLiteral("Error en la instruccion ") + def.value(0));
        throw;
    }
}

// Takes one of three ways: drop and run the script when no statement creates the object, a single
// CREATE OR REPLACE where the server offers it, or else a trial under another name before the
// drop. The other statements of the script run in their places each time.
void RevisaMetodo(TZConnection *connection, const TDBObjectDefinition &def)
{
    TZSQLProcessor processor;
    processor.SetConnection(connection);
    processor.SetDelimiter(def.Separador);
    processor.SetDelimiterType(dtSetTerm);
    processor.SetScript(QStringList(def));
    QStringList statements = processor.Statements();

    // The loop ends at the first match, so head keeps the positions for exactly that statement.
    qsizetype create = -1;
    TCabecera head;
    for (qsizetype i = 0; i < statements.size() && create < 0; ++i) {
        head = Cabecera(statements.at(i), def.Tipo);
        if (head.Encontrada)
            create = i;
    }
    if (create < 0) {
        // A script that does not create the object itself: drop it and run the script.
        DropMetodo(connection, def.Tipo, def.Nombre);
        CreaMetodo(connection, def, statements);
        return;
    }
    if (OfreceCreateOrReplace(connection, def.Tipo)) {
        statements[create] = ConOrReplace(statements.at(create), head);
        CreaMetodo(connection, def, statements);
        return;
    }
    // Try the new text under a name of its own first, so that a text the server refuses
    // leaves the object as it was.
    const QString &s = statements.at(create);
    const QString prueba =
        NombrePrueba(s.mid(head.InicioNombre, head.FinNombre - head.InicioNombre));
    // Built from the positions in the untouched statement. IF NOT EXISTS stands before the name,
    // so its positions still hold after the name has been swapped.
    QString trial = s.left(head.InicioNombre) + prueba + s.mid(head.FinNombre);
    if (head.InicioIfNotExists >= 0)
        trial.remove(head.InicioIfNotExists, head.FinIfNotExists - head.InicioIfNotExists);
    // Clears a trial object that an interrupted earlier run may have left, which would make the
    // trial fail.
    EjecutaCambio(connection, DropDe(def.Tipo, prueba));
    CreaMetodo(connection, def, {trial});
    EjecutaCambio(connection, DropDe(def.Tipo, prueba));
    // Reached only once the server has accepted the text. Until the script below has run, the
    // object does not exist.
    DropMetodo(connection, def.Tipo, def.Nombre);
    CreaMetodo(connection, def, statements);
}

// The text goes to the server as one statement, without splitting at Separador. With a recognised
// head the old view stays if the server refuses the new one; otherwise it is dropped first.
void RevisaVista(TZConnection *connection, const TDBObjectDefinition &def)
{
    const QString text = def.Text();
    const TCabecera head = Cabecera(text, kDefVista);
    if (head.Encontrada) {
        EjecutaCambio(connection, ConOrReplace(text, head));
        return;
    }
    const QString drop = DropDe(kDefVista, def.Nombre);
    try {
        EjecutaCambio(connection, drop);
    } catch (const std::exception &) {
        ShowMessage(QStringLiteral("Error en la instruccion ") + drop);
        throw;
    }
    EjecutaCambio(connection, text);
}

// An existing index is dropped and built again on every call, even if nothing changed. Tabla and
// Nombre must name the same index as the text, since the drop goes by them and the creation by the
// text.
void RevisaIndice(TZConnection *connection, const TDBObjectDefinition &def)
{
    if (ExisteIndice(connection, def.Tabla, def.Nombre))
        EjecutaCambio(connection, QStringLiteral("ALTER TABLE ") + NombreSQL(def.Tabla) +
                                      QStringLiteral(" DROP INDEX ") + NombreSQL(def.Nombre));
    EjecutaCambio(connection, def.Text());
}

} // namespace

// The setting holds for the whole process until it is set again; -1 returns to the server's
// version.
void SetCreateOrReplaceForTests(int Value)
{
    g_createOrReplaceForTests = Value;
}

// --- The entry ----------------------------------------------------------------------------------

void RevisaObjetoDB(const QString &Host, const QString &Database, const QString &User,
                    const QString &Password, TDBObjectDefinition &Def, bool EliminaCampos,
                    bool Forzar, const TNotifyEvent &OnTerminate)
{
    int row = -1;
    if (MostrarProgreso)
        row = ShowProgress(2, QStringLiteral("Revisando elemento: ") + Def.Nombre, 3,
                           QStringLiteral("Por favor espere ..."), false);
    // Hides the row on every way out, exceptions included.
    const auto hide = qScopeGuard([row] {
        if (row >= 0)
            HideProgress(row);
    });

    // A refusal by the version guard ends the call without an exception, so returning normally
    // does not prove that the definition was applied.
    if (!ConectaYVerificaVersionDB(Host, Database, User, Password, Forzar, OnTerminate))
        return;
    // Done for every kind and before connecting, so a bare UNION stops the call before any
    // statement of the definition runs.
    ValidaUnion(Def);

    TZConnection connection;
    QString error;
    if (!ConfiguraConeccion(&connection, Host, Database, User, Password, error))
        throw EDatabaseError(QStringLiteral("RevisaObjetoDB: no fue posible conectarse a %1 en "
                                            "%2: %3")
                                 .arg(QuotedStr(Database), QuotedStr(Host), error));

    switch (Def.Tipo) {
    case kDefTabla: {
        QStringList tablas;
        std::unique_ptr<TVMKZQuery> q = AbreQry(&connection, QStringLiteral("SHOW TABLES"));
        for (q->First(); !q->Eof(); q->Next())
            tablas << q->Fields(0)->AsString();
        // Ends the query before RevisaTabla works on the same connection.
        q.reset();
        std::sort(tablas.begin(), tablas.end(), [](const QString &a, const QString &b) {
            return a.compare(b, Qt::CaseInsensitive) < 0;
        });
        RevisaTabla(Def, &connection, tablas, EliminaCampos, row);
        break;
    }
    case kDefFuncion:
    case kDefProcedimiento:
    case kDefTrigger:
        RevisaMetodo(&connection, Def);
        break;
    case kDefVista:
        RevisaVista(&connection, Def);
        break;
    case kDefScript:
        // The whole text is handed over in one call; unlike routines, a script is not split here.
        EjecutaCambio(&connection, Def.Text());
        break;
    case kDefIndice:
        RevisaIndice(&connection, Def);
        break;
    default:
        // A definition without a kind, such as one just emptied by Limpia, changes nothing and
        // raises no error.
        break;
    }
}
