// "EX": start a checked program under the helper's own account ("/L:") or once in every
// interactive user session with the token of that session's shell ("/La:").
#include "actions.h"
#include "command_line.h"
#include "publisher_check.h"

#include <cwctype>
#include <vector>

namespace setupaid {
namespace {

using setuplog::LogTrace;

// Starts a program that passes CheckFileSigner, either once with the helper's own token or once
// for each session where a shell process yields a usable token. For the sessions, the shell name
// from the registry is matched against the system's process list, and each match gives a
// duplicated primary token with its session id. StartAs then uses that token with the user's
// environment block. The checked file stays open in a CheckedFile until the start is over, so it
// cannot be opened for writing between check and launch.
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
constexpr ULONG kListStep = 32768;
constexpr int kMaxRecords = 512;

struct SessionToken {
    DWORD session = 0;
    HANDLE token = nullptr;
};

// Owns the tokens it holds: each left is closed when the list goes.
struct SessionTokenList {
    // Code that closes a token before the list goes must erase its entry too, or the destructor
    // closes the same handle again.
    std::vector<SessionToken> entries;
    ~SessionTokenList() {
        for (auto& e : entries)
            if (e.token)
                CloseHandle(e.token);
    }
};

// The length -1 makes the count include the terminator: "abc" gives 4, and the resize at the end
// brings it back to 3. A failed conversion leaves one placeholder character, which the same resize
// removes, so the result is empty.
std::u16string Wide(const std::string& text) {
    int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::u16string out(n > 0 ? n : 1, u'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out.data(), n);
    out.resize(out.size() - 1);
    return out;
}

// The length comes from the caller because b need not end in a terminator. Case is folded for
// ASCII letters alone; other characters must be identical.
bool SameNoCase(const std::u16string& a, const WCHAR* b, size_t length) {
    if (a.size() != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        char16_t x = a[i], y = b[i];
        if (x < 128)
            x = char16_t(std::towlower(x));
        if (y < 128)
            y = char16_t(std::towlower(y));
        if (x != y)
            return false;
    }
    return true;
}

bool EnableDebugPrivilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return false;
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    bool ok = LookupPrivilegeValueA(nullptr, "SeDebugPrivilege", &tp.Privileges[0].Luid);
    if (ok) {
        // AdjustTokenPrivileges can return success without granting the privilege and tells so
        // only through the last error, hence the reset before the call. ERROR_NOT_ALL_ASSIGNED is
        // accepted, so a true result does not prove that the privilege is held.
        SetLastError(0);
        ok = AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
        DWORD error = GetLastError();
        ok = ok && (error == 0 || error == ERROR_NOT_ALL_ASSIGNED);
    }
    CloseHandle(token);
    return ok;
}

// Returns the session id and hands a primary token to the caller, who must close it. Session 0 is
// also what a failure returns, so callers have to test the token, not the number.
DWORD DuplicateSessionToken(HANDLE process, HANDLE& out) {
    out = nullptr;
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_ALL_ACCESS, &token))
        return 0;
    DWORD session = 0, size = 0;
    if (!GetTokenInformation(token, TokenSessionId, &session, sizeof session, &size))
        session = 0;
    HANDLE copy = nullptr;
    // CreateProcessAsUser needs a primary token, so the copy is made as one.
    if (DuplicateTokenEx(token, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary,
                         &copy)) {
        SetTokenInformation(copy, TokenSessionId, &session, sizeof session);
        out = copy;
    }
    CloseHandle(token);
    return session;
}

// The shell's image name: value "Shell" of Winlogon, cut at its first blank.
bool ShellName(std::u16string& out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
        return false;
    // The buffer has 131 characters, but the query is offered 260 bytes, that is 130. The last
    // element stays zero and ends the string even when the registry value was stored without a
    // terminator.
    WCHAR buffer[131] = {};
    DWORD type = 0, size = 260;
    LONG r =
        RegQueryValueExW(key, u"Shell", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    out = buffer;
    if (size_t blank = out.find(u' '); blank != std::u16string::npos)
        out.resize(blank);
    return !out.empty();
}

using QueryFn = NTSTATUS(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// Fills the list with one token for each shell process that can be opened; false when none is
// left. The ids are gathered first and the processes opened afterwards, so a process that has
// ended by then is simply passed over.
bool GetShellProcessTokens(SessionTokenList& list) {
    list.entries.clear();
    std::u16string shell;
    if (!ShellName(shell))
        return false;
    HMODULE ntdll = GetModuleHandleA("NtDll.dll");
    if (!ntdll)
        ntdll = LoadLibraryA("NtDll.dll");
    auto query = ntdll
                     ? reinterpret_cast<QueryFn>(GetProcAddress(ntdll, "NtQuerySystemInformation"))
                     : nullptr;
    if (!query)
        return false;
    std::vector<unsigned char> buffer;
    NTSTATUS status = kInfoLengthMismatch;
    // The size the list needs is not known beforehand, so the buffer grows by 32768 bytes a try
    // (32768, 65536, 98304) while the call reports a length mismatch. Another error status ends
    // the loop and the function.
    for (ULONG size = kListStep; status == kInfoLengthMismatch; size += kListStep) {
        buffer.assign(size, 0);
        ULONG needed = 0;
        status = query(5, buffer.data(), size, &needed);
    }
    if (status != 0)
        return false;
    std::vector<DWORD> ids;
    size_t at = 0;
    for (int record = 0; record < kMaxRecords; ++record) {
        // A whole fixed-size record must fit in the rest of the buffer before its fields are read.
        if (at + sizeof(SYSTEM_PROCESS_INFORMATION) > buffer.size())
            break;
        const auto* p = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buffer.data() + at);
        DWORD id = DWORD(reinterpret_cast<uintptr_t>(p->UniqueProcessId));
        // ImageName.Length counts bytes, so "explorer.exe" has 24, compared as 12 characters.
        // Records without a name are skipped, and so is a first record with id 0.
        if (!(record == 0 && id == 0) && p->ImageName.Buffer &&
            SameNoCase(shell, p->ImageName.Buffer, p->ImageName.Length / sizeof(WCHAR)))
            ids.push_back(id);
        if (p->NextEntryOffset == 0)
            break;
        at += p->NextEntryOffset;
    }
    // Must come before the OpenProcess calls, which ask for full access to processes of other
    // users.
    if (!EnableDebugPrivilege())
        return false;
    for (DWORD id : ids) {
        HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, id);
        if (!process)
            continue;
        HANDLE token = nullptr;
        DWORD session = DuplicateSessionToken(process, token);
        if (token)
            list.entries.push_back({session, token});
        CloseHandle(process);
    }
    return !list.entries.empty();
}

// True means the process was created; its end is not waited for and its exit code is not read.
bool ExecuteProgram(setuplog::IQMLog* log, const std::string& path) {
    CheckedFile held;
    if (!CheckFileSigner(log, path, held))
        return false;
    // The quotes keep a path with blanks in one piece; without them C:\Program Files\a.exe could
    // be tried as C:\Program. The string has to be writable, since CreateProcessW may modify its
    // command line.
    std::u16string line = u"\"" + Wide(path) + u"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS,
                        nullptr, nullptr, &si, &pi)) {
        LogTrace(log, 10, "ExecuteProgram", "Error (%i) return by function (%s)",
                 int(GetLastError()), "CreateProcess");
        return false;
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return true;
}

// Starts the program on the user's interactive desktop while impersonating that user, so the file
// is opened with the user's rights. RevertToSelf comes right after both tries, as the rest of the
// work needs the helper's own account.
bool StartAs(HANDLE token, const std::string& path, void* environment) {
    char desktop[] = "winsta0\\default";
    std::u16string wdesktop = u"winsta0\\default";
    std::u16string line = u"\"" + Wide(path) + u"\"";
    PROCESS_INFORMATION pi{};
    bool started = false;
    if (ImpersonateLoggedOnUser(token)) {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.lpDesktop = wdesktop.data();
        started = CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE,
                                       CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS,
                                       environment, nullptr, &si, &pi);
        if (!started) {
            // The second try passes the path in its original bytes, without the conversion in
            // Wide. The Unicode flag stays because the environment block is the same one.
            std::string aline = "\"" + path + "\"";
            STARTUPINFOA sa{};
            sa.cb = sizeof sa;
            sa.lpDesktop = desktop;
            started = CreateProcessAsUserA(token, nullptr, aline.data(), nullptr, nullptr, FALSE,
                                           CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS,
                                           environment, nullptr, &sa, &pi);
        }
        RevertToSelf();
    }
    if (started) {
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    return started;
}

// True when at least one session got the program. Several shells in one session serve as
// substitutes for each other: a token that fails is passed over, and the next one of that session
// is tried.
bool ExecuteInUserSessions(setuplog::IQMLog* log, const std::string& path) {
    CheckedFile held;
    if (!CheckFileSigner(log, path, held))
        return false;
    SessionTokenList list;
    if (!GetShellProcessTokens(list)) {
        LogTrace(log, 10, "ExecuteInUserSessions", "Error (%i) return by function (%s)",
                 int(GetLastError()), "GetShellProcessTokens");
        return false;
    }
    bool result = false;
    auto& e = list.entries;
    for (size_t i = 0; i < e.size();) {
        void* environment = nullptr;
        if (!CreateEnvironmentBlock(&environment, e[i].token, FALSE)) {
            // The erased entry's place is taken by the next one, so i must not advance.
            CloseHandle(e[i].token);
            e.erase(e.begin() + long(i));
            continue;
        }
        bool started = StartAs(e[i].token, path, environment);
        DestroyEnvironmentBlock(environment);
        if (!started) {
            ++i;
            continue;
        }
        result = true;
        const DWORD session = e[i].session;
        // Drops all tokens of the session just served, so the program starts there once. With
        // sessions 1, 1, 2 and a start from the second entry (i = 1), the first is erased and i
        // becomes 0, then the second is erased, and i now points at session 2.
        for (size_t j = 0; j < e.size();) {
            if (e[j].session == session) {
                CloseHandle(e[j].token);
                e.erase(e.begin() + long(j));
                if (j < i)
                    --i;
            } else {
                ++j;
            }
        }
    }
    return result;
}

} // namespace

bool DoActionExecute(setuplog::IQMLog* log, int action, const std::string& path) {
    setuplog::TraceScope scope(log, "DoActionExecute");
    bool ok = false;
    if (path.empty()) {
        LogTrace(log, 10, scope.function, "Wrong parameter");
    } else if (action == kLaunch) {
        ok = ExecuteProgram(log, path);
    } else if (action == kLaunchAll) {
        ok = ExecuteInUserSessions(log, path);
    } else {
        // Unlike the driver target, an action not handled here is a failure.
        LogTrace(log, 20, scope.function, "Not implemented (%d)", action);
    }
    scope.Result(ok ? 1 : 0, ok, 10);
    return ok;
}

} // namespace setupaid
