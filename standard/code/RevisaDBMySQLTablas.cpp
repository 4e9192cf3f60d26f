// The schema checker's table synchronisation: a missing table is created from its definition;
// an existing one is compared line by line with what the server reports, and its columns,
// primary key, indexes, storage engine and foreign keys are brought in line.
//
// Each definition line is compared in capitals (a comment as written), but a statement always
// carries the line as the definition writes it. Types and defaults are compared in one
// normal form on both sides, so that the server's way of writing them (int(11), decimal 0.00,
// current_timestamp()) matches the definition and an unchanged table gets no statement.
#include "RevisaDBMySQL.h"

#include "RevisaDBMySQLPrivate.h"
#include "VmkDBUtils.h"
#include "VmkDialogs.h"
#include "VmkStrings.h"
#include "vmkDebugUtils.h"
#include "vmkUtilsGui.h"

#include <QRegularExpression>

#include <algorithm>
#include <memory>
#include <optional>

// The module's records; the database layer has a TFieldDef of its own.
using TCampo = RevisaDBMySQL::TFieldDef;
using TCampos = RevisaDBMySQL::TFieldDefArray;
using TLlave = RevisaDBMySQL::TForeignKey;
using TLlaves = RevisaDBMySQL::TForeignKeyArray;
using RevisaDBMySQL::EjecutaCambio;
using RevisaDBMySQL::GuardaDiagnostico;
using RevisaDBMySQL::NombreSQL;
using RevisaDBMySQL::TextoExcepcion;

namespace
{

const QString kCRLF = QStringLiteral("\r\n");

// Both sides of a name comparison go through this, so letter case and outer blanks never make a
// difference. It is meant for comparing; the names and lines that the definition supplies for a
// statement are taken from the original text.
QString Mayusculas(const QString &S)
{
    return AsciiUpperCase(TrimBlanks(S));
}

// Space and tab alone separate words here. A line break does not count, which suits callers that
// work on a single definition line.
bool EsBlanco(QChar c)
{
    return c == ' ' || c == '\t';
}

// A quoted text that starts at `at` (on its quote): its end, just after the closing quote
// (a doubled quote or a backslash escape stays inside), or -1 without one.
qsizetype FinDeComillas(const QString &s, qsizetype at)
{
    // The quote found at the start decides which character closes the text, so the other kinds of
    // quote may stand inside it. For 'it''s' the doubled quote at 3 and 4 is stepped over and the
    // result is 7, one past the closing quote at 6.
    const QChar q = s.at(at);
    for (qsizetype i = at + 1; i < s.size(); ++i) {
        // A backslash hides the character after it, but not inside back-quotes, where a name may
        // hold a backslash as an ordinary character.
        if (s.at(i) == '\\' && q != '`') {
            ++i;
        } else if (s.at(i) == q) {
            if (i + 1 < s.size() && s.at(i + 1) == q)
                ++i;
            else
                return i + 1;
        }
    }
    return -1;
}

// The inside of a quoted text, its doubled quotes and backslash escapes undone.
QString SinComillas(const QString &quoted)
{
    // Fewer than two characters cannot hold an opening and a closing quote, so there is no inside
    // to give back.
    if (quoted.size() < 2)
        return {};
    const QChar q = quoted.at(0);
    QString out;
    for (qsizetype i = 1; i + 1 < quoted.size(); ++i) {
        const QChar c = quoted.at(i);
        // The bound i + 2 keeps the closing quote out of the escape: a backslash that stands just
        // before it is copied as it is. Otherwise the backslash is dropped and the next character
        // is kept, so \' gives a plain quote.
        if (c == '\\' && q != '`' && i + 2 < quoted.size()) {
            out += quoted.at(++i);
        } else if (c == q && i + 2 < quoted.size() && quoted.at(i + 1) == q) {
            out += c;
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// Back-quotes are left out on purpose, because they enclose names and these two enclose values. A
// caller that has to step over names as well tests for the back-quote itself.
bool EsComilla(QChar c)
{
    return c == '\'' || c == '"';
}

// The position just after the first word of a line (a name in back-quotes or double quotes is
// one word, blanks and all).
qsizetype FinPrimeraPalabra(const QString &s)
{
    if (s.isEmpty())
        return 0;
    if (s.at(0) == '`' || s.at(0) == '"') {
        // A quoted name with no closing quote takes the whole line, so callers always get a
        // position inside the text or at its end.
        const qsizetype end = FinDeComillas(s, 0);
        return end < 0 ? s.size() : end;
    }
    qsizetype i = 0;
    // The parenthesis and the equals sign also end a word, so INDEX(Fecha) gives 5 and
    // ENGINE=InnoDB gives 6 although neither has a blank there.
    while (i < s.size() && !EsBlanco(s.at(i)) && s.at(i) != '(' && s.at(i) != '=')
        ++i;
    return i;
}

// --- Line classes --------------------------------------------------------------------------

// Whether a line (in capitals) is a key, index, constraint or table option rather than a
// column. The first word alone decides: a column whose name holds KEY or INDEX is a column.
bool EsLineaEstructura(const QString &texto)
{
    // The closing line of a table may carry its options after the parenthesis, as in ")
    // ENGINE=InnoDB", and is taken as structure before its first word is looked at.
    if (texto.startsWith(')'))
        return true;
    if (texto.startsWith('`') || texto.startsWith('"'))
        return false; // a quoted column name
    const qsizetype end = FinPrimeraPalabra(texto);
    const QString word = texto.left(end);
    // Words that no column may be named without quotes.
    static const QStringList reservadas{
        QStringLiteral("CREATE"),    QStringLiteral("PRIMARY"),    QStringLiteral("KEY"),
        QStringLiteral("INDEX"),     QStringLiteral("UNIQUE"),     QStringLiteral("FULLTEXT"),
        QStringLiteral("SPATIAL"),   QStringLiteral("CONSTRAINT"), QStringLiteral("FOREIGN"),
        QStringLiteral("CHECK"),     QStringLiteral("COLLATE"),    QStringLiteral("DEFAULT"),
        QStringLiteral("CHARACTER"),
    };
    if (reservadas.contains(word))
        return true;
    // A table option: a word and "=" (ENGINE=, TYPE=, AUTO_INCREMENT=, CHARSET=).
    const QString rest = TrimBlanks(texto.mid(end));
    // Blanks before the equals sign are allowed, so "ENGINE = InnoDB" is an option too. A column
    // line has its type at this place and never an equals sign.
    return rest.startsWith('=');
}

// --- The column as the definition declares it ---------------------------------------------------

// A type in one form for both sides: capitals, no blanks inside parentheses, integer display
// widths dropped (servers differ in showing them), and the usual synonyms under one name.
QString NormalizaTipo(const QString &tipo)
{
    // The result is for comparing and must not be put in a statement: the capitals and the lost
    // blanks also reach the values of an ENUM. For example "int(11) unsigned" becomes "INT
    // UNSIGNED" and "decimal(10, 2)" becomes "DECIMAL(10,2)".
    QString t = AsciiUpperCase(TrimBlanks(tipo));
    QString compact;
    int depth = 0;
    for (const QChar c : t) {
        if (c == '(')
            ++depth;
        else if (c == ')')
            --depth;
        // Blanks go only while a parenthesis is open. Those outside separate the type from
        // UNSIGNED and the like, and are later reduced to one by simplified().
        if (depth > 0 && EsBlanco(c))
            continue;
        compact += c;
    }
    t = compact.simplified();
    static const QRegularExpression integer(QStringLiteral(
        "^(TINYINT|SMALLINT|MEDIUMINT|INTEGER|INT|BIGINT|YEAR)\\b(\\(\\d+\\))?(.*)$"));
    QRegularExpressionMatch m = integer.match(t);
    if (m.hasMatch()) {
        QString base = m.captured(1);
        if (base == QLatin1String("INTEGER"))
            base = QStringLiteral("INT");
        // The width in the second group is left out and what follows it is kept, so INTEGER, INT
        // and int(11) all end as INT, while UNSIGNED still counts as a difference.
        return base + m.captured(3);
    }
    static const QRegularExpression boolean(QStringLiteral("^(BOOLEAN|BOOL)\\b(.*)$"));
    m = boolean.match(t);
    // BOOL is the server's synonym for TINYINT(1). As the integer branch has dropped that width on
    // the other side, plain TINYINT is the form that matches.
    if (m.hasMatch())
        return QStringLiteral("TINYINT") + m.captured(2);
    static const QRegularExpression decimal(
        QStringLiteral("^(DECIMAL|DEC|NUMERIC|FIXED)\\b(\\((\\d+)(,(\\d+))?\\))?(.*)$"));
    m = decimal.match(t);
    if (m.hasMatch()) {
        // A precision or scale left out takes the server's default: DECIMAL gives DECIMAL(10,0)
        // and NUMERIC(8) gives DECIMAL(8,0), which is how the server reports such columns.
        const QString p = m.captured(3).isEmpty() ? QStringLiteral("10") : m.captured(3);
        const QString s = m.captured(5).isEmpty() ? QStringLiteral("0") : m.captured(5);
        return QStringLiteral("DECIMAL(%1,%2)").arg(p, s) + m.captured(6);
    }
    if (t == QLatin1String("JSON")) // MariaDB keeps a JSON column as LONGTEXT
        return QStringLiteral("LONGTEXT");
    // These types have length 1 when none is written. The pattern wants a blank or the end after
    // the word, so CHAR(20) passes by unchanged and CHAR becomes CHAR(1).
    static const QRegularExpression single(QStringLiteral("^(CHAR|BINARY|BIT)(\\s.*)?$"));
    m = single.match(t);
    if (m.hasMatch())
        return m.captured(1) + QStringLiteral("(1)") + m.captured(2);
    return t;
}

// The type the line declares: the word after the name (with a parenthesis that holds blanks,
// as in DECIMAL(10, 2) or ENUM('a', 'b')), INTEGER, SMALLINT and TINYINT with their widths, and
// UNSIGNED or ZEROFILL after it.
QString TipoDeclarado(const QString &texto)
{
    // Expects the line in capitals with the column name in front; the type is whatever follows the
    // name up to the first blank outside parentheses.
    const QString rest = TrimBlanks(texto.mid(FinPrimeraPalabra(texto)));
    qsizetype i = 0;
    int depth = 0;
    while (i < rest.size()) {
        const QChar c = rest.at(i);
        // Quoted values inside the parentheses are jumped over whole, so a parenthesis in a value,
        // as in ENUM('a)', 'b'), does not change the depth and cut the type short.
        if (EsComilla(c) && depth > 0) {
            const qsizetype end = FinDeComillas(rest, i);
            i = end < 0 ? rest.size() : end;
            continue;
        }
        if (c == '(')
            ++depth;
        else if (c == ')')
            --depth;
        else if (EsBlanco(c) && depth <= 0)
            break;
        ++i;
    }
    QString tipo = rest.left(i);
    // The widths added here are the server's usual ones for signed columns. NormalizaTipo drops
    // them again on both sides, so they do not by themselves make a column differ.
    if (tipo == QLatin1String("INTEGER"))
        tipo = QStringLiteral("INT(11)");
    else if (tipo == QLatin1String("SMALLINT"))
        tipo = QStringLiteral("SMALLINT(6)");
    else if (tipo == QLatin1String("TINYINT"))
        tipo = QStringLiteral("TINYINT(4)");
    const QStringList after = rest.mid(i).simplified().split(' ', Qt::SkipEmptyParts);
    const bool zerofill =
        after.value(0) == QLatin1String("ZEROFILL") || after.value(1) == QLatin1String("ZEROFILL");
    // The server makes a ZEROFILL column UNSIGNED by itself and reports both words. Adding
    // UNSIGNED here lets "INT ZEROFILL" match "int(10) unsigned zerofill".
    if (after.value(0) == QLatin1String("UNSIGNED") || zerofill)
        tipo += QStringLiteral(" UNSIGNED");
    if (zerofill)
        tipo += QStringLiteral(" ZEROFILL");
    return tipo;
}

// A default in one form for both sides: CURRENT_TIMESTAMP however written, numbers by value.
QString NormalizaDefecto(const QString &value)
{
    const QString v = AsciiUpperCase(TrimBlanks(value));
    static const QRegularExpression now(
        QStringLiteral("^(CURRENT_TIMESTAMP|NOW|LOCALTIME|LOCALTIMESTAMP)(\\(\\s*\\))?$"));
    // The server may report the current time with or without parentheses, and the definition may
    // use a synonym such as NOW(). One name for all of them avoids a CHANGE COLUMN on each check.
    if (now.match(v).hasMatch())
        return QStringLiteral("CURRENT_TIMESTAMP");
    bool ok = false;
    const double number = v.toDouble(&ok);
    // The first character must look like a number, so that a word which happens to parse as one
    // stays text. With it, 0.00 and 0 both give "0", and 1.50 gives "1.5"; a date fails the
    // conversion and is compared as text.
    if (ok && !v.isEmpty() &&
        (v.at(0).isDigit() || v.at(0) == '-' || v.at(0) == '+' || v.at(0) == '.'))
        return QString::number(number, 'g', 17);
    return v;
}

// The value of the line's DEFAULT clause in capitals, without its quotes; none without one.
std::optional<QString> DefectoDeclarado(const QString &cuerpo, const QString &tipo)
{
    // Expects the part of the line before its COMMENT, in capitals, so that the word DEFAULT
    // inside a comment is not taken for the clause. No clause gives nullopt, which differs from
    // DEFAULT '' with its empty value; Columna treats the two differently.
    qsizetype start = -1;
    qsizetype p = cuerpo.indexOf(QLatin1String("DEFAULT "));
    if (p >= 0) {
        start = p + 8;
        while (start < cuerpo.size() && EsBlanco(cuerpo.at(start)))
            ++start;
    } else if ((p = cuerpo.indexOf(QLatin1String("DEFAULT\""))) >= 0 ||
               (p = cuerpo.indexOf(QLatin1String("DEFAULT'"))) >= 0) {
        // The quote follows the word directly, as in DEFAULT'0', so the value starts 7 characters
        // on, at the quote itself, and the quoted branch below reads it.
        start = p + 7;
    }
    if (start < 0)
        return std::nullopt;
    QString value;
    if (start < cuerpo.size() && EsComilla(cuerpo.at(start))) {
        const qsizetype end = FinDeComillas(cuerpo, start);
        value = end < 0 ? QString() : SinComillas(cuerpo.mid(start, end - start));
    } else {
        qsizetype end = start;
        while (end < cuerpo.size() && !EsBlanco(cuerpo.at(end)))
            ++end;
        value = cuerpo.mid(start, end - start);
    }
    value = AsciiUpperCase(TrimBlanks(value));
    // The server reports a zero time or date in full, so a declared 0 is written out the same way.
    // NormalizaDefecto could not match them, since "00:00:00" is not a number.
    if (tipo == QLatin1String("TIME") && value == QLatin1String("0"))
        value = QStringLiteral("00:00:00");
    if (tipo == QLatin1String("DATE") && value == QLatin1String("0"))
        value = QStringLiteral("0000-00-00");
    return value;
}

// The line's COMMENT in capitals; empty without one.
QString ComentarioDeclarado(const QString &texto)
{
    // The capitals serve to find the word; the text itself is cut from the original at the same
    // positions. The pattern asks for a quote after COMMENT, so the bare word elsewhere in the
    // line is passed over.
    const QString upper = AsciiUpperCase(texto);
    static const QRegularExpression comment(QStringLiteral("COMMENT\\s*(['\"])"));
    const QRegularExpressionMatch m = comment.match(upper);
    if (!m.hasMatch())
        return {};
    const qsizetype open = m.capturedStart(1);
    const qsizetype end = FinDeComillas(texto, open);
    // Without a closing quote the opening one is added at the end, because SinComillas drops the
    // last character as the closing quote. Thus COMMENT 'abc still yields ABC.
    const QString quoted = end < 0 ? texto.mid(open) + texto.at(open) : texto.mid(open, end - open);
    return AsciiUpperCase(TrimBlanks(SinComillas(quoted)));
}

bool TieneLlavePrimaria(TZConnection *connection, const QString &tabla)
{
    return RevisaDBMySQL::ExisteIndice(connection, tabla, QStringLiteral("PRIMARY"));
}

// One index of the table as the server lists it: its columns in order (with a prefix length as
// "(n)") and its kind ("UNIQUE ", "FULLTEXT ", "SPATIAL " or empty).
struct TIndiceServidor {
    // Each entry has the form ColumnasDeIndice produces, such as "NOMBRE(10)", so the two lists
    // can be compared directly, order included.
    QStringList Columnas;
    // The trailing blank lets the kind be put straight in front of INDEX in a statement, and an
    // empty kind then leaves no stray blank.
    QString Clase;
};

// SHOW INDEX returns one row per column of each index, so the rows of the wanted name are gathered
// into one record. No such row gives nullopt, which Indice takes as the order to create the index.
std::optional<TIndiceServidor> LeeIndice(TZConnection *connection, const QString &tabla,
                                         const QString &nombre)
{
    std::unique_ptr<TVMKZQuery> q =
        AbreQry(connection, QStringLiteral("SHOW INDEX FROM ") + NombreSQL(tabla));
    TField *key = q->FieldByName(QStringLiteral("Key_name"));
    TField *seq = q->FieldByName(QStringLiteral("Seq_in_index"));
    TField *column = q->FieldByName(QStringLiteral("Column_name"));
    TField *sub = q->FieldByName(QStringLiteral("Sub_part"));
    TField *nonUnique = q->FieldByName(QStringLiteral("Non_unique"));
    TField *type = q->FieldByName(QStringLiteral("Index_type"));
    const QString wanted = Mayusculas(nombre);
    std::vector<std::pair<int, QString>> columns;
    TIndiceServidor index;
    for (q->First(); !q->Eof(); q->Next()) {
        if (Mayusculas(key->AsString()) != wanted)
            continue;
        QString c = Mayusculas(column->AsString());
        // Sub_part is null when the whole column is indexed; otherwise it is the prefix length,
        // and a change from Nombre(10) to Nombre(20) has to count as a difference.
        if (!sub->IsNull())
            c += '(' + sub->AsString() + ')';
        columns.emplace_back(seq->AsInteger(), c);
        const QString t = Mayusculas(type->AsString());
        if (t == QLatin1String("FULLTEXT") || t == QLatin1String("SPATIAL"))
            index.Clase = t + ' ';
        else if (nonUnique->AsInteger() == 0)
            index.Clase = QStringLiteral("UNIQUE ");
    }
    if (columns.empty())
        return std::nullopt;
    // The position within the index is the first of each pair, so sorting restores the index order
    // whatever order the rows came in.
    std::sort(columns.begin(), columns.end());
    for (const auto &c : columns)
        index.Columnas << c.second;
    return index;
}

// The column names of a key or index text "a, `b`(10) DESC": each in capitals, without quotes,
// blanks or its order.
QStringList ColumnasDeIndice(const QString &text)
{
    QStringList out;
    for (QString part : text.split(',')) {
        part = Mayusculas(part);
        part.remove('`');
        static const QRegularExpression order(QStringLiteral("\\s+(ASC|DESC)$"));
        // The order word goes before the remaining blanks do: once those are removed, "b DESC"
        // would read BDESC and the pattern would no longer find it. Removing them then turns "b
        // (10)" into B(10), the form LeeIndice gives.
        part.remove(order);
        part.remove(' ');
        if (!part.isEmpty())
            out << part;
    }
    return out;
}

// The text inside the parenthesis that opens at `open`, up to its matching ")".
QString DentroDeParentesis(const QString &s, qsizetype open)
{
    int depth = 0;
    for (qsizetype i = open; i < s.size(); ++i) {
        if (s.at(i) == '(') {
            // Counting the depth lets a prefix length stay inside the result: from "(Nombre(10),
            // Fecha)" comes "Nombre(10), Fecha", not a text cut at the first closing parenthesis.
            ++depth;
        } else if (s.at(i) == ')' && --depth == 0) {
            return s.mid(open + 1, i - open - 1);
        } else if (EsComilla(s.at(i)) || s.at(i) == '`') {
            const qsizetype end = FinDeComillas(s, i);
            if (end < 0)
                break;
            // The loop adds one to i, so this makes the next step start just after the closing
            // quote.
            i = end - 1;
        }
    }
    // Reached when the parenthesis or a quote inside it is never closed; all that follows the
    // opening one is then given back.
    return s.mid(open + 1);
}

// The table that a CREATE line names: the word after TABLE, past TEMPORARY and IF NOT EXISTS.
QString NombreDeTabla(const QString &line)
{
    static const QRegularExpression re(
        QStringLiteral("^CREATE\\s+(?:TEMPORARY\\s+)?TABLE\\s+(?:IF\\s+NOT\\s+EXISTS\\s+)?"
                       "(`[^`]*`|[^\\s(]+)"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(TrimBlanks(line));
    // A line that does not have this form falls back on its third word, the place of the name in
    // "CREATE TABLE name".
    if (!m.hasMatch())
        return PalabraN(line, 3);
    const QString name = m.captured(1);
    return name.startsWith('`') ? SinComillas(name) : name;
}

// The column a line declares, as written: its first word, without its quotes.
QString NombreDeColumna(const QString &original)
{
    const QString word = original.left(FinPrimeraPalabra(original));
    if (word.startsWith('`') || word.startsWith('"'))
        return SinComillas(word);
    // PalabraN takes off a stray quote or comma that may still cling to an unquoted name.
    return PalabraN(word, 1);
}

// --- One run ------------------------------------------------------------------------------------

class TRevision
{
public:
    // An object serves for one run: the declared columns and foreign keys gather in its lists and
    // are not cleared. It keeps a reference to the definition and the bare connection pointer, so
    // both must outlive it.
    TRevision(TDBObjectDefinition &def, TZConnection *connection, bool eliminaCampos, int row)
        : m_Def(def), m_Connection(connection), m_EliminaCampos(eliminaCampos), m_Row(row)
    {
    }

    void Ejecuta(const QStringList &tablas);

private:
    void Columna(const QString &original, const QString &texto);
    void LlavePrimaria(const QString &original);
    void Indice(const QString &original, const QString &texto);
    void Finaliza();
    QString Alter() const { return QStringLiteral("ALTER TABLE ") + NombreSQL(m_Tabla); }

    TDBObjectDefinition &m_Def;
    TZConnection *m_Connection;
    bool m_EliminaCampos;
    int m_Row;
    QString m_Tabla;
    // The columns as they were before the first change. The list is not read again, so columns
    // added during the run are not in it and the final dropping looks only at those that were
    // there at the start.
    TCampos m_Campos;
    // Filled by Columna and read by Finaliza, which keeps each column named here. Dropping columns
    // before all lines have been read would therefore lose declared ones.
    QStringList m_Declarados; // in capitals
    // The engine compared with the server's when no line of the definition names one; an existing
    // table with another engine is then altered to this one.
    QString m_Motor = QStringLiteral("MyISAM");
    TLlaves m_LlavesDef;
    // Runs parallel to m_LlavesDef: the same index gives the parsed key for comparing and the text
    // to send. The two must grow together.
    QStringList m_TextosLlavesDef; // each foreign key's line as written
};

void TRevision::Ejecuta(const QStringList &tablas)
{
    for (const QString &line : std::as_const(m_Def)) {
        if (AsciiUpperCase(TrimBlanks(line)).left(6) == QLatin1String("CREATE")) {
            m_Tabla = NombreDeTabla(line);
            break;
        }
    }
    // The name found is written back into the caller's definition, replacing whatever name it
    // held.
    m_Def.SetNombre(m_Tabla);
    if (!m_Tabla.isEmpty())
        AgregaTablaPropia(m_Tabla);

    // A missing table is created from the whole text in one statement, keys and indexes included,
    // so nothing is left to compare and the routine ends there.
    if (!tablas.contains(m_Tabla, Qt::CaseInsensitive)) {
        const QString sql = m_Def.Text();
        try {
            EjecutaCambio(m_Connection, sql);
        } catch (const std::exception &e) {
            GuardaDiagnostico(QStringLiteral("CreateTable_"), m_Tabla, sql, e);
            MessageDlg(QStringLiteral("No fué posiblñe crear la tabla: ") + m_Tabla + kCRLF +
                           QStringLiteral("Error: ") + ExceptionClassName(e) + kCRLF +
                           QString::fromUtf8(e.what()),
                       mtError, mbOK);
            // The bare throw passes on the same exception with its own type, after the diagnostic
            // file is written and the user told.
            throw;
        }
        return;
    }

    // Lines are applied in the definition's order, so a column is added before an index or key
    // line further down that names it. Foreign keys are just gathered here and wait for Finaliza,
    // when the columns and the engine are settled.
    m_Campos = LeeCamposTabla(m_Tabla, m_Connection);
    if (m_Row >= 0)
        SetProgressMax(m_Row, int(m_Def.size()));
    for (const QString &line : std::as_const(m_Def)) {
        QString original = TrimBlanks(line);
        // Two forms of the same line are carried along: texto for searching and comparing,
        // original for the statement. Both lose the same outer blanks and comma and keep their
        // length, so a position found in one holds in the other, which Indice relies on.
        QString texto = TrimBlanks(MayusculasSinComentario(original));
        if (original.endsWith(','))
            original = TrimBlanks(original.chopped(1));
        if (texto.endsWith(','))
            texto = TrimBlanks(texto.chopped(1));
        if (!texto.isEmpty()) {
            if (!EsLineaEstructura(texto)) {
                Columna(original, texto);
            } else {
                static const QRegularExpression engine(
                    QStringLiteral("\\bENGINE\\s*=\\s*([\\w$]+)"),
                    QRegularExpression::CaseInsensitiveOption);
                const QRegularExpressionMatch m = engine.match(original);
                if (m.hasMatch())
                    m_Motor = m.captured(1);
                else if (texto.contains(QLatin1String("PRIMARY KEY")))
                    LlavePrimaria(original);
                else if (texto.contains(QLatin1String("FOREIGN KEY"))) {
                    // LeeLlaveForanea puts columns and tables in capitals, which is fine for
                    // comparing; the line as written is stored beside it for the ADD.
                    m_LlavesDef.push_back(LeeLlaveForanea(original));
                    m_TextosLlavesDef << original;
                } else if (texto.contains(QLatin1String("INDEX")))
                    Indice(original, texto);
            }
        }
        if (m_Row >= 0)
            StepProgress(m_Row, 1, QString());
    }
    Finaliza();
}

void TRevision::Columna(const QString &original, const QString &texto)
{
    // The name is noted as declared before anything is sent, so the column counts as wanted
    // whether it is added, changed or already right.
    const QString nombre = NombreDeColumna(original);
    m_Declarados << AsciiUpperCase(nombre);
    // What follows the name, for the searches: a name may hold the words searched for.
    const QString resto = texto.mid(FinPrimeraPalabra(texto));
    // The searches below stop at the comment, so a comment that says "NOT NULL" or "DEFAULT 0"
    // cannot pass for part of the declaration.
    const qsizetype comment = resto.indexOf(QLatin1String("COMMENT"));
    const QString cuerpo = comment < 0 ? resto : resto.left(comment);
    const bool autoIncrement = cuerpo.contains(QLatin1String("AUTO_INCREMENT"));

    const int i = IndiceCampo(nombre, m_Campos);
    if (i < 0) {
        QStringList sql{Alter()};
        if (autoIncrement) {
            // An auto-increment column must be the key: it takes the place of the old one.
            if (TieneLlavePrimaria(m_Connection, m_Tabla))
                sql << QStringLiteral("DROP PRIMARY KEY,");
            static const QRegularExpression first(QStringLiteral("\\bFIRST\\b"));
            // All clauses go in one ALTER TABLE, because the server refuses an auto-increment
            // column that is not a key at the end of the statement. A new ID gives: DROP PRIMARY
            // KEY, if there is one, ADD COLUMN ID int(11) NOT NULL auto_increment FIRST, ADD
            // PRIMARY KEY (`ID`). LlavePrimaria later reads the server afresh and finds that key
            // in place.
            sql << QStringLiteral("ADD COLUMN ") + original +
                       (first.match(cuerpo).hasMatch() ? QString() : QStringLiteral(" FIRST"));
            sql << QStringLiteral(",ADD PRIMARY KEY  (") + QuoteIdentifier(nombre) + ')';
        } else {
            sql << QStringLiteral("ADD COLUMN ") + original;
        }
        EjecutaCambio(m_Connection, sql.join(kCRLF));
        return;
    }

    const TCampo &campo = m_Campos.at(size_t(i));
    const QString tipo = TipoDeclarado(texto);
    // The tests run from type to comment, and each later one is skipped once a difference is
    // known, since a single CHANGE COLUMN carries the whole line anyway.
    bool differs = NormalizaTipo(campo.Tipo) != NormalizaTipo(tipo);
    bool agregaLlave = false;
    if (!differs && autoIncrement && !campo.Extra.contains(QLatin1String("AUTO_INCREMENT"))) {
        differs = true;
        agregaLlave = true;
    }
    if (!differs) {
        // A key column is NOT NULL whether the definition says so or not.
        const bool notNull = cuerpo.contains(QLatin1String("NOT NULL"));
        // A line that does not say NOT NULL allows nulls. So "Edad INT" differs from a server
        // column that refuses them, while "ID INT" on a primary key column does not, as the server
        // forces NOT NULL there.
        differs = (campo.AceptaNulos && notNull) ||
                  (!campo.AceptaNulos && !notNull && campo.Llave != QLatin1String("PRI"));
    }
    if (!differs) {
        const std::optional<QString> defecto = DefectoDeclarado(cuerpo, AsciiUpperCase(tipo));
        if (defecto) {
            // DEFAULT NULL is read as the word NULL, and LeeCamposTabla stores that same word for
            // a null default, so the two agree without a case of their own.
            differs = NormalizaDefecto(*defecto) != NormalizaDefecto(campo.Defecto);
        } else {
            static const QRegularExpression null(QStringLiteral("\\bNULL\\b"));
            // With no DEFAULT clause the default is compared only if the line says NULL by itself,
            // as in "Extra BLOB NULL", which means a null default. NOT NULL holds the same word
            // and has to be ruled out.
            if (null.match(cuerpo).hasMatch() && !cuerpo.contains(QLatin1String("NOT NULL")))
                differs = AsciiUpperCase(campo.Defecto) != QLatin1String("NULL");
        }
    }
    if (!differs)
        differs = ComentarioDeclarado(resto) != AsciiUpperCase(campo.Comentario);
    if (!differs)
        return;

    QStringList sql{Alter()};
    // Making the column auto-increment needs it as a key, and a table has one primary key at most,
    // so an existing one is dropped in the same statement that adds the new one.
    if (agregaLlave && TieneLlavePrimaria(m_Connection, m_Tabla))
        sql << QStringLiteral("DROP PRIMARY KEY,");
    // CHANGE COLUMN wants the old name and then a full declaration. The line already starts with
    // the column's name, so the name appears twice and the column keeps it.
    sql << QStringLiteral("CHANGE COLUMN ") + QuoteIdentifier(nombre) + ' ' + original;
    if (agregaLlave)
        sql << QStringLiteral(",ADD PRIMARY KEY  (") + QuoteIdentifier(nombre) + ')';
    EjecutaCambio(m_Connection, sql.join(kCRLF));
}

void TRevision::LlavePrimaria(const QString &original)
{
    const qsizetype open = original.indexOf('(');
    const qsizetype close = original.indexOf(')');
    // Needs at least one character between the parentheses; a line without them, or with "()",
    // leaves the table's key alone.
    if (open < 0 || close < open + 2)
        return;
    QStringList parts;
    for (QString p : original.mid(open + 1, close - open - 1)
                         .split(QRegularExpression(QStringLiteral("[,\\s]+")))) {
        p.remove('`');
        if (!p.isEmpty())
            parts << p;
    }
    // The wanted key becomes one text such as "ID,LINEA" to be compared with the server's. The
    // parts themselves stay as written for the statement.
    const QString wanted = AsciiUpperCase(parts.join(','));

    std::unique_ptr<TVMKZQuery> q =
        AbreQry(m_Connection, QStringLiteral("SHOW INDEX FROM ") + NombreSQL(m_Tabla));
    TField *key = q->FieldByName(QStringLiteral("Key_name"));
    TField *seq = q->FieldByName(QStringLiteral("Seq_in_index"));
    TField *column = q->FieldByName(QStringLiteral("Column_name"));
    std::vector<std::pair<int, QString>> columns;
    for (q->First(); !q->Eof(); q->Next())
        if (Mayusculas(key->AsString()) == QLatin1String("PRIMARY"))
            columns.emplace_back(seq->AsInteger(), Mayusculas(column->AsString()));
    // The rows are copied by now, and the query with its fields is freed before an ALTER on the
    // same table goes out over this connection.
    q.reset();
    // The key's columns in the key's own order, which is what makes it this key.
    std::sort(columns.begin(), columns.end());
    QStringList current;
    for (const auto &c : columns)
        current << c.second;
    const QString actual = current.join(',');
    if (actual == wanted)
        return;

    QStringList quoted;
    for (const QString &p : parts)
        quoted << QuoteIdentifier(p);
    const QString add = QStringLiteral("PRIMARY KEY(") + quoted.join(',') + ')';
    // Equal texts have returned above, so at least one side is not empty here. Both filled: the
    // key is replaced in one statement, and a failure leaves the old one. Only the definition's
    // filled: it is added. Only the server's filled: it is dropped.
    if (!actual.isEmpty() && !wanted.isEmpty())
        EjecutaCambio(m_Connection, Alter() + QStringLiteral(" DROP PRIMARY KEY, ADD ") + add);
    else if (actual.isEmpty())
        EjecutaCambio(m_Connection, Alter() + QStringLiteral(" ADD ") + add);
    else
        EjecutaCambio(m_Connection, Alter() + QStringLiteral(" DROP PRIMARY KEY"));
}

void TRevision::Indice(const QString &original, const QString &texto)
{
    // The position comes from the capitals and is used on the original text, which has the same
    // length. The name lies between the word INDEX, 5 characters long, and the parenthesis: "INDEX
    // iFecha (Fecha)" gives iFecha.
    const qsizetype at = texto.indexOf(QLatin1String("INDEX"));
    const qsizetype open = original.indexOf('(', at);
    if (open < 0)
        return;
    const QString columnas = TrimBlanks(DentroDeParentesis(original, open));
    const QStringList wantedColumns = ColumnasDeIndice(columnas);
    QString nombre = TrimBlanks(original.mid(at + 5, open - at - 5));
    if (nombre.isEmpty()) {
        // An index written without a name gets its first column's, as the server names it.
        nombre = wantedColumns.value(0);
        // The name is taken from the column list, where a prefix length may cling to it;
        // NOMBRE(10) has to become NOMBRE to serve as an index name.
        static const QRegularExpression prefix(QStringLiteral("\\(\\d+\\)$"));
        nombre.remove(prefix);
    }
    // Only the words before INDEX decide the kind, so an index or column whose name contains
    // UNIQUE is not mistaken for a unique index.
    const QString head = texto.left(at);
    const QString clase = head.contains(QLatin1String("UNIQUE"))     ? QStringLiteral("UNIQUE ")
                          : head.contains(QLatin1String("FULLTEXT")) ? QStringLiteral("FULLTEXT ")
                          : head.contains(QLatin1String("SPATIAL"))  ? QStringLiteral("SPATIAL ")
                                                                     : QString();
    const std::optional<TIndiceServidor> current = LeeIndice(m_Connection, m_Tabla, nombre);
    // The lists are compared in order, since an index on (A, B) is not the same as one on (B, A).
    if (current && current->Columnas == wantedColumns && current->Clase == clase)
        return;
    const QString name = NombreSQL(nombre);
    if (current)
        // Dropped and made again in one statement: a failure leaves the old index.
        EjecutaCambio(m_Connection, Alter() + QStringLiteral(" DROP INDEX ") + name +
                                        QStringLiteral(", ADD ") + clase +
                                        QStringLiteral("INDEX ") + name + QStringLiteral(" (") +
                                        columnas + ')');
    else
        EjecutaCambio(m_Connection, QStringLiteral("CREATE ") + clase + QStringLiteral("INDEX ") +
                                        name + QStringLiteral(" ON ") + NombreSQL(m_Tabla) +
                                        QStringLiteral(" (") + columnas + ')');
}

void TRevision::Finaliza()
{
    // Runs after all lines are done. The order of its steps matters: the engine first, because
    // MyISAM does not keep foreign keys, then old foreign keys out, new ones in, and at last the
    // undeclared columns, which an old foreign key might still hold.
    std::unique_ptr<TVMKZQuery> q =
        AbreQry(m_Connection, QStringLiteral("show create table ") + NombreSQL(m_Tabla));
    // The second column of the result holds the CREATE statement; the first is the table's name.
    const QString create = q->Fields(1)->AsString();
    q.reset();

    // The server writes each constraint on a line of its own.
    TLlaves llavesTabla;
    for (const QString &line : create.split('\n')) {
        QString t = TrimBlanks(line);
        if (t.endsWith(','))
            t.chop(1);
        if (Mayusculas(t).startsWith(QLatin1String("CONSTRAINT")) &&
            Mayusculas(t).contains(QLatin1String("FOREIGN KEY")))
            llavesTabla.push_back(LeeLlaveForanea(t));
    }

    static const QRegularExpression engine(QStringLiteral("ENGINE=([^\\s;]*)"));
    const QString motor = engine.match(create).captured(1);
    if (AsciiUpperCase(motor) != AsciiUpperCase(m_Motor))
        EjecutaCambio(m_Connection, Alter() + QStringLiteral(" ENGINE=") + m_Motor);

    const auto matches = [](const TLlave &k, const TLlaves &list) {
        return std::any_of(list.cbegin(), list.cend(),
                           [&k](const TLlave &o) { return CamposIguales(k, o); });
    };
    // Going from the last to the first lets an element be erased without shifting those still to
    // be visited. The test compares before it subtracts, so with an unsigned counter an empty list
    // ends at once.
    for (auto it = llavesTabla.size(); it-- > 0;) {
        if (matches(llavesTabla[it], m_LlavesDef))
            continue;
        EjecutaCambio(m_Connection, QStringLiteral("ALTER TABLE ") + NombreSQL(m_Tabla) +
                                        QStringLiteral(" DROP FOREIGN KEY ") +
                                        QuoteIdentifier(llavesTabla[it].Nombre));
        // The list must keep matching the server, because the loop below adds each declared key
        // not found in it. Dropping before adding also lets a changed key use its old constraint
        // name again.
        llavesTabla.erase(llavesTabla.begin() + qsizetype(it));
    }
    for (size_t i = 0; i < m_LlavesDef.size(); ++i)
        if (!matches(m_LlavesDef[i], llavesTabla))
            EjecutaCambio(m_Connection,
                          Alter() + QStringLiteral(" ADD ") + m_TextosLlavesDef.at(qsizetype(i)));

    if (!m_EliminaCampos)
        return;
    for (const TCampo &campo : m_Campos) {
        // The stored names are in capitals and so are the declared ones. Each remaining column
        // goes in a statement of its own, so when one fails, those dropped before it stay dropped.
        if (m_Declarados.contains(campo.Nombre, Qt::CaseInsensitive))
            continue;
        try {
            EjecutaCambio(m_Connection, Alter() + QStringLiteral(" DROP COLUMN ") +
                                            QuoteIdentifier(campo.Nombre));
        } catch (const std::exception &e) {
            // The new exception names the column and table and carries the class and message of
            // the first one, which it replaces for the caller.
            throw EDatabaseError(QStringLiteral("No se logro eliminar los campos ") + campo.Nombre +
                                 QStringLiteral(" de la tabla ") + m_Tabla + kCRLF +
                                 TextoExcepcion(e));
        }
    }
}

} // namespace

// --- Reading the server and the definition --------------------------------------------------

TCampos LeeCamposTabla(const QString &Tabla, TZConnection *Connection)
{
    TCampos campos;
    std::unique_ptr<TVMKZQuery> q =
        AbreQry(Connection, QStringLiteral("SHOW FULL COLUMNS FROM ") + NombreSQL(Tabla));
    TField *field = q->FieldByName(QStringLiteral("Field"));
    TField *type = q->FieldByName(QStringLiteral("Type"));
    TField *null = q->FieldByName(QStringLiteral("Null"));
    TField *key = q->FieldByName(QStringLiteral("Key"));
    TField *def = q->FieldByName(QStringLiteral("Default"));
    TField *comment = q->FieldByName(QStringLiteral("Comment"));
    TField *extra = q->FieldByName(QStringLiteral("Extra"));
    for (q->First(); !q->Eof(); q->Next()) {
        TCampo c;
        c.Nombre = Mayusculas(field->AsString());
        c.Tipo = TrimBlanks(type->AsString());
        c.AceptaNulos = Mayusculas(null->AsString()) == QLatin1String("YES");
        c.Llave = TrimBlanks(key->AsString());
        // A null default is stored as the word NULL, which keeps it apart from an empty default,
        // stored as an empty text.
        c.Defecto = def->IsNull() ? QStringLiteral("NULL") : TrimBlanks(def->AsString());
        c.Comentario = comment->IsNull() ? QString() : TrimBlanks(comment->AsString());
        c.Extra = Mayusculas(extra->AsString());
        campos.push_back(c);
    }
    return campos;
}

int IndiceCampo(const QString &Nombre, const TCampos &Campos)
{
    const QString wanted = Mayusculas(Nombre);
    // The first match wins. Columna takes -1 as the sign that the column is missing and has to be
    // added.
    for (size_t i = 0; i < Campos.size(); ++i)
        if (Mayusculas(Campos[i].Nombre) == wanted)
            return int(i);
    return -1;
}

QString PalabraN(QString S, int N)
{
    if (N <= 0)
        return {};
    QString result;
    for (int k = 0; k < N; ++k) {
        S = TrimBlanks(S);
        if (S.isEmpty()) {
            result.clear();
            break;
        }
        qsizetype blank = 0;
        while (blank < S.size() && !EsBlanco(S.at(blank)))
            ++blank;
        if (blank < S.size()) {
            // A word followed by a blank is cut off, so the next pass sees the rest: for N of 3,
            // "CREATE TABLE Clientes (" loses CREATE, then TABLE, and gives Clientes.
            result = S.left(blank);
            S = S.mid(blank + 1);
        } else {
            // The last word is not taken off the text, so further passes find it again: N of 5 on
            // "a b" gives b.
            result = S;
        }
    }
    const auto trimmable = [](QChar c) {
        return c.unicode() == 0xB4 || c == '`' || c == '\'' || c == '"' || c == ',';
    };
    if (!result.isEmpty() && trimmable(result.front()))
        result.remove(0, 1);
    // Emptiness is tested again because a result of one quote alone is already empty after the
    // first removal, and back() needs a character.
    if (!result.isEmpty() && trimmable(result.back()))
        result.chop(1);
    return result;
}

QString MayusculasSinComentario(const QString &S)
{
    const qsizetype p = AsciiUpperCase(S).indexOf(QLatin1String("COMMENT"));
    if (p < 0)
        return AsciiUpperCase(S);
    // Cutting S at a position found in its capitals works because the conversion keeps the length.
    // The comment's own letters stay as written.
    return AsciiUpperCase(S.left(p)) + S.mid(p);
}

TLlave LeeLlaveForanea(const QString &Texto)
{
    TLlave k;
    QString t = Texto;
    t.remove('`');
    qsizetype p = AsciiUpperCase(t).indexOf(QLatin1String("CONSTRAINT"));
    if (p >= 0) {
        t = TrimBlanks(t.mid(p + 10));
        const qsizetype blank = t.indexOf(' ');
        // The name is the word after CONSTRAINT and keeps its letter case, since it goes into DROP
        // FOREIGN KEY. Without a CONSTRAINT it stays empty.
        k.Nombre = blank >= 0 ? t.left(blank) : QString();
    }
    p = AsciiUpperCase(t).indexOf(QLatin1String("FOREIGN KEY"));
    if (p < 0)
        return k;
    // From here on the text is in capitals, so the searches below need no case handling. "FOREIGN
    // KEY (ClienteID) REFERENCES Clientes (ID) ON DELETE CASCADE" leaves "(CLIENTEID) REFERENCES
    // CLIENTES (ID) ON DELETE CASCADE".
    t = AsciiUpperCase(TrimBlanks(t.mid(p + 11)));
    qsizetype close = t.indexOf(')');
    k.Columnas = t.mid(1, close < 0 ? -1 : close - 1);
    t = close < 0 ? QString() : TrimBlanks(t.mid(close + 1));
    if (t.startsWith(QLatin1String("REFERENCES")))
        t = TrimBlanks(t.mid(10));
    const qsizetype paren = t.indexOf('(');
    const qsizetype blank = t.indexOf(' ');
    // The table name ends at the blank or the parenthesis, whichever comes first, so CLIENTES (ID)
    // and CLIENTES(ID) read the same. In the second form the cut already takes the parenthesis
    // away, which is why the next step removes one only if it is still there.
    const qsizetype cut = paren < 0 ? blank : blank < 0 ? paren : std::min(paren, blank);
    k.TablaReferida = cut < 0 ? t : t.left(cut);
    t = cut < 0 ? QString() : TrimBlanks(t.mid(cut + 1));
    if (t.startsWith('('))
        t = t.mid(1);
    close = t.indexOf(')');
    k.ColumnasReferidas = close < 0 ? t : t.left(close);
    t = close < 0 ? QString() : TrimBlanks(t.mid(close + 1));
    // ON DELETE and ON UPDATE, in either order.
    const auto action = [&t](const char *clause) {
        const qsizetype at = t.indexOf(QLatin1String(clause));
        if (at < 0)
            return QString();
        const QString rest = TrimBlanks(t.mid(at + qsizetype(qstrlen(clause))));
        for (const char *a : {"RESTRICT", "CASCADE", "SET NULL", "NO ACTION"})
            if (rest.startsWith(QLatin1String(a)))
                return QString::fromLatin1(a);
        return QString();
    };
    k.AlBorrar = action("ON DELETE");
    k.AlActualizar = action("ON UPDATE");
    return k;
}

void RevisaTabla(TDBObjectDefinition &Def, TZConnection *Connection, const QStringList &Tablas,
                 bool EliminaCampos, int ProgressRow)
{
    // A new object for each call starts with empty lists, so nothing from one table's check
    // reaches the next.
    TRevision(Def, Connection, EliminaCampos, ProgressRow).Ejecuta(Tablas);
}
