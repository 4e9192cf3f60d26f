// Settings files in the Windows profile format, rewritten whole and atomically on every change,
// every line the change does not touch kept byte for byte.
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
        if (value > (hex ? qint64(0xFFFFFFFF) : qint64(0x80000000)))
            return false;
    }
    if (hex) {
        // Eight hexadecimal digits fill the 32 bits: $FFFFFFFF is -1. A sign negates those 32
        // bits, wrapping as they do: -$80000000 is the smallest integer, -$FFFFFFFF is 1.
        const quint32 bits = quint32(value);
        result = int(negative ? 0u - bits : bits);
        return true;
    }
    if (negative)
        value = -value;
    if (value > qint64(0x7FFFFFFF) || value < -qint64(0x80000000))
        return false;
    result = int(value);
    return true;
}

} // namespace

// The file as it stands on disk: every line keeps its own bytes and its own line end, so a
// rewrite changes only the lines that a write touches. `lines` holds each line decoded, for
// finding sections and keys; `raw` and `ends` hold what the file says, byte for byte.
struct TIniFile::TContent {
    QStringList lines;
    QList<QByteArray> raw;     // each line without its line end
    QList<QByteArray> ends;    // "\r\n", "\n", or empty for a last line that has none
    QByteArray prefix;         // the byte order marks the file starts with, however many
    QByteArray newline = "\n"; // the file's own line end, for the lines a write adds

    // A line the writer changes keeps its line end; one it adds ends like the file's lines.
    void Set(qsizetype i, const QString &text)
    {
        lines[i] = text;
        raw[i] = text.toUtf8();
    }
    void Insert(qsizetype i, const QString &text)
    {
        // The line before it, when it was the last and had no line end, gets one.
        if (i > 0 && i == lines.size() && ends[i - 1].isEmpty())
            ends[i - 1] = newline;
        lines.insert(i, text);
        raw.insert(i, text.toUtf8());
        ends.insert(i, newline);
    }
    void Remove(qsizetype i, qsizetype n = 1)
    {
        lines.remove(i, n);
        raw.remove(i, n);
        ends.remove(i, n);
    }
};

TIniFile::TIniFile(const QString &path) : m_fileName(path) {}

QString TIniFile::FileName() const {
    return m_fileName;
}

TIniFile::TContent TIniFile::Load(bool forWrite) const {
    TContent content;
    // Open first and ask about the file only when that fails: QFile::exists() on an object
    // can miss a file for an instant while another writer renames a new copy into place.
    QFile file(m_fileName);
    QByteArray data;
    bool ok = file.open(QIODevice::ReadOnly);
    if (ok) {
        data = file.readAll();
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
    // Byte order marks (an editor may have added more than one) are not part of the first
    // line: that line's section is read like any other, and the marks are written back as
    // they were.
    static const QByteArray kBom("\xEF\xBB\xBF");
    qsizetype start = 0;
    while (data.mid(start, 3) == kBom)
        start += 3;
    content.prefix = data.left(start);
    bool newlineSeen = false;
    while (start < data.size()) {
        qsizetype end = data.indexOf('\n', start);
        QByteArray ending;
        if (end < 0) {
            end = data.size();
        } else {
            ending = "\n";
            // A CR belongs to the line end only right before the LF; one anywhere else is
            // part of the line.
            if (end > start && data[end - 1] == '\r') {
                --end;
                ending = "\r\n";
            }
        }
        const QByteArray line = data.mid(start, end - start);
        start = end + ending.size();
        if (!newlineSeen && !ending.isEmpty()) {
            content.newline = ending;
            newlineSeen = true;
        }
        content.lines << QString::fromUtf8(line);
        content.raw << line;
        content.ends << ending;
    }
    return content;
}

void TIniFile::Save(const TContent &content) const {
    QByteArray data = content.prefix;
    for (qsizetype i = 0; i < content.raw.size(); ++i) {
        data += content.raw[i];
        data += content.ends[i];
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

void TIniFile::WriteString(const QString &section, const QString &key, const QString &value) {
    WriteValues(section, {{key, value}});
}

void TIniFile::WriteValues(const QString &section, const TIniValues &values)
{
    // Everything is checked before the file is touched: the section is written whole or not
    // at all.
    CheckSectionName(section);
    for (const auto &[key, value] : values) {
        CheckKeyName(key);
        if (HasLineBreak(value))
            throw EIniFileException(
                QStringLiteral("The value of settings key \"%1\" of section \"%2\" holds a line "
                               "break; nothing was written to \"%3\"")
                    .arg(key, section, m_fileName)
                    .toStdString());
    }
    std::lock_guard<std::mutex> guard(gIniWriteLock);
    TContent content = Load(true);
    for (const auto &[key, value] : values)
        SetValue(content, section, key, value);
    Save(content);
}

void TIniFile::SetValue(TContent &content, const QString &section, const QString &key,
                        const QString &value)
{
    const QStringList &lines = content.lines;
    const TSectionRange range = FindSection(lines, section);
    if (range.header < 0) {
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
            content.Insert(lines.size(), QString());
        content.Insert(lines.size(), QLatin1Char('[') + section.trimmed() + QLatin1Char(']'));
        content.Insert(lines.size(), key.trimmed() + QLatin1Char('=') + value);
        return;
    }
    const qsizetype existing = FindKey(lines, range, key);
    if (existing >= 0) {
        const TParsedLine parsed = ParseLine(lines[existing]);
        // A key that already holds the value keeps its line as it is, in whatever encoding
        // and spacing the file has it.
        if (parsed.value != value)
            content.Set(existing, parsed.name + QLatin1Char('=') + value); // the file's spelling
        return;
    }
    qsizetype insertAt = range.header + 1;
    for (qsizetype i = range.header + 1; i < range.end; ++i)
        if (ParseLine(lines[i]).kind == TLineKind::Key)
            insertAt = i + 1;
    content.Insert(insertAt, key.trimmed() + QLatin1Char('=') + value);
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
        content.Remove(range.header, range.end - range.header);
        changed = true;
    }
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
    for (qsizetype line = FindKey(content.lines, range, key); line >= 0;
         line = FindKey(content.lines, range, key)) {
        content.Remove(line);
        --range.end;
        changed = true;
    }
    if (changed)
        Save(content);
}
