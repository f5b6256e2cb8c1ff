/*
 * Gives the calling thread the identity of the user whose shell runs on the console. The shell's
 * name comes from the Winlogon registry key and is looked up among the processes of the active
 * session; that process's token is then duplicated and applied. A step that fails ends the attempt
 * quietly, and the thread keeps the identity it had. The effect belongs to one thread, so each
 * thread that needs it makes the call itself.
 */
#include "impersonation.h"

#include "config.h"

#include "platform/win32.h"

#include <cstring>
#include <mutex>
#include <string>

namespace ircscan {
namespace {

bool SameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        x = static_cast<char>(x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x);
        y = static_cast<char>(y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
        if (x != y)
            return false;
    }
    return true;
}

std::string ShellName() {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                      "Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", 0, KEY_READ,
                      &k) != ERROR_SUCCESS)
        return {};
    // One byte longer than the query may fill and zeroed, so the text ends in a zero even when the
    // registry value is stored without one.
    char buffer[261] = {};
    DWORD size = 260;
    DWORD type = 0;
    const LSTATUS s =
        RegQueryValueExA(k, "Shell", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(k);
    return s == ERROR_SUCCESS ? std::string(buffer) : std::string();
}

// The shell process of the active console session, or 0.
DWORD ActiveShell(const std::string& shell) {
    const DWORD session = WTSGetActiveConsoleSessionId();
    if (session == 0xFFFFFFFFu)
        return 0;
    DWORD ids[1024];
    DWORD bytes = 0;
    if (!EnumProcesses(ids, sizeof ids, &bytes))
        return 0;
    for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
        DWORD in_session = 0xFFFFFFFFu;
        if (!ProcessIdToSessionId(ids[i], &in_session) || in_session != session)
            continue;
        HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ids[i]);
        if (!p)
            continue;
        char name[MAX_PATH] = {};
        const DWORD n = GetModuleBaseNameA(p, nullptr, name, sizeof name);
        CloseHandle(p);
        // The whole name has to match apart from ASCII case: "Explorer.EXE" equals "explorer.exe",
        // while a Shell value with a path or arguments matches no process.
        if (n > 0 && SameNoCase(std::string(name, n), shell))
            return ids[i];
    }
    return 0;
}

} // namespace

void ApplyActiveUserImpersonation() {
    // The setting is read once per process; a later change of the configuration has no effect
    // until the process starts again.
    static std::once_flag once;
    static int enabled = 0;
    std::call_once(once,
                   [] { enabled = ReadConfigInt("Proxy Generico", "ImpersonarUsuarioActivo", 0); });
    if (!enabled)
        return;
    const std::string shell = ShellName();
    if (shell.empty())
        return;
    const DWORD pid = ActiveShell(shell);
    if (!pid)
        return;
    HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!p)
        return;
    HANDLE token = nullptr;
    HANDLE dup = nullptr;
    if (OpenProcessToken(p, TOKEN_DUPLICATE | TOKEN_IMPERSONATE | TOKEN_QUERY, &token) &&
        DuplicateTokenEx(token, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, SecurityImpersonation,
                         TokenImpersonation, &dup))
        ImpersonateLoggedOnUser(dup);
    // The handles are closed on success too: the thread goes on impersonating without them until
    // it reverts or ends.
    if (dup)
        CloseHandle(dup);
    if (token)
        CloseHandle(token);
    CloseHandle(p);
}

} // namespace ircscan
