// The process memory access stand-in: the logged-on user's token, the running-file check
// over the layer's process list, and the walks that are not available.
#include "qmspa.h"

#include "advapi/accounts.h"
#include "platform/win32.h"
#include "standin_control.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

namespace {

// Runs against the built qmspa.dll in a temporary machine root, while the tests shape the accounts
// and sessions it sees through winlayer.
class QmsPaTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string folder = "C:\\Program Files\\Test\\";
        std::filesystem::create_directories(root.host(folder));
        std::filesystem::copy_file(testsupport::build_bin_dir() + "/qmspa.dll",
                                   root.host(folder + "qmspa.dll"));
        module =
            LoadLibraryExA((folder + "qmspa.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(module, nullptr);
        init = Get<decltype(QMSPA_InitializeProcessMemoryAccessSystem)>(
            "QMSPA_InitializeProcessMemoryAccessSystem");
        finish = Get<decltype(QMSPA_FreeProcessMemoryAccessSystem)>(
            "QMSPA_FreeProcessMemoryAccessSystem");
        impersonate =
            Get<decltype(QMSPA_ImpersonateProcessInMemory)>("QMSPA_ImpersonateProcessInMemory");
        revert = Get<decltype(QMSPA_RevertToSelf)>("QMSPA_RevertToSelf");
        running = Get<decltype(QMSPA_IsFileRunning)>("QMSPA_IsFileRunning");
        ASSERT_TRUE(init && finish && impersonate && revert && running);
    }
    void TearDown() override {
        // Ends an impersonation that a failed test left behind, since it belongs to the thread and
        // could carry over to the next test. This is the platform's function and not the
        // library's, so it works even when the DLL did not load.
        RevertToSelf();
        if (module)
            FreeLibrary(module);
    }
    template <class Fn> Fn* Get(const char* name) {
        return reinterpret_cast<Fn*>(GetProcAddress(module, name));
    }
    // Gives the user's SID as text, or an empty string on failure. The buffer has to hold
    // TOKEN_USER and also the SID that its pointer refers to.
    static std::string UserSid(HANDLE token) {
        BYTE buffer[256];
        DWORD size = 0;
        if (!GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size))
            return "";
        char* text = nullptr;
        if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text))
            return "";
        // Copied before LocalFree releases the string that ConvertSidToStringSidA allocated.
        std::string sid(text);
        LocalFree(text);
        return sid;
    }

    testsupport::TempRoot root;
    HMODULE module = nullptr;
    decltype(&QMSPA_InitializeProcessMemoryAccessSystem) init = nullptr;
    decltype(&QMSPA_FreeProcessMemoryAccessSystem) finish = nullptr;
    decltype(&QMSPA_ImpersonateProcessInMemory) impersonate = nullptr;
    decltype(&QMSPA_RevertToSelf) revert = nullptr;
    decltype(&QMSPA_IsFileRunning) running = nullptr;
};

TEST_F(QmsPaTest, ImpersonationGivesTheConsoleUsersTokenUntilReverted) {
    const std::string alice = winlayer::add_account("alice", false);
    // An empty SID would equal the empty text UserSid returns on failure, and the comparisons
    // below would pass for nothing.
    ASSERT_FALSE(alice.empty());
    ASSERT_TRUE(winlayer::add_session(1, "alice"));
    ASSERT_EQ(init(0), 0);
    QMSPA_IMPERSONATION record{sizeof(record), 1, {}, nullptr};
    ASSERT_EQ(impersonate(QMSPA_LOGGED_ON_USER, &record), 0);
    ASSERT_NE(record.token, nullptr);
    EXPECT_EQ(UserSid(record.token), alice);
    HANDLE thread = nullptr;
    // TRUE makes the access check use the process's own identity instead of the impersonated
    // user's.
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread));
    EXPECT_EQ(UserSid(thread), alice);
    CloseHandle(thread);
    EXPECT_EQ(revert(), 0);
    // After the revert the thread has no token of its own to open.
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread));
    // Reverting leaves the record's token open; closing it is the caller's part.
    CloseHandle(record.token);
    EXPECT_EQ(finish(), 0);
}

TEST_F(QmsPaTest, ImpersonationRefusals) {
    QMSPA_IMPERSONATION record{sizeof(record), 1, {}, nullptr};
    // The record is valid, so the missing initialisation is the sole cause.
    EXPECT_EQ(impersonate(QMSPA_LOGGED_ON_USER, &record), QMSPA_NOT_INITIALISED);
    ASSERT_EQ(init(0), 0);
    // No user session: the console is session 0, which has no user.
    EXPECT_EQ(impersonate(QMSPA_LOGGED_ON_USER, &record), ERROR_NO_TOKEN);
    // The record is written only after the impersonation has succeeded.
    EXPECT_EQ(record.token, nullptr);
    // The mode is checked before the console session is asked; otherwise ERROR_NO_TOKEN would come
    // back again.
    EXPECT_EQ(impersonate(2, &record), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(impersonate(QMSPA_LOGGED_ON_USER, nullptr), ERROR_INVALID_PARAMETER);
    QMSPA_IMPERSONATION small{sizeof(small) - 1, 1, {}, nullptr};
    EXPECT_EQ(impersonate(QMSPA_LOGGED_ON_USER, &small), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(finish(), 0);
    // The refused calls did not change the count, so one init allows one finish.
    EXPECT_EQ(finish(), QMSPA_NOT_INITIALISED);
}

TEST_F(QmsPaTest, RunningFileIsFoundInTheProcessList) {
    char own[MAX_PATH] = {};
    // The test program itself serves as a file that is certainly running.
    ASSERT_GT(GetModuleFileNameA(nullptr, own, MAX_PATH), 0u);
    std::string upper(own);
    // toupper needs a value in the range of unsigned char, so a char that may be negative is cast
    // first.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(running(own), 1);
    EXPECT_EQ(running(upper.c_str()), 1);
    EXPECT_EQ(running("C:\\Windows\\notepad.exe"), 0);
    // An empty or null path is answered before the process list is read.
    EXPECT_EQ(running(""), 0);
    EXPECT_EQ(running(nullptr), 0);
}

TEST_F(QmsPaTest, MemoryWalksAreNotAvailable) {
    auto wrapper = Get<decltype(QMSPA_WrapperPID)>("QMSPA_WrapperPID");
    auto first = Get<decltype(QMSPA_FindFirstProcessInMemory)>("QMSPA_FindFirstProcessInMemory");
    auto next = Get<decltype(QMSPA_FindNextModuleInMemory)>("QMSPA_FindNextModuleInMemory");
    auto setInfo = Get<decltype(QMSPA_SetThreadInfoPtr)>("QMSPA_SetThreadInfoPtr");
    ASSERT_TRUE(wrapper && first && next && setInfo);
    // A non-null start value shows that the call itself cleared the pointer.
    int marker = 0;
    void* item = &marker;
    EXPECT_EQ(wrapper(GetCurrentProcessId(), &item), QMSPA_NOT_AVAILABLE);
    EXPECT_EQ(item, nullptr);
    // Reset so that the code seen below must come from this call.
    SetLastError(0);
    item = &marker;
    EXPECT_EQ(first(&item), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(QMSPA_NOT_AVAILABLE));
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(next(nullptr, &item), QMSPA_NOT_AVAILABLE);
    // The null arguments do no harm, as the function ignores its input.
    EXPECT_EQ(setInfo(nullptr, 0, nullptr), QMSPA_NOT_AVAILABLE);
}

} // namespace
