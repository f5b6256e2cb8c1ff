// The mail-client repair.
#include "repair.h"

#include "common/session_launch.h"

#include "platform/win32.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace repairtool {
namespace {

// Each subkey of HKEY_USERS is a loaded profile hive, so users who are not logged on are usually
// absent. Names that are not plain SIDs are returned too; callers cope because the keys they open
// below such a name may simply not exist.
std::vector<std::string> Profiles() {
    std::vector<std::string> out;
    char name[256];
    for (DWORD i = 0;; ++i) {
        // The call overwrites n with the length of the name, so it must be set back to the full
        // buffer size on each round.
        DWORD n = sizeof name;
        if (RegEnumKeyExA(HKEY_USERS, i, name, &n, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        out.emplace_back(name, n);
    }
    return out;
}

// Returns an empty string for a missing key, a missing value, a value of another type or one
// longer than MAX_PATH bytes, so callers need only test for empty.
std::string ReadString(const std::string& key, const char* value) {
    HKEY k;
    if (RegOpenKeyExA(HKEY_USERS, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
        return {};
    // Registry strings may be stored without a terminator. The buffer has one byte more than the
    // size offered to the query, so the terminator written at index size fits even when all
    // MAX_PATH bytes are used.
    char buffer[MAX_PATH + 1] = {};
    DWORD size = MAX_PATH, type = 0;
    LONG r = RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(k);
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    buffer[size < MAX_PATH ? size : MAX_PATH] = '\0';
    return buffer;
}

// A token of the profile's user, from one of its shell processes (null: none is running).
HANDLE TokenOf(const std::string& sidText) {
    PSID sid = nullptr;
    // A hive name that is not a SID, such as ".DEFAULT", fails here and gets no token.
    if (!ConvertStringSidToSidA(sidText.c_str(), &sid))
        return nullptr;
    HANDLE found = nullptr;
    SessionTokenList shells{};
    if (GetShellProcessTokens(&shells)) {
        for (DWORD i = 0; i < shells.count && !found; ++i) {
            BYTE info[256];
            DWORD n = 0;
            if (GetTokenInformation(shells.pairs[i].token, TokenUser, info, sizeof info, &n) &&
                EqualSid(reinterpret_cast<TOKEN_USER*>(info)->User.Sid, sid))
                DuplicateHandle(GetCurrentProcess(), shells.pairs[i].token, GetCurrentProcess(),
                                &found, 0, FALSE, DUPLICATE_SAME_ACCESS);
        }
        FreeTokenList(&shells);
    }
    LocalFree(sid);
    return found;
}

// No component from `base` down to `path` is a reparse point (a link or a junction).
bool PlainPath(const std::string& base, const std::string& path) {
    // For base "C:\U\AppData\" and path "C:\U\AppData\Microsoft\Outlook\" this checks
    // "C:\U\AppData", then adds "\Microsoft", then "\Outlook". Folders above base are not checked,
    // and path must begin with base because the walk goes on from base's length.
    std::string at = base;
    while (!at.empty() && at.back() == '\\')
        at.pop_back();
    for (size_t next = at.size();;) {
        DWORD a = GetFileAttributesA(at.c_str());
        // A component whose attributes cannot be read, for example because it does not exist, does
        // not count as a link.
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT))
            return false;
        if (next >= path.size())
            return true;
        next = path.find('\\', next + 1);
        if (next == std::string::npos)
            next = path.size();
        at = path.substr(0, next);
    }
}

// Deletes every "Extend.dat" of the folder; a file that cannot go now goes at the restart.
bool DeleteIn(const std::string& base, const std::string& folder) {
    // The folder must end in a backslash, since file names are appended to it directly. A refused
    // path is reported as a failure, unlike a folder with nothing to delete.
    if (!PlainPath(base, folder))
        return false;
    WIN32_FIND_DATAA fd{};
    HANDLE find = FindFirstFileA((folder + "Extend.dat").c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE)
        return true;
    bool ok = true;
    do {
        // In a do-while loop, continue still runs the FindNextFileA condition, so skipping an
        // entry moves on to the next one.
        if (fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        const std::string file = folder + fd.cFileName;
        if (!DeleteFileA(file.c_str()) &&
            !MoveFileExA(file.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
            ok = false;
    } while (FindNextFileA(find, &fd));
    FindClose(find);
    return ok;
}

} // namespace

bool NamesExtension(const std::u16string& value, const std::string& extensionPath) {
    const size_t colon = value.find(u':');
    // A colon at index 0 has no drive letter before it. A path shorter than two characters would
    // leave nothing to compare, and every value would match.
    if (colon == std::u16string::npos || colon == 0 || extensionPath.size() < 2)
        return false;
    std::u16string from;
    // In "mailstorescan.dll|C:\..." the colon is at index 19, so the copy starts at 18, the drive
    // letter. It stops at the first null, which keeps bytes after the stored terminator out of the
    // comparison.
    for (size_t i = colon - 1; i < value.size() && value[i]; ++i)
        from += value[i];
    char ansi[1024] = {};
    // With an explicit length no terminator is written, so one byte is kept back for it. Text too
    // long for the buffer makes the call return 0 and counts as no match.
    int n =
        WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(from.c_str()),
                            static_cast<int>(from.size()), ansi, sizeof ansi - 1, nullptr, nullptr);
    if (n <= 0)
        return false;
    ansi[n] = '\0';
    const size_t length = extensionPath.size() - 1;
    return std::strlen(ansi) >= length && _strnicmp(ansi, extensionPath.c_str(), length) == 0;
}

bool RemoveFromDisabledItems(const std::string& extensionPath) {
    bool ok = true;
    for (int version = 9; version <= 12; ++version) {
        for (const std::string& profile : Profiles()) {
            char key[512];
            std::snprintf(
                key, sizeof key,
                "%s\\Software\\Microsoft\\Office\\%d.0\\Outlook\\Resiliency\\DisabledItems",
                profile.c_str(), version);
            HKEY k;
            // Most pairs of version and profile have no such key; that is skipped and does not
            // make the result false.
            if (RegOpenKeyExA(HKEY_USERS, key, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &k) !=
                ERROR_SUCCESS)
                continue;
            // Names are collected first and deleted after the enumeration. Deleting inside the
            // loop would shift the indexes and skip the value after each deleted one.
            std::vector<std::string> matching;
            for (DWORD i = 0;; ++i) {
                char name[256];
                DWORD nameSize = sizeof name, type = 0, size = 0;
                std::vector<BYTE> data(4096);
                size = static_cast<DWORD>(data.size());
                LONG r = RegEnumValueA(k, i, name, &nameSize, nullptr, &type, data.data(), &size);
                if (r == ERROR_NO_MORE_ITEMS)
                    break;
                if (r != ERROR_SUCCESS || type != REG_BINARY)
                    continue;
                std::u16string text;
                // Each pair of bytes is one little-endian UTF-16 unit: 43 00 (hex) becomes 0x0043,
                // "C". The b + 1 test drops an odd last byte and handles empty data.
                for (DWORD b = 0; b + 1 < size; b += 2)
                    text += static_cast<char16_t>(data[b] | data[b + 1] << 8);
                if (NamesExtension(text, extensionPath))
                    matching.emplace_back(name, nameSize);
            }
            for (const std::string& name : matching)
                if (RegDeleteValueA(k, name.c_str()) != ERROR_SUCCESS)
                    ok = false;
            RegCloseKey(k);
        }
    }
    return ok;
}

bool DeleteExtensionCaches() {
    bool profilesOk = true;
    for (const std::string& profile : Profiles()) {
        const std::string key =
            profile + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
        std::vector<std::string> folders;
        for (const char* value : {"AppData", "Local AppData"}) {
            std::string f = ReadString(key, value);
            if (!f.empty())
                folders.push_back(f);
        }
        // A profile that names neither folder has nothing to clean and leaves the result alone.
        if (folders.empty())
            continue;
        // The user's own folders, as that user.
        HANDLE token = TokenOf(profile);
        // Without a running shell there is no token, so the profile's files stay and the profile
        // counts as failed; the other profiles are still processed.
        if (!token || !ImpersonateLoggedOnUser(token)) {
            if (token)
                CloseHandle(token);
            profilesOk = false;
            continue;
        }
        for (std::string f : folders) {
            if (f.back() != '\\')
                f += '\\';
            if (!DeleteIn(f, f + "Microsoft\\Outlook\\"))
                profilesOk = false;
        }
        // Impersonation must end before the next profile's token is looked up and before the
        // Windows folder is handled, as both need the tool's own rights.
        RevertToSelf();
        CloseHandle(token);
    }
    char windows[MAX_PATH] = {};
    UINT n = GetWindowsDirectoryA(windows, sizeof windows);
    bool windowsOk = false;
    // A return of 0 is a failure, and one not below the buffer size is the size required, with no
    // usable path in the buffer.
    if (n && n < sizeof windows) {
        std::string file = std::string(windows) + "\\Extend.dat";
        windowsOk = DeleteFileA(file.c_str()) != FALSE;
    }
    // When the Windows folder has no such file its deletion fails, so the result then rests on the
    // profiles alone.
    return windowsOk || profilesOk;
}

} // namespace repairtool
