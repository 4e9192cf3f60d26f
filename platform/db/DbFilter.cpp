// Filter expressions: a small recursive-descent parser (OR, AND, NOT, comparisons, LIKE,
// IS [NOT] NULL, parentheses) and their evaluation on a record's server texts.
#include "DbFilter.h"

#include <QDate>
#include <QRegularExpression>
#include <QTime>

#include <algorithm>
#include <cmath>

namespace
{

// Takes a fraction of a second ("...:ss.f" to "...:ss.ffffff", as TIME(n) and DATETIME(n) give
// it) off the text, as whole milliseconds.
int TakeFraction(QString &s)
{
    // The colon and two digits before the dot are required, so a plain decimal such as 3.5 is not
    // mistaken for a time.
    static const QRegularExpression fraction(QStringLiteral("(:\\d{2})\\.(\\d{1,6})$"));
    const QRegularExpressionMatch m = fraction.match(s);
    if (!m.hasMatch())
        return 0;
    // Padding and then cutting to three digits gives milliseconds without rounding: "5" becomes
    // 500, "12" becomes 120 and "123456" becomes 123.
    const int ms = (m.captured(2) + QStringLiteral("00")).left(3).toInt();
    s.chop(m.capturedLength(2) + 1);
    return ms;
}

// The fraction has to come off first, because the format matches whole seconds only. Adding it
// back cannot pass midnight, as it is at most 999 ms. A text outside the clock, such as
// "25:00:00", gives an invalid time, and callers then keep the text.
QTime ParseTimeText(const QString &text)
{
    QString s = text.trimmed();
    const int ms = TakeFraction(s);
    const QTime t = QTime::fromString(s, QStringLiteral("HH:mm:ss"));
    return t.isValid() ? t.addMSecs(ms) : QTime();
}

QDateTime ParseDateText(const QString &text)
{
    QString s = text;
    const int ms = TakeFraction(s);
    static const char *const kFormats[] = {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd",
                                           "dd/MM/yyyy HH:mm:ss", "dd/MM/yyyy"};
    // fromString wants the whole text to fit the format, so a date with a time cannot pass as a
    // bare date. A bare date becomes midnight.
    for (const char *f : kFormats) {
        const QDateTime dt = QDateTime::fromString(s, QLatin1String(f));
        if (dt.isValid())
            return QDateTime(dt.date(), dt.time().addMSecs(ms));
    }
    // Starts again from the original text, since s has already lost its fraction. A time alone is
    // put on the same fixed day that DbValueToDateTime uses, so two times compare by the clock.
    const QTime t = ParseTimeText(text);
    if (t.isValid())
        return QDateTime(QDate(1899, 12, 30), t);
    return {};
}

// There is no kind for keywords: AND, LIKE, NULL and the rest arrive as Name, and the parser tells
// them apart by where they stand.
enum class Tok { End, Name, Str, Num, Op, LParen, RParen };

// For Str and Name the text is already stripped of quotes or brackets, with doubled quotes reduced
// to one.
struct Token {
    Tok kind = Tok::End;
    QString text;
};

// Splits the filter into tokens on demand, one per call of Next, with m_P on the first character
// not yet used. Unfinished strings and names and unknown characters throw EDatabaseError.
class Lexer
{
public:
    explicit Lexer(const QString &s) : m_S(s) {}

    Token Next()
    {
        while (m_P < m_S.size() && m_S[m_P].isSpace())
            ++m_P;
        // The end can be asked for repeatedly; the position no longer moves.
        if (m_P >= m_S.size())
            return {Tok::End, {}};
        const QChar c = m_S[m_P];
        if (c == '(') {
            ++m_P;
            return {Tok::LParen, QStringLiteral("(")};
        }
        if (c == ')') {
            ++m_P;
            return {Tok::RParen, QStringLiteral(")")};
        }
        if (c == '\'') {
            QString out;
            ++m_P;
            for (;;) {
                if (m_P >= m_S.size())
                    throw EDatabaseError(QStringLiteral("Unterminated string in filter"));
                if (m_S[m_P] == '\'') {
                    // Two quotes in a row stand for one inside the text: 'it''s' gives it's. A
                    // single quote ends it.
                    if (m_P + 1 < m_S.size() && m_S[m_P + 1] == '\'') {
                        out += '\'';
                        m_P += 2;
                        continue;
                    }
                    ++m_P;
                    break;
                }
                out += m_S[m_P++];
            }
            return {Tok::Str, out};
        }
        // Brackets allow names with spaces or signs, such as [Order No]. The name runs to the
        // first closing bracket, and nothing inside is treated as an escape.
        if (c == '[') {
            const qsizetype end = m_S.indexOf(']', m_P + 1);
            if (end < 0)
                throw EDatabaseError(QStringLiteral("Unterminated field name in filter"));
            Token t{Tok::Name, m_S.mid(m_P + 1, end - m_P - 1)};
            m_P = end + 1;
            return t;
        }
        // The grammar has no arithmetic, so a minus directly before a digit can only be a sign and
        // is made part of the number.
        if (c.isDigit() || (c == '-' && m_P + 1 < m_S.size() && m_S[m_P + 1].isDigit()) ||
            (c == '.' && m_P + 1 < m_S.size() && m_S[m_P + 1].isDigit())) {
            const qsizetype start = m_P++;
            // Gathers characters without checking their order; a text like 1.2.3 comes out as one
            // token and is refused by the conversion in ParsePrimary.
            while (m_P < m_S.size() &&
                   (m_S[m_P].isDigit() || m_S[m_P] == '.' || m_S[m_P] == 'e' || m_S[m_P] == 'E'))
                ++m_P;
            return {Tok::Num, m_S.mid(start, m_P - start)};
        }
        if (c.isLetter() || c == '_') {
            const qsizetype start = m_P++;
            // A dot belongs to the name, so a qualified name is one token and has to equal a
            // field's name as a whole.
            while (m_P < m_S.size() && (m_S[m_P].isLetterOrNumber() || m_S[m_P] == '_' ||
                                        m_S[m_P] == '.' || m_S[m_P] == '$'))
                ++m_P;
            return {Tok::Name, m_S.mid(start, m_P - start)};
        }
        // The two-character operators stand first because the first match wins; with "<" ahead of
        // "<=", the "=" would be left over as a second operator.
        static const char *const kOps[] = {"<>", "!=", "<=", ">=", "=", "<", ">"};
        for (const char *op : kOps) {
            const QLatin1String o(op);
            if (QStringView(m_S).mid(m_P).startsWith(o)) {
                m_P += o.size();
                return {Tok::Op, QString(o)};
            }
        }
        throw EDatabaseError(QStringLiteral("Unexpected character '%1' in filter").arg(c));
    }

private:
    // A reference, not a copy: the text has to outlive the lexer, which holds for the length of
    // TFilterExpr::Parse.
    const QString &m_S;
    qsizetype m_P = 0;
};

// --- Nodes --------------------------------------------------------------------------------------

struct FieldNode : TFilterExpr {
    // The position in the field list given to Parse. The getter used for evaluation has to number
    // its values in the same order.
    int index;
    TFieldType type;
    FieldNode(int i, TFieldType t) : index(i), type(t) {}
    QVariant Eval(const Getter &get) const override { return DbTextToValue(type, get(index)); }
};

// A literal. The word NULL is held as an invalid QVariant, so comparing anything with it gives
// unknown; testing for NULL takes IS NULL.
struct ConstNode : TFilterExpr {
    QVariant value;
    explicit ConstNode(QVariant v) : value(std::move(v)) {}
    QVariant Eval(const Getter &) const override { return value; }
};

// -1, 0, 1; nullopt when the two cannot be compared (NULL on either side).
std::optional<int> CompareValues(const QVariant &a, const QVariant &b)
{
    if (a.isNull() || b.isNull())
        return std::nullopt;
    auto sign = [](double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); };
    const auto numeric = [](const QVariant &v, double &out) {
        switch (v.typeId()) {
        case QMetaType::Double:
        case QMetaType::LongLong:
        case QMetaType::Int:
        case QMetaType::Bool:
            out = v.toDouble();
            return true;
        // A text counts as a number only if all of it converts, apart from surrounding spaces.
        case QMetaType::QString: {
            bool ok = false;
            out = v.toString().trimmed().toDouble(&ok);
            return ok;
        }
        default:
            return false;
        }
    };
    const bool aText = a.typeId() == QMetaType::QString || a.typeId() == QMetaType::QByteArray;
    const bool bText = b.typeId() == QMetaType::QString || b.typeId() == QMetaType::QByteArray;
    double x = 0, y = 0;
    // Two texts are not compared as numbers even when both look like numbers: '10' sorts before
    // '9'. One numeric side is enough to compare by value, so the text '10' against the number 9
    // gives 1.
    if (!(aText && bText) && numeric(a, x) && numeric(b, y))
        return sign(x - y);
    const bool aDate = a.typeId() == QMetaType::QDateTime || a.typeId() == QMetaType::QDate ||
                       a.typeId() == QMetaType::QTime;
    const bool bDate = b.typeId() == QMetaType::QDateTime || b.typeId() == QMetaType::QDate ||
                       b.typeId() == QMetaType::QTime;
    // One date or time side is enough: a time field holding 08:30 equals the text '08:30:00', as
    // both become date-times on the same day. If the other side does not convert, the comparison
    // falls through to texts.
    if (aDate || bDate) {
        const QDateTime p = DbValueToDateTime(a), q = DbValueToDateTime(b);
        if (p.isValid() && q.isValid())
            return p < q ? -1 : (q < p ? 1 : 0);
    }
    const QString s = a.toString(), t = b.toString();
    // Compared by character code, with case: "B" comes before "a". The result is reduced to -1, 0
    // or 1 because compare promises only its sign.
    const int c = QString::compare(s, t, Qt::CaseSensitive);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

struct CompareNode : TFilterExpr {
    QString op;
    std::unique_ptr<TFilterExpr> l, r;
    CompareNode(QString o, std::unique_ptr<TFilterExpr> a, std::unique_ptr<TFilterExpr> b)
        : op(std::move(o)), l(std::move(a)), r(std::move(b))
    {
        // Reads l and r, not the parameters, which are empty after the moves. The depth is what
        // Checked tests later.
        m_Depth = 1 + std::max(l->Depth(), r->Depth());
    }
    QVariant Eval(const Getter &get) const override
    {
        const QVariant a = l->Eval(get), b = r->Eval(get);
        // Has to come before the "*" branch, which would otherwise take NULL for an empty text and
        // answer true or false instead of unknown.
        if (a.isNull() || b.isNull())
            return {};
        // A text ending in "*" compared with = (or <>) matches by its beginning.
        if ((op == "=" || op == "<>" || op == "!=") && b.typeId() == QMetaType::QString) {
            const QString pat = b.toString();
            if (pat.endsWith('*')) {
                // The left value is taken as text whatever its type, so an integer 120 matches
                // '12*'. A lone '*' leaves an empty beginning and matches any value that is not
                // NULL.
                const bool starts = a.toString().startsWith(pat.left(pat.size() - 1));
                return op == "=" ? starts : !starts;
            }
        }
        const std::optional<int> c = CompareValues(a, b);
        if (!c)
            return {};
        if (op == "=")
            return *c == 0;
        if (op == "<>" || op == "!=")
            return *c != 0;
        if (op == "<")
            return *c < 0;
        if (op == ">")
            return *c > 0;
        if (op == "<=")
            return *c <= 0;
        // Only ">=" is left: the lexer yields seven operators and the other six are handled above.
        return *c >= 0;
    }
};

// LIKE as a regular expression, built once while parsing and then reused for each record. Matching
// respects case, and the pattern has no way to escape % or _.
struct LikeNode : TFilterExpr {
    std::unique_ptr<TFilterExpr> l;
    QRegularExpression re;
    bool negated;
    LikeNode(std::unique_ptr<TFilterExpr> a, const QString &pattern, bool neg)
        : l(std::move(a)), negated(neg)
    {
        m_Depth = 1 + l->Depth();
        // The anchors make the pattern cover the whole text rather than a part of it: 'A_c%'
        // becomes \AA.c.*\z. Other characters are escaped, so a dot in the pattern means a dot.
        QString rx = QStringLiteral("\\A");
        for (QChar ch : pattern) {
            if (ch == '%')
                rx += QStringLiteral(".*");
            else if (ch == '_')
                rx += '.';
            else
                rx += QRegularExpression::escape(QString(ch));
        }
        rx += QStringLiteral("\\z");
        re.setPattern(rx);
        // Lets % and _ match line breaks too, as in memo texts.
        re.setPatternOptions(QRegularExpression::DotMatchesEverythingOption);
    }
    QVariant Eval(const Getter &get) const override
    {
        const QVariant a = l->Eval(get);
        // NULL stays unknown for NOT LIKE as well, so negating does not let NULL records through.
        if (a.isNull())
            return {};
        const bool m = re.match(a.toString()).hasMatch();
        return negated ? !m : m;
    }
};

// The result is true or false even for a NULL operand, which makes this the test to use where a
// comparison would give unknown.
struct IsNullNode : TFilterExpr {
    std::unique_ptr<TFilterExpr> l;
    bool negated;
    IsNullNode(std::unique_ptr<TFilterExpr> a, bool neg) : l(std::move(a)), negated(neg)
    {
        m_Depth = 1 + l->Depth();
    }
    QVariant Eval(const Getter &get) const override
    {
        const bool isNull = l->Eval(get).isNull();
        return negated ? !isNull : isNull;
    }
};

struct NotNode : TFilterExpr {
    std::unique_ptr<TFilterExpr> l;
    explicit NotNode(std::unique_ptr<TFilterExpr> a) : l(std::move(a)) { m_Depth = 1 + l->Depth(); }
    QVariant Eval(const Getter &get) const override
    {
        const QVariant v = l->Eval(get);
        // The opposite of unknown is unknown: with A NULL, neither A = 1 nor NOT A = 1 is true.
        if (v.isNull())
            return {};
        return !v.toBool();
    }
};

// A chain of AND or of OR, held flat: a long list of conditions is evaluated in a loop, not by
// recursion. NULL counts as unknown: AND is false as soon as one operand is false, OR true as
// soon as one is true; otherwise an unknown operand makes the result unknown.
struct LogicNode : TFilterExpr {
    bool isAnd;
    std::vector<std::unique_ptr<TFilterExpr>> operands;
    LogicNode(bool a, std::unique_ptr<TFilterExpr> first) : isAnd(a)
    {
        // Read before the move on the next line empties first.
        m_Depth = 1 + first->Depth();
        operands.push_back(std::move(first));
    }
    void Add(std::unique_ptr<TFilterExpr> e)
    {
        // Depth follows the deepest operand, not their number, so a chain of a thousand
        // comparisons is no deeper than one of two.
        m_Depth = std::max(m_Depth, 1 + e->Depth());
        operands.push_back(std::move(e));
    }
    QVariant Eval(const Getter &get) const override
    {
        bool unknown = false;
        // An operand that differs from isAnd settles the chain at once, while an unknown one is
        // only noted, since a later operand may still decide: NULL AND FALSE is false, NULL AND
        // TRUE unknown.
        for (const auto &e : operands) {
            const QVariant v = e->Eval(get);
            if (v.isNull())
                unknown = true;
            else if (v.toBool() != isAnd)
                return !isAnd;
        }
        return unknown ? QVariant() : QVariant(isAnd);
    }
};

// --- Parser -------------------------------------------------------------------------------------

class Parser
{
public:
    Parser(const QString &text, const std::vector<TFieldDef> &fields) : m_Lex(text), m_F(fields)
    {
        // Reads one token ahead. From here on m_T is the next token not yet used, and each Parse
        // method starts and ends in that state.
        m_T = m_Lex.Next();
    }

    std::unique_ptr<TFilterExpr> ParseAll()
    {
        auto e = ParseOr();
        // The rules stop at the first token they cannot use, so anything left over, as in A = 1 B,
        // is an error here. An empty filter throws too, from ParsePrimary.
        if (m_T.kind != Tok::End)
            throw EDatabaseError(QStringLiteral("Unexpected '%1' in filter").arg(m_T.text));
        return e;
    }

private:
    // Each level of parentheses or NOT is a level of recursion here and in the tree: both are
    // bounded before the stack runs out.
    struct TNest {
        // Counts a level for as long as the object lives, so it is given back on a normal return
        // and on an exception alike.
        explicit TNest(int &depth) : m_Level(depth)
        {
            if (++m_Level > TFilterExpr::kMaxDepth)
                TooDeep();
        }
        ~TNest() { --m_Level; }
        int &m_Level;
    };
    [[noreturn]] static void TooDeep()
    {
        throw EDatabaseError(QStringLiteral("Filter nested too deeply (more than %1 levels)")
                                 .arg(TFilterExpr::kMaxDepth));
    }
    // Bounds the tree, where TNest bounds the parser's own recursion. The two differ: parentheses
    // add a level of recursion but no node, while AND adds a node without nesting.
    static std::unique_ptr<TFilterExpr> Checked(std::unique_ptr<TFilterExpr> e)
    {
        if (e->Depth() > TFilterExpr::kMaxDepth)
            TooDeep();
        return e;
    }

    bool IsWord(const char *w) const
    {
        return m_T.kind == Tok::Name &&
               m_T.text.compare(QLatin1String(w), Qt::CaseInsensitive) == 0;
    }
    // Overwrites m_T, so callers copy any text they still need before calling it.
    void Advance() { m_T = m_Lex.Next(); }

    // The loosest binding, hence the outermost rule: A OR B AND C becomes A OR (B AND C). A single
    // operand is returned as it is, without a chain around it.
    std::unique_ptr<TFilterExpr> ParseOr()
    {
        auto first = ParseAnd();
        if (!IsWord("OR"))
            return first;
        auto chain = std::make_unique<LogicNode>(false, std::move(first));
        while (IsWord("OR")) {
            Advance();
            chain->Add(ParseAnd());
        }
        return Checked(std::move(chain));
    }
    std::unique_ptr<TFilterExpr> ParseAnd()
    {
        auto first = ParseNot();
        if (!IsWord("AND"))
            return first;
        auto chain = std::make_unique<LogicNode>(true, std::move(first));
        while (IsWord("AND")) {
            Advance();
            chain->Add(ParseNot());
        }
        return Checked(std::move(chain));
    }
    // NOT takes in a whole comparison but stops before AND: NOT A = 1 AND B = 2 negates only the
    // first part. Repeated NOTs recurse, which is why they are counted.
    std::unique_ptr<TFilterExpr> ParseNot()
    {
        if (IsWord("NOT")) {
            const TNest nest(m_Nesting);
            Advance();
            return Checked(std::make_unique<NotNode>(ParseNot()));
        }
        return Checked(ParseCompare());
    }
    // Allows one operator at most. In A = B = C the second "=" stays unused and ParseAll refuses
    // it.
    std::unique_ptr<TFilterExpr> ParseCompare()
    {
        auto l = ParsePrimary();
        if (m_T.kind == Tok::Op) {
            const QString op = m_T.text;
            Advance();
            return std::make_unique<CompareNode>(op, std::move(l), ParsePrimary());
        }
        bool negated = false;
        // After an operand NOT can only begin NOT LIKE; a negation of the whole comparison has
        // been taken by ParseNot already.
        if (IsWord("NOT")) {
            negated = true;
            Advance();
            if (!IsWord("LIKE"))
                throw EDatabaseError(QStringLiteral("LIKE expected after NOT in filter"));
        }
        if (IsWord("LIKE")) {
            Advance();
            // The pattern has to be a literal, because LikeNode compiles it before any record is
            // known.
            if (m_T.kind != Tok::Str)
                throw EDatabaseError(QStringLiteral("A text is expected after LIKE in filter"));
            const QString pattern = m_T.text;
            Advance();
            return std::make_unique<LikeNode>(std::move(l), pattern, negated);
        }
        if (IsWord("IS")) {
            Advance();
            bool neg = false;
            if (IsWord("NOT")) {
                neg = true;
                Advance();
            }
            if (!IsWord("NULL"))
                throw EDatabaseError(QStringLiteral("NULL expected after IS in filter"));
            Advance();
            return std::make_unique<IsNullNode>(std::move(l), neg);
        }
        // No operator follows, so the value itself is the condition: a boolean field holding 1
        // passes, one holding 0 does not. A parenthesized expression also returns this way.
        return l;
    }
    std::unique_ptr<TFilterExpr> ParsePrimary()
    {
        switch (m_T.kind) {
        case Tok::LParen: {
            const TNest nest(m_Nesting);
            Advance();
            // Goes back to the loosest rule, so parentheses can hold a full condition.
            auto e = ParseOr();
            if (m_T.kind != Tok::RParen)
                throw EDatabaseError(QStringLiteral("')' expected in filter"));
            Advance();
            return e;
        }
        case Tok::Str: {
            auto e = std::make_unique<ConstNode>(QVariant(m_T.text));
            Advance();
            return e;
        }
        case Tok::Num: {
            bool ok = false;
            const double d = m_T.text.toDouble(&ok);
            if (!ok)
                throw EDatabaseError(QStringLiteral("'%1' is not a number").arg(m_T.text));
            Advance();
            return std::make_unique<ConstNode>(QVariant(d));
        }
        case Tok::Name: {
            // These words are tested before the fields and win over a field of the same name.
            if (IsWord("NULL")) {
                Advance();
                return std::make_unique<ConstNode>(QVariant());
            }
            if (IsWord("TRUE") || IsWord("FALSE")) {
                const bool v = IsWord("TRUE");
                Advance();
                // Numbers rather than booleans, in line with boolean fields, whose texts become
                // the integers 0 and 1.
                return std::make_unique<ConstNode>(QVariant(v ? 1.0 : 0.0));
            }
            // The first field with the name wins if there are duplicates. Its position and type
            // are copied into the node, so the field list is not needed after parsing.
            for (size_t i = 0; i < m_F.size(); ++i) {
                if (m_F[i].Name.compare(m_T.text, Qt::CaseInsensitive) == 0) {
                    Advance();
                    return std::make_unique<FieldNode>(int(i), m_F[i].DataType);
                }
            }
            throw EDatabaseError(QStringLiteral("Field '%1' not found").arg(m_T.text));
        }
        // Kept apart from the default because this token has no text to quote in the message.
        case Tok::End:
            throw EDatabaseError(QStringLiteral("Unexpected end of filter"));
        default:
            throw EDatabaseError(QStringLiteral("Unexpected '%1' in filter").arg(m_T.text));
        }
    }

    Lexer m_Lex;
    const std::vector<TFieldDef> &m_F;
    Token m_T;
    int m_Nesting = 0;
};

} // namespace

// Turns a server text into a value of the field's type. Absent text (NULL) gives an invalid
// QVariant; a text that does not fit its type is returned as text rather than lost or read as 0.
QVariant DbTextToValue(TFieldType type, const std::optional<QByteArray> &raw)
{
    if (!raw)
        return {};
    const QByteArray &b = *raw;
    switch (type) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftBoolean:
    case ftAutoInc:
    case ftLargeint: {
        bool ok = false;
        const qint64 v = b.trimmed().toLongLong(&ok);
        if (ok)
            return v;
        // Reached by unsigned values above 9223372036854775807. They become doubles, which drops
        // low digits but gives a type CompareValues accepts as a number.
        const quint64 u = b.trimmed().toULongLong(&ok);
        return ok ? QVariant(double(u)) : QVariant(QString::fromUtf8(b));
    }
    case ftFloat:
    case ftCurrency:
    case ftBCD: {
        bool ok = false;
        const double v = b.trimmed().toDouble(&ok);
        return ok ? QVariant(v) : QVariant(QString::fromUtf8(b));
    }
    case ftDate: {
        const QDate d = QDate::fromString(QString::fromLatin1(b), QStringLiteral("yyyy-MM-dd"));
        // A date the calendar does not have, such as one with month 00, is invalid and stays text.
        return d.isValid() ? QVariant(d) : QVariant(QString::fromLatin1(b));
    }
    case ftTime: {
        const QString s = QString::fromLatin1(b);
        const QTime t = ParseTimeText(s);
        return t.isValid() ? QVariant(t) : QVariant(s);
    }
    case ftDateTime: {
        const QDateTime dt = ParseDateText(QString::fromLatin1(b));
        return dt.isValid() ? QVariant(dt) : QVariant(QString::fromLatin1(b));
    }
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
        return b;
    default:
        return QString::fromUtf8(b);
    }
}

// Gives dates, times and texts one common type for comparison. A date becomes midnight, so it
// equals a date-time only at 00:00. Numbers give an invalid result, and CompareValues then
// compares as texts.
QDateTime DbValueToDateTime(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::QDateTime:
        return v.toDateTime();
    case QMetaType::QDate:
        return QDateTime(v.toDate(), QTime(0, 0));
    case QMetaType::QTime:
        return QDateTime(QDate(1899, 12, 30), v.toTime());
    case QMetaType::QString:
        return ParseDateText(v.toString().trimmed());
    default:
        return {};
    }
}

bool TFilterExpr::Passes(const Getter &get) const
{
    const QVariant v = Eval(get);
    // Unknown counts as not passing, the same as false; only here do the three outcomes become
    // two.
    return !v.isNull() && v.toBool();
}

// Errors are thrown as EDatabaseError, not returned as null. The finished tree refers to neither
// argument, so it can outlive both.
std::unique_ptr<TFilterExpr> TFilterExpr::Parse(const QString &text,
                                                const std::vector<TFieldDef> &fields)
{
    Parser p(text, fields);
    return p.ParseAll();
}
