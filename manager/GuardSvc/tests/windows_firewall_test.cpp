// The Windows Firewall through the layer's firewall classes (each profile's EnableFirewall
// value), the conflict question's packet through the interface-manager stand-in of the install
// folder, and how long the question is asked again.
#include "windows_firewall.h"

#include "standin_control.h"
#include "support/install.h"
#include "support/machine_root.h"

#include "common/registry_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace guardsvc;
using Control = int (*)(int, const char*, long long, char*, unsigned);

// Ends in a backslash so that a profile's key name can be appended directly.
const char kPolicy[] =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\";

// Starts from 99, a value no test here writes, so a read that stores nothing cannot pass for off
// (0) or on (1).
DWORD Enabled(const char* profile) {
    DWORD v = 99;
    RegReadDwordHKLM((std::string(kPolicy) + profile).c_str(), "EnableFirewall", &v);
    return v;
}

TEST(GsWindowsFirewall, OnWhenTheCurrentProfileIsOnAndSwitchedOffEverywhere) {
    testsupport::TempRoot root;
    for (const char* p : {"DomainProfile", "StandardProfile", "PublicProfile"})
        ASSERT_TRUE(RegCreateKeyIfMissingHKLM((std::string(kPolicy) + p).c_str()));
    // The current profile is the private one; the others do not count.
    ASSERT_TRUE(
        RegWriteDwordHKLM((std::string(kPolicy) + "StandardProfile").c_str(), "EnableFirewall", 0));
    // Private is 0 while public is 1, so the check below fails if a profile other than the current
    // one is counted.
    ASSERT_TRUE(
        RegWriteDwordHKLM((std::string(kPolicy) + "PublicProfile").c_str(), "EnableFirewall", 1));
    EXPECT_FALSE(winfw::EstaFirewallWindowsActivado());
    ASSERT_TRUE(
        RegWriteDwordHKLM((std::string(kPolicy) + "StandardProfile").c_str(), "EnableFirewall", 1));
    EXPECT_TRUE(winfw::EstaFirewallWindowsActivado());

    // Each switch is checked by asking the layer again; after switching off, the stored value is
    // also read directly, so the result does not rest on the layer's own answer alone.
    EXPECT_TRUE(winfw::CambiarFirewallWindows(false));
    EXPECT_FALSE(winfw::EstaFirewallWindowsActivado());
    EXPECT_EQ(Enabled("StandardProfile"), 0u);
    EXPECT_TRUE(winfw::CambiarFirewallWindows(true));
    EXPECT_TRUE(winfw::EstaFirewallWindowsActivado());
}

TEST(GsWindowsFirewall, TheQuestionReachesTheInterfaceManagerByteForByte) {
    testsupport::TempRoot root;
    // Nobody to ask yet.
    EXPECT_EQ(winfw::NotificarConflictoFirewall(), winfw::kNoInterfaceManager);

    std::string folder = testsupport::install_build();
    HMODULE im =
        LoadLibraryExA((folder + "IMBRIDGE.DLL").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(im, nullptr);
    auto control = reinterpret_cast<Control>(GetProcAddress(im, "IMBRIDGE_TestControl"));
    ASSERT_NE(control, nullptr);
    control(STANDIN_RESET, "", 0, nullptr, 0);
    control(STANDIN_ANSWER, "ImDispatchRequest", winfw::kAnswerWindowsOff, nullptr, 0);
    EXPECT_EQ(winfw::NotificarConflictoFirewall(), winfw::kAnswerWindowsOff);
    ASSERT_EQ(control(STANDIN_RECORD_COUNT, "ImDispatchRequest", 0, nullptr, 0), 1);
    std::vector<char> sent(1024);
    int n = control(STANDIN_RECORD, "ImDispatchRequest", 0, sent.data(), 1024);
    // The exact length is checked first, because the copies and the comparison below read fixed
    // offsets up to byte 420.
    ASSERT_EQ(n, 420);
    // The packet carries a time that the test cannot know beforehand. It is taken from bytes 76
    // and 80 of the sent packet and given to the builder, so the comparison covers all the other
    // bytes.
    FILETIME when{};
    std::memcpy(&when.dwLowDateTime, sent.data() + 76, 4);
    std::memcpy(&when.dwHighDateTime, sent.data() + 80, 4);
    EXPECT_NE(when.dwHighDateTime, 0u);
    std::vector<uint8_t> expected = winfw::FirewallConflictPacket(when);
    EXPECT_EQ(std::memcmp(sent.data(), expected.data(), 420), 0);
    // The comparison uses the product's own builder, so a wrong constant there would match itself.
    // These fields are therefore checked against literal numbers: 16 bits at offset 4, 32 bits at
    // 116 and 120.
    uint16_t type = 0;
    uint32_t at116 = 0, at120 = 0;
    std::memcpy(&type, sent.data() + 4, 2);
    std::memcpy(&at116, sent.data() + 116, 4);
    std::memcpy(&at120, sent.data() + 120, 4);
    EXPECT_EQ(type, 7839);
    EXPECT_EQ(at116, 9u);
    EXPECT_EQ(at120, 11u);
    // Comes last because control points into this library.
    FreeLibrary(im);
}

TEST(GsWindowsFirewall, TheQuestionIsAskedAgainOnlyWhilePending) {
    const int p = winfw::kAnswerPending;
    struct Case {
        std::vector<int> answers; // the last repeats
        bool stopAfterFirst;
        // Expected number of questions, then the expected final answer.
        int asked, result;
    } cases[] = {
        {{p, p, winfw::kAnswerWindowsOff}, false, 3, winfw::kAnswerWindowsOff},
        {{winfw::kAnswerProductOff}, false, 1, winfw::kAnswerProductOff},
        {{winfw::kNoInterfaceManager}, false, 1, winfw::kNoInterfaceManager},
        {{p}, false, winfw::kConflictTries, p},
        {{p}, true, 1, p},
    };
    for (const Case& c : cases) {
        std::atomic<bool> stop{false};
        int asked = 0;
        int result = winfw::PreguntarConflicto(
            [&] {
                // The index stops at the last answer: with three answers, calls 0, 1 and 2 take
                // one each, and a call 3 would repeat the third. The list must not be empty, or
                // size() - 1 would wrap around.
                int a = c.answers[std::min<size_t>(asked, c.answers.size() - 1)];
                ++asked;
                // Stop is raised while the first question is being answered, so that answer must
                // still be returned and no second question asked.
                if (c.stopAfterFirst)
                    stop = true;
                return a;
            },
            stop, 0);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(result, c.result);
    }
}

} // namespace
