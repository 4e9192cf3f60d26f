// One mail through SMTP on libcurl.
#include "SmtpClient.h"

#include "NetCommon.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>

namespace
{

// A NUL counts as a break too; the length of 3 keeps it in the search set.
bool HasLineBreak(const std::string &s)
{
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Turns three bytes into four characters of 6 bits each: "Man" gives "TWFu". One or two bytes left
// at the end are padded with "=": "M" gives "TQ==" and "Ma" gives "TWE=". An empty input gives an
// empty text.
std::string Base64(const std::string &in)
{
    static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v =
            (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    if (i + 1 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

bool IsAscii(const std::string &s)
{
    // Read as unsigned, since a signed char would never reach 0x80 and UTF-8 text would pass as
    // ASCII.
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

// Quoted-printable of one line, with soft breaks so that no encoded line passes 76 characters.
std::string QuotedPrintable(const std::string &line)
{
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    size_t col = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = line[i];
        const bool last = i + 1 == line.size();
        std::string piece;
        // Besides "=" and non-ASCII bytes, control characters are escaped, so a line break inside
        // a body line becomes =0A and cannot start a new line. A space or tab is escaped only at
        // the end of the line, where mail servers may strip it.
        if (c == '=' || c >= 0x80 || (c < 0x20 && c != '\t') || ((c == ' ' || c == '\t') && last)) {
            piece = {'=', hex[c >> 4], hex[c & 15]};
        } else {
            piece = std::string(1, char(c));
        }
        // Stops at 75 to leave room for the "=" of the soft break. An escape is never split: at
        // column 73 its three characters would reach 76, so it moves whole to the next line.
        if (col + piece.size() > 75) {
            out += "=\r\n";
            col = 0;
        }
        out += piece;
        col += piece.size();
    }
    return out;
}

// The local time in the form mail headers use. The names come from fixed tables because strftime
// would give them in the program's locale.
std::string RfcDate()
{
    static const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm tm = {};
    ::localtime_r(&now, &tm);
    // The offset in minutes. Sign and size are printed apart, so -210 gives "-0330"; dividing the
    // negative number directly would put a minus sign on the minutes as well.
    const long off = tm.tm_gmtoff / 60;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec, off < 0 ? '-' : '+', std::labs(off) / 60, std::labs(off) % 60);
    return buf;
}

// Joins the clock in microseconds with a random number, so that two mails made at the same instant
// still differ.
std::string NewMessageId()
{
    std::random_device rd;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return "<" +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) +
           "." + std::to_string(rd()) + "@quorvane>";
}

// What the callbacks of one mail share: the text to send and how far it has gone, the server's
// last reply and the caller's cancel flag. It lives on SendMail's stack for the length of the
// transfer.
struct Exchange {
    std::string payload;
    size_t sent = 0;
    std::string lastReply;
    const std::atomic<bool> *cancel = nullptr;

    // Hands out the next part of the payload, as much as the buffer takes. Once everything is sent
    // it returns 0, which tells libcurl that the mail is complete; no size is announced
    // beforehand.
    static size_t Read(char *buffer, size_t size, size_t n, void *user)
    {
        auto *self = static_cast<Exchange *>(user);
        const size_t room = size * n;
        const size_t left = self->payload.size() - self->sent;
        const size_t take = left < room ? left : room;
        std::memcpy(buffer, self->payload.data() + self->sent, take);
        self->sent += take;
        return take;
    }

    // Keeps just the latest non-empty reply line, from which SendMail explains a refusal. Commands
    // sent to the server are not recorded.
    static int Debug(CURL *, curl_infotype type, char *data, size_t size, void *user)
    {
        if (type != CURLINFO_HEADER_IN)
            return 0;
        std::string line(data, size);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        if (!line.empty())
            static_cast<Exchange *>(user)->lastReply = line;
        return 0;
    }

    static int Progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto *self = static_cast<Exchange *>(user);
        return self->cancel && self->cancel->load() ? 1 : 0;
    }
};

// The address goes between "<" and ">" in the envelope and into a header line, so characters that
// could end either one early are refused. Its form is not checked any further.
void CheckAddress(const std::string &address)
{
    if (address.empty() || HasLineBreak(address) ||
        address.find_first_of("<>") != std::string::npos)
        throw ESmtpError("Dirección de correo no válida: \"" + address + "\"");
}

} // namespace

// Splits at commas and semicolons, trims spaces and tabs and drops empty pieces: "a; ,b" gives "a"
// and "b". An empty list gives no addresses, which SendMail refuses.
std::vector<std::string> SplitAddresses(const std::string &list)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find_first_of(",;", start);
        if (end == std::string::npos)
            end = list.size();
        std::string piece = list.substr(start, end - start);
        const size_t a = piece.find_first_not_of(" \t");
        const size_t b = piece.find_last_not_of(" \t");
        if (a != std::string::npos)
            out.push_back(piece.substr(a, b - a + 1));
        start = end + 1;
    }
    return out;
}

// Builds headers, a blank line and the body, with CRLF line ends. It checks nothing itself;
// SendMail tests addresses and subject first, as a line break in them would add a header.
std::string FormatMail(const TMailMessage &message, const std::string &date,
                       const std::string &messageId)
{
    std::string to;
    for (const std::string &r : message.Recipients)
        to += (to.empty() ? "" : ", ") + r;
    // A subject with non-ASCII text is sent as one Base64 encoded word marked as UTF-8, since
    // plain headers carry ASCII.
    const std::string subject =
        IsAscii(message.Subject) ? message.Subject : "=?UTF-8?B?" + Base64(message.Subject) + "?=";
    std::string out = "Date: " + date + "\r\nFrom: " + message.From + "\r\nTo: " + to +
                      "\r\nSubject: " + subject + "\r\nMessage-ID: " + messageId +
                      "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8"
                      "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    for (const std::string &line : message.BodyLines)
        out += QuotedPrintable(line) + "\r\n";
    return out;
}

// All checks come before the libcurl handle is created, so their exceptions have nothing to
// release. Blocks until the mail is accepted or fails, and reports each failure it detects, a
// cancel included, as ESmtpError.
void SendMail(const TSmtpSettings &settings, const TMailMessage &message,
              const std::atomic<bool> *cancel)
{
    qvnet::GlobalInit();
    if (settings.Host.empty() || settings.Host.find_first_of("/@?#[] \t\r\n") != std::string::npos)
        throw ESmtpError("Servidor de correo no válido: \"" + settings.Host + "\"");
    if (settings.Port < 1 || settings.Port > 65535)
        throw ESmtpError("Puerto de correo no válido: " + std::to_string(settings.Port));
    CheckAddress(message.From);
    if (message.Recipients.empty())
        throw ESmtpError("No hay dirección de correo destino");
    for (const std::string &r : message.Recipients)
        CheckAddress(r);
    if (HasLineBreak(message.Subject))
        throw ESmtpError("El asunto contiene un salto de línea");

    Exchange ex;
    ex.payload = FormatMail(message, RfcDate(), NewMessageId());
    ex.cancel = cancel;
    CURL *curl = curl_easy_init();
    if (!curl)
        throw ESmtpError("No se pudo crear el cliente de correo");
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist *rcpt = nullptr;
    // One envelope entry per recipient; these, not the To header, decide who gets the mail.
    for (const std::string &r : message.Recipients)
        rcpt = curl_slist_append(rcpt, ("<" + r + ">").c_str());
    const std::string url = "smtp://" + settings.Host + ":" + std::to_string(settings.Port);
    const std::string from = "<" + message.From + ">";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Exchange::Read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings.ConnectTimeoutMs);
    // Limits the whole exchange, from connecting to the last reply, not just a silent stretch of
    // it.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, settings.TimeoutMs);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    // Needed for the debug function to be called, and so for lastReply to be filled.
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &Exchange::Debug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Exchange::Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
    const CURLcode code = curl_easy_perform(curl);
    // libcurl uses the recipient list without copying it, so it is freed only after the transfer.
    // Both releases come before any throw below.
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    if (code == CURLE_OK)
        return;
    if (code == CURLE_ABORTED_BY_CALLBACK)
        throw ESmtpError("Envío cancelado");
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // Replies starting with 4 or 5 are refusals and are added to the text, as in "[550 ...]". An
    // earlier success such as 250 would only mislead.
    if (!ex.lastReply.empty() && (ex.lastReply[0] == '4' || ex.lastReply[0] == '5'))
        text += " [" + ex.lastReply + "]";
    throw ESmtpError(text);
}
