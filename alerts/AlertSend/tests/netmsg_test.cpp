// The network message is not available on this system: 50 from many threads at once, with
// the binding counted so that no sender unbinds it under another.
#include "AlertSend.h"

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A machine root of its own: the sends read the library's settings from its registry.
class AlertNetMessage : public ::testing::Test {
protected:
    // Exercises the exported alert functions where the message transports cannot deliver, so the
    // return codes are what is checked. One test sends from many threads and then logs on and off
    // to see that the shared binding is balanced. The others fix the order of the parameter
    // checks, the answers for missing libraries and the bounds of the text conversion. The root is
    // a fixture member, so each test gets its own and it outlives the threads joined in the test
    // body.
    testsupport::TempRoot root_;
};

TEST_F(AlertNetMessage, FiftyFromSixtyFourThreads) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Odd threads use KLTALERT_SendAlert, half of them with a Param2, and even ones
    // KLTALERT_NETALERT. Together they make 64 times 20, or 1280 calls.
    for (int i = 0; i < 64; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 20; ++k) {
                const int a = i % 2 ? KLTALERT_SendAlert(8, nullptr, "disk full", 0, "host1",
                                                         i % 4 == 1 ? "x" : nullptr, nullptr,
                                                         nullptr, 0, "1252", nullptr, nullptr)
                                    : KLTALERT_NETALERT("disk full", "10.0.0.1", 0, nullptr, "0");
                // Counted atomically and checked once after the joins, which keeps the threads
                // free of test assertions.
                wrong += a != 50;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Every binding was released: a fresh logon binds again and one logoff releases it.
    EXPECT_EQ(ALE_NetLogon(), 0);
    EXPECT_EQ(ALE_NetLogOff(), 0);
}

TEST_F(AlertNetMessage, ModesAndParameterRules) {
    EXPECT_EQ(KLTALERT_SendAlert(8, nullptr, "m", 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                 nullptr, nullptr),
              100);
    // Modes 3 and 0 answer 100 here too, so the missing Param1 is noticed before the mode is
    // judged.
    for (int mode : {2, 4, 8, 16, 32, 64, 128, 256, 3, 0})
        EXPECT_EQ(KLTALERT_SendAlert(mode, nullptr, "m", 0, nullptr, nullptr, nullptr, nullptr, 0,
                                     nullptr, nullptr, nullptr),
                  100)
            << mode;
    // With the recipient given, the mode itself is refused. 128 is unknown to this function,
    // although KLTALERT_SendAlert accepts it below.
    for (int mode : {3, 128, 1000})
        EXPECT_EQ(KLTALERT_SendAlert2(mode, nullptr, "m", 0, nullptr, "x", nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  5)
            << mode;
    EXPECT_EQ(KLTALERT_SendAlert(3, nullptr, "m", 0, "x", nullptr, nullptr, nullptr, 0, nullptr,
                                 nullptr, nullptr),
              5);
    EXPECT_EQ(KLTALERT_SendAlert2(64, nullptr, "m", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr),
              1);
    // The "*" in Param2 is refused by snmp_trap before it looks at the destination.
    EXPECT_EQ(KLTALERT_SendAlert(64, nullptr, "m", 0, "WORKGROUP", "*", nullptr, nullptr, 0,
                                 nullptr, nullptr, nullptr),
              2140);
    // The colons fail the character check, so a destination cannot choose its own transport.
    EXPECT_EQ(KLTALERT_SendAlert(64, nullptr, "m", 0, "tcp:127.0.0.1:9", nullptr, nullptr, nullptr,
                                 0, nullptr, nullptr, nullptr),
              2140);
    // MAPI and Notes are not available here: the library-missing answers.
    EXPECT_EQ(KLTALERT_SendAlert(2, "s", "m", 0, "AURUMMAPI", nullptr, "a@b.example", nullptr, 0,
                                 nullptr, nullptr, nullptr),
              2);
    EXPECT_EQ(KLTALERT_SendAlert(128, "s", "m", 0, "x", nullptr, nullptr, nullptr, 0, nullptr,
                                 nullptr, nullptr),
              256);
    EXPECT_EQ(KLTALERT_SendAlert2(16, "s", "m", 0, nullptr, "x", nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr),
              256);
    // Starts at 7 so that the 0 below proves the function wrote to it even though it returned an
    // error.
    unsigned count = 7;
    EXPECT_EQ(KLTALERT_GetProfileNumber(&count), 10);
    EXPECT_EQ(count, 0u);
    ProfileList list{nullptr, 0};
    EXPECT_EQ(KLTALERT_DeleteProfileName(&list), 0);
    EXPECT_EQ(KLTALERT_GetAlertServices() & 2, 0);
    EXPECT_EQ(KLTALERT_GetAlertServices_NEXCH() & 4, 4);
    // 12 is 4 + 8, so no service bit from 16 upwards may be set.
    EXPECT_LE(KLTALERT_GetAlertServices(), 12);
}

TEST_F(AlertNetMessage, AsciiToUnicodeIsSized) {
    WCHAR out[8];
    // The fill character shows afterwards which elements were written.
    for (WCHAR& c : out)
        c = u'#';
    ASCII_to_UNICODE("abc", out);
    EXPECT_EQ(std::u16string(out), u"abc");
    EXPECT_EQ(out[4], u'#'); // nothing past the text and its terminator
    // A null on either side has to be survived; there is no result to check.
    ASCII_to_UNICODE(nullptr, out);
    ASCII_to_UNICODE("x", nullptr);
}

} // namespace
