// System exports that appeared in a later Windows: GetProcAddress refuses them on an older
// machine identity, so that callers reach their fallbacks.
#include "platform/win32.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Writes the platform number and the version string into the registry of the current machine root,
// so a TempRoot has to exist first. It returns void because the ASSERT macros leave through a
// plain return.
void SetIdentity(DWORD platform, const char* version) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\WinLayer", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(k, "PlatformId", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&platform), 4);
    RegCloseKey(k);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // A REG_SZ size counts the terminating zero, hence the 1 added to strlen.
    RegSetValueExA(k, "CurrentVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                   static_cast<DWORD>(std::strlen(version) + 1));
    RegCloseKey(k);
}

// Checks a grid of exports against machine identities. present[i] belongs to exports[i], so an
// export added or moved in one table needs the same change in each identity's row, and the array
// size 7 has to follow.
TEST(ExportVersions, EachExportFromItsFirstVersion) {
    struct Export {
        const char* module;
        const char* symbol;
    } exports[] = {
        {"kernel32.dll", "IsWow64Process"},
        {"kernel32.dll", "Wow64DisableWow64FsRedirection"},
        {"kernel32.dll", "Wow64RevertWow64FsRedirection"},
        {"kernel32.dll", "WTSGetActiveConsoleSessionId"},
        {"kernel32.dll", "GlobalMemoryStatusEx"},
        {"advapi32.dll", "AddAccessAllowedAceEx"},
        {"advapi32.dll", "SetSecurityDescriptorControl"},
    };
    struct Identity {
        const char* label;
        DWORD platform;
        // The version alone does not decide: the "98" row carries "5.1" like XP, yet its platform
        // number hides each of the exports.
        const char* version;
        bool present[7];
    } identities[] = {
        {"NT 4.0", VER_PLATFORM_WIN32_NT, "4.0", {false, false, false, false, false, false, false}},
        {"2000", VER_PLATFORM_WIN32_NT, "5.0", {false, false, false, false, true, true, true}},
        {"XP", VER_PLATFORM_WIN32_NT, "5.1", {true, false, false, true, true, true, true}},
        {"2003", VER_PLATFORM_WIN32_NT, "5.2", {true, true, true, true, true, true, true}},
        {"7", VER_PLATFORM_WIN32_NT, "6.1", {true, true, true, true, true, true, true}},
        {"98",
         VER_PLATFORM_WIN32_WINDOWS,
         "5.1",
         {false, false, false, false, false, false, false}},
    };
    for (const Identity& id : identities) {
        SCOPED_TRACE(id.label);
        // A new root for each identity keeps the values of the previous one from showing through.
        testsupport::TempRoot root;
        SetIdentity(id.platform, id.version);
        for (size_t i = 0; i < std::size(exports); ++i) {
            HMODULE module = LoadLibraryA(exports[i].module);
            ASSERT_NE(module, nullptr);
            // Cleared so that ERROR_PROC_NOT_FOUND must come from this lookup and not from the
            // export tried before.
            SetLastError(0);
            FARPROC fn = GetProcAddress(module, exports[i].symbol);
            EXPECT_EQ(fn != nullptr, id.present[i]) << exports[i].symbol;
            if (!fn) {
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
            }
            FreeLibrary(module);
        }
    }
}

} // namespace
