/*
 * Sends an alert by SMTP, either as a plain text mail or with one file attached. Both senders
 * check the recipient before connecting, then go through greeting, hello, MAIL, RCPT and DATA in
 * that order, where expect turns each unexpected answer into the result code of its step. The From
 * header is settled only after MAIL, because an authenticated server's answer may name the address
 * to show. The file variant also reports progress to a hook that can cancel. Early returns leave
 * closing to the connection's destructor.
 */
#include "smtp_send.h"

#include "mime.h"
#include "settings.h"
#include "smtp_conn.h"
#include "trace.h"

#include <cstdlib>
#include <cstring>

namespace alertsend {
namespace {

constexpr const char* kDefaultSubject = "QIMRA VIRUS ALERT";
// The header and every delimiter must carry this same text. Base64 has no hyphen, so the encoded
// attachment cannot contain it.
constexpr const char* kBoundary = "----=_Qimra_000_0004_01BF8F3F.179EFBF0";

std::string text(const char* s) {
    return s ? s : "";
}

// Sends a command and compares the reply: 0 as expected, `fail` for another code, -1 when
// the connection broke or the reply could not be read.
int expect(SmtpConn& c, const std::string& line, int want, int fail, std::string* reply = nullptr) {
    if (!c.command(line))
        return -1;
    const int code = c.reply(reply);
    if (code < 0)
        return -1;
    if (code != want) {
        trace_num("error SockGetString en el código del protocolo: ", code);
        return fail;
    }
    return 0;
}

// The name goes into the EHLO line, so it passes through header_safe; a failed or empty lookup
// gives the configured fallback.
std::string local_host_name(const Settings& s) {
    char name[256] = {};
    if (wsock().gethostname(name, sizeof name) == 0 && name[0])
        return header_safe(name);
    return s.helo_fallback;
}

// EHLO (HELO when refused and allowed), STARTTLS whenever offered, then AUTH LOGIN when a user
// is given, only over TLS unless the settings allow plain. 0, 11 or -1.
int hello(SmtpConn& c, const Settings& s, const std::string& name, const std::string& server,
          const char* user, const char* password, bool helo_fallback, bool& authenticated) {
    authenticated = false;
    std::string ehlo;
    int rc = expect(c, "EHLO " + name, 250, 11, &ehlo);
    if (rc < 0)
        return -1;
    if (rc != 0) {
        // The caller decides whether the older greeting will do. smtp_send_file forbids it when a
        // user is given, so that refusal ends in 11, while smtp_send_plain goes on without logging
        // in.
        if (!helo_fallback)
            return 11;
        return expect(c, "HELO " + name, 250, 11); // this path skips authentication
    }
    if (ehlo_offers(ehlo, "STARTTLS")) {
        // Once STARTTLS is offered there is no way back to plain text: a refusal or a failed
        // handshake ends the send.
        if ((rc = expect(c, "STARTTLS", 220, 11)) != 0)
            return rc;
        if (!c.start_tls(server))
            return 11;
        // The session starts afresh after the handshake, so the server has to be greeted again
        // before anything else.
        if ((rc = expect(c, "EHLO " + name, 250, 11, &ehlo)) != 0)
            return rc;
    }
    if (!user || !*user)
        return 0;
    // AUTH LOGIN only encodes the name and password in base64, which anyone on the path can
    // decode, so this check stands before the first of them is sent.
    if (!c.tls() && !s.allow_plain_auth) {
        trace("no se envian credenciales sin TLS");
        return 11;
    }
    // The server asks for the name and then the password with 334 each, and 235 confirms the
    // login. The chain stops at the first other answer, so the password is not sent after a
    // refused name.
    if ((rc = expect(c, "AUTH LOGIN", 334, 11)) != 0 ||
        (rc = expect(c, base64_plain(user), 334, 11)) != 0 ||
        (rc = expect(c, base64_plain(text(password)), 235, 11)) != 0)
        return rc;
    authenticated = true;
    return 0;
}

// Picks the transfer encoding from the content and reports it for the header, so this must run
// before the header is built. Dot stuffing comes last because it has to see the lines exactly as
// they are sent.
std::string body_part(const char* message, std::string& encoding) {
    std::string body = crlf_lines(text(message));
    if (has_8bit(body)) {
        encoding = "quoted-printable";
        body = quoted_printable(body);
        // The dot that ends DATA must stand on a line of its own, so the encoded text has to
        // finish with CR LF.
        if (body.size() < 2 || body.compare(body.size() - 2, 2, "\r\n") != 0)
            body += "\r\n";
    } else {
        encoding = "7bit";
    }
    return dot_stuffed(body);
}

// The From header's address: the reply's when valid, else the sender argument.
std::string choose_from(bool authenticated, const std::string& reply, const char* user,
                        const char* sender) {
    if (authenticated) {
        std::string cut = from_in_reply(reply, text(user));
        if (valid_mailbox(cut))
            return cut;
    }
    return header_safe(text(sender));
}

// Returns 0 both for a complete read and for a cancelled one, so the caller has to look at
// `cancelled` too; -1 means the file could not be opened or read.
int read_file(const char* path, std::string& out, ALERT_PROGRESS_HOOK hook, void* context,
              bool& cancelled) {
    cancelled = false;
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return -1;
    DWORD high = 0;
    const DWORD size = GetFileSize(f, &high);
    const unsigned long long total = (static_cast<unsigned long long>(high) << 32) | size;
    // Spaces the hook calls so that reading makes at most seven, reaching 35 and staying below the
    // 40 reported next. For 1 MiB k is 1025 / 8 + 1 = 129, and 1024 blocks give seven calls. The
    // final + 1 keeps k from being zero for small files.
    const unsigned long long k = ((total / 1024) + 1) / 8 + 1;
    int progress = 0;
    unsigned long long block = 0;
    char buf[1024];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(f, buf, sizeof buf, &got, nullptr) != 0) && got > 0) {
        out.append(buf, got);
        if (hook && ++block % k == 0) {
            progress += 5;
            if (hook(context, progress, 0)) {
                cancelled = true;
                break;
            }
        }
    }
    CloseHandle(f);
    return ok || cancelled ? 0 : -1;
}

} // namespace

// Looks for the user followed by "@", then for the user alone, then for any "@" with the word
// around it. With user "ops", "2.1.0 ops@host.. ok" gives "ops@host". Without the two dots the
// rest of the line stays attached, which is why choose_from validates the result.
std::string from_in_reply(const std::string& reply, const std::string& user) {
    std::string r = reply;
    while (!r.empty() && (r.back() == '\n' || r.back() == '\r'))
        r.pop_back();
    auto cut_at_dots = [](const std::string& s) { return s.substr(0, s.find("..")); };
    if (!user.empty()) {
        size_t at = r.find(user + "@");
        if (at != std::string::npos)
            return cut_at_dots(r.substr(at));
        // Covers a user that is itself a full address, where searching for another "@" behind it
        // finds nothing.
        if (r.find(user) != std::string::npos)
            return user;
    }
    const size_t at = r.find('@');
    if (at == std::string::npos)
        return "";
    const size_t space = r.rfind(' ', at);
    const size_t start = space == std::string::npos ? 0 : space + 1;
    return cut_at_dots(r.substr(start));
}

int smtp_send_plain(const MailArgs& a) {
    const Settings s = a.settings ? *a.settings : read_settings();
    const std::string charset = charset_name(a.charset);
    const std::string subject = a.subject ? a.subject : kDefaultSubject;
    const std::string recipient = text(a.recipient).substr(0, 1020);
    // Checked before connecting, because the text goes straight into the RCPT command and the To
    // header. The code is the same as for a recipient the server refuses.
    if (!valid_mailbox(recipient)) {
        trace("destinatario no valido");
        return 13;
    }
    SmtpConn c(s);
    int rc = c.open(a.server);
    if (rc != 0)
        return rc;
    rc = c.reply();
    if (rc < 0)
        return -1;
    if (rc != 220)
        return 10;
    bool authenticated = false;
    if ((rc = hello(c, s, local_host_name(s), text(a.server), a.user, a.password, true,
                    authenticated)) != 0)
        return rc;
    std::string mail_reply;
    // The empty reverse-path means that no delivery failure notice is sent back for this mail.
    if ((rc = expect(c, "MAIL FROM:<>", 250, 12, &mail_reply)) != 0)
        return rc;
    // Drops the code and its separator, so "250 2.1.0 ok" leaves "2.1.0 ok"; a reply with nothing
    // after the code gives an empty string.
    const std::string from = choose_from(
        authenticated, mail_reply.size() > 4 ? mail_reply.substr(4) : "", a.user, a.sender);
    if ((rc = expect(c, "RCPT TO:<" + recipient + ">", 250, 13)) != 0)
        return rc;
    if ((rc = expect(c, "DATA", 354, 14)) != 0)
        return rc;
    std::string encoding;
    const std::string body = body_part(a.message, encoding);
    std::string h;
    if (!from.empty())
        h += "From: " + from + "\r\n";
    h += "To: " + recipient + "\r\n";
    h += date_line() + "\r\n";
    h += "MIME-Version: 1.0\r\n";
    h += "Content-Type: text/plain;\r\n\tcharset=\"" + charset + "\"\r\n";
    h += "Content-Transfer-Encoding: " + encoding + "\r\n";
    h += "Subject: " + q_subject(charset, subject) + "\r\n";
    if (a.priority) {
        // Only 1, 3 and 5 have a label; for another number, or text that atoi reads as 0, both
        // priority headers are left out.
        const int p = std::atoi(a.priority);
        const char* label = p == 1 ? "High" : p == 3 ? "Normal" : p == 5 ? "Low" : nullptr;
        if (label)
            h += "X-Priority: " + std::to_string(p) + "\r\nX-MSMail-Priority: " + label + "\r\n";
    }
    h += "X-MimeOLE: Produced By Qimra AntiMalware\r\n";
    h += "X-QimraAlert: Alert Generated By Qimra Security\r\n\r\n";
    if (!c.send_raw(h) || !c.send_raw(body))
        return -1;
    // Only this 250 means the server has taken the message. QUIT comes after it, so its outcome
    // does not change the result.
    if ((rc = expect(c, ".", 250, 15)) != 0)
        return rc;
    c.command("QUIT");
    c.close();
    return 0;
}

// Returns 0 when sent, 1 when the hook cancelled, otherwise the failing step's code. Progress runs
// to 35 while reading, then 40, 55 and 60 before connecting, 60 to 95 during the upload and 100 at
// the end. Without a hook, call gives 0 and nothing is cancelled.
int smtp_send_file(const MailArgs& a, const char* path, ALERT_PROGRESS_HOOK hook, void* context) {
    auto call = [&](int percent, int code) { return hook ? hook(context, percent, code) : 0; };
    // The last hook call tells the outcomes apart by its code: 100 for a cancel, the error's own
    // code for a failure, 0 for success.
    auto cancelled = [&] {
        call(100, 100);
        return 1;
    };
    auto fail = [&](int code) {
        call(100, code);
        return code;
    };
    std::string content;
    bool cancel = false;
    if (!path || !*path || read_file(path, content, hook, context, cancel) != 0)
        return -1;
    if (cancel || call(40, 0))
        return cancelled();
    const std::string encoded = base64_lines(content);
    if (call(55, 0))
        return cancelled();
    std::string name = path;
    // Keeps only the last part of the path, also after a bare drive: "C:\logs\a.txt" and "C:a.txt"
    // both give "a.txt". A path ending in a separator leaves an empty name, which is refused
    // below.
    const size_t slash = name.find_last_of("\\/:");
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    name = header_safe(name);

    const Settings s = a.settings ? *a.settings : read_settings();
    const std::string recipient = text(a.recipient);
    // Later steps use server, sender and message without testing them for null, so this check has
    // to stay ahead of them.
    if (!a.server || !*a.server || !a.sender || !*a.sender || recipient.empty() || name.empty() ||
        !a.message)
        return fail(-1);
    if (!valid_mailbox(recipient))
        return fail(13);
    if (call(60, 0))
        return cancelled();
    const std::string charset = charset_name(a.charset);
    const std::string subject = a.subject && *a.subject ? a.subject : kDefaultSubject;
    SmtpConn c(s);
    int rc = c.open(a.server);
    if (rc != 0)
        return fail(rc);
    rc = c.reply();
    if (rc != 220)
        return fail(rc < 0 ? -1 : 10);
    const std::string sender = a.sender;
    // The EHLO name is the sender's domain here, not the machine's name as in smtp_send_plain; a
    // sender without "@" gives the configured fallback.
    const size_t at = sender.find('@');
    std::string hello_name = at == std::string::npos ? "" : header_safe(sender.substr(at + 1));
    if (hello_name.empty())
        hello_name = s.helo_fallback;
    const bool with_user = a.user && *a.user;
    bool authenticated = false;
    if ((rc = hello(c, s, hello_name, a.server, a.user, a.password, !with_user, authenticated)) !=
        0)
        return fail(rc);
    // The login name comes first when it is a mailbox, then the sender; if neither is valid the
    // reverse-path stays empty.
    const std::string reverse = with_user && valid_mailbox(a.user) ? a.user
                                : valid_mailbox(sender)            ? sender
                                                                   : "";
    std::string mail_reply;
    if ((rc = expect(c, "MAIL FROM:<" + reverse + ">", 250, 12, &mail_reply)) != 0)
        return fail(rc);
    std::string from =
        authenticated
            ? choose_from(true, mail_reply.size() > 4 ? mail_reply.substr(4) : "", a.user, a.sender)
            : header_safe(sender);
    if ((rc = expect(c, "RCPT TO:<" + recipient + ">", 250, 13)) != 0)
        return fail(rc);
    if ((rc = expect(c, "DATA", 354, 14)) != 0)
        return fail(rc);
    const int p = a.priority ? std::atoi(a.priority) : 3;
    // Each string holds the number and the whole second header, so one append writes both. A
    // missing priority counts as 3, and unlike in smtp_send_plain other numbers become Normal too.
    const char* label = p == 1   ? "1\r\nX-MSMail-Priority: High"
                        : p == 5 ? "5\r\nX-MSMail-Priority: Low"
                                 : "3\r\nX-MSMail-Priority: Normal";
    std::string encoding;
    const std::string body = body_part(a.message, encoding);
    std::string h;
    if (!from.empty())
        h += "From: <" + from + ">\r\n";
    h += "To: <" + recipient + ">\r\n";
    h += date_line() + "\r\n";
    h += "Subject: " + q_subject(charset, subject) + "\r\n";
    h += "MIME-Version: 1.0\r\n";
    h += "Content-Type: multipart/mixed;\r\n\tboundary=\"" + std::string(kBoundary) + "\"\r\n";
    h += "X-Priority: " + std::string(label) + "\r\n\r\n";
    h += "--" + std::string(kBoundary) + "\r\n";
    h += "Content-Type: text/plain;\r\n\tcharset=\"" + charset + "\"\r\n";
    h += "Content-Transfer-Encoding: " + encoding + "\r\n";
    h += "X-QimraAlert: Alert Generated By Qimra Software\r\n\r\n";
    // The leading CR LF belongs to the delimiter, which must begin on a new line, and the blank
    // line at the end separates the part's headers from its data.
    std::string part = "\r\n--" + std::string(kBoundary) + "\r\n";
    part += "Content-Type: application/octet-stream;\r\n\tname=\"" + name + "\"\r\n";
    part += "Content-Transfer-Encoding: base64\r\n";
    part += "Content-Disposition: attachment;\r\n\tfilename=\"" + name + "\"\r\n\r\n";
    if (!c.send_raw(h) || !c.send_raw(body) || !c.send_raw(part))
        return fail(-1);
    if (!hook) {
        if (!c.send_raw(encoded))
            return fail(-1);
    } else {
        // Seven equal pieces go out in the loop and the rest follows after it: 1003 characters
        // make seven of 125 and a last one of 128. Under eight characters the pieces are empty and
        // the last one carries everything.
        const size_t piece = encoded.size() / 8;
        for (int i = 0; i < 7; ++i) {
            if (!c.send_raw(encoded.substr(i * piece, piece)))
                return fail(-1);
            // A cancel here returns before the final dot is sent, so the message is left
            // incomplete when the destructor closes the connection.
            if (call(60 + 5 * i, 0))
                return cancelled();
        }
        if (!c.send_raw(encoded.substr(7 * piece)))
            return fail(-1);
        if (call(95, 0))
            return cancelled();
    }
    // The closing boundary and the final dot go out as one command, since the server answers only
    // once, after the dot.
    if ((rc = expect(c, "--" + std::string(kBoundary) + "--\r\n.", 250, 15)) != 0)
        return fail(rc);
    c.command("QUIT");
    c.close();
    // The server has already accepted the mail, so a hook that asks to stop here changes only the
    // reported result.
    if (call(100, 0)) {
        call(100, 100);
        return 1;
    }
    return 0;
}

} // namespace alertsend
