// The FTP client on libcurl.
//
// Each operation is one transfer of the client's easy handle; libcurl keeps the control
// connection between them. Folders are always sent as absolute paths with one CWD
// (CURLFTPMETHOD_SINGLECWD), so libcurl never has to work out where an earlier command left
// the connection. MKD, SIZE, DELE, RNFR and RNTO go as quote commands of a transfer that moves no
// data.
#include "FtpClient.h"

#include "NetCommon.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace
{

using Clock = std::chrono::steady_clock;

// Rounds a millisecond limit up to the whole seconds libcurl takes: 1500 gives 2, 60000 gives 60.
// Zero or less gives 1, because libcurl reads a low-speed time of 0 as no limit at all.
long Seconds(long ms)
{
    return ms <= 0 ? 1 : (ms + 999) / 1000;
}

// Throws a reply error with code 0, since no server was asked. Commands on the control connection
// end at a line break, so callers run this before text goes into one.
void CheckText(const std::string &text, const char *what)
{
    // The explicit length of 3 keeps the NUL in the search set; built from the bare literal, the
    // string would end before it.
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw EFtpReplyError(std::string("El ") + what + " contiene un salto de línea: no se envía",
                             0);
}

// Percent-encodes all but the unreserved characters, "/" included: the text is one piece of
// the URL that libcurl decodes back before it splits folder and name.
std::string Encode(const std::string &text)
{
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned so that c >> 4 below stays within 0 to 15. With a signed
    // char, a UTF-8 byte such as 0xC3 would give a negative index.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            // A byte becomes its two hex digits, high half first: "/" (0x2F) gives %2F, and a
            // two-byte UTF-8 letter C3 B1 gives %C3%B1.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Adds a slash only where one is needed: "/" and "a" give "/a", "/in" and "a" give "/in/a". An
// empty folder leaves the name alone.
std::string JoinPath(const std::string &dir, const std::string &name)
{
    if (dir.empty() || dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

} // namespace

// The libcurl side of the client: both handles, which exist only between Connect and Close, and
// the state of the operation in progress. The static callbacks get this struct as their user
// pointer, so it must stay at one address while a transfer runs.
struct TFtpClient::Impl {
    CURLM *multi = nullptr; // holds the control connection between operations
    CURL *curl = nullptr;
    TFtpConnectSettings settings;
    std::string baseUrl;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist *quote = nullptr;
    // The dialogue of the last operation: replies of the server (in) and commands (out), one
    // line each, the password masked.
    struct Line {
        bool in;
        std::string text;
    };
    std::vector<Line> transcript;
    // Upload state.
    FILE *upload = nullptr;
    // Set by Read so that Perform can tell a failed local read from a cancel; libcurl ends both
    // with the same abort code.
    bool readFailed = false;
    bool uploading = false;
    int64_t uploadTotal = 0;
    // When OnWork was last due; ReportWork measures its interval from here.
    Clock::time_point lastWork;
    // Leads back to the client for its handlers and its cancel flag.
    TFtpClient *owner = nullptr;

    // The handle goes first because it may still point at the command list, which libcurl does not
    // copy.
    ~Impl()
    {
        Close();
        if (quote)
            curl_slist_free_all(quote);
    }

    // Frees the easy handle before the multi handle that held its connection. Both pointers are
    // cleared, so a second call, such as the destructor's after Disconnect, does nothing.
    void Close()
    {
        if (curl)
            curl_easy_cleanup(curl);
        curl = nullptr;
        if (multi)
            curl_multi_cleanup(multi); // sends QUIT on a connection still in good order
        multi = nullptr;
    }

    // Records the control dialogue for LastReply and ReplyTo. One call may carry several lines, so
    // the block is split at each line feed, trailing carriage returns are cut and empty lines
    // dropped. Other kinds of debug data are ignored.
    static int Debug(CURL *, curl_infotype type, char *data, size_t size, void *user)
    {
        auto *self = static_cast<Impl *>(user);
        if (type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT)
            return 0;
        std::string text(data, size);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(start, end - start);
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
                line.pop_back();
            if (!line.empty()) {
                // Masked before it is stored, so the transcript, from which error texts are built,
                // holds no password from this command.
                if (type == CURLINFO_HEADER_OUT && line.compare(0, 5, "PASS ") == 0)
                    line = "PASS ****";
                self->transcript.push_back({type == CURLINFO_HEADER_IN, line});
            }
            start = end + 1;
        }
        return 0;
    }

    // Nothing is downloaded; anything a server sends anyway is dropped.
    static size_t Write(char *, size_t size, size_t n, void *) { return size * n; }

    // Feeds the upload from the open file. Zero bytes without a file error is the normal end of
    // the data; zero with an error aborts the transfer and leaves the reason in readFailed.
    static size_t Read(char *buffer, size_t size, size_t n, void *user)
    {
        auto *self = static_cast<Impl *>(user);
        const size_t got = std::fread(buffer, 1, size * n, self->upload);
        if (got == 0 && std::ferror(self->upload)) {
            self->readFailed = true;
            return CURL_READFUNC_ABORT;
        }
        return got;
    }

    // A non-zero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
    // Perform turns into EFtpCancelled. Without a flag set on the client, it never stops anything.
    static int Progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto *self = static_cast<Impl *>(user);
        TFtpClient *c = self->owner;
        return c->m_cancel && c->m_cancel->load() ? 1 : 0;
    }

    // The upload's progress, on the clock rather than on the socket's events: a server that
    // takes data in bursts still gets the bar moved several times a second.
    void ReportWork()
    {
        TFtpClient *c = owner;
        if (!uploading || !c->OnWork)
            return;
        const auto now = Clock::now();
        if (now - lastWork < std::chrono::milliseconds(kWorkIntervalMs))
            return;
        lastWork = now;
        curl_off_t sent = 0;
        curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &sent);
        c->OnWork(int64_t(sent));
    }

    // Puts the handle into a known state for one operation. Each operation calls it first and adds
    // its own options afterwards, since the reset wipes all of them; the open connection lives in
    // the multi handle and is kept.
    void Prepare(const std::string &url)
    {
        curl_easy_reset(curl);
        transcript.clear();
        errbuf[0] = 0;
        // The old list is freed only after the reset above, when the handle no longer points at
        // it.
        if (quote) {
            curl_slist_free_all(quote);
            quote = nullptr;
        }
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_USERNAME, settings.Username.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, settings.Password.c_str());
        curl_easy_setopt(curl, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
        // Keeps libcurl from using signals for its time-outs, which matters in a program with
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings.ConnectTimeoutMs);
        curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                         Seconds(settings.ResponseTimeoutMs));
        // Together with the next option: a transfer averaging under 1 byte per second for the
        // whole stall time is ended.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, Seconds(settings.StallTimeoutMs));
        curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_SINGLECWD));
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        // libcurl calls the debug function only in verbose mode, so without this the transcript
        // would stay empty and no reply could be read from it.
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &Impl::Debug);
        curl_easy_setopt(curl, CURLOPT_DEBUGDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::Write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        // The progress callback runs only when progress is switched on; the cancel flag depends on
        // it during a transfer.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::Progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    }

    // Commands are sent in the order they were added, before the transfer itself. The option is
    // set again after each append because the first one creates the list and so changes its head.
    // Must follow Prepare, which drops the earlier list.
    void AddQuote(const std::string &command)
    {
        quote = curl_slist_append(quote, command.c_str());
        curl_easy_setopt(curl, CURLOPT_QUOTE, quote);
    }

    // The server's last reply line and its code (0 when none came).
    int LastReply(std::string *text = nullptr) const
    {
        // Searches from the end and skips lines that don't start with a digit, such as free text
        // inside a multi-line reply. "550 No such file" gives 550.
        for (auto it = transcript.rbegin(); it != transcript.rend(); ++it) {
            if (it->in && it->text.size() >= 3 && std::isdigit((unsigned char)it->text[0])) {
                if (text)
                    *text = it->text;
                return std::atoi(it->text.substr(0, 3).c_str());
            }
        }
        return 0;
    }

    // The first reply line after the command that begins with `verb`.
    std::string ReplyTo(const std::string &verb) const
    {
        // The leading "*" of a quote command is not sent, so "*SIZE x" appears here as "SIZE x".
        // The fourth character must be a space: "213-" would open a multi-line reply and is passed
        // over. The result is empty when the command was not sent or got no such reply.
        bool sent = false;
        for (const Line &l : transcript) {
            if (!l.in && l.text.compare(0, verb.size(), verb) == 0)
                sent = true;
            else if (sent && l.in && l.text.size() >= 4 && l.text[3] == ' ')
                return l.text;
        }
        return std::string();
    }

    // Drives one transfer to its end on the calling thread. The easy handle joins the multi handle
    // only for this time, while the connection stays in the multi handle for the next operation.
    CURLcode Run()
    {
        if (curl_multi_add_handle(multi, curl) != CURLM_OK)
            return CURLE_FAILED_INIT;
        CURLcode code = CURLE_OK;
        int running = 1;
        while (running) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
            // Leaves before the poll, which could otherwise hold up a finished transfer for
            // another interval.
            if (!running)
                break;
            ReportWork();
            // Waits for the socket, but at most 100 ms, so that progress reports and the cancel
            // flag are served even when the server is silent.
            curl_multi_poll(multi, nullptr, 0, kWorkIntervalMs, nullptr);
        }
        int queued = 0;
        // How the transfer itself ended comes only through this queue; curl_multi_perform reports
        // just the state of the multi handle.
        while (CURLMsg *msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl)
                code = msg->data.result;
        }
        curl_multi_remove_handle(multi, curl);
        return code;
    }

    // Runs the prepared transfer and turns a failure into one of the client's exceptions. The
    // order of the tests matters: a local read error comes before the cancel test, since both can
    // arrive as an aborted callback.
    void Perform()
    {
        const CURLcode code = Run();
        if (code == CURLE_OK)
            return;
        TFtpClient *c = owner;
        if (readFailed)
            throw EFtpLocalError("No se pudo leer el archivo local");
        // The flag is tested as well as the code, so a connection that fails for another reason
        // while a cancel is pending still counts as cancelled.
        if (code == CURLE_ABORTED_BY_CALLBACK || (c->m_cancel && c->m_cancel->load()))
            throw EFtpCancelled("Transferencia cancelada");
        std::string message = errbuf[0] ? errbuf : curl_easy_strerror(code);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.pop_back();
        std::string reply;
        const int replyCode = LastReply(&reply);
        // Only refusals are quoted; after a broken connection the last reply may be an ordinary
        // one, such as a 226, that explains nothing.
        if (replyCode >= 400)
            message += " [" + reply + "]";
        // These codes count as a refusal only when the server's last reply backs them up. A quote
        // error with 550 becomes EFtpReplyError, after which the client stays usable; the same
        // error with no reply of 400 or more falls through to a connection error.
        switch (code) {
        case CURLE_REMOTE_ACCESS_DENIED:
        case CURLE_LOGIN_DENIED:
        case CURLE_QUOTE_ERROR:
        case CURLE_UPLOAD_FAILED:
        case CURLE_REMOTE_FILE_NOT_FOUND:
        case CURLE_REMOTE_DISK_FULL:
        case CURLE_FTP_COULDNT_RETR_FILE:
        case CURLE_FTP_COULDNT_SET_TYPE:
        case CURLE_FTP_WEIRD_PASS_REPLY:
        case CURLE_FTP_WEIRD_PASV_REPLY:
        case CURLE_FTP_WEIRD_227_FORMAT:
        case CURLE_FTP_PORT_FAILED:
            if (replyCode >= 400)
                throw EFtpReplyError(message, replyCode);
            break;
        default:
            break;
        }
        throw EFtpConnectionError(message);
    }
};

// Only sets up libcurl and the back pointer; the handles are created by Connect.
TFtpClient::TFtpClient() : m_impl(std::make_unique<Impl>())
{
    qvnet::GlobalInit();
    m_impl->owner = this;
}

// The status handler is dropped first, so that Disconnect cannot call into an owner that may
// itself be going away.
TFtpClient::~TFtpClient()
{
    OnStatus = nullptr;
    Disconnect();
}

// With the entry path "/home/u", "in/" gives "/home/u/in", "" gives "/home/u" and "/x" stays "/x".
// Trailing slashes are cut, except for the root itself.
std::string TFtpClient::ResolveFolder(const std::string &folder) const
{
    std::string path;
    if (!folder.empty() && folder[0] == '/')
        path = folder;
    else if (folder.empty())
        path = m_entryPath;
    else
        path = JoinPath(m_entryPath, folder);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path.empty() ? std::string("/") : path;
}

void TFtpClient::Connect(const TFtpConnectSettings &settings)
{
    Disconnect();
    // These characters would change how the URL built below is split into user, host, port and
    // path.
    if (settings.Host.empty() || settings.Host.find_first_of("/@?#[] \t\r\n") != std::string::npos)
        throw EFtpConnectionError("Servidor FTP no válido: \"" + settings.Host + "\"");
    if (settings.Port < 1 || settings.Port > 65535)
        throw EFtpConnectionError("Puerto FTP no válido: " + std::to_string(settings.Port));
    CheckText(settings.Username, "usuario");
    CheckText(settings.Password, "contraseña");
    if (m_cancel && m_cancel->load())
        throw EFtpCancelled("Transferencia cancelada");
    m_impl->multi = curl_multi_init();
    m_impl->curl = curl_easy_init();
    if (!m_impl->curl || !m_impl->multi) {
        m_impl->Close();
        throw EFtpConnectionError("No se pudo crear el cliente FTP");
    }
    m_impl->settings = settings;
    m_impl->baseUrl = "ftp://" + settings.Host + ":" + std::to_string(settings.Port);
    if (OnStatus)
        OnStatus("Conectando a " + settings.Host + ":" + std::to_string(settings.Port) + ".");
    // The URL has no folder and no body is asked for, so this transfer only connects and logs in.
    m_impl->Prepare(m_impl->baseUrl + "/");
    curl_easy_setopt(m_impl->curl, CURLOPT_NOBODY, 1L);
    try {
        m_impl->Perform();
    } catch (...) {
        // m_connected is still false here, so the handles are released without a "Desconectado."
        // status.
        Disconnect();
        throw;
    }
    // The text belongs to the handle, so it is copied at once into m_entryPath.
    char *entry = nullptr;
    curl_easy_getinfo(m_impl->curl, CURLINFO_FTP_ENTRY_PATH, &entry);
    m_entryPath = entry && *entry ? entry : "/";
    m_currentDir = m_entryPath;
    m_connected = true;
    if (OnStatus)
        OnStatus("Conectado.");
}

void TFtpClient::MakeDir(const std::string &folder)
{
    const std::string dir = ResolveFolder(folder);
    CheckText(dir, "directorio");
    // Runs from the plain server URL, because a CWD to the new folder would fail before it exists.
    // The current folder does not change.
    m_impl->Prepare(m_impl->baseUrl + "/");
    curl_easy_setopt(m_impl->curl, CURLOPT_NOBODY, 1L);
    m_impl->AddQuote("MKD " + dir);
    m_impl->Perform();
}

void TFtpClient::ChangeDir(const std::string &folder)
{
    const std::string dir = ResolveFolder(folder);
    CheckText(dir, "directorio");
    // The slashes inside the folder are encoded, so "/in/a" goes out as "/%2Fin%2Fa/" and reaches
    // the server as one absolute path.
    m_impl->Prepare(m_impl->baseUrl + "/" + Encode(dir) + "/");
    curl_easy_setopt(m_impl->curl, CURLOPT_NOBODY, 1L);
    m_impl->Perform();
    // Reached only when the server accepted the folder; after a refusal the earlier one stays
    // current.
    m_currentDir = dir;
}

int64_t TFtpClient::Size(const std::string &name)
{
    CheckText(name, "nombre");
    m_impl->Prepare(m_impl->baseUrl + "/");
    curl_easy_setopt(m_impl->curl, CURLOPT_NOBODY, 1L);
    // Servers may refuse SIZE in text mode; "*" lets the transfer go on when SIZE is refused.
    m_impl->AddQuote("TYPE I");
    m_impl->AddQuote("*SIZE " + JoinPath(m_currentDir, name));
    m_impl->Perform();
    const std::string reply = m_impl->ReplyTo("SIZE ");
    // 213 is the reply that carries a size: "213 1024" gives 1024, read from the fifth character
    // on. Anything else, an empty reply included, gives -1.
    if (reply.compare(0, 4, "213 ") != 0)
        return -1;
    return std::strtoll(reply.c_str() + 4, nullptr, 10);
}

void TFtpClient::Delete(const std::string &name)
{
    CheckText(name, "nombre");
    m_impl->Prepare(m_impl->baseUrl + "/");
    curl_easy_setopt(m_impl->curl, CURLOPT_NOBODY, 1L);
    // Has no "*" in front, unlike the SIZE command, so a refusal ends the transfer and throws.
    m_impl->AddQuote("DELE " + JoinPath(m_currentDir, name));
    m_impl->Perform();
}

void TFtpClient::Rename(const std::string &from, const std::string &to)
{
    CheckText(from, "nombre");
    CheckText(to, "nombre");
    m_impl->Prepare(m_impl->baseUrl + "/");
    curl_easy_setopt(m_impl->curl, CURLOPT_NOBODY, 1L);
    m_impl->AddQuote("RNFR " + JoinPath(m_currentDir, from));
    m_impl->AddQuote("RNTO " + JoinPath(m_currentDir, to));
    m_impl->Perform();
}

void TFtpClient::Put(const std::string &localPath, const std::string &name)
{
    CheckText(name, "nombre");
    FILE *f = std::fopen(localPath.c_str(), "rb");
    if (!f)
        throw EFtpLocalError("No se pudo abrir " + localPath + ": " + std::strerror(errno));
    struct stat st = {};
    // Tests the file already opened, not its path, so the check and the upload concern the same
    // file. It also stops folders, which fopen can open for reading on Linux.
    if (::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        throw EFtpLocalError(localPath + " no es un archivo");
    }
    const int64_t total = int64_t(st.st_size);
    Impl &d = *m_impl;
    // Folder and name are encoded apart, with a plain slash between them: "/in" and "a b.txt" give
    // "/%2Fin/a%20b.txt", which libcurl splits at that slash.
    d.Prepare(d.baseUrl + "/" + Encode(m_currentDir) + "/" + Encode(name));
    curl_easy_setopt(d.curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(d.curl, CURLOPT_READFUNCTION, &Impl::Read);
    curl_easy_setopt(d.curl, CURLOPT_READDATA, &d);
    curl_easy_setopt(d.curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(total));
    d.upload = f;
    d.readFailed = false;
    d.uploading = true;
    d.uploadTotal = total;
    // Starts the interval now, so the first progress report comes no sooner than 100 ms into the
    // upload.
    d.lastWork = Clock::now();
    if (OnStatus)
        OnStatus("Enviando " + name + ".");
    if (OnWorkBegin)
        OnWorkBegin(total);
    // Closes the file and calls OnWorkEnd however Put ends, by return, by a failed transfer or by
    // the size check.
    struct Cleanup {
        Impl &d;
        TFtpClient &c;
        ~Cleanup()
        {
            std::fclose(d.upload);
            d.upload = nullptr;
            d.uploading = false;
            if (c.OnWorkEnd)
                c.OnWorkEnd();
        }
    } cleanup{d, *this};
    // The size check rides on the same transfer, right after the STOR's reply.
    d.quote = curl_slist_append(d.quote, ("*SIZE " + JoinPath(m_currentDir, name)).c_str());
    // Kept in the same field as the other commands, so the next Prepare or the destructor frees
    // it.
    curl_easy_setopt(d.curl, CURLOPT_POSTQUOTE, d.quote);
    d.Perform();
    d.uploading = false;
    // The timed reports may have missed the last bytes, so the full size is reported once here.
    if (OnWork)
        OnWork(total);
    const std::string reply = d.ReplyTo("SIZE ");
    // A server that refuses SIZE leaves -1, which matches no local size, so Put then fails even
    // though the transfer itself went through.
    const int64_t held =
        reply.compare(0, 4, "213 ") == 0 ? std::strtoll(reply.c_str() + 4, nullptr, 10) : -1;
    if (held != total)
        throw EFtpConnectionError("El servidor guardó " + std::to_string(held) + " de " +
                                  std::to_string(total) + " bytes de " + name);
}

void TFtpClient::Disconnect()
{
    if (!m_impl->curl && !m_impl->multi)
        return;
    // A connection that failed or was cancelled is closed without QUIT; one in good order
    // gets its QUIT, which a working server answers at once.
    m_impl->Close();
    // Remembered before it is cleared: the status is sent only when a login had succeeded.
    const bool was = m_connected;
    m_connected = false;
    m_currentDir.clear();
    if (was && OnStatus)
        OnStatus("Desconectado.");
}
