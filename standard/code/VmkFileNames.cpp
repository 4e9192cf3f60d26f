// File names kept as the bytes the file system holds (see VmkFileNames.h).
#include "VmkFileNames.h"

#include <QStringView>

#include <dirent.h>
#include <sys/stat.h>

namespace
{

// Where a byte that is not UTF-8 is held: U+DC80 to U+DCFF.
constexpr char16_t kEscape = 0xDC00;

// U+1F480 is stored as D83D DC80, and its second half falls in the escape range. Without the look
// at the preceding unit, that character would be taken for an escaped byte 0x80.
bool IsEscape(const QString &Nombre, qsizetype At)
{
    const char16_t u = Nombre.at(At).unicode();
    // The second half of a pair is a character of its own, not an escaped byte.
    return u >= kEscape + 0x80 && u <= kEscape + 0xFF &&
           !(At > 0 && QChar::isHighSurrogate(Nombre.at(At - 1).unicode()));
}

// Windows-1252 at 0x80 to 0x9F; 0xFFFD where it has no character.
constexpr char16_t kWindows1252[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Goes through NombreABytes so that escaped bytes reach the system as they were. Links are
// followed, so a link whose target is gone fails here and counts as neither file nor folder.
bool Stat(const QString &Nombre, struct stat &St)
{
    const QByteArray bytes = NombreABytes(Nombre);
    return !bytes.isEmpty() && ::stat(bytes.constData(), &St) == 0;
}

} // namespace

QString NombreDeBytes(const QByteArray &Bytes)
{
    QString out;
    out.reserve(Bytes.size());
    const auto *b = reinterpret_cast<const unsigned char *>(Bytes.constData());
    const qsizetype n = Bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char c = b[i];
        if (c < 0x80) {
            out += QChar(char16_t(c));
            ++i;
            continue;
        }
        // Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
        int length = 0;
        char32_t cp = 0, least = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            cp = c & 0x1F;
            least = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            cp = c & 0x0F;
            least = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            cp = c & 0x07;
            least = 0x10000;
        }
        // A byte that cannot start a sequence leaves length at 0. The bound on n comes first
        // because the loop below reads up to b[i + length - 1].
        bool valid = length > 0 && i + length <= n;
        for (int k = 1; valid && k < length; ++k) {
            const unsigned char t = b[i + k];
            valid = (t & 0xC0) == 0x80;
            cp = (cp << 6) | (t & 0x3F);
        }
        // E0 80 80 decodes to 0, below its least of 0x800, and is refused. Refusing surrogates
        // also keeps escapes unambiguous: ED B3 A9 would decode to U+DCE9, the very unit that
        // holds a lone byte E9.
        valid = valid && cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!valid) {
            // Only this one byte is consumed, so the next is tried as a fresh start: E9 41 gives
            // U+DCE9 and then "A".
            out += QChar(char16_t(kEscape + c));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out += QChar(QChar::highSurrogate(cp));
            out += QChar(QChar::lowSurrogate(cp));
        } else {
            out += QChar(char16_t(cp));
        }
        i += length;
    }
    return out;
}

QByteArray NombreABytes(const QString &Nombre)
{
    QByteArray out;
    out.reserve(Nombre.size());
    qsizetype text = 0; // where the plain text not yet written begins
    for (qsizetype i = 0; i < Nombre.size(); ++i) {
        if (!IsEscape(Nombre, i))
            continue;
        // The run is encoded in one piece, which keeps surrogate pairs together. Between two
        // adjacent escapes it is empty and adds nothing.
        out += QStringView(Nombre).mid(text, i - text).toUtf8();
        out += char(Nombre.at(i).unicode() - kEscape);
        text = i + 1;
    }
    out += QStringView(Nombre).mid(text).toUtf8();
    return out;
}

QString NombreVisible(const QString &Nombre)
{
    QString out = Nombre;
    for (qsizetype i = 0; i < out.size(); ++i) {
        if (!IsEscape(Nombre, i))
            continue;
        const char16_t byte = Nombre.at(i).unicode() - kEscape;
        // Byte 0x80 takes entry 0, U+20AC; from 0xA0 up the byte is its own code point, so E9
        // becomes U+00E9.
        out[i] = QChar(byte < 0xA0 ? kWindows1252[byte - 0x80] : byte);
    }
    return out;
}

bool EsArchivo(const QString &Nombre)
{
    struct stat st {
    };
    return Stat(Nombre, st) && S_ISREG(st.st_mode);
}

bool EsCarpeta(const QString &Nombre)
{
    struct stat st {
    };
    return Stat(Nombre, st) && S_ISDIR(st.st_mode);
}

QStringList EntradasDeCarpeta(const QString &Carpeta, TEntradas Tipo)
{
    QStringList names;
    const QByteArray folder = NombreABytes(Carpeta);
    DIR *dir = folder.isEmpty() ? nullptr : ::opendir(folder.constData());
    if (!dir)
        return names;
    // The root folder "/" already ends in a slash and is not given a second one.
    const QByteArray prefix = folder.endsWith('/') ? folder : folder + '/';
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name.startsWith('.'))
            continue;
        struct stat st {
        };
        // An entry that cannot be examined, such as a dangling link or one deleted since it was
        // read, is skipped without ending the listing.
        if (::stat((prefix + name).constData(), &st) != 0)
            continue;
        if (Tipo == TEntradas::Archivos ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode))
            names << NombreDeBytes(name);
    }
    ::closedir(dir);
    return names;
}
