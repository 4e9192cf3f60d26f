// The upload run: sends the queued recordings, oldest first, to the FTP server, one folder per
// station, on a worker thread with its own FTP connection. The main window owns the queue
// (TFtpQueue) and its list; it starts a run with a copy of the queue, mirrors every change of
// the queue into the run while it goes on, and removes an entry when the run reports it sent
// (or dropped). Window-free, so that its tests need no display.
//
// What a run guarantees:
// - One run at a time: Start while a run goes on does nothing.
// - It works on the head of its copy of the queue and reports that very entry as sent; an
//   entry the main window cleared meanwhile is never reported as its own.
// - A file is reported sent only after the server holds all of its bytes. It is sent under a
//   temporary name in its station folder (NombreTemporalFTP) and renamed to its own name once
//   the server holds every byte, so nothing in the folder under a recording's name is ever
//   part of one; a remote file of that name is replaced by the rename. Any error ends the
//   run with the file kept at the head; the next run sends it whole again, over the
//   temporary a cut run left, which the rename then removes.
// - A queued file that no longer exists locally is logged and dropped; nothing is deleted on
//   the server for it. Queued paths are the bytes that name the file (VmkFileNames), also
//   when they are not UTF-8; the remote name is made of the same bytes.
// - Every file's remote folder is taken from the folder the server gives at login, whatever
//   the previous file's folder was.
// - Status, progress and errors reach the main thread through queued signals; the log lines
//   ("FTP - ...") are written by the worker itself, always, at level 0.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

class TFtpClient;

// What a run needs of the program settings, copied when it starts.
struct TFtpUploadSettings {
    QString Server;
    QString Usuario;
    QString Pass;
    QString Ruta; // remote base folder; the station name is appended directly
    int Puerto = 21;
    long ConnectTimeoutMs = 20000;
    long ResponseTimeoutMs = 60000;
    long StallTimeoutMs = 60000;
};

// The queued path's file name: the text after its last "/".
QString NombreArchivoFTP(const QString &localPath);
// A file name's station part: the text before its first "_" (empty without "_").
QString EstacionArchivoFTP(const QString &fileName);
// The remote folder of a queued path: the base folder directly followed by the station part.
QString DirectorioFTP(const QString &ruta, const QString &localPath);
// The name a file is sent under until the server holds all of it: "." + the name +
// ".subiendo". No recording can have it (theirs end in ".mp3" or ".m4a"), each file has its
// own, and servers leave names that begin with a dot out of their listings.
QString NombreTemporalFTP(const QString &fileName);

// Whether the remote folder exists: true when the server lets the client change into it,
// also when it holds nothing; false when the server refuses. Other errors (a broken
// connection) are thrown. The client is left in the folder when it exists.
bool ExisteDirectorioFTP(const QString &Dir, TFtpClient &FTP);

class TFtpUploader : public QObject
{
    Q_OBJECT

public:
    explicit TFtpUploader(QObject *parent = nullptr);
    // Cancels a run in progress and waits for its worker.
    ~TFtpUploader() override;

    bool Running() const { return m_running.load(); }

    // Starts a run over `items` (the queue, head first). Returns false, doing nothing, while a
    // run goes on or when `items` is empty.
    bool Start(const TFtpUploadSettings &settings, const QStringList &items);

    // The queue's changes while a run goes on (no effect when none runs).
    void Append(const QString &path);
    void Clear();
    // Changes with every Clear: an entry reported with an older generation is no longer queued.
    quint64 Generation() const;

    // Ends the run in progress as soon as the connection allows (a fraction of a second); the
    // file in flight stays queued. Wait joins the worker.
    void Cancel();
    void Wait();

signals:
    // All emitted on the worker thread; connect them to objects of the main thread.
    void Status(const QString &text);
    void WorkBegin(qint64 expected);
    void Work(qint64 count);
    void WorkEnd();
    // The error that ended the run, for the status line.
    void Failed(const QString &message);
    // The head entry `path` was sent (or dropped: it no longer exists locally).
    void Sent(const QString &path, quint64 generation);
    void Dropped(const QString &path, quint64 generation);
    // The run has ended; Running() is already false.
    void Finished();

private:
    struct Entry {
        quint64 serial;
        QString path;
    };

    // Runs on the upload worker.
    void Run(TFtpUploadSettings settings);
    // Runs on the upload worker: removes the head when it is still `serial`.
    void PopHead(quint64 serial);

    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_cancel{false};
    mutable std::mutex m_lock; // guards m_pending, m_nextSerial and m_generation
    std::deque<Entry> m_pending;
    quint64 m_nextSerial = 0;
    quint64 m_generation = 0;
};
