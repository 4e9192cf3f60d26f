// Settings files in the Windows profile format, rewritten whole and atomically on every change.
#include "VmkIniFile.h"
#include "VmkStrings.h"

#include "vmkUtils.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <cmath>
#include <mutex>

namespace {

// Writers read, change and rewrite the whole file; one lock keeps two writers in this process
// from losing each other's change.
std::mutex gIniWriteLock;

// The sizes are compared first, so names of different length are told apart without making
// lower-case copies.
bool SameName(const QString &a, const QString &b) {
    return a.size() == b.size() && AsciiLowerCase(a) == AsciiLowerCase(b);
}

enum class TLineKind { Other, Section, Key };

struct TParsedLine {
    TLineKind kind = TLineKind::Other;
    QString name;  // section or key name, trimmed
    QString value; // key value, trimmed
};

// Blank lines, ";" comments and lines without "=" are kept as they are and never read as keys.
TParsedLine ParseLine(const QString &line) {
    TParsedLine parsed;
    const QString t = line.trimmed();
    if (t.isEmpty() || t.startsWith(QLatin1Char(';')))
        return parsed;
    // The name ends at the first "]" and the rest of the line is ignored: "[ Main ] x" is section
    // "Main". Without a "]" the line stays Other, even if it holds "=".
    if (t.startsWith(QLatin1Char('['))) {
        const qsizetype close = t.indexOf(QLatin1Char(']'));
        if (close > 0) {
            parsed.kind = TLineKind::Section;
            parsed.name = t.mid(1, close - 1).trimmed();
        }
        return parsed;
    }
    // The first "=" divides the line, so "Url=a=b" has the name "Url" and the value "a=b". A line
    // that begins with "=" has no name and is not a key.
    const qsizetype eq = t.indexOf(QLatin1Char('='));
    if (eq <= 0)
        return parsed;
    parsed.name = t.left(eq).trimmed();
    if (parsed.name.isEmpty())
        return parsed;
    parsed.kind = TLineKind::Key;
    parsed.value = t.mid(eq + 1).trimmed();
    return parsed;
}

// The lines of one section: its header and the lines up to the next header.
struct TSectionRange {
    qsizetype header = -1; // -1: no such section
    qsizetype end = -1;    // one past its last line
};

// Finds the first section of that name at or after from. For the lines "[A]", "x=1", "", "[B]" the
// range of A is header 0 and end 3.
TSectionRange FindSection(const QStringList &lines, const QString &section, qsizetype from = 0) {
    TSectionRange range;
    const QString wanted = section.trimmed();
    for (qsizetype i = from; i < lines.size(); ++i) {
        const TParsedLine parsed = ParseLine(lines[i]);
        if (parsed.kind != TLineKind::Section)
            continue;
        // Tested before the name, so that the next header closes the range whatever it is called,
        // even a second copy of the same section.
        if (range.header >= 0) {
            range.end = i;
            return range;
        }
        if (SameName(parsed.name, wanted))
            range.header = i;
    }
    if (range.header >= 0)
        range.end = lines.size();
    return range;
}

// Returns an index into lines, not into the section, and gives the first of repeated keys. For a
// missing section both bounds are -1, so the loop does not run and the result is -1.
qsizetype FindKey(const QStringList &lines, const TSectionRange &range, const QString &key) {
    const QString wanted = key.trimmed();
    for (qsizetype i = range.header + 1; i < range.end; ++i) {
        const TParsedLine parsed = ParseLine(lines[i]);
        if (parsed.kind == TLineKind::Key && SameName(parsed.name, wanted))
            return i;
    }
    return -1;
}

bool HasLineBreak(const QString &text) {
    return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
}

// The trimmed name is judged because that is what gets written. A "]" inside it would end the name
// early when the file is read back.
void CheckSectionName(const QString &section) {
    const QString t = section.trimmed();
    if (t.isEmpty() || HasLineBreak(t) || t.contains(QLatin1Char(']')))
        throw EIniFileException(
            QStringLiteral("Invalid settings section name \"%1\"").arg(section).toStdString());
}

// Each refused form would read back as something else: a leading "[" as a header, a leading ";" as
// a comment, and "=" would push the rest of the name into the value.
void CheckKeyName(const QString &key) {
    const QString t = key.trimmed();
    if (t.isEmpty() || HasLineBreak(t) || t.contains(QLatin1Char('=')) ||
        t.startsWith(QLatin1Char('[')) || t.startsWith(QLatin1Char(';')))
        throw EIniFileException(
            QStringLiteral("Invalid settings key name \"%1\"").arg(key).toStdString());
}

// Delphi-style integer text: optional sign, then decimal digits or "$" and hexadecimal digits.
bool ParseInteger(QString text, int &result) {
    // Rewrites the C prefix to "$" so one path below handles both: "0x1F" becomes "$1F", which is
    // 31. A bare "0x" is too short and fails later at the "x".
    if (text.size() > 2 && text[0] == QLatin1Char('0') &&
        (text[1] == QLatin1Char('x') || text[1] == QLatin1Char('X')))
        text = QLatin1Char('$') + text.mid(2);
    bool negative = false;
    qsizetype i = 0;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    bool hex = false;
    if (i < text.size() && text[i] == QLatin1Char('$')) {
        hex = true;
        ++i;
    }
    // A sign or "$" with no digits after it is not a number.
    if (i >= text.size())
        return false;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        value = value * (hex ? 16 : 10) + digit;
        // Testing after each digit keeps value small enough that the next multiplication cannot
        // overflow 64 bits. The decimal limit is one above the largest int, so that the digits of
        // -2147483648 get through.
        if (value > (hex ? qint64(0xFFFFFFFF) : qint64(0x80000000)))
            return false;
    }
    if (hex) {
        // Eight hexadecimal digits fill the 32 bits: $FFFFFFFF is -1.
        int v = int(quint32(value));
        result = negative ? -v : v;
        return true;
    }
    if (negative)
        value = -value;
    // Settles the case the loop let pass: 2147483648 is refused here, while -2147483648 is
    // accepted.
    if (value > qint64(0x7FFFFFFF) || value < -qint64(0x80000000))
        return false;
    result = int(value);
    return true;
}

} // namespace

// The file in memory between Load and Save. The lines carry no line ends; Load strips them and
// Save puts them back.
struct TIniFile::TContent {
    QStringList lines;
    bool bom = false; // the file started with a UTF-8 byte order mark; kept on rewrite
};

TIniFile::TIniFile(const QString &path) : m_fileName(path) {}

QString TIniFile::FileName() const {
    return m_fileName;
}

// A missing file gives empty content to readers and writers alike, which is how the first write
// can create it. A file that exists but cannot be read gives empty content to readers and an
// exception to writers.
TIniFile::TContent TIniFile::Load(bool forWrite) const {
    TContent content;
    // Open first and ask about the file only when that fails: QFile::exists() on an object
    // can miss a file for an instant while another writer renames a new copy into place.
    QFile file(m_fileName);
    QByteArray data;
    bool ok = file.open(QIODevice::ReadOnly);
    if (ok) {
        data = file.readAll();
        // readAll returns whatever it got even when reading broke off, so the error has to be
        // asked for separately.
        ok = file.error() == QFileDevice::NoError;
    } else if (!QFileInfo::exists(m_fileName)) {
        return content;
    }
    if (!ok) {
        // A reader sees what it would see without the file; a writer must not replace a file
        // it could not read, or every other setting in it would be lost.
        if (forWrite)
            throw EIniFileException(QStringLiteral("Cannot read the settings file \"%1\": %2")
                                        .arg(m_fileName, file.errorString())
                                        .toStdString());
        return content;
    }
    // Left in place, the mark would stick to the first line, and a "[Section]" there would not be
    // recognised.
    if (data.startsWith("\xEF\xBB\xBF")) {
        content.bom = true;
        data.remove(0, 3);
    }
    if (data.isEmpty())
        return content;
    // For "a\r\nb\r\n" the split gives "a\r", "b\r" and an empty piece; dropping that piece and
    // the CRs leaves "a" and "b".
    content.lines = QString::fromUtf8(data).split(QLatin1Char('\n'));
    if (content.lines.last().isEmpty())
        content.lines.removeLast(); // the final line break
    for (QString &line : content.lines)
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    return content;
}

// Writes LF after every line, the last one included. Its callers hold gIniWriteLock from before
// Load until Save is done, and a new writer must do the same or it may overwrite another's change.
void TIniFile::Save(const TContent &content) const {
    QByteArray data;
    if (content.bom)
        data = "\xEF\xBB\xBF";
    for (const QString &line : content.lines) {
        data += line.toUtf8();
        data += '\n';
    }
    QString reason;
    if (!WriteFileAtomically(m_fileName, data, &reason))
        throw EIniFileException(QStringLiteral("Cannot write the settings file \"%1\": %2")
                                    .arg(m_fileName, reason)
                                    .toStdString());
}

// Looks in the first section of that name only, so a key that stands just in a later copy gives
// the default. A key that is present with nothing after "=" gives an empty string, not the
// default.
QString TIniFile::ReadString(const QString &section, const QString &key, const QString &def) const {
    const TContent content = Load(false);
    const TSectionRange range = FindSection(content.lines, section);
    if (range.header < 0)
        return def;
    const qsizetype line = FindKey(content.lines, range, key);
    if (line < 0)
        return def;
    return ParseLine(content.lines[line]).value;
}

int TIniFile::ReadInteger(const QString &section, const QString &key, int def) const {
    int value = 0;
    // Empty text does not parse, so a missing key and a malformed number both end in def.
    return ParseInteger(ReadString(section, key, QString()), value) ? value : def;
}

// Words such as "true" or "yes" are not integers and give the default.
bool TIniFile::ReadBool(const QString &section, const QString &key, bool def) const {
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

double TIniFile::ReadFloat(const QString &section, const QString &key, double def) const {
    const QString text = ReadString(section, key, QString());
    bool ok = false;
    // QString::toDouble reads the C format whatever the process locale: '.' as the decimal
    // separator and no group separators.
    const double value = text.toDouble(&ok);
    return ok && std::isfinite(value) ? value : def;
}

// Checks its arguments before taking the lock or reading, so a refused call leaves the file
// untouched. The other Write methods come through here; the lock is not recursive, so they must
// not take it themselves.
void TIniFile::WriteString(const QString &section, const QString &key, const QString &value) {
    CheckSectionName(section);
    CheckKeyName(key);
    if (HasLineBreak(value))
        throw EIniFileException(
            QStringLiteral("The value of settings key \"%1\" holds a line break")
                .arg(key)
                .toStdString());
    std::lock_guard<std::mutex> guard(gIniWriteLock);
    TContent content = Load(true);
    QStringList &lines = content.lines;
    const TSectionRange range = FindSection(lines, section);
    if (range.header < 0) {
        // Puts one blank line before the new section, unless the file is empty or already ends in
        // a blank line.
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
            lines << QString();
        lines << QLatin1Char('[') + section.trimmed() + QLatin1Char(']');
        lines << key.trimmed() + QLatin1Char('=') + value;
    } else {
        const qsizetype existing = FindKey(lines, range, key);
        if (existing >= 0) {
            // Keep the key as the file spells it.
            lines[existing] = ParseLine(lines[existing]).name + QLatin1Char('=') + value;
        } else {
            // A new key goes right after the last key, ahead of any blank lines or comments that
            // close the section. With "[A]", "x=1", "", "[B]" it goes in at index 2; in a section
            // without keys it follows the header.
            qsizetype insertAt = range.header + 1;
            for (qsizetype i = range.header + 1; i < range.end; ++i)
                if (ParseLine(lines[i]).kind == TLineKind::Key)
                    insertAt = i + 1;
            lines.insert(insertAt, key.trimmed() + QLatin1Char('=') + value);
        }
    }
    Save(content);
}

void TIniFile::WriteInteger(const QString &section, const QString &key, int value) {
    WriteString(section, key, QString::number(value));
}

void TIniFile::WriteBool(const QString &section, const QString &key, bool value) {
    // Digits are needed because ReadBool parses an integer.
    WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

void TIniFile::WriteFloat(const QString &section, const QString &key, double value) {
    // The shortest text that reads back as the same number, always with '.'.
    WriteString(section, key, QString::number(value, 'g', QLocale::FloatingPointShortest));
}

// A header with no keys under it counts as an existing section.
bool TIniFile::SectionExists(const QString &section) const {
    return FindSection(Load(false).lines, section).header >= 0;
}

// True also for a key with an empty value, which ReadString alone cannot tell from a missing key
// when its default is empty.
bool TIniFile::ValueExists(const QString &section, const QString &key) const {
    const TContent content = Load(false);
    const TSectionRange range = FindSection(content.lines, section);
    return range.header >= 0 && FindKey(content.lines, range, key) >= 0;
}

QStringList TIniFile::ReadSection(const QString &section) const {
    const TContent content = Load(false);
    const TSectionRange range = FindSection(content.lines, section);
    QStringList keys;
    if (range.header < 0)
        return keys;
    QStringList seen;
    for (qsizetype i = range.header + 1; i < range.end; ++i) {
        const TParsedLine parsed = ParseLine(content.lines[i]);
        // A repeated key is listed once, in its first spelling, which is also the one ReadString
        // takes its value from.
        if (parsed.kind != TLineKind::Key || seen.contains(AsciiLowerCase(parsed.name)))
            continue;
        seen << AsciiLowerCase(parsed.name);
        keys << parsed.name;
    }
    return keys;
}

// Copies of a section under the same name, whatever their ASCII case, are listed once, at the
// place and in the spelling of the first.
QStringList TIniFile::ReadSections() const {
    const TContent content = Load(false);
    QStringList sections;
    QStringList seen;
    for (const QString &line : content.lines) {
        const TParsedLine parsed = ParseLine(line);
        if (parsed.kind != TLineKind::Section || seen.contains(AsciiLowerCase(parsed.name)))
            continue;
        seen << AsciiLowerCase(parsed.name);
        sections << parsed.name;
    }
    return sections;
}

void TIniFile::EraseSection(const QString &section) {
    std::lock_guard<std::mutex> guard(gIniWriteLock);
    if (!QFile::exists(m_fileName))
        return;
    TContent content = Load(true);
    bool changed = false;
    for (TSectionRange range = FindSection(content.lines, section); range.header >= 0;
         range = FindSection(content.lines, section, range.header)) {
        content.lines.remove(range.header, range.end - range.header);
        changed = true;
    }
    // When nothing matched, the file on disk is not rewritten.
    if (changed)
        Save(content);
}

void TIniFile::DeleteKey(const QString &section, const QString &key) {
    std::lock_guard<std::mutex> guard(gIniWriteLock);
    if (!QFile::exists(m_fileName))
        return;
    TContent content = Load(true);
    TSectionRange range = FindSection(content.lines, section);
    if (range.header < 0)
        return;
    bool changed = false;
    // Removes every repeat of the key in the first section of that name; if one stayed, ReadString
    // would begin to return its value.
    for (qsizetype line = FindKey(content.lines, range, key); line >= 0;
         line = FindKey(content.lines, range, key)) {
        content.lines.removeAt(line);
        // The list is now one line shorter. With "[A]", "x=1", "x=2", "[B]", "x=3" the end goes
        // from 3 to 1; had it stayed at 3, the search would reach into B and delete its x as well.
        --range.end;
        changed = true;
    }
    if (changed)
        Save(content);
}
