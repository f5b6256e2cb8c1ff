// common-variant: task
// ctest-label: process
// Session launches, task program's build: the shell name without default, kills that answer
// whether every process ended, launches in one session.
#include "common/session_launch.h"

#include "support/install.h"
#include "support/machine_root.h"
#include "advapi/token.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Runs the task program's session launches with real child processes in a temporary root. The
// Winlogon key is deleted first to show that the shell name has no default, then the Shell value
// is written and a fake shell is started in session 3. Launching needs that shell for its token,
// so the test waits until it is listed. Session 4 has no shell and must fail, and session 3 must
// leave exactly one record. The shell is killed last, since the launches depend on it.
TEST(SessionLaunchTask, ShellNameKillsAndOneSession) {
    testsupport::TempRoot root;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion", 0,
                      KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        RegDeleteKeyA(key, "Winlogon");
        RegCloseKey(key);
    }
    char shell[MAX_PATH];
    EXPECT_FALSE(GetShellName(shell)); // no default in this build
    EXPECT_TRUE(KillProcessesByName("nothing-runs.exe"));

    testsupport::reg_sz("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", "Shell",
                        "explorer.exe");
    std::string child = testsupport::tests_bin_dir() + "/session_child";
    for (const char* target : {"C:\\Windows\\explorer.exe", "C:\\Tools\\rec.exe"}) {
        std::filesystem::create_directories(std::filesystem::path(root.host(target)).parent_path());
        std::filesystem::copy_file(child, root.host(target));
    }
    std::filesystem::create_directories(root.host("C:\\Records"));
    HANDLE token = winlayer::new_token_handle(winlayer::make_logon_token("S-1-5-21-8-8-8-1001", 3),
                                              TOKEN_ALL_ACCESS);
    // Kept in a std::string because the process creation call takes a writable command line.
    std::string line = "\"C:\\Windows\\explorer.exe\" sleep 60000";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessAsUserA(token, nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                                     nullptr, nullptr, &si, &pi));
    CloseHandle(token);
    CloseHandle(pi.hThread);
    DWORD ids[8], count = 0;
    // A new process is not listed at once, so this polls up to 500 times at 20 ms, about 10
    // seconds.
    for (int i = 0; i < 500 && count == 0; ++i) {
        QueryProcessIdsByName("explorer.exe", ids, sizeof ids, &count);
        if (count == 0)
            Sleep(20);
    }
    ASSERT_EQ(count, 1u);
    EXPECT_FALSE(LaunchInSession("C:\\Tools\\rec.exe", "record C:\\Records", 4, false));
    // The records are read straight after this call without polling, so it must not return before
    // the recorder has finished.
    EXPECT_TRUE(LaunchInSessionAndWait("C:\\Tools\\rec.exe", "record C:\\Records", 3, false, true));
    size_t records = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root.host("C:\\Records"))) {
        std::ifstream in(entry.path());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(text.find("session=3\n"), std::string::npos) << text;
        ++records;
    }
    // One record in total also proves that the refused launch into session 4 started nothing.
    EXPECT_EQ(records, 1u);
    EXPECT_TRUE(KillProcessesByName("explorer.exe"));
    // The handle confirms that the process has really ended, not just that the kill was reported
    // as successful.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    EXPECT_TRUE(ResolveNtQuerySystemInformation());
}

} // namespace
