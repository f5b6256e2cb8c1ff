// The user's desktop folder: the shell's special folder, else the user's "Shell Folders" value.
#include "items/item_types.h"

#include "session/session.h"

#include <cstring>

namespace scancore {
namespace {

// Finds a user's desktop directory and returns it as UTF-8. DesktopFolder calls FromShell first
// and turns to FromUserRegistry, with the session's SID, when the shell gives no path. Both
// helpers fill the same ANSI text and close what they opened, and the conversion to UTF-8 happens
// once, at the end.
constexpr int kDesktopDirectory = 16; // CSIDL_DESKTOPDIRECTORY
constexpr char kShellFolders[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

typedef BOOL(WINAPI* SpecialFolderPath)(HWND, LPSTR, int, BOOL);

bool FromShell(Text& out) {
    HMODULE shell = LoadLibraryA("Shell32.dll");
    if (!shell)
        return false;
    bool found = false;
    if (auto get =
            reinterpret_cast<SpecialFolderPath>(GetProcAddress(shell, "SHGetSpecialFolderPathA"))) {
        char path[MAX_PATH + 1] = {};
        // FALSE tells the shell not to create a missing folder.
        if (get(nullptr, path, kDesktopDirectory, FALSE)) {
            out = path;
            found = true;
        }
    }
    FreeLibrary(shell);
    return found;
}

bool FromUserRegistry(const Text& sid, Text& out) {
    HKEY user = nullptr, folders = nullptr;
    // Opening the hive by SID follows the session's user, not the account that runs the process.
    if (RegOpenKeyExA(HKEY_USERS, sid.c_str(), 0, KEY_READ, &user) != ERROR_SUCCESS)
        return false;
    bool found = false;
    if (RegOpenKeyExA(user, kShellFolders, 0, KEY_READ, &folders) == ERROR_SUCCESS) {
        char path[MAX_PATH + 1] = {};
        // One byte less than the zeroed buffer, so a value stored without a terminator still ends
        // in zero.
        DWORD size = MAX_PATH, type = 0;
        if (RegQueryValueExA(folders, "Desktop", nullptr, &type, reinterpret_cast<BYTE*>(path),
                             &size) == ERROR_SUCCESS) {
            out.assign(path, strnlen(path, size));
            found = true;
        }
        RegCloseKey(folders);
    }
    RegCloseKey(user);
    return found;
}

} // namespace

Text DesktopFolder(AnalysisSystem& session) {
    Text path;
    if (!FromShell(path) && !FromUserRegistry(session.UserSid(), path))
        path.clear();
    return ToUtf8(path);
}

} // namespace scancore
