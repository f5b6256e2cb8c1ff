// The SMTP dialogue against real servers: one table of server behaviours and what the library
// answers, what the server recorded and how the accepted mail parses.
#include "alertsend_fixture.h"
#include "peers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using alerttest::SmtpPeer;

// Runs the loaded library through a table of mail sends, each against its own freshly started SMTP
// peer process. A row holds the peer's options, the expected return code and the call arguments
// that differ from the defaults. The loop chooses between the two send functions, compares the
// code and, when a mail should have been accepted, loads the peer's report and the stored message
// before the row's own check runs. A second test covers sends that reach no server at all.
struct Row {
    const char* name;
    std::vector<std::string> peer; // smtp_peer.py options; "{cert}" / "{wrongcert}" expand
    // 0 means sent. 10 to 15 follow the dialogue: 10 greeting, 11 HELO, TLS or login, 12 MAIL, 13
    // RCPT, 14 DATA, 15 the end of the data. -1 is used for a stalled or dropped connection and
    // for malformed replies.
    int expected;
    // May be null when the code alone is enough. report and eml are empty unless the loop expects
    // an accepted mail from a peer without --script.
    std::function<void(const std::string& report, const std::string& eml, SmtpPeer& peer)> check;
    // From here on the rows rely on positional initialisation: a row that sets charset must also
    // spell out message, recipient, user and priority, and reordering these fields would silently
    // shift the values.
    const char* message = "first line\nsecond line";
    // A null here is replaced in the loop by the 1500-character recipient.
    const char* recipient = "admin@site.example";
    // When set, the loop sends the password "s3cret" with it; when null, both credentials are
    // null.
    const char* user = nullptr;
    const char* priority = nullptr;
    const char* charset = "1252";
    const char* title = "Alert title";
    int v1_flags = -1; // >= 0: KLTALERT_SendAlert with these Flags, else KLTALERT_SendAlert2
};

class AlertSmtpDialogue : public alerttest::AlertSendFixture {};

TEST_F(AlertSmtpDialogue, ServerBehaviourTable) {
    const std::string certs = root_.host("C:\\certs");
    std::filesystem::create_directories(certs + "/good");
    std::filesystem::create_directories(certs + "/wrong");
    alerttest::make_certificate(certs + "/good", "IP:127.0.0.1");
    alerttest::make_certificate(certs + "/wrong", "DNS:wrong.example");
    // Both self-signed certificates are trusted, so the wrong-name row can fail only on the name
    // and not on an unknown issuer.
    put("C:\\certs\\ca.pem", alerttest::read_file(certs + "/good/cert.pem") +
                                 alerttest::read_file(certs + "/wrong/cert.pem"));
    testsupport::reg_sz(alerttest::kSettingsKey, "TlsCaFile", "C:\\certs\\ca.pem");
    load();
    auto send2 = ALERT_BIND(KLTALERT_SendAlert2);
    auto send1 = ALERT_BIND(KLTALERT_SendAlert);
    ASSERT_TRUE(send2 && send1);

    const std::string good_tls = certs + "/good/";
    const std::string wrong_tls = certs + "/wrong/";
    auto no_mail = [](const std::string& report, const std::string&, SmtpPeer&) {
        EXPECT_TRUE(report.empty()) << report;
    };
    // Split into single elements so that rows can mix them with certificate options. The password
    // must equal the one the loop passes to the send.
    const std::string auth[] = {"--user", "alert", "--password", "s3cret"};
    std::vector<Row> rows = {
        {"plain",
         {},
         0,
         [](const std::string& r, const std::string& eml, SmtpPeer&) {
             EXPECT_EQ(alerttest::json_field(r, "from"), "sender@host.example");
             EXPECT_EQ(alerttest::json_field(r, "to"), "admin@site.example");
             EXPECT_EQ(alerttest::json_field(r, "subject"), "Alert title");
             EXPECT_EQ(alerttest::json_field(r, "mime"), "1.0");
             EXPECT_FALSE(alerttest::json_field(r, "date").empty());
             // The message has no final line break, but the mail text ends in one, so the parsed
             // body gains a "\n".
             EXPECT_EQ(alerttest::json_field(r, "body"), "first line\nsecond line\n");
             // The stored mail shows that the bare LF between the lines went out as CR LF.
             EXPECT_NE(eml.find("first line\r\nsecond line\r\n"), std::string::npos);
             // Pure ASCII text needs no encoding; the 8-bit row further down gets quoted-printable
             // instead.
             EXPECT_NE(eml.find("Content-Transfer-Encoding: 7bit"), std::string::npos);
             EXPECT_EQ(eml.find("X-Priority"), std::string::npos);
         }},
        {"starttls with auth",
         {"--cert", good_tls + "cert.pem", "--key", good_tls + "key.pem", auth[0], auth[1], auth[2],
          auth[3], "--require-tls"},
         0,
         [](const std::string& r, const std::string&, SmtpPeer& p) {
             EXPECT_EQ(alerttest::json_field(r, "subject"), "Alert title");
             // One log line ties the three facts together: the login happened, it ran inside TLS,
             // and it was accepted.
             EXPECT_NE(p.auth_log().find("LOGIN tls=True ok=True"), std::string::npos)
                 << p.auth_log();
         },
         "body",
         "admin@site.example",
         "alert"},
        {"auth offered without tls",
         {auth[0], auth[1], auth[2], auth[3]},
         11,
         [&](const std::string& r, const std::string& e, SmtpPeer& p) {
             no_mail(r, e, p);
             EXPECT_EQ(p.auth_log(), ""); // no credentials reached the server
         },
         "body",
         "admin@site.example",
         "alert"},
        {"wrong certificate name",
         {"--cert", wrong_tls + "cert.pem", "--key", wrong_tls + "key.pem", auth[0], auth[1],
          auth[2], auth[3]},
         11,
         [&](const std::string& r, const std::string& e, SmtpPeer& p) {
             no_mail(r, e, p);
             // The name mismatch has to end the session before any AUTH, so the log stays empty
             // although the peer offers login.
             EXPECT_EQ(p.auth_log(), "");
         },
         "body",
         "admin@site.example",
         "alert"},
        {"ehlo 500 gives helo without auth",
         {"--script", "--code", "EHLO=500 what"},
         0,
         [](const std::string&, const std::string&, SmtpPeer& p) {
             // A refused EHLO is retried as HELO. Plain HELO announces no extensions, so the mail
             // goes out without a login even though this row supplies a user.
             EXPECT_NE(p.commands().find("HELO "), std::string::npos);
             EXPECT_EQ(p.commands().find("AUTH"), std::string::npos);
         },
         "body",
         "admin@site.example",
         "alert"},
        {"greeting refused", {"--script", "--code", "GREETING=554 go away"}, 10, nullptr},
        {"helo refused", {"--script", "--code", "EHLO=500 x", "--code", "HELO=501 x"}, 11, nullptr},
        {"mail from refused", {"--script", "--code", "MAIL=550 no"}, 12, nullptr},
        {"rcpt refused", {"--script", "--code", "RCPT=550 no"}, 13, nullptr},
        {"data refused", {"--script", "--code", "DATA=554 no"}, 14, nullptr},
        {"end of data refused", {"--script", "--code", "END=554 no"}, 15, nullptr},
        {"stalled server", {"--script", "--stall", "GREETING"}, -1, nullptr},
        {"dropped at rcpt", {"--script", "--close", "RCPT"}, -1, nullptr},
        {"long ehlo reply",
         {"--script", "--long-ehlo"},
         -1,
         [](const std::string&, const std::string&, SmtpPeer& p) {
             // The oversized reply must end the session here; a MAIL command would mean the
             // library had carried on with it.
             EXPECT_EQ(p.commands().find("MAIL"), std::string::npos);
         }},
        {"cr lf inside the mail from reply",
         {"--script", "--crlf-mail-from"},
         -1,
         [](const std::string&, const std::string&, SmtpPeer& p) {
             // MAIL was already sent when the odd reply came, so the absence of DATA shows that
             // the session stopped there.
             EXPECT_EQ(p.commands().find("DATA"), std::string::npos);
         }},
        {"bare lf and a lone dot",
         {},
         0,
         [](const std::string& r, const std::string& eml, SmtpPeer&) {
             // A line holding only "." would end the DATA phase, so leading dots are doubled on
             // the wire: "." travels as ".." and "..two" as "...two". The server removes the extra
             // dot, and the original lines come back.
             EXPECT_EQ(alerttest::json_field(r, "body"), "one\n.\n..two\nthree\n");
             EXPECT_NE(eml.find("one\r\n.\r\n..two\r\nthree\r\n"), std::string::npos);
         },
         "one\n.\n..two\r\nthree"},
        {"priority 1",
         {},
         0,
         [](const std::string&, const std::string& eml, SmtpPeer&) {
             // Only 1, 3 and 5 have a label, High, Normal and Low, and the two headers must stand
             // next to each other in this order.
             EXPECT_NE(eml.find("X-Priority: 1\r\nX-MSMail-Priority: High\r\n"), std::string::npos);
         },
         "b",
         "admin@site.example",
         nullptr,
         "1"},
        {"priority 3",
         {},
         0,
         [](const std::string&, const std::string& eml, SmtpPeer&) {
             EXPECT_NE(eml.find("X-Priority: 3\r\nX-MSMail-Priority: Normal\r\n"),
                       std::string::npos);
         },
         "b",
         "admin@site.example",
         nullptr,
         "3"},
        {"priority 5",
         {},
         0,
         [](const std::string&, const std::string& eml, SmtpPeer&) {
             EXPECT_NE(eml.find("X-Priority: 5\r\nX-MSMail-Priority: Low\r\n"), std::string::npos);
         },
         "b",
         "admin@site.example",
         nullptr,
         "5"},
        {"priority 2",
         {},
         0,
         [](const std::string&, const std::string& eml, SmtpPeer&) {
             // Priority 2 has no label, so neither header is written, and the send still succeeds.
             EXPECT_EQ(eml.find("X-Priority"), std::string::npos);
         },
         "b",
         "admin@site.example",
         nullptr,
         "2"},
        {"1252 and an 8-bit text",
         {},
         0,
         [](const std::string& r, const std::string& eml, SmtpPeer&) {
             // The bare number "1252" becomes the registered charset name in the header; a name
             // such as iso-8859-2 passes through as given.
             EXPECT_NE(eml.find("charset=\"windows-1252\""), std::string::npos);
             EXPECT_NE(eml.find("Content-Transfer-Encoding: quoted-printable"), std::string::npos);
             // The input byte E9 is U+00E9 in code page 1252, which is C3 A9 in UTF-8; F3 in the
             // body likewise becomes C3 B3. Equality here proves that both the header and the body
             // were labelled with the right charset.
             EXPECT_EQ(alerttest::json_field(r, "subject"), "Virus en el fichero \xc3\xa9");
             EXPECT_EQ(alerttest::json_field(r, "body"), "Se encontr\xc3\xb3 un virus\n");
         },
         "Se encontr\xf3 un virus",
         "admin@site.example",
         nullptr,
         nullptr,
         "1252",
         "Virus en el fichero \xe9"},
        {"iso-8859-2 is kept",
         {},
         0,
         [](const std::string&, const std::string& eml, SmtpPeer&) {
             EXPECT_NE(eml.find("charset=\"iso-8859-2\""), std::string::npos);
         },
         "b",
         "admin@site.example",
         nullptr,
         nullptr,
         "iso-8859-2"},
        {"a long subject in several words",
         {},
         0,
         [](const std::string& r, const std::string&, SmtpPeer&) {
             // At 30 + 1 + 60 + 4 = 95 characters the subject is too long for one customary header
             // line. After decoding, exactly one space must remain between the words, with none
             // lost or doubled at a fold.
             EXPECT_EQ(alerttest::json_field(r, "subject"),
                       std::string(30, 'x') + " " + std::string(60, 'y') + " end");
         },
         "b",
         "admin@site.example",
         nullptr,
         nullptr,
         "1252",
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx "
         "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy end"},
        {"the 1020-character cut leaves no mailbox",
         {"--script"},
         13,
         [](const std::string&, const std::string&, SmtpPeer& p) {
             // The code is the one for a refused RCPT, yet no RCPT was sent: the library itself
             // rejects the cut address.
             EXPECT_EQ(p.commands().find("RCPT"), std::string::npos);
         },
         "b",
         nullptr},
        {"injected recipient",
         {"--script"},
         13,
         [](const std::string&, const std::string&, SmtpPeer& p) {
             // A CR LF inside the address would start a second command on the wire, so the whole
             // recipient is rejected before RCPT is written.
             EXPECT_EQ(p.commands().find("RCPT"), std::string::npos);
             EXPECT_EQ(p.commands().find("evil"), std::string::npos);
         },
         "b",
         "admin@site.example>\r\nRCPT TO:<evil@x.example"},
        {"edition sender (flags 288)",
         {},
         0,
         [](const std::string& r, const std::string&, SmtpPeer&) {
             // KLTALERT_SendAlert takes no sender, so the library builds one from the flags: 288
             // gives alert288.
             EXPECT_EQ(alerttest::json_field(r, "from"), "alert288@alerts.qimra.example");
         },
         "b",
         "admin@site.example",
         nullptr,
         nullptr,
         "1252",
         "t",
         288},
        {"computer sender (flags 0)",
         {},
         0,
         [](const std::string& r, const std::string&, SmtpPeer&) {
             const std::string from = alerttest::json_field(r, "from");
             // With flags 0 the local part depends on the computer, so only the domain and a
             // non-empty local part are checked.
             EXPECT_NE(from.find("@alerts.qimra.example"), std::string::npos) << from;
             EXPECT_NE(from.find('@'), 0u);
         },
         "b",
         "admin@site.example",
         nullptr,
         nullptr,
         "1252",
         "t",
         0},
    };
    // 18 characters of address plus 1482 of filler make 1500, well past the 1020 cut. It is
    // declared outside the loop because the row keeps only a pointer into it.
    const std::string long_recipient = "admin@site.example" + std::string(1482, 'z');
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.recipient)
            row.recipient = long_recipient.c_str();
        // A new peer per row means its command and login logs hold nothing from earlier rows.
        SmtpPeer peer(row.peer);
        ASSERT_NE(peer.port(), 0);
        // The library stays loaded for the whole table while the port changes with each peer, so
        // the services file is rewritten before each send.
        services(peer.port());
        const int rc = row.v1_flags >= 0
                           ? send1(4, row.title, row.message, row.v1_flags, row.recipient,
                                   "127.0.0.1", nullptr, row.priority, 0, row.charset, row.user,
                                   row.user ? "s3cret" : nullptr)
                           : send2(4, row.title, row.message, 0, "sender@host.example",
                                   row.recipient, "127.0.0.1", nullptr, row.priority, nullptr,
                                   nullptr, row.charset, row.user, row.user ? "s3cret" : nullptr);
        EXPECT_EQ(rc, row.expected);
        // A scripted peer is not asked for a report, even when the send succeeds: the refused-EHLO
        // row expects 0 but checks only the commands.
        const bool accepted = row.expected == 0 && (row.peer.empty() || row.peer[0] != "--script");
        std::string report, eml;
        if (accepted) {
            auto messages = peer.messages(1);
            ASSERT_EQ(messages.size(), 1u);
            report = messages[0];
            eml = alerttest::read_file(alerttest::json_field(report, "file"));
            EXPECT_EQ(alerttest::json_field(report, "defects"), "0");
            // The leading CR LF makes this match a header at the start of a line, not the word
            // inside other text.
            EXPECT_NE(eml.find("\r\nDate: "), std::string::npos);
        }
        if (row.check)
            row.check(report, eml, peer);
    }
}

// Tells two failures apart: 257 when the server name does not resolve, and -1 when the address is
// valid but nothing accepts the connection. The .invalid domain is reserved and does not resolve.
TEST_F(AlertSmtpDialogue, UnresolvedAndRefusedServers) {
    load();
    auto send2 = ALERT_BIND(KLTALERT_SendAlert2);
    services(alerttest::free_udp_port()); // nothing listens on that TCP port, most likely
    EXPECT_EQ(send2(4, "t", "m", 0, "s@h.example", "a@b.example", "no-such-host.invalid", nullptr,
                    nullptr, nullptr, nullptr, "1252", nullptr, nullptr),
              257);
    EXPECT_EQ(send2(4, "t", "m", 0, "s@h.example", "a@b.example", "127.0.0.1", nullptr, nullptr,
                    nullptr, nullptr, "1252", nullptr, nullptr),
              -1);
}

} // namespace
