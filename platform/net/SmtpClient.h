// Sending one plain-text mail through an SMTP server, on libcurl. Nothing here depends on Qt.
//
// Conventions the callers rely on:
// - SendMail blocks the calling thread until the server has taken the message, refused it,
//   or a time-out has passed; call it off the main thread. Any failure throws ESmtpError,
//   whose text holds libcurl's reason and the server's reply when there was one.
// - Addresses, subject and body are UTF-8. An address or subject with a line break, or an
//   address with "<" or ">", is refused before anything is sent (it could add headers or
//   commands).
//
// Choices made where a caller could not tell:
// - No login and no TLS: the message goes as it would to a relay that trusts the sender.
// - The message carries Date, From, To, Subject, Message-ID and a MIME header; the body is
//   text/plain in UTF-8, quoted-printable, so that an accented text survives a server without
//   8BITMIME. A subject beyond ASCII is sent as an encoded word.
// - Time-outs: ConnectTimeoutMs to open the connection, TimeoutMs for the whole exchange.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

class ESmtpError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct TSmtpSettings {
    std::string Host;
    int Port = 25;
    long ConnectTimeoutMs = 20000;
    long TimeoutMs = 60000;
};

struct TMailMessage {
    std::string From;
    std::vector<std::string> Recipients;
    std::string Subject;
    std::vector<std::string> BodyLines;
};

// The addresses of a list separated by "," or ";", each trimmed of blanks; empty pieces are
// left out.
std::vector<std::string> SplitAddresses(const std::string &list);

// The message as it goes over the wire (headers, a blank line, the encoded body, CR LF line
// ends). `date` is the Date header's value.
std::string FormatMail(const TMailMessage &message, const std::string &date,
                       const std::string &messageId);

// Sends the message. `cancel`, when given and raised by another thread, ends the exchange.
void SendMail(const TSmtpSettings &settings, const TMailMessage &message,
              const std::atomic<bool> *cancel = nullptr);
