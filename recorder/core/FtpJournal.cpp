// The journal of recordings in progress, "FtpEnCurso.txt".
#include "FtpJournal.h"

#include "vmkDebugUtils.h"

#include <utility>

TFtpJournal::TFtpJournal(QString filePath)
    : m_lista(std::move(filePath), QStringLiteral("el registro de grabaciones en curso"))
{
}

void TFtpJournal::Add(const QString &path)
{
    if (!m_lista.Items().contains(path))
        m_lista.Append(path);
}

void TFtpJournal::Remove(const QString &path)
{
    const int index = int(m_lista.Items().indexOf(path));
    if (index >= 0)
        m_lista.RemoveAt(index);
}

void TFtpJournal::Load()
{
    m_lista.Load();
}

QStringList TFtpJournal::Recover(TFtpQueue &queue)
{
    m_lista.Load();
    QStringList added;
    // An encoder that outlived the recorder ends its file as soon as its input closes, which
    // is when the recorder died, within a fraction of a second; the first upload run of this
    // start comes at the upload timer's tick, minutes later. So the file is queued at once
    // and the start-up does not wait for it.
    for (const QString &path : m_lista.Items()) {
        qint64 size = 0;
        if (!TFtpQueue::IsLocalFile(path, &size) || size == 0 || queue.Items().contains(path))
            continue;
        queue.Append(path);
        added << path;
        Log(QStringLiteral("FTP - Archivo de una sesión interrumpida, se agrega a la cola: ") +
                path,
            0, true, false);
    }
    if (!m_lista.IsEmpty())
        m_lista.Clear();
    return added;
}
