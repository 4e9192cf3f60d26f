// General utilities of the shared library: the program's version strings, the fixed number and
// date formats every workstation uses (never the process locale), the date-time formatter for
// the pattern letters the library uses, and the text of assertion failures.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <stdexcept>

// --- Number and date format settings ------------------------------------------------------

// One set of number and date formats. Month and day names are indexed from 0; the day names
// start with Sunday. Date-time patterns use the letters of FormatDateTime below.
struct TFormatSettings {
    QChar ThousandSeparator;
    QChar DecimalSeparator;
    QChar DateSeparator;
    QChar TimeSeparator;
    QChar ListSeparator;
    QString CurrencyString;
    int CurrencyFormat = 0; // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"
    int NegCurrFormat = 0;  // 0 "($1)", 1 "-$1", ...
    int CurrencyDecimals = 2;
    QString ShortDateFormat;
    QString LongDateFormat;
    QString TimeAMString;
    QString TimePMString;
    QString ShortTimeFormat;
    QString LongTimeFormat;
    QStringList ShortMonthNames; // 12
    QStringList LongMonthNames;  // 12
    QStringList ShortDayNames;   // 7, Sunday first
    QStringList LongDayNames;    // 7, Sunday first
    // 0: a two-digit year is read as a year of the current century.
    int TwoDigitYearCenturyWindow = 0;
};

// The formats of Spanish (Mexico), unchanged. Filled once, read-only, safe from any thread.
const TFormatSettings &FormatoLocal();

// The program-wide formats: those of FormatoLocal with the separators, the currency symbol and
// the short date forced (',' thousands, '.' decimal, '/' date, ':' time, ',' list, "$",
// "dd/MM/yyyy"). Fixed at start-up, read-only, safe from any thread.
const TFormatSettings &FormatSettings();

// --- Date and time texts ----------------------------------------------------------------------

// Formats a moment with a pattern. Letters are case-insensitive:
//   y, yy: two-digit year; yyy, yyyy: four-digit year
//   m, mm: month (1, 01); mmm, mmmm: short and long month name. Right after an h token
//          (literals in between do not count) m and mm are minutes instead.
//   d, dd: day (1, 01); ddd, dddd: short and long day name; ddddd: short date; dddddd: long date
//   h, hh: hour (24-hour unless an am/pm, a/p or ampm follows somewhere in the pattern)
//   n, nn: minutes; s, ss: seconds; z: milliseconds; zzz: three-digit milliseconds
//   t: short time; tt: long time; c: short date, and a blank and the long time unless the
//   time is exactly midnight; an empty pattern means c
//   am/pm, a/p: am or pm in the pattern's own letter case; ampm: the settings' AM or PM text
//   '/': the date separator; ':': the time separator; "..." and '...': literal text
// Any other character stands for itself. Never reads the process locale.
QString FormatDateTime(const QString &pattern, const QDateTime &value,
                       const TFormatSettings &settings);
QString FormatDateTime(const QString &pattern, const QDateTime &value);
// A time of day alone: the date part is the zero day 1899-12-30.
QString FormatDateTime(const QString &pattern, const QTime &value, const TFormatSettings &settings);

// The program's general forms: short date, blank, long time (time left out at midnight);
// the short date; the long time.
QString DateTimeToStr(const QDateTime &value);
QString DateToStr(const QDate &value);
QString TimeToStr(const QTime &value);

// A text that cannot be converted to a time.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a time of day written with the program's time separator: hours, optionally minutes,
// seconds and milliseconds ("13:45:00", "8:05", "13:45:00.250"), optionally with the AM/PM
// text or "AM"/"PM" before or after it. Throws EConvertError for anything else.
QTime StrToTime(const QString &text);

// Constant tables kept for programs of the library: "00".."59", "00:00".."23:00", the day names
// Monday first and the month names.
const QStringList &TextosMinutos();
const QStringList &TextosHoras();
const QStringList &NombresDias();
const QStringList &NombresMeses();

// --- Numbers ---------------------------------------------------------------------------------

// Rounds to the nearest integer, a half going to the even neighbour (2.5 -> 2, 3.5 -> 4).
int RoundEven(double x);

// --- Contract violations --------------------------------------------------------------------

// A broken contract of the library's utilities; what() follows "%s (%s, line %d)".
class EAssertionFailed : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// "message (source, line n)".
QString AssertionText(const QString &message, const QString &source, int line);
[[noreturn]] void RaiseAssertion(const QString &message, const QString &source, int line);

// --- The running program ----------------------------------------------------------------------

// Full path of the running executable (works before and without a QCoreApplication).
QString ExeFilePath();
// Its folder, without a trailing separator.
QString ExeFolder();

// --- Files ---------------------------------------------------------------------------------

// Replaces a file's content as one step: the data goes to a temporary file in the same folder,
// is flushed to disk and renamed over the file, so that a reader or a crash sees the old file
// or the new one, never a part. An existing file keeps its permissions. Returns false and the
// reason in *error when it fails; the old file is then untouched. May be called from any
// thread.
bool WriteFileAtomically(const QString &path, const QByteArray &data, QString *error = nullptr);

// Saves lines as a text file (UTF-8, each line ended by CR LF) with WriteFileAtomically; throws
// std::runtime_error "No fue posible guardar el archivo "<path>": <reason>" when it cannot.
void GuardaLineas(const QString &path, const QStringList &lines);

// --- Version strings --------------------------------------------------------------------------

// The program's version strings, read once from its version block (TCEVersionInfo). Each
// throws EAssertionFailed when its text is empty in the block. May be called from any thread.
QString GetProductName();  // the product name in upper case (ASCII letters only)
QString GetMajorVersion(); // the first part of the file version
QString GetFileVersion();  // the whole file version, as stored

// --- Registry paths ---------------------------------------------------------------------------
// The library's settings live where the registry's current-user key stood, in the user's
// native settings (QSettings), under these paths ("/" between keys).

// "VORMAK/" + the product name, + its major version when WithMajor, + "/" and RegistrySubKey
// when that is not empty. Asks for the major version also when WithMajor is false.
QString RegistryBasePath(bool WithMajor);
// RegistryBasePath + "/CONFVISUAL": where the forms keep their grid layouts.
QString GridLayoutRegistryPath(bool WithMajor);
