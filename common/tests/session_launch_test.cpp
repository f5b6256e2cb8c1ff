// ctest-label: process
// Launches in the users' sessions: shell processes of two users in sessions 1 and 2 (one user
// with two shells) lend their tokens; a recorder started once per session reports what it runs
// as. Untrusted programs start nothing; a process list longer than 512 records is walked whole.
#include "common/registry_helpers.h"
#include "common/session_launch.h"

#include "kernel/paths.h"
#include "standin_fixture.h"
#include "support/install.h"
#include "support/machine_root.h"
#include "advapi/token.h"
#include "trust_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Starts programs in the sessions of logged-on users and checks under which identity they run. The
// fixture copies one child program under several image names, so the same binary acts as shell,
// recorder or sleeper depending on its arguments. Start creates processes with a made-up logon
// token, WaitForImage waits until they are listed, and Records collects the key=value files that
// the recorders write. A launch looks for running shells, so each test that expects one must start
// them and wait first.
const char kUserA[] = "S-1-5-21-7-7-7-1001";
const char kUserB[] = "S-1-5-21-7-7-7-1002";
const char kRecorder[] = "C:\\Program Files\\Rec\\recorder.exe";
const char kRecords[] = "C:\\Records";

class SessionLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        std::string child = testsupport::tests_bin_dir() + "/session_child";
        for (const char* target :
             {"C:\\Windows\\explorer.exe", kRecorder, "C:\\Windows\\sleeper.exe"}) {
            std::filesystem::path host = root.host(target);
            std::filesystem::create_directories(host.parent_path());
            std::filesystem::copy_file(child, host);
        }
        std::filesystem::create_directories(root.host(kRecords));
        // The value has capitals and an argument, while the process runs as explorer.exe. The
        // shell lookup therefore has to drop the argument and ignore case.
        testsupport::reg_sz("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                            "Shell", "EXPLORER.EXE /nologo");
    }
    void TearDown() override {
        // Waiting after the kill matters because the root is destroyed next, and its files are the
        // images of these processes. Terminating one that a test has already killed does no harm.
        for (HANDLE p : started) {
            TerminateProcess(p, 0);
            WaitForSingleObject(p, 10000);
            CloseHandle(p);
        }
    }

    // Starts `image` with `arguments` as the user in the session.
    void Start(const char* image, const char* user, DWORD session, const char* arguments) {
        // The token carries both the user and the session, so the child appears to run in that
        // session without a real logon.
        HANDLE token =
            winlayer::new_token_handle(winlayer::make_logon_token(user, session), TOKEN_ALL_ACCESS);
        ASSERT_NE(token, nullptr);
        std::string line = std::string("\"") + image + "\" " + arguments;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(CreateProcessAsUserA(token, nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                                         nullptr, nullptr, &si, &pi))
            << GetLastError();
        CloseHandle(pi.hThread);
        CloseHandle(token);
        // The process handle passes to the fixture, which ends the process and closes the handle
        // in TearDown.
        started.push_back(pi.hProcess);
    }

    // Waits until `count` processes of the image are listed.
    // Up to 120 s: hundreds of children start slowly on a loaded machine under the sanitizers.
    void WaitForImage(const char* image, DWORD count) {
        // The buffer size is passed in bytes, 4 per id. Room for 4096 ids is well above the 520
        // sleepers of the largest test.
        std::vector<DWORD> ids(4096);
        for (int i = 0; i < 6000; ++i) {
            DWORD found = 0;
            if (QueryProcessIdsByName(image, ids.data(), static_cast<DWORD>(ids.size() * 4),
                                      &found) &&
                found >= count)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "no " << count << " of " << image;
    }

    // Polls the record folder for up to 10 seconds until `expected` complete records are there. It
    // returns what it found even if that is fewer, so callers compare the size themselves.
    std::vector<std::map<std::string, std::string>> Records(size_t expected) {
        std::vector<std::map<std::string, std::string>> out;
        for (int i = 0; i < 500; ++i) {
            // Each pass reads the whole folder again, so records from the pass before must not
            // stay in the list.
            out.clear();
            for (const auto& entry : std::filesystem::directory_iterator(root.host(kRecords))) {
                std::ifstream in(entry.path());
                std::map<std::string, std::string> record;
                std::string line;
                while (std::getline(in, line))
                    if (auto eq = line.find('='); eq != std::string::npos)
                        record[line.substr(0, eq)] = line.substr(eq + 1);
                // A file without its cmdline line may still be in the middle of being written and
                // is left for the next pass.
                if (record.count("cmdline"))
                    out.push_back(record);
            }
            if (out.size() >= expected)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // nothing more comes
        size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(root.host(kRecords)))
            files += entry.is_regular_file();
        // Files and complete records must match in number. An extra file would mean a recorder
        // that is unfinished or was not expected.
        EXPECT_EQ(files, out.size());
        return out;
    }

    // Switches SeDebugPrivilege in the token of the test process itself, so a test can set a known
    // state before a launch.
    static void SetDebugPrivilege(bool on) {
        HANDLE token;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
        TOKEN_PRIVILEGES tp{};
        tp.PrivilegeCount = 1;
        tp.Privileges[0].Attributes = on ? SE_PRIVILEGE_ENABLED : 0;
        ASSERT_TRUE(LookupPrivilegeValueA(nullptr, "SeDebugPrivilege", &tp.Privileges[0].Luid));
        ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
        CloseHandle(token);
    }

    testsupport::TempRoot root;
    std::vector<HANDLE> started;
};

// User B has two shells in session 2, so three shells must still lead to only two launches, one
// for each session.
TEST_F(SessionLaunch, OncePerSessionWithTheShellsToken) {
    Start("C:\\Windows\\explorer.exe", kUserA, 1, "sleep 60000");
    Start("C:\\Windows\\explorer.exe", kUserB, 2, "sleep 60000");
    Start("C:\\Windows\\explorer.exe", kUserB, 2, "sleep 60000");
    WaitForImage("explorer.exe", 3);

    SessionTokenList list{};
    ASSERT_TRUE(GetShellProcessTokens(&list));
    EXPECT_EQ(list.count, 3u);
    // Removing session 2 drops both of user B's entries at once, from 3 to 1. The second attempt
    // finds none and returns false.
    EXPECT_TRUE(RemoveTokensOfSession(&list, 2));
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.pairs[0].session, 1u);
    EXPECT_FALSE(RemoveTokensOfSession(&list, 2));
    FreeTokenList(&list);
    EXPECT_EQ(list.pairs, nullptr);

    // Switched off beforehand, so that the check after the launch can tell whether the launch
    // restored it.
    SetDebugPrivilege(false);
    ASSERT_TRUE(LaunchProcessInUserSessions(kRecorder, "record C:\\Records", false));
    auto records = Records(2);
    ASSERT_EQ(records.size(), 2u);
    // Keyed by user SID because the two recorders may finish in either order.
    std::map<std::string, std::string> sessionOf;
    for (auto& r : records) {
        sessionOf[r["sid"]] = r["session"];
        EXPECT_EQ(r["desktop"], "winsta0\\default");
        EXPECT_EQ(r["cwd"], "C:\\Program Files\\Rec");
        EXPECT_EQ(r["cmdline"], std::string("\"") + kRecorder + "\" record C:\\Records");
        EXPECT_NE(r["profile"], "<none>"); // the user's environment block
    }
    EXPECT_EQ(sessionOf[kUserA], "1");
    EXPECT_EQ(sessionOf[kUserB], "2");

    // The debug privilege was only borrowed: off again after the launch.
    HANDLE token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    BYTE buffer[4096];
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenPrivileges, buffer, sizeof buffer, &size));
    LUID debug;
    ASSERT_TRUE(LookupPrivilegeValueA(nullptr, "SeDebugPrivilege", &debug));
    auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer);
    // Finds the debug privilege by its LUID, since the order of privileges in a token is not
    // fixed. If the token does not hold it, nothing is compared.
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i)
        if (privileges->Privileges[i].Luid.LowPart == debug.LowPart) {
            EXPECT_FALSE(privileges->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED);
        }
    CloseHandle(token);

    // Shells killed: nothing to launch into.
    EXPECT_TRUE(KillProcessesByName("Explorer.exe"));
    // The next two calls expect no shell at all, so the killed processes must have ended first.
    for (HANDLE p : started)
        EXPECT_EQ(WaitForSingleObject(p, 10000), WAIT_OBJECT_0);
    // This build answers false when no process has that name, unlike the task program's build,
    // where the same situation gives true.
    EXPECT_FALSE(KillProcessesByName("explorer.exe"));
    EXPECT_FALSE(LaunchProcessInUserSessions(kRecorder, "record C:\\Records", false));
}

// A shell is running, so only the trust check can be the reason why nothing starts. Both the
// session launch and the plain launch must refuse.
TEST_F(SessionLaunch, UntrustedProgramStartsNothing) {
    Start("C:\\Windows\\explorer.exe", kUserA, 1, "sleep 60000");
    WaitForImage("explorer.exe", 1);
    const std::string dir = "C:\\Program Files\\Qimra\\";
    commontest::Standin trust(root, dir, "KltVT.Dll");
    // The store lists a different file, so the recorder is unknown to the trust library found
    // through the Dir value.
    commontest::write_store(root, dir, {{"other.exe", "not the recorder"}});
    testsupport::reg_sz(std::string("HKLM\\") + kProductKeyPath, "Dir", dir);
    EXPECT_FALSE(LaunchProcessInUserSessions(kRecorder, "record C:\\Records", true));
    EXPECT_FALSE(LaunchProcess(kRecorder, "record C:\\Records", true, true, nullptr));
    // Zero expected records end the polling at once, but the pause inside Records still gives a
    // wrongly started recorder time to show up.
    EXPECT_TRUE(Records(0).empty());
}

TEST_F(SessionLaunch, PlainLaunchAndLongPaths) {
    // Starts at 99 so that the 0 below must have been written by the call.
    DWORD code = 99;
    ASSERT_TRUE(LaunchProcess(kRecorder, "record C:\\Records", false, true, &code));
    EXPECT_EQ(code, 0u);
    auto records = Records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["desktop"], "winsta0\\default");
    EXPECT_EQ(records[0]["cwd"], "C:\\Program Files\\Rec");
    // 3 + 270 + 4 characters make 277, more than MAX_PATH (260). The arguments and the image name
    // of 300 characters below test the same kind of limit.
    std::string longPath = "C:\\" + std::string(270, 'p') + ".exe";
    EXPECT_FALSE(LaunchProcess(longPath.c_str(), nullptr, false, false, nullptr));
    EXPECT_FALSE(LaunchProcessInUserSessions(longPath.c_str(), nullptr, false));
    std::string longArguments(300, 'a');
    EXPECT_FALSE(LaunchProcess(kRecorder, longArguments.c_str(), false, false, nullptr));
    std::string longName(300, 'n');
    // The count starts at 7 to show that a refused query resets it to 0.
    DWORD ids[4], count = 7;
    EXPECT_FALSE(QueryProcessIdsByName(longName.c_str(), ids, sizeof ids, &count));
    EXPECT_EQ(count, 0u);
}

// The process list is read in portions, and the shell is started last so that it lies beyond the
// first 512 records. A walk that stopped after one portion would miss it.
TEST_F(SessionLaunch, MoreThan512RecordsAreWalked) {
    const DWORD kSleepers = 520;
    for (DWORD i = 0; i < kSleepers; ++i)
        Start("C:\\Windows\\sleeper.exe", kUserA, 1, "sleep 900000"); // ended by TearDown
    Start("C:\\Windows\\explorer.exe", kUserA, 1, "sleep 900000"); // listed after the sleepers
    WaitForImage("sleeper.exe", kSleepers);
    std::vector<DWORD> ids(600);
    DWORD count = 0;
    // 2048 bytes hold 512 ids of 4 bytes, so 8 of the 520 sleepers do not fit. The call still
    // succeeds and counts only the stored ids; with 2400 bytes all 520 fit.
    ASSERT_TRUE(QueryProcessIdsByName("sleeper.exe", ids.data(), 2048, &count));
    EXPECT_EQ(count, 512u); // stored ids are capped
    ASSERT_TRUE(QueryProcessIdsByName("sleeper.exe", ids.data(), 600 * 4, &count));
    EXPECT_EQ(count, kSleepers);
    WaitForImage("explorer.exe", 1);
    SessionTokenList list{};
    EXPECT_TRUE(GetShellProcessTokens(&list));
    EXPECT_EQ(list.count, 1u);
    FreeTokenList(&list);
    // The result is an array ended by a zero id, so one shell gives its id followed by 0. The
    // caller releases it with free.
    DWORD* found = nullptr;
    ASSERT_TRUE(FindProcessesByName("explorer.exe", &found));
    EXPECT_NE(found[0], 0u);
    EXPECT_EQ(found[1], 0u);
    std::free(found);
}

} // namespace
