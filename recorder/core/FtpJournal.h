// The recordings in progress that will go to the upload queue once their encoders finish
// them, and their file "FtpEnCurso.txt" beside the queue file. A recorder that ends without
// closing its decks (killed, crashed, a power cut) leaves their entries behind; the next
// start hands those files to the queue, so that no recording is left out of the upload.
// The file is kept like the queue file: one path a line, replaced whole on every change.
#pragma once

#include "FtpQueue.h"

#include <QString>
#include <QStringList>

class TFtpJournal
{
public:
    static constexpr const char *kFileName = "FtpEnCurso.txt";

    // A journal kept in `filePath` (not read until Recover is called).
    explicit TFtpJournal(QString filePath = QString());

    const QString &FilePath() const { return m_lista.FilePath(); }
    void SetFilePath(const QString &filePath) { m_lista.SetFilePath(filePath); }
    const QStringList &Items() const { return m_lista.Items(); }

    // A recording whose encoder has started. A path already listed is not listed twice.
    // Throws EFtpQueueException when the file cannot be saved (the entry is kept in memory).
    void Add(const QString &path);

    // A recording the deck is done with: queued, dropped as empty, or left out. Saves only
    // when the path was listed; throws EFtpQueueException when that save fails.
    void Remove(const QString &path);

    // At start-up, before any deck records: reads what an earlier run left in the file and
    // keeps it, so that the recordings added later are saved beside those entries, never over
    // them. Throws EFtpQueueException when the file exists but cannot be read.
    void Load();

    // At start-up, before any deck records, once the queue file has been read: loads the
    // journal and appends to `queue` each file that exists, is not empty and is not queued
    // yet, logging it; then the journal is cleared. Returns the paths appended. A journal that
    // cannot be read, or a queue that cannot be saved, throws EFtpQueueException and leaves
    // the journal as it was, in memory and in its file, so that the next start tries again.
    // A queue whose file could not be read is not given to it (Load alone keeps the entries).
    QStringList Recover(TFtpQueue &queue);

private:
    TFtpQueue m_lista; // same file format and the same atomic save as the queue
};
