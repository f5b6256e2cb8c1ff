// Stand-in for the process memory access library: the logged-on user's token through the
// layer's session and token functions, and the running programs from the layer's process
// list. The memory walks of other processes are not available here.
#include "qmspa.h"

#include "standin_control.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace {

standin::Controls g_controls;
// Successful initialisations not yet freed. Impersonation needs it above 0; QMSPA_RevertToSelf and
// QMSPA_IsFileRunning work without it.
std::atomic<int> g_initialised{0};

// What WTSGetActiveConsoleSessionId returns while no session is attached to the console.
constexpr DWORD kNoConsole = 0xFFFFFFFFu;

// Empty means go on with the call. A value, even 0, is a result set by a test, and a forced
// failure wins over a set answer.
std::optional<int> gate(const char* name) {
    standin::Decision d = g_controls.enter(name);
    if (d.fail)
        return ERROR_GEN_FAILURE;
    if (d.answer)
        return static_cast<int>(*d.answer);
    return std::nullopt;
}

// Clears the block the caller would get, when its pointer can be written.
void clear(void** out) {
    if (out && !IsBadWritePtr(out, sizeof(*out)))
        *out = nullptr;
}

// Clears the out pointer before asking gate, so the caller gets null even when a test forces the
// answer 0.
int not_available(const char* name, void** out = nullptr) {
    clear(out);
    if (auto r = gate(name))
        return *r;
    return QMSPA_NOT_AVAILABLE;
}

void* no_find(const char* name, void** out) {
    clear(out);
    // Called for its effect on g_controls; a forced value does not change the null result. The
    // last error is set afterwards so that nothing in gate can overwrite it.
    gate(name);
    SetLastError(QMSPA_NOT_AVAILABLE);
    return nullptr;
}

// A token of the console session's user: from the session (needs the TCB privilege, as a
// service has), else the caller's own when the caller runs in that session.
DWORD logged_on_token(HANDLE& token) {
    const DWORD console = WTSGetActiveConsoleSessionId();
    if (console == kNoConsole)
        return ERROR_NO_SUCH_LOGON_SESSION;
    if (WTSQueryUserToken(console, &token))
        return 0;
    // Read before the calls of the fallback can overwrite it. It is also what is returned when the
    // fallback fails, so the caller sees why the session's token was refused.
    const DWORD error = GetLastError();
    DWORD own = 0;
    // Only the missing privilege leads to the caller's own token, and own == console makes sure
    // that the caller runs in the console's session. Other errors, such as ERROR_NO_TOKEN for a
    // session without a user, go back unchanged.
    if (error == ERROR_PRIVILEGE_NOT_HELD && ProcessIdToSessionId(GetCurrentProcessId(), &own) &&
        own == console &&
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE,
                         &token))
        return 0;
    return error;
}

// GetFullPathNameA returns 0 on failure and the needed size when the buffer is too small; in both
// cases the path is used as given.
std::string full_path(const char* path) {
    char full[MAX_PATH] = {};
    const DWORD n = GetFullPathNameA(path, MAX_PATH, full, nullptr);
    return n > 0 && n < MAX_PATH ? std::string(full, n) : std::string(path);
}

} // namespace

extern "C" {

int QMSPA_InitializeProcessMemoryAccessSystem(int reserved) {
    g_controls.record("QMSPA_InitializeProcessMemoryAccessSystem", std::to_string(reserved));
    if (auto r = gate("QMSPA_InitializeProcessMemoryAccessSystem"))
        return *r;
    // Counted after gate, so a forced failure leaves nothing to free.
    ++g_initialised;
    return 0;
}

int QMSPA_FreeProcessMemoryAccessSystem(void) {
    g_controls.record("QMSPA_FreeProcessMemoryAccessSystem", "");
    if (auto r = gate("QMSPA_FreeProcessMemoryAccessSystem"))
        return *r;
    // Takes one off without going below 0, even with calls in parallel, as a failed exchange
    // reloads count. On success count keeps the old value: with 1, g_initialised becomes 0 while
    // count is still 1, and the call returns 0. The next call finds 0 and returns
    // QMSPA_NOT_INITIALISED.
    int count = g_initialised;
    while (count > 0 && !g_initialised.compare_exchange_weak(count, count - 1)) {
    }
    return count > 0 ? 0 : QMSPA_NOT_INITIALISED;
}

int QMSPA_WrapperPID(DWORD, void** process) {
    return not_available("QMSPA_WrapperPID", process);
}
int QMSPA_DestroyProcessBlk(void*) {
    return not_available("QMSPA_DestroyProcessBlk");
}
int QMSPA_IsProcessRunning(DWORD) {
    return not_available("QMSPA_IsProcessRunning");
}
int QMSPA_GetProcessInMemoryFromName(const char*, void** process) {
    return not_available("QMSPA_GetProcessInMemoryFromName", process);
}
int QMSPA_GetProcessInMemoryFromPID(DWORD, void** process) {
    return not_available("QMSPA_GetProcessInMemoryFromPID", process);
}
void* QMSPA_FindFirstProcessInMemory(void** process) {
    return no_find("QMSPA_FindFirstProcessInMemory", process);
}
int QMSPA_FindNextProcessInMemory(void*, void** process) {
    return not_available("QMSPA_FindNextProcessInMemory", process);
}
int QMSPA_FindCloseProcessInMemory(void*) {
    return not_available("QMSPA_FindCloseProcessInMemory");
}
// value is the caller's own record and not an out pointer to a block, so it is not handed on and
// stays as it was.
int QMSPA_GetProcessInfoPtr(void*, int, void*) {
    return not_available("QMSPA_GetProcessInfoPtr");
}
int QMSPA_SetProcessInfoPtr(void*, int, const void*) {
    return not_available("QMSPA_SetProcessInfoPtr");
}
void* QMSPA_FindFirstModuleInMemory(void*, void** module) {
    return no_find("QMSPA_FindFirstModuleInMemory", module);
}
int QMSPA_FindNextModuleInMemory(void*, void** module) {
    return not_available("QMSPA_FindNextModuleInMemory", module);
}
int QMSPA_FindCloseModuleInMemory(void*) {
    return not_available("QMSPA_FindCloseModuleInMemory");
}
int QMSPA_GetModuleInfoPtr(void*, int, void*) {
    return not_available("QMSPA_GetModuleInfoPtr");
}
int QMSPA_SetModuleInfoPtr(void*, int, const void*) {
    return not_available("QMSPA_SetModuleInfoPtr");
}
void* QMSPA_FindFirstThreadProcessInMemory(void*, void** thread) {
    return no_find("QMSPA_FindFirstThreadProcessInMemory", thread);
}
int QMSPA_FindNextThreadProcessInMemory(void*, void** thread) {
    return not_available("QMSPA_FindNextThreadProcessInMemory", thread);
}
int QMSPA_FindCloseThreadProcessInMemory(void*) {
    return not_available("QMSPA_FindCloseThreadProcessInMemory");
}
int QMSPA_GetThreadInfoPtr(void*, int, void*) {
    return not_available("QMSPA_GetThreadInfoPtr");
}
int QMSPA_SetThreadInfoPtr(void*, int, const void*) {
    return not_available("QMSPA_SetThreadInfoPtr");
}

int QMSPA_ImpersonateProcessInMemory(int mode, void* block) {
    auto* record = static_cast<QMSPA_IMPERSONATION*>(block);
    g_controls.record("QMSPA_ImpersonateProcessInMemory", std::to_string(mode));
    if (auto r = gate("QMSPA_ImpersonateProcessInMemory"))
        return *r;
    // Comes before the argument checks, so while the count is 0 even a bad record gives
    // QMSPA_NOT_INITIALISED.
    if (g_initialised <= 0)
        return QMSPA_NOT_INITIALISED;
    // The order matters: record must be non-null and writable before its size is read.
    if (mode != QMSPA_LOGGED_ON_USER || !record || IsBadWritePtr(record, sizeof(*record)) ||
        record->size < sizeof(*record))
        return ERROR_INVALID_PARAMETER;
    HANDLE token = nullptr;
    if (DWORD error = logged_on_token(token))
        return static_cast<int>(error);
    if (!ImpersonateLoggedOnUser(token)) {
        // Saved before CloseHandle, which may change the last error.
        const DWORD error = GetLastError();
        CloseHandle(token);
        return static_cast<int>(error);
    }
    // Written on success only. From here the token is the caller's to close; QMSPA_RevertToSelf
    // does not close it.
    record->token = token;
    return 0;
}

int QMSPA_RevertToSelf(void) {
    g_controls.record("QMSPA_RevertToSelf", "");
    if (auto r = gate("QMSPA_RevertToSelf"))
        return *r;
    return RevertToSelf() ? 0 : static_cast<int>(GetLastError());
}

int QMSPA_IsFileRunning(const char* path) {
    // An unreadable path is recorded as empty, so that recording does not read through a bad
    // pointer.
    g_controls.record("QMSPA_IsFileRunning", path && !IsBadStringPtrA(path, MAX_PATH) ? path : "");
    if (auto r = gate("QMSPA_IsFileRunning"))
        return *r;
    if (!path || IsBadStringPtrA(path, MAX_PATH) || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string wanted = full_path(path);
    std::vector<DWORD> ids(1024);
    DWORD bytes = 0;
    if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes))
        return 0;
    // bytes is the size of the ids written: 12 bytes leave 3 ids.
    ids.resize(bytes / sizeof(DWORD));
    for (DWORD id : ids) {
        // A process that has ended or can't be opened is skipped, and the search goes on.
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
        if (!process)
            continue;
        char image[MAX_PATH] = {};
        // The null module asks for the process's program file. It comes as a full path, which is
        // why wanted was expanded first, and lstrcmpiA ignores letter case.
        const DWORD n = GetModuleFileNameExA(process, nullptr, image, MAX_PATH);
        CloseHandle(process);
        if (n > 0 && lstrcmpiA(image, wanted.c_str()) == 0)
            return 1;
    }
    return 0;
}

int qmspa_TestControl(int command, const char* name, long long value, char* buffer, unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
