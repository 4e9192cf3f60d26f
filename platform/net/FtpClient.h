// The FTP client: one connection to one server, logged in as one user, with the commands the
// upload run uses (make and change folder, size, delete, rename, binary upload).
// Built on libcurl, one easy handle per client, so that every command of a client goes over
// the same control connection. Nothing here depends on Qt.
//
// Conventions the callers rely on:
// - Every operation blocks the calling thread until the server has answered or a time-out
//   has passed; a client is used by one thread at a time. Failures throw an EFtpError:
//   EFtpReplyError when the server answered with a refusal (its reply code and text are in
//   the message), EFtpConnectionError when the connection failed, broke or stalled,
//   EFtpLocalError when a local file could not be read, EFtpCancelled when the cancel flag
//   was raised. After anything but a reply error the client must be disconnected.
// - Folders are given as text. A relative folder is taken from the folder the server put the
//   client in at login (EntryPath), never from the folder of an earlier command, so the same
//   text always names the same folder.
// - Paths and names travel as the bytes the caller gives (UTF-8 for text). A folder or name
//   holding a line break or a NUL is refused before anything is sent (it could otherwise
//   smuggle a command to the server).
// - The password is never logged or shown: status texts and error messages leave it out.
//
// Choices made where a caller could not tell:
// - Passive mode over IPv4, binary transfers.
// - Time-outs: the connection must open within ConnectTimeoutMs; every reply of the server
//   must come within ResponseTimeoutMs; a transfer that moves no byte for StallTimeoutMs is
//   ended as stalled. None of them can be switched off: a stalled server never holds a
//   client forever.
// - Put sends the whole file from its first byte (never appends or resumes) and then asks the
//   server for the size it holds; a size other than the local one is an error, so a transfer
//   cut short is never taken as sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class EFtpError : public std::runtime_error
{
public:
    explicit EFtpError(const std::string &message) : std::runtime_error(message) {}
};

// The server refused a command. ReplyCode is its three-digit reply (0 when unknown).
class EFtpReplyError : public EFtpError
{
public:
    EFtpReplyError(const std::string &message, int replyCode)
        : EFtpError(message), m_replyCode(replyCode)
    {
    }
    int ReplyCode() const { return m_replyCode; }

private:
    int m_replyCode;
};

class EFtpConnectionError : public EFtpError
{
public:
    using EFtpError::EFtpError;
};

class EFtpLocalError : public EFtpError
{
public:
    using EFtpError::EFtpError;
};

class EFtpCancelled : public EFtpError
{
public:
    using EFtpError::EFtpError;
};

struct TFtpConnectSettings {
    std::string Host;
    int Port = 21;
    std::string Username;
    std::string Password;
    long ConnectTimeoutMs = 20000;
    long ResponseTimeoutMs = 60000;
    long StallTimeoutMs = 60000;
};

class TFtpClient
{
public:
    // A status text for the user ("Conectando a ...", "Conectado.", ...).
    using StatusHandler = std::function<void(const std::string &text)>;
    // An upload's progress: WorkBegin with the bytes to send, Work with the bytes sent so far
    // (at most every WorkIntervalMs, and once at the end), WorkEnd when it has ended.
    using WorkBeginHandler = std::function<void(int64_t expected)>;
    using WorkHandler = std::function<void(int64_t count)>;
    using WorkEndHandler = std::function<void()>;

    static constexpr int kWorkIntervalMs = 100;

    TFtpClient();
    ~TFtpClient();
    TFtpClient(const TFtpClient &) = delete;
    TFtpClient &operator=(const TFtpClient &) = delete;

    // Handlers run on the thread that calls the operations.
    StatusHandler OnStatus;
    WorkBeginHandler OnWorkBegin;
    WorkHandler OnWork;
    WorkEndHandler OnWorkEnd;

    // Raised by another thread, it ends the operation in progress (and every later one) with
    // EFtpCancelled within a fraction of a second. Must outlive the client.
    void SetCancelFlag(const std::atomic<bool> *flag) { m_cancel = flag; }

    // Opens the connection and logs in. The host is a name or an IPv4 address.
    void Connect(const TFtpConnectSettings &settings);
    bool Connected() const { return m_connected; }
    // The folder the server put the client in at login, as the server names it ("/" when the
    // server did not say).
    const std::string &EntryPath() const { return m_entryPath; }
    // The folder as an absolute path on the server: relative folders from EntryPath.
    std::string ResolveFolder(const std::string &folder) const;

    // MKD of the folder (one level; its parent must exist).
    void MakeDir(const std::string &folder);
    // CWD: later Size, Delete and Put work in this folder. EFtpReplyError when the server
    // refuses it (no such folder, or no access).
    void ChangeDir(const std::string &folder);
    const std::string &CurrentDir() const { return m_currentDir; }
    // SIZE of a file of the current folder, in bytes; -1 when the server refuses the command
    // (no such file, or no size to give).
    int64_t Size(const std::string &name);
    // DELE of a file of the current folder.
    void Delete(const std::string &name);
    // RNFR and RNTO of a file of the current folder. Whether a file already called `to` is
    // replaced is the server's choice (vsftpd and most Unix servers replace it in one step;
    // some refuse, with a reply error).
    void Rename(const std::string &from, const std::string &to);
    // STOR of the local file under the name, into the current folder, then a check of the
    // size the server holds (see the conventions above).
    void Put(const std::string &localPath, const std::string &name);

    // QUIT and close. Never throws; safe when not connected.
    void Disconnect();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    const std::atomic<bool> *m_cancel = nullptr;
    bool m_connected = false;
    std::string m_entryPath;
    std::string m_currentDir;
};
