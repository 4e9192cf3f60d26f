// Text routines of the shared foundation: MySQL escaping and quoting for statements built by
// hand, sentence formatting of problem lists, numbers inside texts, capitalisation, and the
// character classes and word extraction used on Spanish words.
//
// Conventions for every routine here: positions are counted from 1; case changes touch the
// ASCII letters A-Z and a-z only (accented letters and "ñ" keep their case); trimming removes
// leading and trailing characters whose code is 32 or below; a digit is "0" to "9".
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>

// ASCII-only case changes: every other character is left as it is.
QChar AsciiUpperChar(QChar Ch);
QChar AsciiLowerChar(QChar Ch);
QString AsciiUpperCase(const QString &S);
QString AsciiLowerCase(const QString &S);

// Removes leading and trailing characters of code 32 or below (blanks and control characters).
QString TrimBlanks(const QString &S);

// True when "(" and ")" occur equally often; their order is not examined.
bool ParenthesesBalanced(const QString &S);

// Escapes S for use inside a single-quoted MySQL string literal: backslash, NUL, backspace, tab,
// LF, CR, Ctrl+Z and '"' get a backslash; a single quote is doubled, which keeps it inside the
// literal whatever the server's SQL mode. With ForLike, "%" and "_" are escaped too, for a LIKE
// pattern.
QString MySQLEscape(const QString &S, bool ForLike);
// S escaped and enclosed in single quotes. When MaxLen > 0 and S is longer than MaxLen
// characters, the escaped text is cut to MaxLen - 2 characters and ".." is appended.
QString MySQLQuotedStr(const QString &S, int MaxLen);
// 'yyyy-MM-dd hh:mm:ss' of Value's own date and time fields. Throws std::invalid_argument for
// an invalid date and time.
QString MySQLDateTime(const QDateTime &Value);

// The lines as one message: each formatted by FormatMessageItem, items separated by CR LF; a
// line that begins with "\*" is taken without those two characters and otherwise unchanged.
QString JoinMessageLines(const QStringList &Lines);
// One problem as a bulleted sentence ("- Falta el nombre.\r\n"); further lines of the item are
// indented by two blanks. Force reformats lines that already look formatted.
QString FormatMessageItem(const QString &S, bool Force);

bool HasDigit(const QString &S);
// Splits the trimmed S around its last run of digits; all three are empty without a digit.
void SplitNumber(const QString &S, QString &Prefix, QString &Number, QString &Suffix);
// Adds Delta to the last number in the trimmed S, keeping its zero padding. Throws
// std::invalid_argument when that number does not fit a 32-bit signed integer.
QString IncrementNumberInStr(const QString &S, int Delta);
// True when S is not empty and holds digits only.
bool IsNumber(const QString &S);

// LowerAll lowers the whole text first; the first character is always put in upper case; with
// EachWord so is every character that follows a separator (blank, "(", ")", ",", ".").
QString CapitalizeText(const QString &S, bool LowerAll, bool EachWord);

// Character class of lower-case Spanish letters: 0 "e i", 1 "a o u", 2 "l", 3 "b f p v", 4 "c",
// 5 "k q", 6 "d t", 7 "g j w", 8 "r", 9 "m n ñ", 10 "s z", 11 "y", 12 "x", 13 separator
// (blank, "(", ")", ",", "."), 14 everything else ("h", upper case, accents, digits).
int PhoneticClass(QChar Ch);
// True for the classes 0 to 12.
bool IsWordChar(QChar Ch);
// The first run of word characters that follows a non-word character at or after From;
// empty when there is none.
QString ExtractWord(const QString &S, int From);

// One step of the phonetic rule table: output text, flag (0 or 1) and next state.
struct TVector {
    QString Text;
    int Flag = 0;
    uint8_t Next = 0;
};

constexpr int kPhoneticStates = 14;
constexpr int kPhoneticClasses = 15;
using TPhoneticRules = std::array<std::array<TVector, kPhoneticClasses>, kPhoneticStates>;

// Name-handling tables built once on first use; nothing in this program reads them.
// PhoneticRules()[State][Class].
const TPhoneticRules &PhoneticRules();
// The 34 name particles, sorted without regard to case ("de" is held twice).
const QStringList &NameParticles();
