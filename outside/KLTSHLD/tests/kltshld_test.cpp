// ctest-label: process
// The self-protection stand-in: installation from an install-data file, rules, exemptions that
// end with their process, client registration by the installation's code, the state word and
// the callback fired by the test control; changes refused to plain users.
#include "KLTSHLD.h"

#include "platform/win32.h"
#include "standin_control.h"
#include "support/install.h"
#include "support/machine_root.h"
#include "kernel/paths.h"
#include "advapi/token.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Runs the shield library's exports against a temporary machine root. Each test builds a TempRoot
// and then a Library, which copies the DLL into that root and loads it, so the module is freed
// before the root goes. Calls go through pointers fetched by export name, and many of their
// effects are read back from the state word. The first test is one sequence in which later checks
// rest on earlier steps; the second swaps the process token and the third follows a child process.
const char kFolder[] = "C:\\Program Files\\KltShld\\";

struct Library {
    HMODULE module = nullptr;
    // Fn is a function type taken with decltype from the header, so a call is checked against the
    // declared signature without linking to the library.
    template <class Fn> Fn* Get(const char* name) {
        return reinterpret_cast<Fn*>(GetProcAddress(module, name));
    }
    explicit Library(const testsupport::TempRoot& root) {
        std::filesystem::path target = root.host(kFolder);
        std::filesystem::create_directories(target);
        // copy_file throws when the target already exists, so a root can take one Library.
        std::filesystem::copy_file(testsupport::build_bin_dir() + "/KLTSHLD.DLL",
                                   target / "KLTSHLD.DLL");
        // The altered search path needs a full path, and makes Windows look for dependent modules
        // in the DLL's own folder first.
        module = LoadLibraryExA((std::string(kFolder) + "KLTSHLD.DLL").c_str(), nullptr,
                                LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    ~Library() {
        if (module)
            FreeLibrary(module);
    }
    // size goes in as the capacity of value; the export needs at least 4 there.
    DWORD State() {
        DWORD value = 0, size = 4;
        EXPECT_EQ(Get<decltype(KLTSHLD_GetInfo)>("KLTSHLD_GetInfo")(0, &value, &size), 1);
        return value;
    }
};

TEST(KltShldStandin, InstallRulesClientsAndState) {
    testsupport::TempRoot root;
    Library lib(root);
    ASSERT_NE(lib.module, nullptr);
    EXPECT_EQ(lib.State(), 0u);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before install reads it.
    std::ofstream(root.host(std::string(kFolder) + "KLTSHLD.PSI"))
        << "KLTSHLD-PSI 1\r\nproduct=Qimra Shield Basic\r\n";
    auto install = lib.Get<decltype(KLTSHLD_Install)>("KLTSHLD_Install");
    ASSERT_EQ(install(nullptr), 1);
    EXPECT_EQ(lib.State(), KLTSHLD_STATE_INSTALLED);
    char dir[MAX_PATH];
    DWORD size = sizeof dir;
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Qimra Software\\KltShld", 0,
                            KEY_QUERY_VALUE, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(
        RegQueryValueExA(key, "InstallDir", nullptr, nullptr, reinterpret_cast<BYTE*>(dir), &size),
        ERROR_SUCCESS);
    RegCloseKey(key);
    // The stored folder has no closing backslash, unlike kFolder.
    EXPECT_STREQ(dir, "C:\\Program Files\\KltShld");
    // The product line is well formed, but the first line is not the "KLTSHLD-PSI 1" heading,
    // which is enough for a refusal.
    std::ofstream(root.host("C:\\bad.psi")) << "not an install file\r\nproduct=x\r\n";
    EXPECT_EQ(install("C:\\bad.psi"), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_DATA);

    auto add = lib.Get<decltype(QMFRP_AddProtection)>("QMFRP_AddProtection");
    auto remove = lib.Get<decltype(QMFRP_RemoveProtection)>("QMFRP_RemoveProtection");
    EXPECT_EQ(add(1, "C:\\Program Files\\Qimra", 0, 0), 1);
    // The installed bit is still set, so the refused file left the earlier installation in place.
    EXPECT_EQ(lib.State(), KLTSHLD_STATE_INSTALLED | KLTSHLD_STATE_RULES);
    // Objects match without regard to case. The second removal fails because this one already took
    // the rule away.
    EXPECT_EQ(remove(1, "c:\\program files\\qimra", 0), 1);
    EXPECT_EQ(remove(1, "C:\\Program Files\\Qimra", 0), 0);
    EXPECT_EQ(add(1, nullptr, 0, 0), 0);

    GUID code{0x1234abcd, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
    auto registerClient = lib.Get<decltype(KLTSHLD_0001)>("KLTSHLD_0001");
    EXPECT_EQ(registerClient(&code), 0); // no client code configured
    // The code is written after a refused attempt and accepted without a reload, so registration
    // reads it afresh. The last eight bytes of the GUID appear in the text in plain order, as
    // 0102-030405060708.
    testsupport::reg_sz("HKLM\\Software\\Qimra Software\\KltShld", "ClientCode",
                        "{1234ABCD-1111-2222-0102-030405060708}");
    EXPECT_EQ(registerClient(&code), 1);
    EXPECT_TRUE(lib.State() & KLTSHLD_STATE_CLIENTS);
    GUID other = code;
    other.Data1 = 7;
    EXPECT_EQ(registerClient(&other), 0);
    EXPECT_EQ(lib.Get<decltype(KLTSHLD_0002)>("KLTSHLD_0002")(&code), 1);
    EXPECT_FALSE(lib.State() & KLTSHLD_STATE_CLIENTS);

    // A lambda converts to a plain function pointer when it captures nothing; a static variable
    // can be used in it without a capture.
    static DWORD fired = 0;
    auto notify = [](DWORD event, void* context)
                      WINAPI { fired = event + *static_cast<DWORD*>(context); };
    DWORD context = 100;
    ASSERT_EQ(lib.Get<decltype(KLTSHLD_SetNotificationCallback)>("KLTSHLD_SetNotificationCallback")(
                  notify, &context, 0),
              1);
    auto control = lib.Get<decltype(KLTSHLD_TestControl)>("KLTSHLD_TestControl");
    EXPECT_EQ(control(STANDIN_SET, "notify", 5, nullptr, 0), 0);
    // Event 5 plus the context's 100 gives 105, which proves that both arguments arrived.
    EXPECT_EQ(fired, 105u);

    EXPECT_EQ(lib.Get<decltype(KLTSHLD_Uninstall)>("KLTSHLD_Uninstall")("x"), 1);
    EXPECT_FALSE(lib.State() & KLTSHLD_STATE_INSTALLED);
    // A size of 2 is below the 4 bytes of the state word, so the call must fail.
    DWORD value = 0, small = 2;
    EXPECT_EQ(lib.Get<decltype(KLTSHLD_GetInfo)>("KLTSHLD_GetInfo")(0, &value, &small), 0);
}

// The administrators group is present for denial only, so it grants nothing and the user counts as
// a plain one.
TEST(KltShldStandin, PlainUserChangesNothing) {
    testsupport::TempRoot root;
    Library lib(root);
    winlayer::TokenData user;
    user.user_sid = "S-1-5-21-5-5-5-1001";
    user.owner_sid = user.primary_group_sid = user.user_sid;
    user.groups.push_back({"S-1-5-32-545", SE_GROUP_ENABLED});
    user.groups.push_back({"S-1-5-32-544", SE_GROUP_USE_FOR_DENY_ONLY});
    // The token holds for the whole process, so it must be reset before the test ends or later
    // tests would run as this user. Failed EXPECT checks do not return, so the reset is still
    // reached.
    winlayer::set_process_token(user);
    EXPECT_EQ(lib.Get<decltype(QMFRP_AddProtection)>("QMFRP_AddProtection")(1, "C:\\x", 0, 0), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(lib.Get<decltype(KLTSHLD_Install)>("KLTSHLD_Install")(nullptr), 0);
    EXPECT_EQ(lib.Get<decltype(KLTSHLD_SetExempted)>("KLTSHLD_SetExempted")(0, 1), 1); // itself
    EXPECT_EQ(lib.Get<decltype(KLTSHLD_SetExempted)>("KLTSHLD_SetExempted")(0, 0), 1);
    winlayer::reset_process_token();
}

TEST(KltShldStandin, ExemptionsEndWithTheirProcess) {
    testsupport::TempRoot root;
    Library lib(root);
    auto exempt = lib.Get<decltype(KLTSHLD_SetExempted)>("KLTSHLD_SetExempted");
    EXPECT_EQ(exempt(0, 0), 0); // nothing to withdraw
    // Kinds 0 and 1 exist; 2 is out of range.
    EXPECT_EQ(exempt(2, 1), 0);
    EXPECT_EQ(exempt(1, 1), 1) << GetLastError();
    EXPECT_EQ(exempt(1, 1), 1);
    EXPECT_EQ(lib.State(), KLTSHLD_STATE_EXEMPTIONS);
    // Exemptions are counted: two calls switched kind 1 on, so two are needed to bring the state
    // back to 0.
    EXPECT_EQ(exempt(1, 0), 1);
    EXPECT_EQ(exempt(1, 0), 1);
    EXPECT_EQ(lib.State(), 0u);

    std::string child = winlayer::windows_path(testsupport::tests_bin_dir() + "/kltshld_child");
    std::string line = "\"" + child + "\" \"" + kFolder + "KLTSHLD.DLL\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi));
    bool seen = false;
    // The child exempts itself at its own pace, so the state is polled for up to 500 times 20 ms,
    // about 10 seconds.
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = (lib.State() & KLTSHLD_STATE_EXEMPTIONS) != 0;
        if (!seen)
            Sleep(20);
    }
    EXPECT_TRUE(seen);
    TerminateProcess(pi.hProcess, 9);
    // TerminateProcess does not wait for the end, so the state is checked after the handle is
    // signalled. The child never withdraws its exemption; its death has to do that.
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(lib.State(), 0u); // the killed process's exemption is gone
}

} // namespace
