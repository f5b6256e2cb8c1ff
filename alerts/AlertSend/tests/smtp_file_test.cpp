// The mail with an attached file: the progress hook's schedule, a cancel, the attachment
// arriving intact, and a missing file refused before any connection.
#include "alertsend_fixture.h"
#include "peers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Sends mails with and without an attachment while a hook records each progress call, then
// compares the recorded sequence with the mail the peer stored. A Progress object travels through
// the library as the hook's context pointer, so each send can have its own record and its own
// cancel point. The second test keeps the first peer running while it points the services file at
// a refusing one and back again.
struct Progress {
    std::vector<std::pair<int, int>> calls;
    // -1 matches no percentage in the schedule, so by default the hook lets the send run to its
    // end.
    int cancel_at = -1;
};

// Returning 1 asks the library to stop. The code == 0 test limits this to progress calls: with
// cancel_at = 40, (40, 0) cancels, while the closing (100, 100) does not.
int WINAPI record(void* context, int percent, int code) {
    auto* p = static_cast<Progress*>(context);
    p->calls.emplace_back(percent, code);
    return percent == p->cancel_at && code == 0 ? 1 : 0;
}

class AlertSmtpFile : public alerttest::AlertSendFixture {
protected:
    // Starts 7, 138, 18 and repeats after 251 bytes, covering the values 0 to 250. That includes
    // NUL, CR, LF and bytes above 127, which a text-mode or unencoded transfer would damage.
    std::string content() {
        std::string data(8192, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>((i * 131 + 7) % 251);
        return data;
    }
};

TEST_F(AlertSmtpFile, HookScheduleAndAttachmentIntact) {
    alerttest::SmtpPeer peer({});
    services(peer.port());
    put("C:\\Data\\report.bin", content());
    load();
    auto send2 = ALERT_BIND(KLTALERT_SendAlert2);
    Progress p;
    EXPECT_EQ(send2(4, "With a file", "see\nattached", 0, "alerts@host.example",
                    "admin@site.example", "127.0.0.1", "C:\\Data\\report.bin", "5", record, &p,
                    "1252", nullptr, nullptr),
              0);
    // The full sequence is compared, so an extra, missing or reordered hook call fails the test;
    // 60 is reported twice.
    const std::vector<std::pair<int, int>> expected = {
        {5, 0},  {10, 0}, {15, 0}, {20, 0}, {40, 0}, {55, 0}, {60, 0}, {60, 0},
        {65, 0}, {70, 0}, {75, 0}, {80, 0}, {85, 0}, {90, 0}, {95, 0}, {100, 0}};
    EXPECT_EQ(p.calls, expected);
    auto messages = peer.messages(1);
    ASSERT_EQ(messages.size(), 1u);
    const std::string file = alerttest::json_field(messages[0], "file");
    // The peer saves the decoded attachment beside the mail, with the attachment's name appended
    // to the mail's path.
    EXPECT_EQ(alerttest::read_file(file + "-report.bin"), content());
    EXPECT_EQ(alerttest::json_field(messages[0], "from"), "alerts@host.example");
    EXPECT_EQ(alerttest::json_field(messages[0], "body"), "see\nattached\n");
    EXPECT_EQ(alerttest::json_field(messages[0], "defects"), "0");
    const std::string eml = alerttest::read_file(file);
    EXPECT_NE(eml.find("X-Priority: 5\r\nX-MSMail-Priority: Low"), std::string::npos);
    EXPECT_NE(eml.find("boundary=\"----=_Qimra_000_0004_01BF8F3F.179EFBF0\""), std::string::npos);
    EXPECT_NE(peer.child().lines_with("{").size(), 0u);
}

TEST_F(AlertSmtpFile, CancelAt40AndMissingFile) {
    alerttest::SmtpPeer peer({});
    services(peer.port());
    put("C:\\Data\\report.bin", content());
    load();
    auto send2 = ALERT_BIND(KLTALERT_SendAlert2);
    auto send1 = ALERT_BIND(KLTALERT_SendAlert);
    Progress p;
    p.cancel_at = 40;
    EXPECT_EQ(send2(32, "t", "m", 0, "alerts@host.example", "admin@site.example", "127.0.0.1",
                    "C:\\Data\\report.bin", nullptr, record, &p, "1252", nullptr, nullptr),
              1);
    ASSERT_FALSE(p.calls.empty());
    // A cancelled send still makes a closing call with code 100; the call just before it is the
    // one that cancelled.
    EXPECT_EQ(p.calls.back(), std::make_pair(100, 100));
    EXPECT_EQ(p.calls[p.calls.size() - 2], std::make_pair(40, 0));
    // A file that is not there: -1 before any connection (no server is asked).
    alerttest::SmtpPeer refusing({"--script", "--code", "GREETING=554 no"});
    services(refusing.port());
    EXPECT_EQ(send1(32, "t", "m", 0, "admin@site.example", "127.0.0.1", "C:\\Data\\none.bin",
                    nullptr, 0, "1252", nullptr, nullptr),
              -1);
    // Had the library connected, the refused greeting would have given 10 instead of -1.
    EXPECT_EQ(refusing.commands(), "");
    // The plain mail of mode 4 with an empty Param3, and the hook told once before it.
    services(peer.port());
    Progress plain;
    EXPECT_EQ(send2(4, "t", "plain", 0, "alerts@host.example", "admin@site.example", "127.0.0.1",
                    nullptr, nullptr, record, &plain, "1252", nullptr, nullptr),
              0);
    // A mail without a file gets no percentage steps, just the single closing call.
    EXPECT_EQ(plain.calls, (std::vector<std::pair<int, int>>{{100, 100}}));
    EXPECT_EQ(send1(4, "t", "plain too", 0, "admin@site.example", "127.0.0.1", "", nullptr, 0,
                    "1252", nullptr, nullptr),
              0);
    // Exactly two reports also show that the cancelled mail was not delivered to this peer.
    auto messages = peer.messages(2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(alerttest::json_field(messages[1], "body"), "plain too\n");
}

} // namespace
