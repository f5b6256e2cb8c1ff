// One SMTP connection over the bound socket library: connect, bounded reply reading, command
// lines, STARTTLS (OpenSSL over the bound send and recv), and closing.
#pragma once

#include "wsock.h"

#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_method_st BIO_METHOD;

namespace alertsend {

struct Settings;

class SmtpConn {
public:
    explicit SmtpConn(const Settings& settings) : settings_(settings) {}
    ~SmtpConn() { close(); }
    SmtpConn(const SmtpConn&) = delete;
    SmtpConn& operator=(const SmtpConn&) = delete;

    // 0, 257 unresolved, -1 connection refused, or the socket library's error code.
    int open(const char* server);
    // The reply's code, or -1 when it cannot be read (failed receive, garbled, past the cap);
    // `text` gets the whole reply.
    int reply(std::string* text = nullptr);
    // Sends the line and CR LF; false on a failed send.
    bool command(const std::string& line);
    bool send_raw(const std::string& data);
    // true when the handshake and the check of the server's certificate succeeded.
    bool start_tls(const std::string& server);
    bool tls() const { return ssl_ != nullptr; }
    void close();

private:
    int read_some(char* buf, int size);
    bool read_line(std::string& line, size_t& total);

    const Settings& settings_;
    SOCKET s_ = INVALID_SOCKET;
    bool started_ = false;
    bool broken_ = false;
    std::string pending_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO_METHOD* method_ = nullptr;
};

// "EHLO" keyword present among the reply's lines (e.g. "STARTTLS").
bool ehlo_offers(const std::string& reply, const std::string& keyword);

} // namespace alertsend
