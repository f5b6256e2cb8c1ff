// Launches in the users' sessions, process lists by image name and the debug privilege.
#include "common/session_launch.h"

#include "common/file_trust.h"
#include "common/kltvt_mod.h"
#include "common/registry_helpers.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr DWORD kCreationFlags = CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS; // 0x420
// The interactive window station and its normal desktop. Without a name here, a new process takes
// the desktop of its parent, which for a service is not the one the user sees.
constexpr const char kDesktop[] = "winsta0\\default";
constexpr const char kWinlogonKey[] = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
// 32768 bytes, both the first size of the process list buffer and the amount it grows by on each
// retry.
constexpr DWORD kListStep = 0x8000;

using NtQueryFn = NTSTATUS(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// Looks the function up at run time and caches the result, null included, so a failed lookup is
// not tried again. call_once makes concurrent first callers wait until the pointer is set.
NtQueryFn ResolveNtQuery() {
    static std::once_flag once;
    static NtQueryFn fn = nullptr;
    std::call_once(once, [] {
        HMODULE ntdll = LoadLibraryA("NtDll.dll"); // kept for the process
        if (ntdll)
            fn = reinterpret_cast<NtQueryFn>(GetProcAddress(ntdll, "NtQuerySystemInformation"));
    });
    return fn;
}

// SeDebugPrivilege enabled for the scope's life, then put back as it was.
class DebugPrivilege {
public:
    DebugPrivilege() {
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token_))
            return;
        TOKEN_PRIVILEGES tp{};
        tp.PrivilegeCount = 1;
        tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (!LookupPrivilegeValueA(nullptr, "SeDebugPrivilege", &tp.Privileges[0].Luid))
            return;
        DWORD size = sizeof previous_;
        // AdjustTokenPrivileges returns TRUE even when the token does not hold the privilege; only
        // GetLastError tells the two apart. The old state goes to previous_, which lists just the
        // privileges that this call changed.
        adjusted_ =
            AdjustTokenPrivileges(token_, FALSE, &tp, sizeof previous_, &previous_, &size) &&
            GetLastError() == ERROR_SUCCESS;
    }
    ~DebugPrivilege() {
        // A count of zero means the privilege was already enabled on entry, so nothing is put back
        // and it stays enabled. That lets scopes nest without an inner one switching it off for
        // the outer one.
        if (adjusted_ && previous_.PrivilegeCount)
            AdjustTokenPrivileges(token_, FALSE, &previous_, 0, nullptr, nullptr);
        if (token_)
            CloseHandle(token_);
    }
    // A copy would restore the privilege and close the same token handle twice.
    DebugPrivilege(const DebugPrivilege&) = delete;
    DebugPrivilege& operator=(const DebugPrivilege&) = delete;

private:
    HANDLE token_ = nullptr;
    TOKEN_PRIVILEGES previous_{};
    bool adjusted_ = false;
};

// Uses the open trust store when there is one; otherwise the check is given the product folder,
// and the build variant picks which function runs.
bool TrustCheck(const char* program) {
    if (IsFileTrustReady())
        return VerifyFileTrust(program);
    // The call is told MAX_PATH, so the two extra bytes keep room for the backslash added below
    // and the terminator.
    char folder[MAX_PATH + 2] = "";
    if (!GetProductDir(folder, MAX_PATH))
        folder[0] = '\0';
    size_t n = std::strlen(folder);
    // The zero length is tested first because n - 1 would wrap around to a huge index on an empty
    // folder.
    if (n == 0 || folder[n - 1] != '\\')
        std::strcat(folder, "\\");
#if defined(COMMON_VARIANT_TASK)
    return VerifyFileTrustOnce(folder, program);
#else
    return VerifyFileTrustFromDir(folder, program);
#endif
}

// "\"program\" arguments", or "\"program\"" when `bare`; false over 260 characters.
bool CommandLine(const char* program, const char* arguments, bool bare, std::string& out) {
    // The quotes keep a path with spaces as one program name, since the launches pass no separate
    // application name. With "C:\a b\c.exe" and "/x" the result is "C:\a b\c.exe" /x with the path
    // quoted; null arguments with bare false leave a trailing space.
    out = std::string("\"") + program + "\"";
    if (!bare)
        out += std::string(" ") + (arguments ? arguments : "");
    // The limit covers the whole line, quotes and arguments included: 259 characters pass and 260
    // do not.
    return out.size() < MAX_PATH && std::strlen(program) < MAX_PATH;
}

// Drive and folder of the program path; false over 260 characters.
bool WorkingFolder(const char* program, std::string& out) {
    char drive[_MAX_DRIVE] = "", dir[_MAX_DIR] = "";
    if (std::strlen(program) >= MAX_PATH)
        return false;
    // The folder keeps its trailing backslash: C:\app\run.exe gives C:\app\. A bare file name
    // gives an empty string, which the launch functions turn into a null folder.
    _splitpath(program, drive, dir, nullptr, nullptr);
    out = std::string(drive) + dir;
    return out.size() < MAX_PATH;
}

// Converts from the ANSI code page. The length of -1 makes the count include the terminator, so
// the result holds an extra zero at its end; use it as a C string, not by its size. A failed
// conversion gives an empty text.
std::wstring Wide(const std::string& s) {
    int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? n : 1, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, reinterpret_cast<WCHAR*>(w.data()), n);
    return w;
}

// One launch with a borrowed token: its environment, the wide start-up record naming the
// desktop, the ANSI form when the wide one fails; under impersonation.
bool LaunchWithToken(HANDLE token, const std::string& commandLine, const std::string& folder) {
    // The block is built from the user's token, so the program sees that user's variables rather
    // than those of the calling process. It is Unicode, which is why kCreationFlags carries
    // CREATE_UNICODE_ENVIRONMENT for both calls below.
    LPVOID environment = nullptr;
    if (!CreateEnvironmentBlock(&environment, token, FALSE))
        return false;
    std::wstring wideCommand = Wide(commandLine), wideFolder = Wide(folder);
    std::wstring wideDesktop = Wide(kDesktop);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = reinterpret_cast<LPWSTR>(wideDesktop.data());
    PROCESS_INFORMATION pi{};
    // While impersonating, the program file is opened with the user's rights. The result is kept
    // so that RevertToSelf runs only if the switch took place.
    bool impersonating = ImpersonateLoggedOnUser(token) != FALSE;
    BOOL created = CreateProcessAsUserW(
        token, nullptr, reinterpret_cast<LPWSTR>(wideCommand.data()), nullptr, nullptr, FALSE,
        kCreationFlags, environment,
        folder.empty() ? nullptr : reinterpret_cast<LPCWSTR>(wideFolder.c_str()), &si, &pi);
    if (!created) {
        // Fresh copies, because process creation may write into the command line buffer it is
        // given. The environment stays Unicode here too, as the flag describes the block and not
        // the function's A or W form.
        std::string ansiCommand = commandLine, ansiDesktop = kDesktop;
        STARTUPINFOA sa{};
        sa.cb = sizeof sa;
        sa.lpDesktop = ansiDesktop.data();
        created = CreateProcessAsUserA(token, nullptr, ansiCommand.data(), nullptr, nullptr, FALSE,
                                       kCreationFlags, environment,
                                       folder.empty() ? nullptr : folder.c_str(), &sa, &pi);
    }
    // Must come before the function returns on any path, or the thread would go on working as the
    // user.
    if (impersonating)
        RevertToSelf();
    DestroyEnvironmentBlock(environment);
    if (!created)
        return false;
    // Closing the handles does not end the process; it only gives up this side's references to it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

bool SameImageName(const UNICODE_STRING& image, const char* name) {
    if (!image.Buffer || image.Length == 0)
        return false;
    // Length counts bytes and the text need not end in a zero, so the character count is passed
    // explicitly. For explorer.exe, Length is 24 and chars is 12.
    int chars = image.Length / 2;
    int n = WideCharToMultiByte(CP_ACP, 0, image.Buffer, chars, nullptr, 0, nullptr, nullptr);
    if (n <= 0 || n > MAX_PATH)
        return false;
    std::string text(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, image.Buffer, chars, text.data(), n, nullptr, nullptr);
    // The comparison ignores case and covers the whole name, extension included: EXPLORER.EXE
    // matches explorer.exe, but explorer does not.
    return _stricmp(text.c_str(), name) == 0;
}

} // namespace

// Closes every token the list still owns and leaves it empty but reusable; a second call does
// nothing more. The list must have been zeroed or filled before, since count and pairs are read
// here.
void FreeTokenList(SessionTokenList* list) {
    if (!list)
        return;
    for (DWORD i = 0; i < list->count; ++i)
        if (list->pairs[i].token)
            CloseHandle(list->pairs[i].token);
    std::free(list->pairs);
    list->pairs = nullptr;
    list->count = 0;
}

// Takes the address of the pointer so that the caller's copy becomes null too. The block must come
// from the malloc family, as the arrays of FindProcessesByName do.
void FreeAndNull(void** block) {
    if (!block)
        return;
    std::free(*block);
    *block = nullptr;
}

// Enables the privilege for the rest of the process's life, with no saved state, unlike the scoped
// class above. The false result also covers a token that does not hold the privilege.
bool EnableDebugPrivilege() {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return false;
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    bool ok = LookupPrivilegeValueA(nullptr, "SeDebugPrivilege", &tp.Privileges[0].Luid) &&
              AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr) &&
              GetLastError() == ERROR_SUCCESS;
    // GetLastError has already been read into ok, so closing the handle cannot disturb the test.
    CloseHandle(token);
    return ok;
}

// Reads the Shell value of the Winlogon key and writes its first word to buffer, which must hold
// MAX_PATH characters. When the key cannot be opened, the task build fails and the other builds
// fall back to Explorer.exe; a missing or non-text value fails in all builds.
bool GetShellName(char* buffer) {
    if (!buffer)
        return false;
    std::string value;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kWinlogonKey, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        if constexpr (common::kTaskBuild)
            return false;
        std::strcpy(buffer, "Explorer.exe");
        return true;
    }
    bool ok = false;
    if constexpr (common::kTaskBuild) {
        WCHAR wide[MAX_PATH + 1] = {};
        // The size is in bytes: 520 bytes are 260 characters, so the last of the 261 zeroed
        // characters stays as terminator even if the stored text has none.
        DWORD size = MAX_PATH * sizeof(WCHAR), type = 0;
        ok = RegQueryValueExW(key, reinterpret_cast<LPCWSTR>(u"Shell"), nullptr, &type,
                              reinterpret_cast<BYTE*>(wide), &size) == ERROR_SUCCESS &&
             (type == REG_SZ || type == REG_EXPAND_SZ);
        if (ok) {
            char ansi[MAX_PATH] = "";
            WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi, sizeof ansi - 1, nullptr, nullptr);
            value = ansi;
        }
    } else {
        char ansi[MAX_PATH + 1] = "";
        DWORD size = MAX_PATH, type = 0;
        ok = RegQueryValueExA(key, "Shell", nullptr, &type, reinterpret_cast<BYTE*>(ansi), &size) ==
                 ERROR_SUCCESS &&
             (type == REG_SZ || type == REG_EXPAND_SZ);
        // Registry text may be stored without a terminator; at most 260 bytes are read, which
        // leaves this one free.
        ansi[MAX_PATH] = '\0';
        value = ansi;
    }
    RegCloseKey(key);
    if (!ok)
        return false;
    size_t start = value.find_first_not_of(" \t");
    if (start == std::string::npos)
        return false;
    // Keeps the text up to the first blank or comma: "explorer.exe, other.exe" gives explorer.exe.
    // When no separator follows, the length is larger than the rest and substr simply takes all of
    // it.
    value = value.substr(start, value.find_first_of(" \t,", start) - start);
    if (value.size() >= MAX_PATH)
        return false;
    std::strcpy(buffer, value.c_str());
    return true;
}

// Fills ids with the processes whose image name equals name. capacity is in bytes, not entries. No
// match is still success with *count at 0; false means bad arguments or that the process list
// could not be read.
bool QueryProcessIdsByName(const char* name, DWORD* ids, DWORD capacity, DWORD* count) {
    try {
        if (count)
            *count = 0;
        if (!name || !ids || !count || std::strlen(name) >= MAX_PATH)
            return false;
        NtQueryFn query = ResolveNtQuery();
        if (!query)
            return false;
        std::vector<BYTE> buffer(kListStep);
        NTSTATUS status;
        // The needed size is not known beforehand and can change between calls, so the buffer
        // grows by one step, 32768 then 65536 and so on, until the list fits. Any other status
        // ends the loop.
        while ((status = query(SystemProcessInformation, buffer.data(),
                               static_cast<ULONG>(buffer.size()), nullptr)) ==
               STATUS_INFO_LENGTH_MISMATCH)
            buffer.resize(buffer.size() + kListStep);
        if (status != STATUS_SUCCESS)
            return false;
        // A capacity of 2048 bytes gives room for 512 ids.
        DWORD stored = 0, room = capacity / sizeof(DWORD);
        // Every record is examined; only the stored ids are capped.
        size_t offset = 0;
        const size_t end = buffer.size();
        // The walk follows NextEntryOffset, and the bound keeps a whole record header inside the
        // buffer. The image names point into this same buffer, so it must not be resized during
        // the walk.
        while (offset + sizeof(SYSTEM_PROCESS_INFORMATION) <= end) {
            auto* record = reinterpret_cast<SYSTEM_PROCESS_INFORMATION*>(buffer.data() + offset);
            DWORD pid = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(record->UniqueProcessId));
            // Id 0 is the idle process. Leaving it out also lets FindProcessesByName use 0 as its
            // end mark.
            if (pid != 0 && stored < room && SameImageName(record->ImageName, name))
                ids[stored++] = pid;
            if (record->NextEntryOffset == 0)
                break;
            offset += record->NextEntryOffset;
        }
        *count = stored;
        return true;
    } catch (...) {
        return false;
    }
}

// Returns an array ended by a 0, which the caller frees with free. No match counts as failure, and
// *ids is then null.
bool FindProcessesByName(const char* name, DWORD** ids) {
    if (!ids)
        return false;
    *ids = nullptr;
    DWORD* array = static_cast<DWORD*>(std::calloc(512, sizeof(DWORD)));
    if (!array)
        return false;
    DWORD count = 0;
    if (!QueryProcessIdsByName(name, array, 2048, &count) || count == 0) {
        std::free(array);
        return false;
    }
    // Cuts the array to the ids plus their end mark: 3 ids need 4 entries. If realloc fails, the
    // old block is still valid and is used as it is.
    DWORD* shrunk = static_cast<DWORD*>(std::realloc(array, (count + 1) * sizeof(DWORD)));
    if (shrunk)
        array = shrunk;
    // With 512 ids found, the count drops to 511 and entry 511 is overwritten by the end mark, so
    // the index also stays inside the block when realloc failed.
    if (count >= 512) // the last slot becomes the terminator
        count = 511;
    array[count] = 0;
    *ids = array;
    return true;
}

// The result depends on the build. The task build returns true when nothing matched or every match
// was ended; the others return false when nothing matched and true otherwise, whether or not each
// process could be ended.
bool KillProcessesByName(const char* name) {
    DWORD* ids = nullptr;
    if (!FindProcessesByName(name, &ids))
        return common::kTaskBuild;
    // Held across the whole loop so that processes of other accounts can be opened too.
    DebugPrivilege debug;
    bool all = true;
    for (DWORD* id = ids; *id; ++id) {
        // One failure does not stop the loop; the remaining processes are still tried.
        // TerminateProcess only starts the ending, so a process may exist for a moment after this
        // function returns.
        HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, *id);
        bool ended = process && TerminateProcess(process, 0);
        if (process)
            CloseHandle(process);
        all = all && ended;
    }
    std::free(ids);
    return common::kTaskBuild ? all : true;
}

// Returns the session of the process and, when asked, a primary token for it that the caller must
// close. A return of 0 is also what a failure gives, so callers judge success by whether *token is
// set.
DWORD DuplicateSessionToken(HANDLE process, HANDLE* token, bool duplicate) {
    if (token)
        *token = nullptr;
    HANDLE own = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE, &own))
        return 0;
    DWORD session = 0, size = sizeof session;
    if (!GetTokenInformation(own, TokenSessionId, &session, sizeof session, &size))
        session = 0;
    if (duplicate && token) {
        HANDLE primary = nullptr;
        // A launch as another user needs a primary token, and MAXIMUM_ALLOWED asks for whatever
        // rights the caller may have on it.
        if (DuplicateTokenEx(own, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary,
                             &primary)) {
            // Changing the session of a token needs SeTcbPrivilege, which LocalSystem holds.
            // Without it the copy is closed and the caller gets no token.
            if (SetTokenInformation(primary, TokenSessionId, &session, sizeof session))
                *token = primary;
            else
                CloseHandle(primary);
        }
    }
    CloseHandle(own);
    return session;
}

// Collects one session and token pair per running shell process, so a session with two shell
// processes appears twice. On success the caller owns the tokens and frees them with
// FreeTokenList.
bool GetShellProcessTokens(SessionTokenList* list) {
    if (!list)
        return false;
    // The old content is released first, so the list must be zeroed before its first use.
    FreeTokenList(list);
    char shell[MAX_PATH];
    DWORD ids[512];
    DWORD count = 0;
    if (!GetShellName(shell) || !QueryProcessIdsByName(shell, ids, sizeof ids, &count))
        return false;
    DebugPrivilege debug;
    for (DWORD i = 0; i < count; ++i) {
        // Query access is enough to read the token.
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, ids[i]);
        if (!process)
            continue; // the shell ended in between
        HANDLE token = nullptr;
        DWORD session = DuplicateSessionToken(process, &token, true);
        CloseHandle(process);
        if (!token)
            continue;
        // The result goes into a separate variable because a failed realloc leaves the old array
        // valid; only the new token is then dropped and the pairs collected so far survive.
        auto* grown = static_cast<SessionToken*>(
            std::realloc(list->pairs, (list->count + 1) * sizeof(SessionToken)));
        if (!grown) {
            CloseHandle(token);
            continue;
        }
        list->pairs = grown;
        list->pairs[list->count++] = {session, token};
    }
    if (list->count == 0) {
        FreeTokenList(list);
        return false;
    }
    return true;
}

// Closes the tokens of one session and moves the remaining pairs forward in place, keeping their
// order. Removing session 2 from sessions 1, 2, 3 leaves 1, 3 with a count of 2. Indexes held by a
// caller may refer to other pairs afterwards.
bool RemoveTokensOfSession(SessionTokenList* list, DWORD session) {
    if (!list || !list->pairs)
        return false;
    DWORD kept = 0;
    bool removed = false;
    for (DWORD i = 0; i < list->count; ++i) {
        if (list->pairs[i].session == session) {
            if (list->pairs[i].token)
                CloseHandle(list->pairs[i].token);
            removed = true;
        } else {
            list->pairs[kept++] = list->pairs[i];
        }
    }
    list->count = kept;
    // An emptied list has a null array, the same state that FreeTokenList leaves.
    if (kept == 0) {
        std::free(list->pairs);
        list->pairs = nullptr;
    }
    return removed;
}

// Starts the program as the caller's own user, in the caller's session. True means that it was
// started, not that it succeeded; its exit code arrives only when wait is set and exitCode is
// given.
bool LaunchProcess(const char* program, const char* arguments, bool trustCheck, bool wait,
                   DWORD* exitCode) {
    try {
        if (!program)
            return false;
        if (trustCheck && !TrustCheck(program))
            return false;
        // In the manager build an empty argument text counts as none, so the command line ends at
        // the closing quote. The other builds leave out the separating space only for a null
        // pointer.
        bool bare = !arguments || (common::kManagerBuild && !*arguments);
        std::string commandLine, folder;
        if (!CommandLine(program, arguments, bare, commandLine) || !WorkingFolder(program, folder))
            return false;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        // Declared outside the branch because si.lpDesktop points into it until CreateProcessA has
        // returned.
        std::string desktop = kDesktop;
        if constexpr (common::kManagerBuild)
            si.lpDesktop = desktop.data();
        else
            folder.clear(); // the task program's build passes no folder and no desktop
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, kCreationFlags,
                            nullptr, folder.empty() ? nullptr : folder.c_str(), &si, &pi))
            return false;
        if (wait) {
            // No time limit: the caller blocks until the program ends.
            WaitForSingleObject(pi.hProcess, INFINITE);
            if (exitCode)
                GetExitCodeProcess(pi.hProcess, exitCode);
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return true;
    } catch (...) {
        return false;
    }
}

// Starts the program as the logged-on users, with the tokens of their running shells, so it fails
// where no shell runs. One successful start is enough for true.
bool LaunchProcessInUserSessions(const char* program, const char* arguments, bool trustCheck) {
    try {
        if (!program)
            return false;
        if (trustCheck && !TrustCheck(program))
            return false;
        std::string commandLine, folder;
        if (!CommandLine(program, arguments, arguments == nullptr, commandLine) ||
            !WorkingFolder(program, folder))
            return false;
        if constexpr (common::kTaskBuild)
            folder.clear();
        SessionTokenList list{};
        if (!GetShellProcessTokens(&list))
            return false;
        bool started = false;
        DWORD i = 0;
        while (i < list.count) {
            SessionToken& pair = list.pairs[i];
            if (LaunchWithToken(pair.token, commandLine, folder)) {
                started = true;
                RemoveTokensOfSession(&list, pair.session); // each session once; same position
                continue;
            }
            ++i;
        }
        // Tokens whose launch failed are still in the list and are closed here.
        FreeTokenList(&list);
        return started;
    } catch (...) {
        return false;
    }
}

#if defined(COMMON_VARIANT_TASK)
bool ResolveNtQuerySystemInformation() {
    return ResolveNtQuery() != nullptr;
}

// Gives *token only when the process belongs to the wanted session. On failure *token is left
// untouched, so the caller must set it beforehand.
bool DuplicateTokenForSession(DWORD session, HANDLE process, HANDLE* token) {
    if (!token)
        return false;
    HANDLE primary = nullptr;
    DWORD own = DuplicateSessionToken(process, &primary, true);
    // Tested before the session, because a failed DuplicateSessionToken returns 0 and would look
    // like a match for session 0.
    if (!primary)
        return false;
    if (own != session) {
        CloseHandle(primary);
        return false;
    }
    *token = primary;
    return true;
}

// Returns the token of the first shell process found in the session; the caller closes it.
bool GetSessionShellToken(DWORD session, HANDLE* token) {
    if (!token)
        return false;
    *token = nullptr;
    char shell[MAX_PATH];
    DWORD ids[512];
    DWORD count = 0;
    if (!GetShellName(shell) || !QueryProcessIdsByName(shell, ids, sizeof ids, &count))
        return false;
    DebugPrivilege debug;
    for (DWORD i = 0; i < count; ++i) {
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, ids[i]);
        if (!process)
            continue;
        bool found = DuplicateTokenForSession(session, process, token);
        CloseHandle(process);
        if (found)
            return true;
    }
    return false;
}

// Targets one session, where LaunchProcessInUserSessions goes through the list of all shells. It
// passes no working folder and has no ANSI second attempt.
bool LaunchInSessionAndWait(const char* program, const char* arguments, DWORD session,
                            bool trustCheck, bool wait) {
    try {
        if (!program)
            return false;
        if (trustCheck && !TrustCheck(program))
            return false;
        std::string commandLine;
        if (!CommandLine(program, arguments, false, commandLine))
            return false;
        HANDLE token = nullptr;
        if (!GetSessionShellToken(session, &token))
            return false;
        LPVOID environment = nullptr;
        bool started = false;
        if (CreateEnvironmentBlock(&environment, token, FALSE)) {
            std::wstring wide = Wide(commandLine), desktop = Wide(kDesktop);
            STARTUPINFOW si{};
            si.cb = sizeof si;
            si.lpDesktop = reinterpret_cast<LPWSTR>(desktop.data());
            PROCESS_INFORMATION pi{};
            bool impersonating = ImpersonateLoggedOnUser(token) != FALSE;
            started = CreateProcessAsUserW(token, nullptr, reinterpret_cast<LPWSTR>(wide.data()),
                                           nullptr, nullptr, FALSE, kCreationFlags, environment,
                                           nullptr, &si, &pi) != FALSE;
            if (impersonating)
                RevertToSelf();
            DestroyEnvironmentBlock(environment);
            if (started) {
                // pi is filled only after a successful start, so waiting and closing both depend
                // on started.
                if (wait)
                    WaitForSingleObject(pi.hProcess, INFINITE);
                CloseHandle(pi.hThread);
                CloseHandle(pi.hProcess);
            }
        }
        CloseHandle(token);
        return started;
    } catch (...) {
        return false;
    }
}

bool LaunchInSession(const char* program, const char* arguments, DWORD session, bool trustCheck) {
    return LaunchInSessionAndWait(program, arguments, session, trustCheck, false);
}

// Even for the caller's own session the program runs with the shell's token, not the caller's, so
// a shell must be running there. A service normally sits in session 0.
bool LaunchInOwnSession(const char* program, const char* arguments, bool trustCheck) {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
        return false;
    return LaunchInSession(program, arguments, session, trustCheck);
}

// Loads the module first, then opens the store, and sets the ready flag last, so TrustCheck takes
// the store's path only once both steps have worked. Repeated calls return true at once and ignore
// folder.
bool InitTrustStore(const char* folder) {
    if (IsFileTrustReady())
        return true;
    if (!KLTVT_MOD_Inicializar(folder))
        return false;
    TrustRequest open = {};
    open.kind = kTrustRequestOpen;
    if (KLTVT_MOD_InitEx(&open) != 0) {
        // Undoes the first step, so a later call starts from the beginning.
        KLTVT_MOD_Finalizar();
        return false;
    }
    SetFileTrustReady(true);
    return true;
}

// Closes in the reverse order of InitTrustStore and does nothing when the store is not open. The
// flag is cleared after the module has shut down.
void EndTrustStore() {
    if (!IsFileTrustReady())
        return;
    KLTVT_MOD_EndEx();
    KLTVT_MOD_Finalizar();
    SetFileTrustReady(false);
}

// Works only between InitTrustStore and EndTrustStore. A failed reload leaves the ready flag set.
bool ReloadTrustStore(DWORD argument) {
    if (!IsFileTrustReady())
        return false;
    TrustRequest reload = {};
    reload.kind = kTrustRequestReload;
    reload.argument = argument;
    return KLTVT_MOD_ReloadStoreEx(&reload) == 0;
}

bool VerifyFileTrustOnce(const char* folder, const char* path) {
    return VerifyFileTrustFromDir(folder, path);
}
#endif
