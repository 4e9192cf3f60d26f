// The upload queue and its file "FtpFiles.txt".
#include "FtpQueue.h"
#include "VmkFileNames.h"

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

bool TFtpQueue::IsLocalFile(const QString &path, qint64 *size)
{
    struct stat st = {};
    if (::stat(NombreABytes(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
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
            lines.append(NombreDeBytes(data.mid(start, i - start)));
            if (c == '\r' && i + 1 < n && data[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
        ++i;
    }
    if (start < n)
        lines.append(NombreDeBytes(data.mid(start)));
    return lines;
}

QByteArray TFtpQueue::FormatLines(const QStringList &lines)
{
    QByteArray data;
    for (const QString &line : lines) {
        data += NombreABytes(line);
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
