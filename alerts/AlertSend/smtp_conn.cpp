/*
 * Carries one SMTP conversation from name lookup to socket close, in plain text or, after
 * start_tls, through OpenSSL. Every read and write chooses its route by whether ssl_ is set, and a
 * custom BIO brings the TLS traffic back to the same bound socket functions. Received bytes
 * collect in pending_, from which read_line cuts lines and reply builds whole answers. A failed
 * transfer sets broken_, which is not reset, so later reads and writes fail at once and an object
 * serves a single connection.
 */
#include "smtp_conn.h"

#include "settings.h"
#include "trace.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace alertsend {
namespace {

constexpr size_t kReplyCap = 64 * 1024; // a longer reply is refused, not kept

// The BIO under the TLS session: the bound socket functions of one connection.
struct BioSocket {
    SOCKET s;
};

// With the retry flags cleared, OpenSSL takes a result of zero or less as final, so a send that
// times out ends the session instead of being repeated. bio_read follows the same rule.
int bio_write(BIO* b, const char* data, int size) {
    auto* bs = static_cast<BioSocket*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    return wsock().send(bs->s, data, size, 0);
}

int bio_read(BIO* b, char* data, int size) {
    auto* bs = static_cast<BioSocket*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    int n = wsock().recv(bs->s, data, size, 0);
    return n;
}

// OpenSSL flushes its BIO during the handshake and treats 0 as a failure. Nothing is buffered
// here, so a flush can report success at once.
long bio_ctrl(BIO*, int cmd, long, void*) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// Frees only the wrapper. The socket belongs to SmtpConn, which still has to shut it down after
// the TLS session is gone.
int bio_destroy(BIO* b) {
    delete static_cast<BioSocket*>(BIO_get_data(b));
    BIO_set_data(b, nullptr);
    return 1;
}

BIO_METHOD* new_bio_method() {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "alertsend");
    if (!meth)
        return nullptr;
    BIO_meth_set_write(meth, bio_write);
    BIO_meth_set_read(meth, bio_read);
    BIO_meth_set_ctrl(meth, bio_ctrl);
    BIO_meth_set_destroy(meth, bio_destroy);
    return meth;
}

// PEM certificates of a file read through the layer into the context's store.
bool load_ca_file(SSL_CTX* ctx, const std::string& path) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    std::string pem;
    char buf[4096];
    DWORD got = 0;
    // The size is checked before each read, so the text stops growing once it reaches 4 MiB, which
    // also keeps the int cast below in range.
    while (pem.size() < (4u << 20) && ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0)
        pem.append(buf, got);
    CloseHandle(f);
    BIO* mem = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    // The loop ends when no further certificate can be parsed, which leaves an error in OpenSSL's
    // queue; hence the clearing afterwards. The store takes its own reference, so each certificate
    // is freed here.
    while (X509* cert = PEM_read_bio_X509(mem, nullptr, nullptr, nullptr)) {
        added += X509_STORE_add_cert(store, cert) == 1;
        X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(mem);
    return added > 0;
}

// Separates addresses from names, because a certificate is matched differently for each and SNI
// carries only names.
bool is_ip_literal(const std::string& host) {
    unsigned char tmp[16];
    return inet_pton(AF_INET, host.c_str(), tmp) == 1 ||
           inet_pton(AF_INET6, host.c_str(), tmp) == 1;
}

} // namespace

int SmtpConn::open(const char* server) {
    const Wsock& w = wsock();
    WSADATA data;
    int rc = w.WSAStartup(MAKEWORD(1, 1), &data);
    if (rc != 0) {
        trace("WinSock no responde");
        return rc;
    }
    started_ = true;
    servent* service = w.getservbyname("smtp", "tcp");
    if (!service) {
        trace("Servicio no disponible");
        // The error is fetched before close(), whose own socket calls could replace it. A zero
        // becomes -1, since the caller reads 0 as connected.
        rc = w.WSAGetLastError();
        close();
        return rc ? rc : -1;
    }
    // Already in network byte order, so it goes into sin_port unconverted. It is copied now
    // because WinSock may reuse the returned structure in the next lookup.
    const u_short port = service->s_port;
    hostent* host = server ? w.gethostbyname(server) : nullptr;
    if (!host || !host->h_addr_list || !host->h_addr_list[0] || host->h_length != 4) {
        close();
        return 257;
    }
    s_ = w.socket(AF_INET, SOCK_STREAM, 0);
    if (s_ == INVALID_SOCKET) {
        rc = w.WSAGetLastError();
        close();
        return rc;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The zero address and port let the system pick the local interface and a free port.
    if (w.bind(s_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        rc = w.WSAGetLastError();
        close();
        return rc;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = port;
    std::memcpy(&to.sin_addr, host->h_addr_list[0], 4);
    if (w.connect(s_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close();
        return -1;
    }
    // Set before the first read, so a silent server costs at most this long per receive, 30
    // seconds unless shortened.
    const DWORD ms = receive_timeout_ms();
    w.setsockopt(s_, WL_SOL_SOCKET, WL_SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    w.setsockopt(s_, WL_SOL_SOCKET, WL_SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    // Each command is one short write answered by the server: no waiting for delayed ACKs.
    const DWORD on = 1;
    w.setsockopt(s_, IPPROTO_TCP, WL_TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return 0;
}

int SmtpConn::read_some(char* buf, int size) {
    if (broken_ || s_ == INVALID_SOCKET)
        return -1;
    int n = ssl_ ? SSL_read(ssl_, buf, size) : wsock().recv(s_, buf, size, 0);
    if (n <= 0) {
        broken_ = true;
        trace("error recv:");
        return -1;
    }
    return n;
}

// Takes one line out of pending_, receiving more only when no LF is there yet; bytes after the LF
// stay for the next call. `total` runs over all lines of one reply, so many short lines meet the
// cap just as one endless line does.
bool SmtpConn::read_line(std::string& line, size_t& total) {
    for (;;) {
        const size_t lf = pending_.find('\n');
        if (lf != std::string::npos) {
            line = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            total += lf + 1;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return total <= kReplyCap;
        }
        if (total + pending_.size() > kReplyCap)
            return false;
        char buf[1023];
        int n = read_some(buf, sizeof buf);
        if (n < 0)
            return false;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

// A hyphen after the code announces more lines and a space, or nothing, ends the reply:
// "250-STARTTLS" then "250 OK" returns 250 with both lines in `text`. A code that changes between
// lines, or a first digit outside 1 to 5, counts as garbled.
int SmtpConn::reply(std::string* text) {
    if (text)
        text->clear();
    size_t total = 0;
    int code = -1;
    for (;;) {
        std::string line;
        if (!read_line(line, total))
            return -1;
        if (line.size() < 3 || line[0] < '1' || line[0] > '5' || line[1] < '0' || line[1] > '9' ||
            line[2] < '0' || line[2] > '9')
            return -1;
        const int this_code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        if (code != -1 && this_code != code)
            return -1;
        code = this_code;
        if (text) {
            *text += line;
            *text += '\n';
        }
        if (line.size() == 3 || line[3] == ' ')
            return code;
        if (line[3] != '-')
            return -1;
    }
}

bool SmtpConn::send_raw(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        if (broken_ || s_ == INVALID_SOCKET)
            return false;
        // Pieces of at most 1 MiB keep the length within an int; a short write just moves `done`
        // on and the loop sends the rest.
        const int chunk = static_cast<int>(std::min<size_t>(data.size() - done, 1 << 20));
        int n = ssl_ ? SSL_write(ssl_, data.data() + done, chunk)
                     : wsock().send(s_, data.data() + done, chunk, 0);
        if (n <= 0) {
            broken_ = true;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool SmtpConn::command(const std::string& line) {
    return send_raw(line + "\r\n");
}

bool SmtpConn::start_tls(const std::string& server) {
    if (!pending_.empty())
        return false; // data ahead of the handshake would be taken as protected
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_)
        return false;
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (settings_.tls_verify) {
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (!settings_.tls_ca_file.empty()) {
            if (!load_ca_file(ctx_, settings_.tls_ca_file))
                return false;
        } else {
            SSL_CTX_set_default_verify_paths(ctx_);
        }
    }
    ssl_ = SSL_new(ctx_);
    if (!ssl_)
        return false;
    method_ = new_bio_method();
    BIO* bio = method_ ? BIO_new(method_) : nullptr;
    if (!bio)
        return false;
    // From here the BIO owns the wrapper, and after SSL_set_bio the session owns the BIO, so
    // SSL_free releases both.
    BIO_set_data(bio, new BioSocket{s_});
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    if (settings_.tls_verify) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        // A chain to a trusted root does not show whose certificate it is; this ties it to the
        // server that was asked for. It must be set before SSL_connect, which does the checking.
        if (is_ip_literal(server)) {
            if (X509_VERIFY_PARAM_set1_ip_asc(param, server.c_str()) != 1)
                return false;
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (X509_VERIFY_PARAM_set1_host(param, server.c_str(), 0) != 1)
                return false;
        }
    }
    if (!is_ip_literal(server))
        SSL_set_tlsext_host_name(ssl_, server.c_str());
    if (SSL_connect(ssl_) != 1) {
        trace("error TLS: no se establece la sesion segura");
        ERR_clear_error();
        // Dropping the session makes tls() false again, and broken_ keeps any later command from
        // going out in plain text on this socket.
        SSL_free(ssl_);
        ssl_ = nullptr;
        broken_ = true;
        return false;
    }
    return true;
}

// Each resource is reset once released, so open's failure paths, an explicit call and the
// destructor can all come here in turn without releasing anything twice.
void SmtpConn::close() {
    const Wsock& w = wsock();
    if (ssl_) {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (ctx_) {
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
    if (method_) {
        BIO_meth_free(method_); // after the session whose BIO used it
        method_ = nullptr;
    }
    ERR_clear_error();
    if (s_ != INVALID_SOCKET) {
        // Ends the sending side, then waits for one receive so that the server's last bytes, such
        // as the answer to QUIT, can arrive before the socket closes. A broken connection skips
        // the wait.
        w.shutdown(s_, 1);
        char buf[256];
        if (!broken_)
            w.recv(s_, buf, sizeof buf, 0);
        w.closesocket(s_);
        s_ = INVALID_SOCKET;
    }
    if (started_) {
        w.WSACleanup();
        started_ = false;
    }
}

// Compares the first word after the four characters of code and separator: "250-auth LOGIN" yields
// "AUTH". Only the reply is upper-cased, so `keyword` must be given in capitals.
bool ehlo_offers(const std::string& reply, const std::string& keyword) {
    size_t start = 0;
    while (start < reply.size()) {
        size_t end = reply.find('\n', start);
        if (end == std::string::npos)
            end = reply.size();
        if (end - start >= 4) {
            std::string word = reply.substr(start + 4, end - start - 4);
            word = word.substr(0, word.find(' '));
            for (char& c : word)
                if (c >= 'a' && c <= 'z')
                    c = static_cast<char>(c - 'a' + 'A');
            if (word == keyword)
                return true;
        }
        start = end + 1;
    }
    return false;
}

} // namespace alertsend
