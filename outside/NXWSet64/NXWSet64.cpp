// Stand-in firewall setup library (see NXWSet64.h).
#include "NXWSet64.h"

#include "file_control.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// Imitates a firewall's setup calls without installing anything: an action records its arguments,
// passes a chain of checks and then writes one word of state to a file. The setup variables live
// in this process's memory, while the state file outlasts it, so an upgrade can follow an install
// made by another process. QMHostclPath must therefore be defined in the same process before an
// install or upgrade. The exports hold g_mu for the whole call, and the helpers that touch the
// variables or the state rely on that.
standin::FileControl g_control;
std::mutex g_mu;
std::map<std::string, std::string> g_variables; // this process's setup variables

// Lets null arguments be recorded; building a std::string from a null pointer is undefined.
std::string Text(const char* s) {
    return s ? s : "<null>";
}

std::string Hex(DWORD v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", unsigned(v));
    return b;
}

// Lower-case digits without braces, grouped 8-4-4-4-12: 36 characters, which fit the buffer with
// the closing null.
std::string KeyText(const GUID* key) {
    if (!key)
        return "<null>";
    char b[40];
    std::snprintf(b, sizeof b, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  unsigned(key->Data1), key->Data2, key->Data3, key->Data4[0], key->Data4[1],
                  key->Data4[2], key->Data4[3], key->Data4[4], key->Data4[5], key->Data4[6],
                  key->Data4[7]);
    return b;
}

std::string StatePath() {
    return standin::FileControl::own_path() + ".state";
}

// A file that cannot be opened gives an empty state, which an upgrade treats as not installed. At
// most 63 bytes are read; the longest state written here, "installed", has 9.
std::string ReadState() {
    HANDLE f = CreateFileA(StatePath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return {};
    char b[64] = {};
    DWORD got = 0;
    ReadFile(f, b, sizeof b - 1, &got, nullptr);
    CloseHandle(f);
    return std::string(b, got);
}

// Replaces the state file through a temporary file, so a reader sees the old or the new state.
bool WriteState(const std::string& state) {
    const std::string temp = StatePath() + ".tmp";
    // CREATE_ALWAYS overwrites a temporary file left by an interrupted write.
    HANDLE f = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    DWORD put = 0;
    bool ok = WriteFile(f, state.data(), DWORD(state.size()), &put, nullptr) && put == state.size();
    // The flush stands first so that it runs even after a failed write, and it comes before the
    // move so that the new name does not refer to unwritten data.
    ok = FlushFileBuffers(f) && ok;
    CloseHandle(f);
    return ok && MoveFileExA(temp.c_str(), StatePath().c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// Returns 0, the exports' failure result, so callers can report and leave in one statement. On
// success the exports leave *error untouched.
int Fail(DWORD* error, DWORD code) {
    if (error)
        *error = code;
    return 0;
}

// The checks every action shares; 0 when the action may go on.
DWORD Refusal(const char* name, const char* setupFile, const GUID* key, bool needs_variable) {
    // A forced setting wins over every check below. A forced 0 also returns here, so the action
    // goes on without them.
    if (auto forced = g_control.setting(std::string("error.") + name))
        return DWORD(*forced);
    if (!key || std::memcmp(key, &nxwset::kDefaultCallerKey, sizeof(GUID)) != 0)
        return ERROR_ACCESS_DENIED;
    // The variable just has to be defined; its value is not looked at.
    if (needs_variable && !g_variables.count("QMHostclPath"))
        return 1627; // ERROR_FUNCTION_FAILED
    if (!setupFile || GetFileAttributesA(setupFile) == INVALID_FILE_ATTRIBUTES)
        return ERROR_FILE_NOT_FOUND;
    return 0;
}

// Takes g_mu, which is not recursive, so it must not be called with the lock held.
int InstallOrUpgrade(const char* name, const char* setupFolder, const char* installFolder,
                     const char* setupFile, DWORD mask, DWORD* error, const GUID* key,
                     bool upgrade) {
    std::lock_guard<std::mutex> lock(g_mu);
    // Recorded before the checks, so refused calls can be seen as well.
    g_control.record(name, Text(setupFolder) + "|" + Text(installFolder) + "|" + Text(setupFile) +
                               "|" + Hex(mask) + "|" + KeyText(key));
    if (DWORD refused = Refusal(name, setupFile, key, true))
        return Fail(error, refused);
    std::string state = ReadState();
    // "upgraded" is accepted too, so upgrades can be repeated; "removed" or no state gives 1605.
    // An install does not look at the earlier state.
    if (upgrade && state != "installed" && state != "upgraded")
        return Fail(error, 1605); // ERROR_UNKNOWN_PRODUCT
    if (!WriteState(upgrade ? "upgraded" : "installed"))
        return Fail(error, ERROR_WRITE_FAULT);
    return 1;
}

} // namespace

extern "C" {

// Has no error output, so every failure is a plain 0. The flag is recorded but has no effect, and
// defining a name again replaces its value.
int NXW_DefineSetupVariable(const char* name, const char* value, int flag) {
    try {
        std::lock_guard<std::mutex> lock(g_mu);
        g_control.record("NXW_DefineSetupVariable",
                         Text(name) + "|" + Text(value) + "|" + std::to_string(flag));
        // Unlike in Refusal, a forced 0 changes nothing here and the normal checks follow.
        if (auto forced = g_control.setting("error.NXW_DefineSetupVariable"); forced && *forced)
            return 0;
        if (!name || !value)
            return 0;
        g_variables[name] = value;
        return 1;
    } catch (...) {
        return 0;
    }
}

int NXW_Install(const char* setupFolder, const char* installFolder, const char* setupFile,
                DWORD mask, DWORD* error, const GUID* key) {
    try {
        return InstallOrUpgrade("NXW_Install", setupFolder, installFolder, setupFile, mask, error,
                                key, false);
    } catch (...) {
        // Exceptions must not cross the C boundary. The lock is already released by unwinding at
        // this point.
        return Fail(error, ERROR_GEN_FAILURE);
    }
}

int NXW_Upgrade(const char* setupFolder, const char* installFolder, const char* setupFile,
                DWORD mask, DWORD* error, const GUID* key) {
    try {
        return InstallOrUpgrade("NXW_Upgrade", setupFolder, installFolder, setupFile, mask, error,
                                key, true);
    } catch (...) {
        return Fail(error, ERROR_GEN_FAILURE);
    }
}

// Takes the setup file before the install folder, the reverse of the other two actions. It needs
// no setup variable and succeeds whatever the earlier state was; afterwards an upgrade fails until
// a new install.
int NXW_Uninstall(const char* setupFile, const char* installFolder, DWORD mask, DWORD* error,
                  const GUID* key) {
    try {
        std::lock_guard<std::mutex> lock(g_mu);
        g_control.record("NXW_Uninstall", Text(setupFile) + "|" + Text(installFolder) + "|" +
                                              Hex(mask) + "|" + KeyText(key));
        if (DWORD refused = Refusal("NXW_Uninstall", setupFile, key, false))
            return Fail(error, refused);
        if (!WriteState("removed"))
            return Fail(error, ERROR_WRITE_FAULT);
        return 1;
    } catch (...) {
        return Fail(error, ERROR_GEN_FAILURE);
    }
}
}
