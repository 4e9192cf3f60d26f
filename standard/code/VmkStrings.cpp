// Text routines of the shared foundation (see VmkStrings.h for the conventions they share).
#include "VmkStrings.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Escapes, formats and takes apart text, mostly by walking a string one character at a time.
// EscapeChar serves both MySQLEscape and MySQLQuotedStr, which lets the latter cut between whole
// escaped pieces. JoinMessageLines builds on FormatMessageItem, and IncrementNumberInStr on
// SplitNumber. PhoneticClass is the single character table behind IsWordChar, ExtractWord and the
// word starts in CapitalizeText, so a change to its classes reaches them all. The rule and
// particle tables are built on first use and only read afterwards.
constexpr char16_t kNul = 0;
constexpr char16_t kBackspace = 8;
constexpr char16_t kTab = 9;
constexpr char16_t kLineFeed = 10;
constexpr char16_t kCarriageReturn = 13;
constexpr char16_t kSubstitute = 26; // Ctrl+Z: ends a file on some clients, so MySQL escapes it

// Compares the code alone, so a no-break space (160) does not count as blank.
bool IsBlank(QChar Ch) { return Ch.unicode() <= 32; }
bool IsDigit(QChar Ch) { return Ch.unicode() >= u'0' && Ch.unicode() <= u'9'; }

QString TrimLeft(const QString &S)
{
    qsizetype start = 0;
    while (start < S.size() && IsBlank(S.at(start)))
        ++start;
    return S.mid(start);
}

QString TrimRight(const QString &S)
{
    qsizetype end = S.size();
    while (end > 0 && IsBlank(S.at(end - 1)))
        --end;
    return S.left(end);
}

// The escaped form of one character.
QString EscapeChar(QChar Ch, bool ForLike)
{
    switch (Ch.unicode()) {
    case u'\\':
        return QStringLiteral("\\\\");
    case kNul:
        return QStringLiteral("\\0");
    case kBackspace:
        return QStringLiteral("\\b");
    case kTab:
        return QStringLiteral("\\t");
    case kLineFeed:
        return QStringLiteral("\\n");
    case kCarriageReturn:
        return QStringLiteral("\\r");
    case kSubstitute:
        return QStringLiteral("\\Z");
    case u'"':
        return QStringLiteral("\\\"");
    case u'\'':
        // Doubled rather than backslash-escaped: a doubled quote stays inside the literal in
        // every server SQL mode, including NO_BACKSLASH_ESCAPES, where "\'" would end it.
        return QStringLiteral("''");
    // Escaped for LIKE only: in an ordinary literal MySQL keeps the backslash of "\%" and "\_", so
    // it would end up in the stored text.
    case u'%':
        return ForLike ? QStringLiteral("\\%") : QStringLiteral("%");
    case u'_':
        return ForLike ? QStringLiteral("\\_") : QStringLiteral("_");
    default:
        return QString(Ch);
    }
}

// Lowers everything before raising the first letter, so "FALTA RFC" becomes "Falta rfc".
QString SentenceCase(const QString &S) { return CapitalizeText(S, true, false); }

// CR, LF and the pair CR LF each count as one break. "a\r\nb" gives two lines, a break at the end
// adds an empty last line, and an empty text gives one empty line.
QStringList SplitLines(const QString &S)
{
    QStringList lines;
    QString current;
    for (qsizetype i = 0; i < S.size(); ++i) {
        const QChar ch = S.at(i);
        if (ch == QChar(kCarriageReturn) || ch == QChar(kLineFeed)) {
            lines.append(current);
            current.clear();
            // Steps over the LF of a CR LF pair, which would otherwise produce an extra empty
            // line.
            if (ch == QChar(kCarriageReturn) && i + 1 < S.size() &&
                S.at(i + 1) == QChar(kLineFeed))
                ++i;
        } else {
            current.append(ch);
        }
    }
    lines.append(current);
    return lines;
}

TPhoneticRules BuildPhoneticRules()
{
    TPhoneticRules rules{}; // every entry starts as (empty, 0, 0)
    struct Entry {
        int Class;
        const char *Text;
        int Flag;
        uint8_t Next;
    };
    struct Row {
        int State;
        const char *DefaultText;
        int DefaultFlag;
        uint8_t DefaultNext;
        std::initializer_list<Entry> Entries;
    };
    const Row rows[] = {
        {0, "", 0, 0,
         {{2, "", 0, 2},
          {3, "b", 0, 4},
          {4, "", 0, 1},
          {5, "k", 0, 6},
          {6, "d", 0, 8},
          {7, "j", 0, 9},
          {8, "l", 0, 5},
          {9, "m", 0, 10},
          {10, "z", 0, 11},
          {11, "", 0, 3},
          {12, "kz", 0, 11},
          {13, "", 0, 13}}},
        {1, "k", 1, 0, {{0, "z", 0, 0}, {4, "kz", 0, 0}, {5, "k", 0, 6}, {13, "k", 0, 13}}},
        {2, "l", 1, 0, {{2, "y", 0, 0}, {8, "l", 0, 5}, {13, "l", 0, 13}}},
        {3, "", 1, 0, {{0, "y", 0, 0}, {1, "y", 0, 0}, {11, "", 0, 3}, {13, "", 0, 13}}},
        {4, "", 1, 0, {{3, "", 0, 4}, {13, "", 0, 13}}},
        {5, "", 1, 0, {{2, "", 0, 12}, {8, "", 0, 5}, {13, "", 0, 13}}},
        {6, "", 1, 0, {{4, "", 0, 7}, {5, "", 0, 6}, {13, "", 0, 13}}},
        {7, "", 1, 0, {{0, "", 1, 1}, {4, "", 1, 1}, {5, "", 0, 6}}},
        {8, "", 1, 0, {{6, "", 0, 8}, {13, "", 0, 13}}},
        {9, "", 1, 0, {{7, "", 0, 9}, {13, "", 0, 13}}},
        {10, "", 1, 0, {{9, "", 0, 10}, {13, "", 0, 13}}},
        {11, "", 1, 0, {{10, "", 0, 11}, {12, "", 0, 11}, {13, "", 0, 13}}},
        {12, "", 1, 0, {{2, "", 1, 2}, {8, "", 0, 5}, {13, "", 0, 13}}},
        {13, "", 0, 0, {}},
    };
    // The default must fill the whole row before the listed entries replace single classes; in the
    // other order it would wipe them out. In state 2, class 8 ends as ("l", 0, 5), while class 0,
    // which has no entry there, keeps the default ("l", 1, 0).
    for (const Row &row : rows) {
        for (TVector &entry : rules[row.State])
            entry = TVector{QString::fromLatin1(row.DefaultText), row.DefaultFlag, row.DefaultNext};
        for (const Entry &e : row.Entries)
            rules[row.State][e.Class] = TVector{QString::fromLatin1(e.Text), e.Flag, e.Next};
    }
    return rules;
}

QStringList BuildNameParticles()
{
    QStringList list = {
        QStringLiteral("sa"),   QStringLiteral("de"),   QStringLiteral("cv"),
        QStringLiteral("ac"),   QStringLiteral("dr"),   QStringLiteral("lic"),
        QStringLiteral("cp"),   QStringLiteral("ing"),  QStringLiteral("sr"),
        QStringLiteral("sra"),  QStringLiteral("srta"), QStringLiteral("don"),
        QStringLiteral("doña"), QStringLiteral("mr"),   QStringLiteral("mrs"),
        QStringLiteral("ms"),   QStringLiteral("s"),    QStringLiteral("a"),
        QStringLiteral("d"),    QStringLiteral("e"),    QStringLiteral("c"),
        QStringLiteral("v"),    QStringLiteral("r"),    QStringLiteral("p"),
        QStringLiteral("para"), QStringLiteral("de"),   QStringLiteral("la"),
        QStringLiteral("el"),   QStringLiteral("los"),  QStringLiteral("las"),
        QStringLiteral("un"),   QStringLiteral("una"),  QStringLiteral("unos"),
        QStringLiteral("unas"),
    };
    // Lower case is used for comparing only; the stored strings keep their spelling.
    std::stable_sort(list.begin(), list.end(), [](const QString &a, const QString &b) {
        return AsciiLowerCase(a) < AsciiLowerCase(b);
    });
    return list;
}

} // namespace

QChar AsciiUpperChar(QChar Ch)
{
    const char16_t c = Ch.unicode();
    return (c >= u'a' && c <= u'z') ? QChar(char16_t(c - (u'a' - u'A'))) : Ch;
}

QChar AsciiLowerChar(QChar Ch)
{
    const char16_t c = Ch.unicode();
    return (c >= u'A' && c <= u'Z') ? QChar(char16_t(c + (u'a' - u'A'))) : Ch;
}

QString AsciiUpperCase(const QString &S)
{
    // Writing through the loop's references detaches this copy from the shared data, so S stays
    // untouched.
    QString r = S;
    for (QChar &ch : r)
        ch = AsciiUpperChar(ch);
    return r;
}

QString AsciiLowerCase(const QString &S)
{
    QString r = S;
    for (QChar &ch : r)
        ch = AsciiLowerChar(ch);
    return r;
}

QString TrimBlanks(const QString &S) { return TrimRight(TrimLeft(S)); }

bool ParenthesesBalanced(const QString &S)
{
    // Only the final sum counts: "(()" ends at 1 and fails, while ")(" ends at 0 and passes.
    int sum = 0;
    for (const QChar ch : S) {
        if (ch == u'(')
            ++sum;
        else if (ch == u')')
            --sum;
    }
    return sum == 0;
}

QString MySQLEscape(const QString &S, bool ForLike)
{
    QString r;
    // An estimate that leaves room for about one escape in eight characters; the string still
    // grows when more are needed.
    r.reserve(S.size() + S.size() / 8 + 2);
    for (const QChar ch : S)
        r += EscapeChar(ch, ForLike);
    return r;
}

QString MySQLQuotedStr(const QString &S, int MaxLen)
{
    QString e;
    // The test counts S before escaping, while the cut counts escaped characters. With MaxLen 10
    // the limit is 8: "it's a long day" yields "it''s a " (8 characters), and ".." brings it to
    // 10. The enclosing quotes come on top of MaxLen. A MaxLen of 1 or 2 leaves only "..", and 0
    // or less turns cutting off.
    if (MaxLen > 0 && S.size() > MaxLen) {
        // Cut at the boundary of a whole escape sequence (and never inside a surrogate pair),
        // so a cut never leaves a dangling backslash or half of a doubled quote.
        const qsizetype limit = std::max(MaxLen - 2, 0);
        for (qsizetype i = 0; i < S.size(); ++i) {
            QString piece = EscapeChar(S.at(i), false);
            // Both halves of a surrogate pair form one piece of two units, so they are kept or
            // dropped together.
            if (S.at(i).isHighSurrogate() && i + 1 < S.size() && S.at(i + 1).isLowSurrogate())
                piece += S.at(++i);
            // Stops at the first piece that does not fit instead of trying shorter ones later, so
            // the result stays a true beginning of the text.
            if (e.size() + piece.size() > limit)
                break;
            e += piece;
        }
        e += QStringLiteral("..");
    } else {
        e = MySQLEscape(S, false);
    }
    return QLatin1Char('\'') + e + QLatin1Char('\'');
}

QString MySQLDateTime(const QDateTime &Value)
{
    if (!Value.isValid())
        throw std::invalid_argument("MySQLDateTime: invalid date and time");
    // Built from the fields, so neither the locale nor the process-wide formats can alter it.
    const QDate d = Value.date();
    const QTime t = Value.time();
    // Zero padding gives fixed widths, as in '2024-03-05 07:08:09'; milliseconds are dropped.
    return QString::asprintf("'%04d-%02d-%02d %02d:%02d:%02d'", d.year(), d.month(), d.day(),
                             t.hour(), t.minute(), t.second());
}

QString JoinMessageLines(const QStringList &Lines)
{
    QString result;
    for (const QString &line : Lines) {
        // A formatted item already ends in CR LF, so this separator leaves an empty line between
        // it and the next one. Nothing is added while the result is still empty.
        if (!result.isEmpty())
            result += QStringLiteral("\r\n");
        if (line.startsWith(QStringLiteral("\\*")))
            result += line.mid(2);
        else
            result += FormatMessageItem(line, false);
    }
    return result;
}

QString FormatMessageItem(const QString &S, bool Force)
{
    const QString trimmed = TrimBlanks(S);
    if (trimmed.isEmpty())
        return {};
    QStringList lines = SplitLines(trimmed);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString &line = lines[i];
        // Inner empty lines stay empty, with neither lead nor full stop; the test also guards
        // line.back(), which needs at least one character.
        if (line.isEmpty())
            continue;
        const QString lead = i == 0 ? QStringLiteral("- ") : QStringLiteral("  ");
        // A line that lacks its lead is also put in sentence case, so "falta el RFC" becomes "-
        // Falta el rfc."; one that already starts with the lead keeps its capitals unless Force is
        // set.
        if (Force || !line.startsWith(lead))
            line = lead + SentenceCase(TrimLeft(line));
        const QChar last = line.back();
        if (Force || (last != u'.' && last != u':'))
            line = TrimRight(line) + QLatin1Char('.');
    }
    QString result;
    for (const QString &line : lines)
        result += line + QStringLiteral("\r\n");
    return result;
}

bool HasDigit(const QString &S) { return std::any_of(S.begin(), S.end(), IsDigit); }

// Scans backwards, so the last run of digits wins: " A-12/07b " gives "A-12/", "07" and "b". S
// must not be one of the three output strings, because they are cleared before it is read.
void SplitNumber(const QString &S, QString &Prefix, QString &Number, QString &Suffix)
{
    Prefix.clear();
    Number.clear();
    Suffix.clear();
    const QString s = TrimBlanks(S);
    qsizetype end = s.size();
    while (end > 0 && !IsDigit(s.at(end - 1)))
        --end;
    if (end == 0)
        return;
    qsizetype start = end;
    while (start > 0 && IsDigit(s.at(start - 1)))
        --start;
    Prefix = s.left(start);
    Number = s.mid(start, end - start);
    Suffix = s.mid(end);
}

QString IncrementNumberInStr(const QString &S, int Delta)
{
    const QString s = TrimBlanks(S);
    // A text without digits comes back trimmed but otherwise unchanged, so SplitNumber below is
    // certain to find a number.
    if (!HasDigit(s))
        return s;
    QString prefix, number, suffix;
    SplitNumber(s, prefix, number, suffix);
    bool ok = false;
    // Fails above 2147483647, the largest 32-bit value, even when Delta would bring the sum back
    // into range.
    const int value = number.toInt(&ok);
    if (!ok)
        throw std::invalid_argument(
            QStringLiteral("'%1' is not a valid integer value").arg(number).toStdString());
    // Summed in 64 bits so that a number near the 32-bit limit grows instead of wrapping.
    QString text = QString::number(static_cast<qint64>(value) + Delta);
    // Restores the width lost in conversion: "F-009" plus 1 gives "10", padded to "010", hence
    // "F-010". A longer result is left to grow, so "99" plus 1 gives "100".
    if (text.size() < number.size())
        text = QString(number.size() - text.size(), QLatin1Char('0')) + text;
    return prefix + text + suffix;
}

// all_of is true for an empty range, so the empty text has to be excluded separately.
bool IsNumber(const QString &S) { return !S.isEmpty() && std::all_of(S.begin(), S.end(), IsDigit); }

QString CapitalizeText(const QString &S, bool LowerAll, bool EachWord)
{
    QString r = LowerAll ? AsciiLowerCase(S) : S;
    // The access to r[0] below needs at least one character.
    if (r.isEmpty())
        return r;
    r[0] = AsciiUpperChar(r.at(0));
    if (EachWord) {
        // Starting from a blank makes the first character count as a word start. "juan (pepe)
        // lopez" becomes "Juan (Pepe) Lopez", but "ana-maria" becomes "Ana-maria", since a hyphen
        // is not in class 13.
        QChar previous = QLatin1Char(' ');
        for (QChar &ch : r) {
            const QChar original = ch;
            if (PhoneticClass(previous) == 13)
                ch = AsciiUpperChar(ch);
            previous = original;
        }
    }
    return r;
}

// The numbers carry meaning elsewhere: they are the column indexes of PhoneticRules, so they must
// stay below kPhoneticClasses; IsWordChar relies on letters being 12 or less, and CapitalizeText
// on separators being 13. Capitals fall to 14, so text has to be lowered first if its capitals are
// to be classed as letters.
int PhoneticClass(QChar Ch)
{
    switch (Ch.unicode()) {
    case u'e':
    case u'i':
        return 0;
    case u'a':
    case u'o':
    case u'u':
        return 1;
    case u'l':
        return 2;
    case u'b':
    case u'f':
    case u'p':
    case u'v':
        return 3;
    case u'c':
        return 4;
    case u'k':
    case u'q':
        return 5;
    case u'd':
    case u't':
        return 6;
    case u'g':
    case u'j':
    case u'w':
        return 7;
    case u'r':
        return 8;
    case u'm':
    case u'n':
    case u'ñ':
        return 9;
    case u's':
    case u'z':
        return 10;
    case u'y':
        return 11;
    case u'x':
        return 12;
    case u' ':
    case u'(':
    case u')':
    case u',':
    case u'.':
        return 13;
    default:
        return 14;
    }
}

// Class 14 is excluded along with the separators, so a digit, a capital or an "h" ends a word just
// as a blank does.
bool IsWordChar(QChar Ch) { return PhoneticClass(Ch) <= 12; }

QString ExtractWord(const QString &S, int From)
{
    // Turns the 1-based From into a 0-based index; zero and negative values start at the first
    // character. In "de la casa", From 1 skips "de" and returns "la", From 3 is the blank itself
    // and also returns "la", and From 4 skips "la" and returns "casa".
    qsizetype i = std::max(From, 1) - 1;
    // Skip up to and including the first non-word character: it marks where the search starts.
    while (i < S.size() && IsWordChar(S.at(i)))
        ++i;
    if (i >= S.size())
        return {};
    ++i;
    // Passes over a run of non-word characters, such as a comma followed by a blank. If the text
    // ends here, the word below has length 0 and the result is empty.
    while (i < S.size() && !IsWordChar(S.at(i)))
        ++i;
    const qsizetype start = i;
    while (i < S.size() && IsWordChar(S.at(i)))
        ++i;
    return S.mid(start, i - start);
}

const TPhoneticRules &PhoneticRules()
{
    // A local static is initialised once, even when several threads arrive together, and the
    // returned reference stays valid until the program's static objects are destroyed.
    static const TPhoneticRules rules = BuildPhoneticRules();
    return rules;
}

const QStringList &NameParticles()
{
    static const QStringList particles = BuildNameParticles();
    return particles;
}
