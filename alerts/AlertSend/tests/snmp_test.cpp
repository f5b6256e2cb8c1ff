// A posted mode-64 alert reaches snmptrapd as an enterprise-specific SNMPv1 trap.
#include "alertsend_fixture.h"
#include "peers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Posts an alert through the asynchronous functions and checks the line that a real snmptrapd logs
// for it. The receiver is started first, because its port has to be in the registry before the
// library loads and sends. The trap is awaited between the post and the finish, and a synchronous
// send with other arguments is checked last for its error code.
class AlertSnmp : public alerttest::AlertSendFixture {};

TEST_F(AlertSnmp, PostedTrapReachesTheReceiver) {
    alerttest::TrapReceiver receiver;
    testsupport::reg_dword(alerttest::kSettingsKey, "SnmpTrapPort",
                           static_cast<unsigned>(receiver.port()));
    testsupport::reg_sz(alerttest::kSettingsKey, "SnmpEnterprise", "1.3.6.1.4.1.59999.7");
    load();
    auto init = ALERT_BIND(KLTALERT_InitAlertAsync);
    auto post = ALERT_BIND(KLTALERT_PostAlert);
    auto finish = ALERT_BIND(KLTALERT_FinishAlert);
    auto send = ALERT_BIND(KLTALERT_SendAlert);
    ASSERT_EQ(init(), 0);
    // 3000 filler characters make the message longer than the trap may carry; the size limit
    // checked below proves the cut.
    const std::string text = "Virus EICAR in C:\\Data\\x.com" + std::string(3000, '!');
    EXPECT_EQ(post(64, nullptr, text.c_str(), 0, "127.0.0.1", nullptr, nullptr, nullptr, 0, nullptr,
                   nullptr, nullptr),
              0);
    const std::string trap = receiver.wait_trap(10000);
    EXPECT_EQ(finish(), 0);
    ASSERT_FALSE(trap.empty());
    EXPECT_NE(trap.find("enterprise=.1.3.6.1.4.1.59999.7"), std::string::npos) << trap;
    // In SNMPv1, generic type 6 means enterprise-specific, which makes the specific number
    // meaningful.
    EXPECT_NE(trap.find("generic=6 "), std::string::npos) << trap;
    EXPECT_TRUE(trap.find("specific=1 ") != std::string::npos ||
                trap.find("specific=.1 ") != std::string::npos)
        << trap;
    // Two octet strings under sysDescr.0: the local time, then the message, cut to fit.
    const std::string first = ".1.3.6.1.2.1.1.1.0 = STRING: \"";
    const size_t a = trap.find(first);
    ASSERT_NE(a, std::string::npos) << trap;
    // Both strings share one OID, so the second is found by searching on from just past the start
    // of the first.
    const size_t b = trap.find(first, a + 1);
    ASSERT_NE(b, std::string::npos) << trap;
    // 19 characters hold a date and a time: slashes at 2 and 5, a space after the 10-character
    // date, and the first colon at 13.
    const std::string when = trap.substr(a + first.size(), 19);
    EXPECT_EQ(when[2], '/');
    EXPECT_EQ(when[5], '/');
    EXPECT_EQ(when[13], ':');
    // The receiver may print backslashes doubled or single. If the doubled form is found the
    // expression yields 0, which differs from npos; otherwise the single form is searched for.
    EXPECT_NE(trap.find("Virus EICAR in C:\\\\Data\\\\x.com!!!", b) == std::string::npos
                  ? trap.find("Virus EICAR in C:\\Data\\x.com!!!", b)
                  : 0u,
              std::string::npos)
        << trap;
    EXPECT_LT(trap.size(), 2500u);
    EXPECT_EQ(
        send(64, nullptr, "m", 0, "WORKGROUP", "*", nullptr, nullptr, 0, nullptr, nullptr, nullptr),
        2140);
}

} // namespace
