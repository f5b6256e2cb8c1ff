// The LocalSystem task requests: decoding and the rules of what may start.
#include "launch.h"

#include "common/request_key.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace guardsvc;

// Checks the two stages of a request: DecodeRequest turns the scrambled strings into a program and
// its arguments, and RequestAllowed judges them against the caller and the session. Scrambled
// makes the input by XORing each byte with the value of ReadRequestScramble, an operation that
// undoes itself when repeated. The rules test skips decoding and passes plain text, using an
// installed folder and an items file owned by bob.
BSTR Scrambled(const std::string& text) {
    std::string b = text;
    BYTE x = ReadRequestScramble();
    for (char& c : b)
        c = static_cast<char>(c ^ x);
    return SysAllocStringByteLen(b.data(), static_cast<UINT>(b.size()));
}

TEST(GuardLaunch, AScrambledRequestKeepsItsLastByteAndIsTerminatedInside) {
    testsupport::TempRoot root;
    std::string program, arguments;
    BSTR a = Scrambled("C:\\X\\odd.exe"), b = Scrambled("/F:abc"); // 12 and 6 bytes
    // A BSTR counted in 2-byte characters would show 5 here, or 10 bytes, and lose the final "1";
    // the byte length has to be used.
    BSTR odd = Scrambled("/Reiniciar1");                           // 11 bytes
    ASSERT_TRUE(DecodeRequest(a, odd, false, program, arguments));
    EXPECT_EQ(program, "C:\\X\\odd.exe");
    EXPECT_EQ(arguments, "/Reiniciar1");
    // The output strings are reused on purpose: 6 bytes after 11 must leave no rest of the longer
    // text, and null arguments must clear it.
    ASSERT_TRUE(DecodeRequest(a, b, false, program, arguments));
    EXPECT_EQ(arguments, "/F:abc");
    ASSERT_TRUE(DecodeRequest(a, nullptr, false, program, arguments));
    EXPECT_EQ(arguments, "");
    EXPECT_FALSE(DecodeRequest(nullptr, b, false, program, arguments)); // no command
    BSTR empty = SysAllocStringByteLen("", 0);
    EXPECT_FALSE(DecodeRequest(empty, b, false, program, arguments));
    for (BSTR s : {a, b, odd, empty})
        SysFreeString(s);
}

class GuardLaunchRules : public ::testing::Test {
protected:
    void SetUp() override {
        folder = testsupport::install_build();
        CreateDirectoryA((folder + "Temp").c_str(), nullptr);
        items = folder + "Temp\\items.dat";
        // The temporary stream closes at the end of this statement, so the file exists before its
        // owner is set.
        std::ofstream(root.host(items)) << "x";
        PSECURITY_DESCRIPTOR sd = nullptr;
        std::string sddl = "O:" + bobSid + "D:(A;;FA;;;SY)";
        ASSERT_TRUE(
            ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), 1, &sd, nullptr));
        // Only the owner is applied; the DACL in the text is not, as the flag does not name it.
        ASSERT_TRUE(SetFileSecurityA(items.c_str(), OWNER_SECURITY_INFORMATION, sd));
        LocalFree(sd);
    }
    testsupport::TempRoot root;
    std::string folder, items;
    std::string bobSid = "S-1-5-21-1-2-3-1001";
};

TEST_F(GuardLaunchRules, OnlyTheTaskProgramForTheCallersOwnScanOrAnAdministratorsRestart) {
    // The fifth value is the caller's session. Bob is in session 2, so he may name 2 or 0 but not
    // 3.
    Caller bob{true, false, false, true, 2, "bob", bobSid};
    Caller eve{true, false, false, true, 3, "eve", "S-1-5-21-1-2-3-1002"};
    Caller admin{true, false, true, true, 2, "ann", "S-1-5-21-1-2-3-500"};
    Caller system{true, true, true, true, 0, "SYSTEM", "S-1-5-18"};
    std::string task = folder + "ScanTasks.exe";
    std::string scan = "/F:\"" + items + "\" /IDScan:42";
    // Most refused rows differ from an allowed one in a single point. Eve names her own session 3,
    // so only the file's owner speaks against her; the 129 letters are acceptable ones, so only
    // their number does; "Temp\..\x" begins with the items folder but leads out of it.
    struct Case {
        const Caller* who;
        std::string program, arguments;
        DWORD session;
        bool allowed;
    } cases[] = {
        {&bob, task, scan, 0, true},
        {&bob, task, scan, 2, true},
        {&bob, task, scan, 3, false},                               // another user's session
        {&eve, task, scan, 3, false},                               // not the items file's owner
        {&system, task, scan, 5, true},                             // LocalSystem may name any
        {&bob, task, "/F:\"" + items + "\"", 0, false},             // no scan id
        {&bob, task, "/F:\"" + items + "\" /IDScan:4;2", 0, false}, // bad scan id
        // the requester's ids: a GUID in braces, and letters with '_', '-' and '.'
        {&bob, task, "/F:\"" + items + "\" /IDScan:{6B29FC40-CA47-1067-B31D-00DD010662DA}", 0,
         true},
        {&bob, task, "/F:\"" + items + "\" /IDScan:disk_scan-2.1", 0, true},
        {&bob, task, "/F:\"" + items + "\" /IDScan:" + std::string(129, 'a'), 0, false},
        {&bob, task, "/F:C:\\Windows\\x /IDScan:1", 0, false}, // outside the items folder
        {&bob, task, "/F:\"" + folder + "Temp\\..\\x\" /IDScan:1", 0, false},
        {&bob, task, scan + " /A:C:\\", 0, false}, // any other argument
        {&bob, task, "/Reiniciar", 0, false},
        {&admin, task, "/Reiniciar", 0, true},
        {&admin, folder + "Other.exe", "/Reiniciar", 0, false},
        {&admin, "C:\\Elsewhere\\ScanTasks.exe", "/Reiniciar", 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RequestAllowed(*c.who, c.program, c.arguments, c.session), c.allowed)
            << c.who->user << " " << c.program << " " << c.arguments << " " << c.session;
    // A default Caller makes the very request that the administrator is granted, so the refusal
    // comes from the caller alone.
    Caller unknown;
    EXPECT_FALSE(RequestAllowed(unknown, task, "/Reiniciar", 0));
}

} // namespace
