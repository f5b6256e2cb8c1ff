// Shell folders and profiles: per-user folders under the profile of a token's user, common and
// system folders, laid out by the simulated Windows version.
#include "advapi/accounts.h"
#include "kernel/machine.h"
#include "kernel/paths.h"
#include "core/root.h"
#include "advapi/secutil.h"
#include "core/textconv.h"
#include "advapi/token.h"

#include <filesystem>

namespace winlayer {
namespace {

// Maps a CSIDL to a Windows path for the simulated version and bitness, then serves it through the
// exported calls. shell_folder_path looks in the per-user table, then the common table, then a
// switch of fixed system folders. Only the per-user table needs a token, which profile_of turns
// into a profile folder. SHGetFolderPathA adds the ANSI conversion, creation and the existence
// check on the host path, and the other two exports build on these functions.
struct UserFolder {
    int csidl;
    const char* xp;    // below the profile, version 5
    const char* vista; // below the profile, version 6 and later
};
// An empty subfolder stands for the profile folder itself. Both columns are relative, so an entry
// must not start with a backslash: shell_folder_path adds the separator.
constexpr UserFolder kUserFolders[] = {
    {CSIDL_PROFILE, "", ""},
    {CSIDL_DESKTOP, "Desktop", "Desktop"},
    {CSIDL_DESKTOPDIRECTORY, "Desktop", "Desktop"},
    {CSIDL_PERSONAL, "My Documents", "Documents"},
    {CSIDL_FAVORITES, "Favorites", "Favorites"},
    {CSIDL_APPDATA, "Application Data", "AppData\\Roaming"},
    {CSIDL_LOCAL_APPDATA, "Local Settings\\Application Data", "AppData\\Local"},
    {CSIDL_COOKIES, "Cookies", "AppData\\Roaming\\Microsoft\\Windows\\Cookies"},
    {CSIDL_HISTORY, "Local Settings\\History", "AppData\\Local\\Microsoft\\Windows\\History"},
    {CSIDL_INTERNET_CACHE, "Local Settings\\Temporary Internet Files",
     "AppData\\Local\\Microsoft\\Windows\\Temporary Internet Files"},
    {CSIDL_STARTMENU, "Start Menu", "AppData\\Roaming\\Microsoft\\Windows\\Start Menu"},
    {CSIDL_PROGRAMS, "Start Menu\\Programs",
     "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
    {CSIDL_STARTUP, "Start Menu\\Programs\\Startup",
     "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
    {CSIDL_RECENT, "Recent", "AppData\\Roaming\\Microsoft\\Windows\\Recent"},
    {CSIDL_SENDTO, "SendTo", "AppData\\Roaming\\Microsoft\\Windows\\SendTo"},
    {CSIDL_TEMPLATES, "Templates", "AppData\\Roaming\\Microsoft\\Windows\\Templates"},
};

// The two columns differ in kind: `xp` is joined to the All Users folder, while `vista` is used as
// it stands, because the newer locations are split between C:\ProgramData and C:\Users\Public.
struct CommonFolder {
    int csidl;
    const char* xp;    // below C:\Documents and Settings\All Users
    const char* vista; // full path
};
constexpr CommonFolder kCommonFolders[] = {
    {CSIDL_COMMON_APPDATA, "Application Data", "C:\\ProgramData"},
    {CSIDL_COMMON_DOCUMENTS, "Documents", "C:\\Users\\Public\\Documents"},
    {CSIDL_COMMON_DESKTOPDIRECTORY, "Desktop", "C:\\Users\\Public\\Desktop"},
    {CSIDL_COMMON_STARTMENU, "Start Menu", "C:\\ProgramData\\Microsoft\\Windows\\Start Menu"},
    {CSIDL_COMMON_PROGRAMS, "Start Menu\\Programs",
     "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
    {CSIDL_COMMON_STARTUP, "Start Menu\\Programs\\Startup",
     "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
};

// The (x86) folder exists only on a 64-bit machine, where it is chosen on request or for a 32-bit
// process. A 64-bit process asking with `x86` false gets the plain folder.
std::string program_files(bool x86) {
    bool wow = machine_is_64bit() && (x86 || !process_is_64bit());
    return wow ? "C:\\Program Files (x86)" : "C:\\Program Files";
}

std::string default_profile() {
    return machine_major_version() >= 6 ? "C:\\Users\\Default"
                                        : "C:\\Documents and Settings\\Default User";
}

// The profile of `token` (null: the caller's effective token, -1: the default profile).
bool profile_of(HANDLE token, std::string& out) {
    // -1 is a marker and not a handle, so it has to be handled before token_from_handle.
    if (token == (HANDLE)(LONG_PTR)-1) {
        out = default_profile();
        return true;
    }
    std::shared_ptr<Token> t = token ? token_from_handle(token) : effective_token();
    if (!t)
        return false;
    std::string sid = t->snapshot().user_sid;
    out = profile_folder(sid);
    // The three SIDs are the LocalSystem, LocalService and NetworkService accounts, which keep
    // their profile_folder result without a lookup in the accounts. Any other SID without an
    // account falls back to the default profile.
    if (sid != "S-1-5-18" && sid != "S-1-5-19" && sid != "S-1-5-20" && !account_by_sid(sid))
        out = default_profile();
    return true;
}

} // namespace

// Windows path of a shell folder, or "" for an unknown CSIDL; false (6) for a bad token.
bool shell_folder_path(int csidl, HANDLE token, std::string& out) {
    bool v6 = machine_major_version() >= 6;
    // The token is looked at only for a match in this table, so a bad one makes no difference for
    // common and system folders.
    for (const UserFolder& f : kUserFolders)
        if (f.csidl == csidl) {
            std::string profile;
            if (!profile_of(token, profile))
                return false;
            const char* sub = v6 ? f.vista : f.xp;
            // With the default profile, CSIDL_APPDATA gives C:\Users\Default\AppData\Roaming on
            // version 6 and C:\Documents and Settings\Default User\Application Data on version 5.
            out = *sub ? profile + "\\" + sub : profile;
            return true;
        }
    for (const CommonFolder& f : kCommonFolders)
        if (f.csidl == csidl) {
            out = v6 ? std::string(f.vista)
                     : std::string("C:\\Documents and Settings\\All Users\\") + f.xp;
            return true;
        }
    switch (csidl) {
    case CSIDL_WINDOWS:
        out = "C:\\Windows";
        break;
    case CSIDL_SYSTEM:
        out = "C:\\Windows\\system32";
        break;
    case CSIDL_SYSTEMX86:
        // Depends on the machine alone, unlike program_files, which also looks at the bitness of
        // the process.
        out = machine_is_64bit() ? "C:\\Windows\\SysWOW64" : "C:\\Windows\\system32";
        break;
    case CSIDL_PROGRAM_FILES:
        out = program_files(false);
        break;
    case CSIDL_PROGRAM_FILESX86:
        out = program_files(true);
        break;
    case CSIDL_PROGRAM_FILES_COMMON:
        out = program_files(false) + "\\Common Files";
        break;
    case CSIDL_PROGRAM_FILES_COMMONX86:
        out = program_files(true) + "\\Common Files";
        break;
    default:
        // An unknown CSIDL still returns true, with an empty path. SHGetFolderPathA relies on this
        // to tell E_INVALIDARG from the E_HANDLE of a bad token.
        out.clear();
    }
    return true;
}

} // namespace winlayer

using namespace winlayer;

// Path from the tables above; the folder is made (mkdir -p under the machine root's drive)
// when CSIDL_FLAG_CREATE is given. S_FALSE with the path when it does not exist.
WL_API HRESULT WINAPI SHGetFolderPathA(HWND owner, int csidl, HANDLE token, DWORD flags,
                                       LPSTR path) {
    (void)owner;
    (void)flags;
    return guarded<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!path)
            return E_INVALIDARG;
        std::string p;
        // The flag bits share the integer with the folder number and would keep it from matching a
        // table entry. They are read from the unmasked `csidl` further down.
        if (!shell_folder_path(csidl & ~CSIDL_FLAG_MASK, token, p))
            return E_HANDLE;
        if (p.empty())
            return E_INVALIDARG;
        std::string ansi = utf8_to_acp(p);
        // The call takes no buffer size, so MAX_PATH is the limit: at most 259 ANSI bytes plus the
        // NUL. Checking before the creation step means no folder is made for a path that cannot be
        // returned.
        if (ansi.size() >= MAX_PATH)
            return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
        std::string host;
        if (!host_path(p, host))
            return HRESULT_FROM_WIN32(GetLastError());
        // With an error_code the filesystem calls report failure without throwing. A failed
        // creation is not returned by itself; it shows as S_FALSE from the directory check, unless
        // CSIDL_FLAG_DONT_VERIFY skips that check.
        std::error_code ec;
        if (csidl & CSIDL_FLAG_CREATE)
            std::filesystem::create_directories(host, ec);
        // Copied ahead of the existence check, because an S_FALSE result also hands the path to
        // the caller.
        std::memcpy(path, ansi.c_str(), ansi.size() + 1);
        if (csidl & CSIDL_FLAG_DONT_VERIFY)
            return S_OK;
        return std::filesystem::is_directory(host, ec) ? S_OK : S_FALSE;
    });
}

// SHGetFolderPathA for the calling user; FALSE when the folder is missing and not created.
WL_API BOOL WINAPI SHGetSpecialFolderPathA(HWND owner, LPSTR path, int csidl, BOOL create) {
    HRESULT hr =
        SHGetFolderPathA(owner, csidl | (create ? CSIDL_FLAG_CREATE : 0), nullptr, 0, path);
    // S_FALSE is a success code, so SUCCEEDED would accept a missing folder; only S_OK counts. The
    // path has been written even when a missing folder makes this FALSE.
    return hr == S_OK;
}

// Profile folder of the token's user from the accounts store.
WL_API BOOL WINAPI GetUserProfileDirectoryA(HANDLE token, LPSTR path, LPDWORD size) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!size) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // shell_folder_path would read null as the caller's own token and -1 as the default
        // profile. This call wants a real token, so both are turned away first.
        if (!token || token == (HANDLE)(LONG_PTR)-1) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        std::string p;
        if (!shell_folder_path(CSIDL_PROFILE, token, p))
            return FALSE;
        p = utf8_to_acp(p);
        // A null `path` asks for the size, which includes the NUL. C:\Users\Default has 16
        // characters, so a size of 16 fails and comes back as 17, and 17 succeeds.
        if (!path || *size <= p.size()) {
            *size = static_cast<DWORD>(p.size() + 1);
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(path, p.c_str(), p.size() + 1);
        *size = static_cast<DWORD>(p.size() + 1);
        return TRUE;
    });
}
