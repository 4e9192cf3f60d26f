// The upload queue: the full local paths of the recordings still to be sent to
// the FTP server, oldest first, and their file "FtpFiles.txt" that lets the
// queue survive restarts. Window-free so that the upload run and its tests can
// use it without a display; the main window shows the same lines in lbFTP.
#pragma once

#include <QString>
#include <QStringList>

#include <stdexcept>
#include <string>

// A queue file that could not be read or written; the text says which file and why.
class EFtpQueueException : public std::runtime_error
{
public:
    explicit EFtpQueueException(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }
    const QString &Message() const { return m_message; }

private:
    QString m_message;
};

class TFtpQueue
{
public:
    // The queue file's name; it lives in the executable's folder.
    static constexpr const char *kFileName = "FtpFiles.txt";

    // A queue kept in `filePath` (not read until Load is called). `nombre` names the file in
    // error messages ("la cola FTP"); other lists kept the same way give their own.
    explicit TFtpQueue(QString filePath = QString(),
                       QString nombre = QStringLiteral("la cola FTP"));

    const QString &FilePath() const { return m_filePath; }
    void SetFilePath(const QString &filePath) { m_filePath = filePath; }

    const QStringList &Items() const { return m_items; }
    int Count() const { return m_items.size(); }
    bool IsEmpty() const { return m_items.isEmpty(); }

    // Replaces the queue by the file's lines. A missing file leaves the queue
    // empty; a file that exists but cannot be read throws EFtpQueueException,
    // and from then on every save is refused (the file is never replaced by a
    // list that lacks what it holds) until a Load succeeds.
    // What a save cut short by the program's end left beside the file (its
    // new text, never put in place) is removed: the queue file itself holds
    // the queue as it was before or after that save, whole.
    void Load();

    // Writes every line, each ended by CR LF, to a temporary file beside the
    // queue file and renames it over the old one. Throws EFtpQueueException
    // when the file cannot be written; the old file then stays as it was.
    void Save();
    // Whether the file holds the queue as it is in memory: the last Load or
    // save succeeded.
    bool Saved() const { return m_saved; }

    // Each change is saved at once. When the save fails the change is kept in
    // memory (nothing queued is lost while the program runs) and the
    // EFtpQueueException is passed on so the caller can show it.
    void Append(const QString &path);
    void RemoveAt(int index);
    void Clear();

    // The file's text as lines: CR LF, LF or a lone CR end a line; a last
    // line without an ending still counts, an ending at the very end adds no
    // empty line. Each line is a path as the bytes that name the file, read
    // and written back unchanged (NombreDeBytes and NombreABytes of
    // VmkFileNames): a path that came from the queue reaches the file system
    // through NombreABytes (or IsLocalFile), never through Qt's own file
    // functions, which would miss a name that is not UTF-8.
    static QStringList ParseLines(const QByteArray &data);
    static QByteArray FormatLines(const QStringList &lines);

    // Whether the path names a regular file (links followed), and its size.
    static bool IsLocalFile(const QString &path, qint64 *size = nullptr);

private:
    void RemoveInterruptedSaves() const;

    QString m_filePath;
    QString m_nombre;
    QStringList m_items;
    bool m_saved = true;   // the file holds m_items
    bool m_unread = false; // a Load failed: the file is not to be replaced
};
