/*
 * Starts a program in the caller's own context or under a token duplicated from the shell process
 * of a session. Both launch paths go through the same gates in the same order: build the quoted
 * command line, derive the working folder, run the optional trust check, then create the process.
 * The session path gets its token from SessionShellToken, which SessionUserSid also uses to read
 * the user's SID. A token handed out belongs to whoever asked for it and must be closed there.
 */
#include "launch.h"

#include "common/file_trust.h"
#include "common/registry_helpers.h"
#include "common/session_launch.h"
#include "security.h"

#include <cstring>
#include <vector>

namespace demandscan {
namespace {

constexpr char kDesktop[] = "winsta0\\default";
// The Unicode flag describes the block made by CreateEnvironmentBlock, so it must stay even on the
// ANSI CreateProcessAsUserA call, which passes that same block.
constexpr DWORD kCreationFlags = CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS;

std::u16string Wide(const std::string& s) {
    // Length -1 makes the count include the terminator: "ab" gives n = 3. A failed conversion
    // still yields one zero character, so the pointer handed to Windows is a terminated string.
    int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
    std::u16string w(n > 0 ? size_t(n) : 1, u'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, reinterpret_cast<WCHAR*>(w.data()), n);
    return w;
}

} // namespace

bool BuildCommandLine(const char* program, const char* parameters, std::string* out) {
    if (!program || !*program)
        return false;
    std::string line = std::string("\"") + program + "\"";
    if (parameters && *parameters)
        line += std::string(" ") + parameters;
    // The limit covers quotes, blank and parameters: C:\a.exe with /x is 10 + 1 + 2 = 13
    // characters. A refused line leaves `out` untouched.
    if (line.size() > kMaxCommandLine)
        return false;
    if (out)
        *out = line;
    return true;
}

bool ProgramFolder(const char* program, std::string* out) {
    if (!program || std::strlen(program) >= MAX_PATH)
        return false;
    char drive[_MAX_DRIVE] = "", dir[_MAX_DIR] = "";
    _splitpath(program, drive, dir, nullptr, nullptr);
    *out = std::string(drive) + dir;
    return !out->empty();
}

bool ProgramTrusted(const char* program) {
    char folder[MAX_PATH + 2] = "";
    if (!GetProductDir(folder, MAX_PATH) || !folder[0])
        return false;
    size_t n = std::strlen(folder);
    if (folder[n - 1] != '\\')
        std::strcat(folder, "\\");
    return VerifyFileTrustFromDir(folder, program);
}

bool LaunchTask(const char* program, const char* parameters, bool checkTrust, bool wait,
                DWORD* exitCode) {
    std::string line, folder;
    if (!BuildCommandLine(program, parameters, &line) || !ProgramFolder(program, &folder))
        return false;
    if (checkTrust && !ProgramTrusted(program))
        return false;
    std::string desktop = kDesktop;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.lpDesktop = desktop.data();
    PROCESS_INFORMATION pi{};
    // With no application name Windows takes the program from the first token of the line, which
    // is why BuildCommandLine quotes it: a path with blanks stays whole.
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, kCreationFlags, nullptr,
                        folder.c_str(), &si, &pi))
        return false;
    if (wait) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        // The exit code is written only after a wait; without one the caller's variable keeps its
        // old value.
        if (exitCode)
            GetExitCodeProcess(pi.hProcess, exitCode);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

bool SessionShellToken(DWORD session, HANDLE* token) {
    *token = nullptr;
    char shell[MAX_PATH + 1];
    std::vector<DWORD> ids(512);
    DWORD count = 0;
    if (!GetShellName(shell) ||
        !QueryProcessIdsByName(shell, ids.data(), DWORD(ids.size() * sizeof(DWORD)), &count))
        return false;
    // Shell processes may belong to other users, and the debug privilege must be on before
    // OpenProcess asks for full access to them.
    EnableDebugPrivilege();
    for (DWORD i = 0; i < count && i < ids.size(); ++i) {
        HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, ids[i]);
        if (!process)
            continue;
        HANDLE primary = nullptr;
        // The call returns the session of the duplicated token. A token of another session is
        // closed below before the next process is tried.
        DWORD own = DuplicateSessionToken(process, &primary, true);
        CloseHandle(process);
        if (primary && own == session) {
            *token = primary;
            return true;
        }
        if (primary)
            CloseHandle(primary);
    }
    return false;
}

bool LanzarProcesoEnSesion(const char* program, const char* parameters, DWORD session,
                           bool checkTrust, bool wait) {
    std::string line, folder;
    // A null `parameters` is refused here, although BuildCommandLine accepts it; pass an empty
    // text for none.
    if (!parameters || !BuildCommandLine(program, parameters, &line) ||
        !ProgramFolder(program, &folder))
        return false;
    if (checkTrust && !ProgramTrusted(program))
        return false;
    HANDLE token = nullptr;
    if (!SessionShellToken(session, &token))
        return false;
    LPVOID environment = nullptr;
    bool started = false;
    if (CreateEnvironmentBlock(&environment, token, FALSE)) {
        std::u16string wideLine = Wide(line), wideFolder = Wide(folder), desktop = Wide(kDesktop);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.lpDesktop = reinterpret_cast<LPWSTR>(desktop.data());
        PROCESS_INFORMATION pi{};
        // The result is remembered so that RevertToSelf runs only after an impersonation that took
        // effect. It runs before the wait, which then happens under the caller's identity.
        bool impersonating = ImpersonateLoggedOnUser(token) != FALSE;
        started =
            CreateProcessAsUserW(token, nullptr, reinterpret_cast<LPWSTR>(wideLine.data()), nullptr,
                                 nullptr, FALSE, kCreationFlags, environment,
                                 reinterpret_cast<LPCWSTR>(wideFolder.c_str()), &si, &pi) != FALSE;
        if (!started) {
            std::string ansiDesktop = kDesktop;
            STARTUPINFOA sa{};
            sa.cb = sizeof sa;
            sa.lpDesktop = ansiDesktop.data();
            started = CreateProcessAsUserA(token, nullptr, line.data(), nullptr, nullptr, FALSE,
                                           kCreationFlags, environment, folder.c_str(), &sa,
                                           &pi) != FALSE;
        }
        if (impersonating)
            RevertToSelf();
        DestroyEnvironmentBlock(environment);
        if (started) {
            if (wait)
                WaitForSingleObject(pi.hProcess, INFINITE);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
    }
    CloseHandle(token);
    return started;
}

DWORD GetShellSessionId() {
    char shell[MAX_PATH + 1];
    DWORD* ids = nullptr;
    if (!GetShellName(shell) || !FindProcessesByName(shell, &ids) || !ids)
        return 0;
    DWORD session = 0;
    // A first id of 0 means an empty list. Callers cannot tell a failure from a shell that really
    // is in session 0, as both return 0.
    if (ids[0] == 0 || !ProcessIdToSessionId(ids[0], &session))
        session = 0;
    free(ids);
    return session;
}

std::string SessionUserSid(DWORD session) {
    HANDLE token = nullptr;
    if (!SessionShellToken(session, &token))
        return {};
    std::string sid = TokenUserSid(token);
    CloseHandle(token);
    return sid;
}

} // namespace demandscan
