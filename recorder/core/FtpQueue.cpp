// The upload queue and its file "FtpFiles.txt".
#include "FtpQueue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <sys/stat.h>
#include <utility>

TFtpQueue::TFtpQueue(QString filePath, QString nombre)
    : m_filePath(std::move(filePath)), m_nombre(std::move(nombre))
{
}

namespace
{

// Decoding escapes each byte that is not part of a well-formed UTF-8 sequence as the lone
// surrogate U+DC00 + byte. Text never holds lone surrogates of its own, and the UTF-8 form of a
// surrogate is itself malformed (escaped byte by byte), so every byte string has one text and
// back.
constexpr char16_t kEscape = 0xDC00;

// The length of the well-formed UTF-8 sequence at data[i] and its code point; 0 when the bytes
// there do not form one (overlong forms, surrogates, beyond U+10FFFF, cut short).
int Utf8Sequence(const QByteArray &data, qsizetype i, char32_t &cp)
{
    const auto byte = [&](qsizetype k) { return uchar(data[k]); };
    const uchar b0 = byte(i);
    int n;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > data.size())
        return 0;
    for (int k = 1; k < n; ++k) {
        const uchar b = byte(i + k);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

QString TFtpQueue::DecodePath(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const int n = Utf8Sequence(bytes, i, cp);
        if (n == 0) {
            text += QChar(char16_t(kEscape + uchar(bytes[i])));
            ++i;
            continue;
        }
        if (QChar::requiresSurrogates(cp)) {
            text += QChar(QChar::highSurrogate(cp));
            text += QChar(QChar::lowSurrogate(cp));
        } else {
            text += QChar(char16_t(cp));
        }
        i += n;
    }
    return text;
}

QByteArray TFtpQueue::EncodePath(const QString &path)
{
    QByteArray bytes;
    bytes.reserve(path.size());
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t c = path[i].unicode();
        if (c >= kEscape + 0x80 && c <= kEscape + 0xFF) {
            bytes += char(c - kEscape);
            continue;
        }
        // A surrogate pair, or any other character, in UTF-8.
        const qsizetype n =
            QChar::isHighSurrogate(c) && i + 1 < path.size() && path[i + 1].isLowSurrogate() ? 2
                                                                                             : 1;
        bytes += QStringView(path).mid(i, n).toUtf8();
        i += n - 1;
    }
    return bytes;
}

bool TFtpQueue::IsLocalFile(const QString &path, qint64 *size)
{
    struct stat st = {};
    if (::stat(EncodePath(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (size)
        *size = qint64(st.st_size);
    return true;
}

QStringList TFtpQueue::ParseLines(const QByteArray &data)
{
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = data.size();
    qsizetype i = 0;
    while (i < n) {
        const char c = data[i];
        if (c == '\r' || c == '\n') {
            lines.append(DecodePath(data.mid(start, i - start)));
            if (c == '\r' && i + 1 < n && data[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
        ++i;
    }
    if (start < n)
        lines.append(DecodePath(data.mid(start)));
    return lines;
}

QByteArray TFtpQueue::FormatLines(const QStringList &lines)
{
    QByteArray data;
    for (const QString &line : lines) {
        data += EncodePath(line);
        data += "\r\n";
    }
    return data;
}

void TFtpQueue::RemoveInterruptedSaves() const
{
    // QSaveFile gives its new file a name of the queue file's name, a dot and six characters
    // just before renaming it over the old one; a program killed in between leaves it behind.
    const QFileInfo info(m_filePath);
    QDir dir = info.dir();
    const QStringList left =
        dir.entryList({info.fileName() + QStringLiteral(".??????")},
                      QDir::Files | QDir::Hidden | QDir::System | QDir::CaseSensitive);
    for (const QString &name : left)
        dir.remove(name);
}

void TFtpQueue::Load()
{
    m_items.clear();
    // Until the file has been read, a save would put this (empty) list over what it holds.
    m_saved = false;
    m_unread = true;
    if (!m_filePath.isEmpty())
        RemoveInterruptedSaves();
    QFile file(m_filePath);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly))
            throw EFtpQueueException(QStringLiteral("No se pudo leer %1 %2: %3")
                                         .arg(m_nombre, m_filePath, file.errorString()));
        const QByteArray data = file.readAll();
        if (file.error() != QFileDevice::NoError)
            throw EFtpQueueException(QStringLiteral("No se pudo leer %1 %2: %3")
                                         .arg(m_nombre, m_filePath, file.errorString()));
        m_items = ParseLines(data);
    }
    m_unread = false;
    m_saved = true;
}

void TFtpQueue::Save()
{
    const auto fail = [this](const QString &why) {
        return EFtpQueueException(
            QStringLiteral("No se pudo guardar %1 %2: %3").arg(m_nombre, m_filePath, why));
    };
    if (m_filePath.isEmpty())
        throw fail(QStringLiteral("sin ruta de archivo"));
    if (m_unread)
        throw fail(QStringLiteral("no se pudo leer al iniciar, y se deja como está"));
    m_saved = false;
    // QSaveFile writes a temporary file in the same folder and renames it over
    // the old one on commit, so a failed write never leaves half a queue.
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly))
        throw fail(file.errorString());
    const QByteArray data = FormatLines(m_items);
    if (file.write(data) != data.size()) {
        const QString why = file.errorString();
        file.cancelWriting();
        throw fail(why);
    }
    if (!file.commit())
        throw fail(file.errorString());
    m_saved = true;
}

void TFtpQueue::Append(const QString &path)
{
    m_items.append(path);
    Save();
}

void TFtpQueue::RemoveAt(int index)
{
    if (index < 0 || index >= m_items.size())
        throw std::out_of_range("TFtpQueue::RemoveAt: index out of range");
    m_items.removeAt(index);
    Save();
}

void TFtpQueue::Clear()
{
    m_items.clear();
    Save();
}
