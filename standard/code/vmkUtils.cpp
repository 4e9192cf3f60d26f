// General utilities: version strings, fixed formats, the date-time formatter, assertions.
#include "vmkUtils.h"

#include "BaseVariables.h"
#include "VmkStrings.h"

#include "CEVersionInfo.h"

#include <QDir>
#include <cmath>
#include <QFileInfo>

#include <atomic>
#include <mutex>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The formats of Spanish (Mexico) as the system describes them.
TFormatSettings SpanishMexico() {
    TFormatSettings s;
    s.ThousandSeparator = QLatin1Char(',');
    s.DecimalSeparator = QLatin1Char('.');
    s.DateSeparator = QLatin1Char('/');
    s.TimeSeparator = QLatin1Char(':');
    s.ListSeparator = QLatin1Char(',');
    s.CurrencyString = QStringLiteral("$");
    s.CurrencyFormat = 0;
    s.NegCurrFormat = 1;
    s.CurrencyDecimals = 2;
    s.ShortDateFormat = QStringLiteral("dd/MM/yyyy");
    // The quoted parts keep the d and e of "de" from being read as specifiers: 1 January 2024
    // gives "lunes, 1 de enero de 2024".
    s.LongDateFormat = QStringLiteral("dddd, d' de 'mmmm' de 'yyyy");
    s.TimeAMString = QStringLiteral("a.m.");
    s.TimePMString = QStringLiteral("p.m.");
    s.ShortTimeFormat = QStringLiteral("hh:nn");
    s.LongTimeFormat = QStringLiteral("hh:nn:ss");
    s.ShortMonthNames = {QStringLiteral("ene"), QStringLiteral("feb"), QStringLiteral("mar"),
                         QStringLiteral("abr"), QStringLiteral("may"), QStringLiteral("jun"),
                         QStringLiteral("jul"), QStringLiteral("ago"), QStringLiteral("sep"),
                         QStringLiteral("oct"), QStringLiteral("nov"), QStringLiteral("dic")};
    s.LongMonthNames = {
        QStringLiteral("enero"),   QStringLiteral("febrero"),   QStringLiteral("marzo"),
        QStringLiteral("abril"),   QStringLiteral("mayo"),      QStringLiteral("junio"),
        QStringLiteral("julio"),   QStringLiteral("agosto"),    QStringLiteral("septiembre"),
        QStringLiteral("octubre"), QStringLiteral("noviembre"), QStringLiteral("diciembre")};
    // Starts on Sunday, because the formatter indexes it with dayOfWeek() % 7; the same holds for
    // LongDayNames.
    s.ShortDayNames = {QStringLiteral("dom"), QStringLiteral("lun"), QStringLiteral("mar"),
                       QStringLiteral("mié"), QStringLiteral("jue"), QStringLiteral("vie"),
                       QStringLiteral("sáb")};
    s.LongDayNames = {QStringLiteral("domingo"), QStringLiteral("lunes"),
                      QStringLiteral("martes"),  QStringLiteral("miércoles"),
                      QStringLiteral("jueves"),  QStringLiteral("viernes"),
                      QStringLiteral("sábado")};
    s.TwoDigitYearCenturyWindow = 0;
    return s;
}

// The program-wide formats: the locale's, with what every workstation must share forced.
TFormatSettings ProgramFormats(const TFormatSettings &local) {
    // Separators, currency symbol and short date are fixed here whatever local holds; names, am/pm
    // texts, time formats, long date and currency layout are taken from it.
    TFormatSettings s;
    s.CurrencyFormat = local.CurrencyFormat;
    s.NegCurrFormat = local.NegCurrFormat;
    s.ThousandSeparator = QLatin1Char(',');
    s.DecimalSeparator = QLatin1Char('.');
    s.CurrencyDecimals = local.CurrencyDecimals;
    // The formatter puts this in place of '/' and TimeSeparator in place of ':', so a change here
    // also alters the stamp of every daily log line that carries one.
    s.DateSeparator = QLatin1Char('/');
    s.TimeSeparator = QLatin1Char(':');
    s.ListSeparator = QLatin1Char(',');
    s.CurrencyString = QStringLiteral("$");
    s.ShortDateFormat = QStringLiteral("dd/MM/yyyy");
    s.LongDateFormat = local.LongDateFormat;
    s.TimeAMString = local.TimeAMString;
    s.TimePMString = local.TimePMString;
    s.ShortTimeFormat = local.ShortTimeFormat;
    s.LongTimeFormat = local.LongTimeFormat;
    s.ShortMonthNames = local.ShortMonthNames;
    s.LongMonthNames = local.LongMonthNames;
    s.ShortDayNames = local.ShortDayNames;
    s.LongDayNames = local.LongDayNames;
    s.TwoDigitYearCenturyWindow = 0;
    return s;
}

// --- The formatter ----------------------------------------------------------------------------

class TDateTimeFormatter {
public:
    // Keeps a reference to settings, not a copy: the record must outlive the formatter.
    TDateTimeFormatter(const QDate &date, const QTime &time, const TFormatSettings &settings)
        : m_date(date), m_time(time), m_settings(settings) {}

    // An empty pattern means "c": short date, then the long time unless it is midnight.
    QString Format(const QString &pattern) {
        m_result.clear();
        Append(pattern.isEmpty() ? QStringLiteral("c") : pattern, 0);
        return m_result;
    }

private:
    // Near the end of the text mid returns fewer characters, so the comparison fails and nothing
    // is read out of range.
    static bool StartsWithCI(const QString &text, qsizetype pos, const char *what) {
        const QString w = QLatin1String(what);
        return text.mid(pos, w.size()).compare(w, Qt::CaseInsensitive) == 0;
    }

    // Whether an am/pm specifier follows, outside quoted text: it makes h a 12-hour clock.
    static bool TwelveHourAhead(const QString &p, qsizetype pos) {
        QChar quote;
        for (qsizetype i = pos; i < p.size(); ++i) {
            const QChar c = p[i];
            if (!quote.isNull()) {
                if (c == quote)
                    quote = QChar();
                continue;
            }
            if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
                quote = c;
                continue;
            }
            if (StartsWithCI(p, i, "am/pm") || StartsWithCI(p, i, "a/p") ||
                StartsWithCI(p, i, "ampm"))
                return true;
        }
        return false;
    }

    // Pads but never cuts: 7 with 3 digits gives "007", 12 with 1 digit gives "12".
    void Number(int value, int digits) {
        m_result += QString::number(value).rightJustified(digits, QLatin1Char('0'));
    }

    // Walks the pattern once. Each case must move i past what it consumed, or the loop would not
    // end. Nested formats append to the same m_result but track their own last letter.
    void Append(const QString &p, int depth) {
        // Nested formats (short date inside c, and so on) go at most two levels deep, so that a
        // settings record naming itself cannot recurse without end.
        if (depth >= 3)
            return;
        QChar lastToken = QLatin1Char(' ');
        qsizetype i = 0;
        while (i < p.size()) {
            const QChar starter = p[i];
            QChar token = AsciiUpperChar(starter);
            if (token >= QLatin1Char('A') && token <= QLatin1Char('Z')) {
                // An m whose previous letter specifier was h means minutes: "hh:mm" is hour and
                // minute, "dd/mm" is day and month. Separators do not reset lastToken, so the
                // colon between them does not matter. Patterns that write nn do not depend on this
                // rule.
                if (token == QLatin1Char('M') && lastToken == QLatin1Char('H'))
                    token = QLatin1Char('N');
                lastToken = token;
            }
            // Measures the run of one letter, ignoring case, and moves i past it; call it exactly
            // once per specifier. "yyyy" returns 4, "Mm" returns 2.
            auto count = [&]() {
                qsizetype n = 1;
                while (i + n < p.size() && AsciiUpperChar(p[i + n]) == AsciiUpperChar(starter))
                    ++n;
                i += n;
                return int(n);
            };
            switch (token.unicode()) {
            case 'Y': {
                const int n = count();
                // For 2024, "yy" gives 24, while three or more letters give 2024.
                if (n <= 2)
                    Number(m_date.year() % 100, 2);
                else
                    Number(m_date.year(), 4);
                break;
            }
            case 'M': {
                const int n = count();
                const int month = m_date.month();
                if (n <= 2)
                    Number(month, n);
                else if (n == 3)
                    m_result += m_settings.ShortMonthNames.value(month - 1);
                else
                    m_result += m_settings.LongMonthNames.value(month - 1);
                break;
            }
            case 'D': {
                const int n = count();
                // Qt numbers Monday 1 to Sunday 7; the remainder turns Sunday into 0 and leaves
                // the other days as they are, which fits name lists that start on Sunday.
                const int weekDay = m_date.dayOfWeek() % 7; // Sunday 0
                if (n <= 2)
                    Number(m_date.day(), n);
                else if (n == 3)
                    m_result += m_settings.ShortDayNames.value(weekDay);
                else if (n == 4)
                    m_result += m_settings.LongDayNames.value(weekDay);
                else if (n == 5)
                    Append(m_settings.ShortDateFormat, depth + 1);
                else
                    Append(m_settings.LongDateFormat, depth + 1);
                break;
            }
            case 'H': {
                const bool twelve = TwelveHourAhead(p, i);
                const int n = count();
                int hour = m_time.hour();
                if (twelve) {
                    // Hours 0 and 12 both leave 0 and are shown as 12; 13 becomes 1.
                    hour %= 12;
                    if (hour == 0)
                        hour = 12;
                }
                Number(hour, n >= 2 ? 2 : 1);
                break;
            }
            case 'N': {
                const int n = count();
                Number(m_time.minute(), n >= 2 ? 2 : 1);
                break;
            }
            case 'S': {
                const int n = count();
                Number(m_time.second(), n >= 2 ? 2 : 1);
                break;
            }
            case 'Z': {
                const int n = count();
                // One or two letters give the milliseconds without padding: 7 is "7" with "z" and
                // "007" with "zzz".
                Number(m_time.msec(), n >= 3 ? 3 : 1);
                break;
            }
            case 'T': {
                const int n = count();
                Append(n == 1 ? m_settings.ShortTimeFormat : m_settings.LongTimeFormat, depth + 1);
                break;
            }
            case 'C': {
                count();
                Append(m_settings.ShortDateFormat, depth + 1);
                // Exactly midnight counts as having no time, so only the date is written. One
                // millisecond later the time appears, though the long time format may still show
                // it as 00:00:00.
                if (m_time != QTime(0, 0)) {
                    m_result += QLatin1Char(' ');
                    Append(m_settings.LongTimeFormat, depth + 1);
                }
                break;
            }
            case 'A': {
                const bool pm = m_time.hour() >= 12;
                if (StartsWithCI(p, i, "am/pm")) {
                    // The marker is copied from the pattern, so its case is kept: at 15:00 "AM/PM"
                    // gives "PM" and "am/pm" gives "pm". Only "ampm" uses the texts of the
                    // settings.
                    const QString part = pm ? p.mid(i + 3, 2) : p.mid(i, 2);
                    m_result += part;
                    i += 5;
                } else if (StartsWithCI(p, i, "a/p")) {
                    m_result += pm ? p[i + 2] : p[i];
                    i += 3;
                } else if (StartsWithCI(p, i, "ampm")) {
                    m_result += pm ? m_settings.TimePMString : m_settings.TimeAMString;
                    i += 4;
                } else {
                    // An a that starts no marker is plain text.
                    m_result += starter;
                    ++i;
                }
                break;
            }
            case '/':
                m_result += m_settings.DateSeparator;
                ++i;
                break;
            case ':':
                m_result += m_settings.TimeSeparator;
                ++i;
                break;
            case '"':
            case '\'': {
                // Text ends at the next quote of the same kind, so the other kind may appear
                // inside it. Without a closing quote the rest of the pattern is literal.
                const qsizetype end = p.indexOf(starter, i + 1);
                if (end < 0) {
                    m_result += p.mid(i + 1);
                    i = p.size();
                } else {
                    m_result += p.mid(i + 1, end - i - 1);
                    i = end + 1;
                }
                break;
            }
            default:
                // Characters without a meaning, such as '-', '.' or a space, are copied as they
                // stand.
                m_result += starter;
                ++i;
                break;
            }
        }
    }

    QDate m_date;
    QTime m_time;
    const TFormatSettings &m_settings;
    QString m_result;
};

QStringList MakeTextosMinutos() {
    QStringList list;
    for (int i = 0; i < 60; ++i)
        list << QString::number(i).rightJustified(2, QLatin1Char('0'));
    return list;
}

QStringList MakeTextosHoras() {
    QStringList list;
    for (int i = 0; i < 24; ++i)
        list << QString::number(i).rightJustified(2, QLatin1Char('0')) + QStringLiteral(":00");
    return list;
}

// --- Version caches ---------------------------------------------------------------------------

struct TVersionCache {
    std::mutex lock; // guards every field
    QString productName;
    QString majorVersion;
    QString minorVersion;
    QString release;
    QString build;
    QString fileVersion;
};

TVersionCache &VersionCache() {
    static TVersionCache cache;
    return cache;
}

// Fills all six caches from the program's version block. Caller holds the cache lock.
void RefreshVersionCache(TVersionCache &cache) {
    TCEVersionInfo info;
    // Upper case here fixes the product part of the registry path, whatever case the version block
    // uses.
    cache.productName = AsciiUpperCase(info.ProductName);
    cache.majorVersion = info.MajorVersion;
    cache.minorVersion = info.MinorVersion;
    cache.release = info.Release;
    cache.build = info.Build;
    cache.fileVersion = info.FileVersion;
}

// Reads the version block only while the wanted field is empty; one refresh fills the fields for
// the other getters too. A field that is still empty afterwards throws EAssertionFailed, and the
// next call tries again. The line number is a literal from the caller, so moving code does not
// change the message.
QString CachedVersionText(QString TVersionCache::*field, const char *message, int line) {
    TVersionCache &cache = VersionCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    if ((cache.*field).isEmpty())
        RefreshVersionCache(cache);
    if ((cache.*field).isEmpty())
        RaiseAssertion(QString::fromUtf8(message), QStringLiteral("vmkUtils"), line);
    // The copy is made while the lock is still held, so another thread's refresh cannot change the
    // text during it.
    return cache.*field;
}

} // namespace

// The format records and the executable's path are never destroyed: the log still writes its
// last line while the program's static objects are being torn down.
const TFormatSettings &FormatoLocal() {
    // Built on first use, which C++ makes safe between threads. FormatSettings relies on this to
    // be callable from the constructors of static objects in other sources.
    static const TFormatSettings *settings = new TFormatSettings(SpanishMexico());
    return *settings;
}

const TFormatSettings &FormatSettings() {
    static const TFormatSettings *settings = new TFormatSettings(ProgramFormats(FormatoLocal()));
    return *settings;
}

QString FormatDateTime(const QString &pattern, const QDateTime &value,
                       const TFormatSettings &settings) {
    // Uses the date and time as value holds them; no time zone conversion takes place.
    return TDateTimeFormatter(value.date(), value.time(), settings).Format(pattern);
}

QString FormatDateTime(const QString &pattern, const QDateTime &value) {
    return FormatDateTime(pattern, value, FormatSettings());
}

QString FormatDateTime(const QString &pattern, const QTime &value,
                       const TFormatSettings &settings) {
    // A time alone has no date, so a fixed one fills any date specifiers in the pattern.
    return TDateTimeFormatter(QDate(1899, 12, 30), value, settings).Format(pattern);
}

QString DateTimeToStr(const QDateTime &value) {
    // 5 March 2024 at 14:07:09 gives "05/03/2024 14:07:09"; at midnight it gives "05/03/2024".
    return FormatDateTime(QString(), value);
}

QString DateToStr(const QDate &value) {
    return TDateTimeFormatter(value, QTime(0, 0), FormatSettings())
        .Format(FormatSettings().ShortDateFormat);
}

QString TimeToStr(const QTime &value) {
    return FormatDateTime(FormatSettings().LongTimeFormat, value, FormatSettings());
}

// Accepts one to four numbers: hour, minute, second, millisecond; those left out are 0, so "7" is
// 07:00. The marker is taken off first, then the digits are read from left to right. Empty text, a
// trailing separator or a space between the numbers throws EConvertError.
QTime StrToTime(const QString &text) {
    const TFormatSettings &fs = FormatSettings();
    auto fail = [&]() -> QTime {
        throw EConvertError(QStringLiteral("'%1' is not a valid time").arg(text).toStdString());
    };
    QString s = text.trimmed();
    // An AM/PM marker, in front or behind.
    int ampm = 0; // 0 none, 1 am, 2 pm
    // Even positions are morning and odd ones afternoon; m % 2 below relies on this order.
    const QString markers[] = {fs.TimeAMString, fs.TimePMString, QStringLiteral("AM"),
                               QStringLiteral("PM")};
    for (int m = 0; m < 4 && ampm == 0; ++m) {
        const QString &marker = markers[m];
        if (marker.isEmpty())
            continue;
        if (s.endsWith(marker, Qt::CaseInsensitive)) {
            s.chop(marker.size());
            ampm = (m % 2 == 0) ? 1 : 2;
        } else if (s.startsWith(marker, Qt::CaseInsensitive)) {
            s.remove(0, marker.size());
            ampm = (m % 2 == 0) ? 1 : 2;
        }
    }
    s = s.trimmed();
    int parts[4] = {0, 0, 0, 0};
    int partCount = 0;
    qsizetype i = 0;
    while (true) {
        const qsizetype start = i;
        while (i < s.size() && s[i] >= QLatin1Char('0') && s[i] <= QLatin1Char('9'))
            ++i;
        // Rejects a missing number and, by limiting it to four digits, keeps toInt from
        // overflowing. The real ranges are checked after the loop.
        if (i == start || i - start > 4)
            return fail();
        parts[partCount++] = s.mid(start, i - start).toInt();
        if (i == s.size())
            break;
        const QChar sep = s[i];
        // A colon may follow the first two numbers and a decimal point the third. Nothing may
        // follow the fourth, which also keeps partCount within the array.
        if (partCount < 3 && sep == fs.TimeSeparator)
            ++i;
        else if (partCount == 3 && sep == fs.DecimalSeparator)
            ++i;
        else
            return fail();
        // Without this a trailing separator would be reported only through an empty number on the
        // next pass.
        if (i == s.size())
            return fail();
    }
    int hour = parts[0];
    if (ampm != 0) {
        // With a marker the hour must be 1 to 12. "12:30 am" becomes 0:30, "12:30 pm" stays 12:30
        // and "1:05 pm" becomes 13:05.
        if (hour < 1 || hour > 12)
            return fail();
        hour %= 12;
        if (ampm == 2)
            hour += 12;
    }
    // The fourth number is taken as whole milliseconds: "10:20:30.5" is 5 ms, and "10:20:30.1000"
    // is refused.
    if (hour > 23 || parts[1] > 59 || parts[2] > 59 || parts[3] > 999)
        return fail();
    return QTime(hour, parts[1], parts[2], parts[3]);
}

const QStringList &TextosMinutos() {
    static const QStringList list = MakeTextosMinutos();
    return list;
}

const QStringList &TextosHoras() {
    static const QStringList list = MakeTextosHoras();
    return list;
}

const QStringList &NombresDias() {
    // Starts on Monday, unlike the day names in the format records: index it with dayOfWeek() - 1.
    static const QStringList list = {QStringLiteral("Lunes"),     QStringLiteral("Martes"),
                                     QStringLiteral("Miercoles"), QStringLiteral("Jueves"),
                                     QStringLiteral("Viernes"),   QStringLiteral("Sábado"),
                                     QStringLiteral("Domingo")};
    return list;
}

const QStringList &NombresMeses() {
    static const QStringList list = {
        QStringLiteral("Enero"),   QStringLiteral("Febrero"),   QStringLiteral("Marzo"),
        QStringLiteral("Abril"),   QStringLiteral("Mayo"),      QStringLiteral("Junio"),
        QStringLiteral("Julio"),   QStringLiteral("Agosto"),    QStringLiteral("Septiembre"),
        QStringLiteral("Octubre"), QStringLiteral("Noviembre"), QStringLiteral("Diciembre")};
    return list;
}

QString AssertionText(const QString &message, const QString &source, int line) {
    // The three texts go in with one arg call, so a "%1" inside message is kept and not replaced.
    return QStringLiteral("%1 (%2, line %3)").arg(message, source, QString::number(line));
}

void RaiseAssertion(const QString &message, const QString &source, int line) {
    throw EAssertionFailed(AssertionText(message, source, line).toStdString());
}

QString ExeFilePath() {
    // The link in /proc names the running program whatever the current folder or the way it was
    // started. It is read once, so the log folder stays the same for the whole run.
    static const QString *path =
        new QString(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
    return *path;
}

QString ExeFolder() {
    return QFileInfo(ExeFilePath()).absolutePath();
}

QString GetProductName() {
    return CachedVersionText(&TVersionCache::productName,
                             "No se ha definido el ProductName en las opciones del proyecto", 849);
}

QString GetMajorVersion() {
    return CachedVersionText(&TVersionCache::majorVersion,
                             "No se ha definido la Versión Mayor en las opciones del proyecto",
                             857);
}

QString GetFileVersion() {
    return CachedVersionText(&TVersionCache::fileVersion,
                             "No se ha definido la Versión en las opciones del proyecto", 889);
}

QString RegistryBasePath(bool WithMajor) {
    const QString product = GetProductName();
    // Read even when WithMajor is false, so a missing major version throws in both cases.
    const QString major = GetMajorVersion();
    QString path = QStringLiteral("VORMAK/") + product;
    // Joined without a separator: product "DEMO" and major version "3" end in "DEMO3".
    if (WithMajor)
        path += major;
    if (!RegistrySubKey.isEmpty())
        path += QLatin1Char('/') + RegistrySubKey;
    return path;
}

QString GridLayoutRegistryPath(bool WithMajor) {
    return RegistryBasePath(WithMajor) + QStringLiteral("/CONFVISUAL");
}

// Writes a temporary file beside the target, flushes it and renames it over the target. Readers
// see the old content or the new, never a part. On failure before the rename the target is
// unchanged, the result is false and error, when given, holds the step and the system's reason.
// Empty data gives an empty file.
bool WriteFileAtomically(const QString &path, const QByteArray &data, QString *error) {
    auto fail = [&](const char *what, int code) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(QLatin1String(what),
                                                  QString::fromLocal8Bit(std::strerror(code)));
        return false;
    };
    // A settings file that is a link to another is replaced where the link points.
    const QFileInfo given(path);
    // Empty when the file does not exist yet; the absolute path is used then.
    const QString canonical = given.canonicalFilePath();
    const QFileInfo info(canonical.isEmpty() ? given.absoluteFilePath() : canonical);
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    // A name of our own rather than mkstemp's, so that a new file gets the usual permissions
    // (0666 less the umask) without touching the process-wide umask.
    static std::atomic<unsigned> counter{0};
    int fd = -1;
    QByteArray temp;
    // O_EXCL refuses a name already in use, for instance one left by an earlier run with the same
    // process id. The counter then gives a new name; any error other than EEXIST ends the attempts
    // at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // The same folder as the target, because rename cannot cross file systems. Process id and
        // counter keep writers in other processes and threads apart.
        temp = QFile::encodeName(QStringLiteral("%1/.%2.%3.%4.tmp")
                                     .arg(info.absolutePath(), info.fileName())
                                     .arg(qint64(::getpid()))
                                     .arg(counter.fetch_add(1)));
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return fail("cannot create a temporary file", errno);
    auto discard = [&](const char *what) {
        // Saved first, because close and unlink may overwrite errno.
        const int code = errno;
        ::close(fd);
        ::unlink(temp.constData());
        return fail(what, code);
    };
    struct stat old {};
    // An existing file passes its permission bits on to the replacement; for a new file stat fails
    // and the mode from open stays.
    if (::stat(target.constData(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0)
        return discard("cannot set the permissions");
    qsizetype done = 0;
    while (done < data.size()) {
        // write may take only part of the data, so the loop goes on from done; a call interrupted
        // by a signal is repeated.
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return discard("cannot write");
        }
        done += n;
    }
    // Must come before the rename: otherwise a power cut could leave the new name on a file whose
    // data never reached the disk.
    if (::fsync(fd) != 0)
        return discard("cannot flush to disk");
    // Some file systems report a failed write only here. The descriptor must not be closed a
    // second time, so this path does not use discard.
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temp.constData());
        return fail("cannot write", code);
    }
    if (::rename(temp.constData(), target.constData()) != 0) {
        const int code = errno;
        ::unlink(temp.constData());
        return fail("cannot replace the file", code);
    }
    return true;
}

// The last line also ends in CR LF, and an empty list writes an empty file. A failure throws,
// leaving the earlier file in place.
void GuardaLineas(const QString &path, const QStringList &lines)
{
    QByteArray data;
    for (const QString &line : lines)
        data += line.toUtf8() + "\r\n";
    QString reason;
    if (!WriteFileAtomically(path, data, &reason))
        throw std::runtime_error(QStringLiteral("No fue posible guardar el archivo \"%1\": %2")
                                     .arg(path, reason)
                                     .toStdString());
}

// 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. The result must fit an int, and the rounding mode
// must not have been changed in this thread.
int RoundEven(double x) {
    // The default rounding mode of the floating-point unit takes halves to even.
    return int(std::nearbyint(x));
}
