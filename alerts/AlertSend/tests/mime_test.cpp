// The text forms of alert mails: base64 lines, RFC 2047 subjects, quoted-printable, the From
// cut from a MAIL FROM reply, address checks.
#include "mime.h"
#include "smtp_conn.h"
#include "smtp_send.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using namespace alertsend;

// Checks the text helpers behind the alert mails by comparing their output with exact strings or
// with the line limits of the mail formats. Long inputs are walked line by line, because where a
// line breaks matters less than that no piece exceeds its limit. The helpers are called directly
// and no connection is opened. The date test is the one that changes process state: it switches TZ
// and puts it back at the end.
TEST(AlertMime, Base64LinesOf76AndPadding) {
    EXPECT_EQ(base64_lines(""), "\r\n");
    EXPECT_EQ(base64_lines("a"), "YQ==\r\n");
    EXPECT_EQ(base64_plain("user"), "dXNlcg==");
    const std::string out = base64_lines(std::string(300, 'x'));
    size_t start = 0, lines = 0;
    for (size_t p; (p = out.find("\r\n", start)) != std::string::npos; start = p + 2, ++lines)
        EXPECT_LE(p - start, 76u);
    EXPECT_EQ(lines, 6u); // 400 characters: five of 76 and one of 20
    EXPECT_EQ(out.substr(0, 8), "eHh4eHh4");
}

TEST(AlertMime, SubjectWordsOfAtMost75) {
    EXPECT_EQ(q_subject("windows-1252", "Virus found"), "=?windows-1252?Q?Virus_found?=");
    // The characters that have a meaning inside an encoded word, "=" and "?", are escaped like the
    // 8-bit one; the case above shows a space written as "_".
    EXPECT_EQ(q_subject("iso-8859-2", "a=b?\xe9"), "=?iso-8859-2?Q?a=3Db=3F=E9?=");
    const std::string long_subject = q_subject("windows-1252", std::string(200, '\xe9'));
    size_t start = 0;
    int words = 0;
    for (;;) {
        size_t end = long_subject.find("\r\n ", start);
        // On the last word end is npos, and the huge count makes substr take the rest.
        const std::string word = long_subject.substr(start, end - start);
        EXPECT_LE(word.size(), 75u);
        EXPECT_EQ(word.rfind("=?windows-1252?Q?", 0), 0u);
        EXPECT_EQ(word.substr(word.size() - 2), "?=");
        ++words;
        if (end == std::string::npos)
            break;
        start = end + 3;
    }
    // The frame "=?windows-1252?Q?" and "?=" takes 19 of the 75 characters. The other 56 hold 18
    // escapes of three, so 200 bytes need at least 12 words.
    EXPECT_GE(words, 11);
}

TEST(AlertMime, LineEndsDotsAndQuotedPrintable) {
    EXPECT_EQ(crlf_lines("one\ntwo\r\n.\nend"), "one\r\ntwo\r\n.\r\nend\r\n");
    EXPECT_EQ(dot_stuffed(".a\r\nb\r\n.\r\n"), "..a\r\nb\r\n..\r\n");
    // A blank before a line end is written as =20, since mail transport may strip trailing blanks.
    // The line end itself stays as it is.
    EXPECT_EQ(quoted_printable("caf\xe9 =\r\nend \r\n"), "caf=E9 =3D\r\nend=20\r\n");
    const std::string qp = quoted_printable(std::string(200, '\xe9') + "\r\n");
    for (size_t start = 0, p; (p = qp.find("\r\n", start)) != std::string::npos; start = p + 2)
        EXPECT_LE(p - start, 76u);
    EXPECT_TRUE(has_8bit("a\xe9"));
    EXPECT_FALSE(has_8bit("plain text\r\n"));
}

// The offset is the zone's current one, daylight saving included: whatever the season, one
// of the two zones is in daylight time.
TEST(AlertMime, DateOffsetFollowsDaylightTime) {
    const char* previous = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = previous ? previous : "";
    for (const char* zone : {"Europe/Madrid", "Australia/Sydney", "UTC"}) {
        setenv("TZ", zone, 1);
        tzset();
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        const long minutes = tm.tm_gmtoff / 60;
        // An offset of 60 minutes gives "+0100" and one of 660 gives "+1100".
        char want[24];
        std::snprintf(want, sizeof want, "%c%02ld%02ld", minutes < 0 ? '-' : '+',
                      std::labs(minutes) / 60, std::labs(minutes) % 60);
        const std::string line = date_line();
        EXPECT_EQ(line.rfind("Date: ", 0), 0u);
        EXPECT_EQ(line.substr(line.size() - 5), want) << zone << ": " << line;
    }
    if (previous)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(AlertMime, CharsetNames) {
    EXPECT_EQ(charset_name("1252"), "windows-1252");
    EXPECT_EQ(charset_name("iso-8859-2"), "iso-8859-2");
    // A name with a line break would start a new header line, so the default charset takes its
    // place.
    EXPECT_EQ(charset_name("x\r\nBcc: a@b"), "windows-1252");
}

TEST(AlertMime, MailboxesAndFromInTheReply) {
    for (const char* good : {"a@b.example", "first.last+tag@mail.example.org", "x@127.0.0.1"})
        EXPECT_TRUE(valid_mailbox(good)) << good;
    for (const char* bad :
         {"", "a", "@b", "a@", "a@b>\r\nRCPT TO:<c@d", "a b@c", "<a@b>", "a@b..c", ".a@b", "a\n@b"})
        EXPECT_FALSE(valid_mailbox(bad)) << bad;
    // The dots after the address belong to the server's wording and are cut off.
    EXPECT_EQ(from_in_reply("OK alert@mail.example... sender ok", "alert"), "alert@mail.example");
    EXPECT_EQ(from_in_reply("OK alert is welcome", "alert"), "alert");
    EXPECT_EQ(from_in_reply("OK other@site.example", "alert"), "other@site.example");
    EXPECT_EQ(from_in_reply("OK", "alert"), "");
    // The keyword is found on a continuation line, "250-", as well as on the last one, "250 ".
    EXPECT_TRUE(ehlo_offers("250-mail.example\n250-STARTTLS\n250 AUTH LOGIN\n", "STARTTLS"));
    EXPECT_FALSE(ehlo_offers("250-mail.example\n250 AUTH LOGIN\n", "STARTTLS"));
}

} // namespace
