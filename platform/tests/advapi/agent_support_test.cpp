// Calls the agent plug-ins brought into the layer: thread priority levels, the named-object
// security calls for files and the deletion of empty registry keys.
#include "platform/win32.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

// Tests thread priorities, security calls on named files and the removal of empty registry keys.
// The priority test uses only thread state, while the other two each create a temporary root for
// their files or keys. Numeric results are Win32 error codes: 2 is ERROR_FILE_NOT_FOUND and 87 is
// ERROR_INVALID_PARAMETER.
TEST(ThreadPriority, LevelsAreKeptPerThreadAndOthersRefused) {
    HANDLE self = GetCurrentThread();
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_NORMAL);
    for (int level : {THREAD_PRIORITY_IDLE, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL,
                      THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                      THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_NORMAL}) {
        EXPECT_TRUE(SetThreadPriority(self, level));
        EXPECT_EQ(GetThreadPriority(self), level);
    }
    EXPECT_FALSE(SetThreadPriority(self, 5));
    EXPECT_EQ(GetLastError(), 87u);
    ASSERT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_HIGHEST));
    // Another thread has its own level.
    int seen = -99;
    HANDLE t = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            *static_cast<int*>(p) = GetThreadPriority(GetCurrentThread());
            return 0;
        },
        &seen, 0, nullptr);
    ASSERT_NE(t, nullptr);
    WaitForSingleObject(t, 5000);
    CloseHandle(t);
    EXPECT_EQ(seen, THREAD_PRIORITY_NORMAL);
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_HIGHEST);
    SetThreadPriority(self, THREAD_PRIORITY_NORMAL);
    EXPECT_EQ(GetThreadPriority(reinterpret_cast<HANDLE>(0x1234)), THREAD_PRIORITY_ERROR_RETURN);
}

// Copies the access list of one file to another through the named-object calls, then reads it back
// as text to compare it with the original entries.
TEST(NamedSecurity, FileDaclReadAndWrittenAlone) {
    testsupport::TempRoot root;
    std::ofstream(root.host("C:\\a.txt")) << "a";
    std::ofstream(root.host("C:\\b.txt")) << "b";
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
        "O:SYD:(A;;FA;;;SY)(A;;FR;;;BU)", 1, &sd, nullptr));
    // Only a.txt gets this descriptor, so the list later found on b.txt must have come from the
    // copy.
    ASSERT_TRUE(
        SetFileSecurityA("C:\\a.txt", OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd));
    LocalFree(sd);
    PACL dacl = nullptr;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR held = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoA("C:\\a.txt", SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &owner,
                                    nullptr, &dacl, nullptr, &held),
              0u);
    ASSERT_NE(dacl, nullptr);
    ASSERT_NE(owner, nullptr);
    // The name parameter is not const, so a writable array is passed instead of a literal.
    char name[] = "C:\\b.txt";
    EXPECT_EQ(SetNamedSecurityInfoA(name, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, dacl, nullptr),
              0u);
    // The owner and dacl pointers point into this descriptor, so it may be freed only after the
    // list has been written to b.txt.
    LocalFree(held);
    DWORD needed = 0;
    // This call only fetches the size, so its failure is expected and its result is not checked.
    GetFileSecurityA("C:\\b.txt", DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::string buffer(needed, '\0');
    ASSERT_TRUE(
        GetFileSecurityA("C:\\b.txt", DACL_SECURITY_INFORMATION, buffer.data(), needed, &needed));
    char* text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
        buffer.data(), 1, DACL_SECURITY_INFORMATION, &text, nullptr));
    EXPECT_STREQ(text, "D:(A;;FA;;;SY)(A;;FR;;;BU)");
    LocalFree(text);
    EXPECT_EQ(GetNamedSecurityInfoA("C:\\none.txt", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &held),
              2u);
    // The file exists, but a file path does not fit the registry object type, so the arguments are
    // refused.
    EXPECT_EQ(GetNamedSecurityInfoA("C:\\a.txt", SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &held),
              87u);
}

TEST(ShDeleteEmptyKey, OnlyKeysWithoutValuesOrSubkeysGo) {
    testsupport::TempRoot root;
    HKEY k = nullptr;
    // Creating Child also creates the missing parent T, which holds a subkey but no value.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\Child", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              0);
    DWORD one = 1;
    RegSetValueExA(k, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
    RegCloseKey(k);
    // A subkey blocks the deletion of T and a value blocks that of Child, and both report the same
    // error.
    EXPECT_EQ(SHDeleteEmptyKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\T"), ERROR_KEY_HAS_CHILDREN);
    EXPECT_EQ(SHDeleteEmptyKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\Child"), ERROR_KEY_HAS_CHILDREN);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\Child", 0, KEY_ALL_ACCESS, &k), 0);
    RegDeleteValueA(k, "v");
    RegCloseKey(k);
    // With its value gone, Child can be deleted, which in turn leaves T empty. The order matters:
    // T could not go first.
    EXPECT_EQ(SHDeleteEmptyKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\Child"), 0);
    EXPECT_EQ(SHDeleteEmptyKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\T"), 0);
    EXPECT_EQ(SHDeleteEmptyKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\T"), ERROR_FILE_NOT_FOUND);
}

} // namespace
