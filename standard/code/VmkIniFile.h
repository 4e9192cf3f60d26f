// Settings files in the Windows profile format: "[Section]" lines followed by "Key=Value" lines.
// Names are matched without regard to ASCII letter case, values are raw text with the
// surrounding blanks trimmed, and every write goes to disk at once, replacing one key's value
// and leaving every other line (unknown keys, comments, other sections) as it was, byte for
// byte: its line end (CR LF or LF), its encoding (text that is not UTF-8, as a Windows program
// writes it in its ANSI code page, is read with U+FFFD in place of each byte it cannot decode,
// and kept as it is in the file) and the byte order marks at the start. Lines a write makes
// are UTF-8; a changed line keeps its line end, a new one ends like the file's first line (LF
// in a new file).
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <stdexcept>
#include <utility>

// A settings file could not be written, or a name or value cannot be stored in one.
class EIniFileException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TIniFile {
public:
    explicit TIniFile(const QString &path);

    QString FileName() const;

    // Readers: a missing file, section or key gives the default; reading never creates the
    // file. The file is read afresh on every call, so changes on disk are always seen.
    QString ReadString(const QString &section, const QString &key, const QString &def) const;
    // Decimal, or hexadecimal as "$1F" or "0x1F"; anything else gives the default.
    int ReadInteger(const QString &section, const QString &key, int def) const;
    // An integer: any value other than 0 is true; a non-number gives the default.
    bool ReadBool(const QString &section, const QString &key, bool def) const;
    // A number with '.' as the decimal separator; anything else gives the default.
    double ReadFloat(const QString &section, const QString &key, double def) const;

    // Writers: the first write creates the file; a rewritten key keeps its place, a new key
    // goes to the end of its section and a new section to the end of the file. The whole file
    // is written to a temporary file in the same folder and renamed over the old one. Throw
    // EIniFileException when the file cannot be read back or written, and for a section or key
    // name that cannot be stored (empty, a line break, "]" in a section, "=" in a key) or a
    // value with a line break.
    void WriteString(const QString &section, const QString &key, const QString &value);
    void WriteInteger(const QString &section, const QString &key, int value);
    void WriteBool(const QString &section, const QString &key, bool value); // as "1" and "0"
    void WriteFloat(const QString &section, const QString &key, double value);
    // Several keys of one section in one rewrite, in this order: every name and value is
    // checked first, so the file gets all of them or, when one cannot be stored, none (the
    // exception names it). A key that already holds its value keeps its line as it is.
    using TIniValues = QList<std::pair<QString, QString>>;
    void WriteValues(const QString &section, const TIniValues &values);

    bool SectionExists(const QString &section) const;
    bool ValueExists(const QString &section, const QString &key) const;
    // The key names of a section, in file order, as spelled in the file.
    QStringList ReadSection(const QString &section) const;
    // The section names, in file order, as spelled in the file.
    QStringList ReadSections() const;

    // Remove a whole section (every copy of it) or one key; nothing happens when it is absent.
    // Throw EIniFileException like the writers.
    void EraseSection(const QString &section);
    void DeleteKey(const QString &section, const QString &key);

private:
    struct TContent;
    TContent Load(bool forWrite) const;
    void Save(const TContent &content) const;
    static void SetValue(TContent &content, const QString &section, const QString &key,
                         const QString &value);

    QString m_fileName;
};
