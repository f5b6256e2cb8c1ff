// Path, folder, session, token and WOW64 helpers.
#include "common/path_utils.h"

#include "common/registry_helpers.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Wraps Windows calls for folders, sessions, tokens and file redirection behind plain return
// values, keeping no state between calls. The folder functions build on each other:
// BuildInstallPath asks GetInstallOrModuleFolder, which prefers the product folder and falls back
// to GetModuleFolderSized, and their text reaches the caller through CopyInto. SystemExport finds
// functions that some Windows versions lack and returns null for them, which its callers check. A
// module it has to load is not freed, so the returned pointer stays callable.
template <class Fn> Fn SystemExport(const char* module, const char* name) {
    HMODULE m = GetModuleHandleA(module);
    if (!m)
        m = LoadLibraryA(module);
    return m ? reinterpret_cast<Fn>(GetProcAddress(m, name)) : nullptr;
}

// Copies everything or nothing: the size must include the terminator, so 10 characters need 11
// bytes. On failure the output is left untouched.
bool CopyInto(char* output, DWORD size, const std::string& text) {
    if (!output || text.size() + 1 > size)
        return false;
    std::memcpy(output, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

bool GetModuleFolderSized(char* output, const char* moduleName, DWORD size) {
    if (!output)
        return false;
    // A named module must already be loaded; it is not loaded here. Without a name the null handle
    // stands for the executable of the process.
    HMODULE module = moduleName ? GetModuleHandleA(moduleName) : nullptr;
    if (moduleName && !module)
        return false;
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(module, path, sizeof path);
    // A result that fills the buffer means the path was cut, so it is refused like a failed call.
    if (n == 0 || n >= sizeof path)
        return false;
    char drive[_MAX_DRIVE], dir[_MAX_DIR];
    // "C:\App\tool.exe" splits into "C:" and "\App\", which join to "C:\App\". The folder returned
    // ends in a backslash.
    _splitpath(path, drive, dir, nullptr, nullptr);
    std::string folder = std::string(drive) + dir;
    if (folder.empty() || folder.back() != '\\')
        folder += '\\';
    return CopyInto(output, size, folder);
}

// Gives the folder of the process's executable, even when this code runs inside a DLL.
bool GetOwnModuleFolder(char* output, DWORD size) {
    return GetModuleFolderSized(output, nullptr, size);
}

bool GetInstallOrModuleFolder(char* output, const char* moduleName, DWORD size) {
    if (!output)
        return false;
    char dir[MAX_PATH];
    // The product folder is passed on exactly as returned. If it does not fit the output the call
    // fails; it does not go on to the module folder.
    if (GetProductDir(dir, sizeof dir) && dir[0])
        return CopyInto(output, size, dir);
    return GetModuleFolderSized(output, moduleName, size);
}

bool BuildInstallPath(char* output, const char* fileName, const char* moduleName, DWORD size) {
    if (!output || !fileName)
        return false;
    char folder[MAX_PATH];
    if (!GetInstallOrModuleFolder(folder, moduleName, sizeof folder))
        return false;
    // Joined without a separator, so the folder has to end in a backslash already.
    return CopyInto(output, size, std::string(folder) + fileName);
}

bool GetProductFilePath(char* output, const char* fileName, const char* moduleName, DWORD size) {
    return BuildInstallPath(output, fileName, moduleName, size);
}

bool FolderNotFound(const char* folder) {
    if (!folder)
        return true;
    std::string pattern = folder;
    if (pattern.empty() || pattern.back() != '\\')
        pattern += '\\';
    // "C:\Data" is searched as "C:\Data\*". An existing subfolder matches even when empty, through
    // its "." entry.
    pattern += '*';
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern.c_str(), &data);
    // Any failure of the search, such as denied access, also reads as not found.
    if (find == INVALID_HANDLE_VALUE)
        return true;
    FindClose(find);
    return false;
}

bool GetShellFolderPath(char* output, DWORD size, int folderId, DWORD flags) {
    // SHGetFolderPathA takes no buffer size and may write up to MAX_PATH characters, so a smaller
    // buffer is refused up front.
    if (!output || size < MAX_PATH)
        return false;
    using Fn = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPSTR);
    output[0] = '\0';
    HMODULE shfolder = LoadLibraryA("shfolder.dll");
    Fn fn = shfolder ? reinterpret_cast<Fn>(GetProcAddress(shfolder, "SHGetFolderPathA")) : nullptr;
    HMODULE shell = nullptr;
    // shell32.dll is tried only when shfolder.dll or its export is missing.
    if (!fn) {
        shell = LoadLibraryA("shell32.dll");
        fn = shell ? reinterpret_cast<Fn>(GetProcAddress(shell, "SHGetFolderPathA")) : nullptr;
    }
    bool ok = fn && SUCCEEDED(fn(nullptr, folderId, nullptr, flags, output));
    if (!ok)
        output[0] = '\0';
    // Freed only after the call, because fn points into one of these modules.
    if (shfolder)
        FreeLibrary(shfolder);
    if (shell)
        FreeLibrary(shell);
    return ok;
}

// A failure returns 0, which is also a real session number.
DWORD GetCurrentSessionId() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
        return 0;
    return session;
}

DWORD GetActiveConsoleSessionId() {
    auto fn = SystemExport<DWORD(WINAPI*)()>("Kernel32.dll", "WTSGetActiveConsoleSessionId");
    // With no session attached to the console, Windows returns 0xFFFFFFFF, and that is passed on
    // unchanged.
    return fn ? fn() : 0;
}

DWORD GetFirstActiveSessionId() {
    PWTS_SESSION_INFOA sessions = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count))
        return 0;
    DWORD found = 0;
    for (DWORD i = 0; i < count; ++i)
        if (sessions[i].State == WTSActive) {
            found = sessions[i].SessionId;
            break;
        }
    // The array was allocated by the WTS call and must go back through WTSFreeMemory, so the loop
    // leaves by break and not by return.
    WTSFreeMemory(sessions);
    return found;
}

std::string GetTokenAccountName(HANDLE token) {
    try {
        DWORD needed = 0;
        // The first call is expected to fail and only reports the size needed.
        GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
        if (needed == 0)
            return {};
        std::vector<BYTE> user(needed);
        if (!GetTokenInformation(token, TokenUser, user.data(), needed, &needed))
            return {};
        // The SID lies inside the user buffer, so that vector must outlive both lookups.
        PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
        DWORD nameLength = 0, domainLength = 0;
        SID_NAME_USE use;
        LookupAccountSidA(nullptr, sid, nullptr, &nameLength, nullptr, &domainLength, &use);
        if (nameLength == 0)
            return {};
        // The domain is fetched along with the name but not returned.
        std::vector<char> name(nameLength + 1), domain(domainLength + 1);
        if (!LookupAccountSidA(nullptr, sid, name.data(), &nameLength, domain.data(), &domainLength,
                               &use))
            return {};
        return name.data();
    } catch (...) {
        return {};
    }
}

// True only for a 32-bit process on 64-bit Windows; a missing export also gives false.
bool IsWow64() {
    auto fn = SystemExport<BOOL(WINAPI*)(HANDLE, PBOOL)>("kernel32.dll", "IsWow64Process");
    BOOL wow64 = FALSE;
    return fn && fn(GetCurrentProcess(), &wow64) && wow64;
}

// Redirection is switched for the calling thread only. The value stored in *oldValue has to be
// given to RevertWow64FsRedirection on the same thread.
bool DisableWow64FsRedirection(PVOID* oldValue) {
    auto fn = SystemExport<BOOL(WINAPI*)(PVOID*)>("kernel32.dll", "Wow64DisableWow64FsRedirection");
    return fn && fn(oldValue);
}

bool RevertWow64FsRedirection(PVOID oldValue) {
    auto fn = SystemExport<BOOL(WINAPI*)(PVOID)>("kernel32.dll", "Wow64RevertWow64FsRedirection");
    return fn && fn(oldValue);
}

void* AllocOrNull(size_t size) {
    return size ? std::malloc(size) : nullptr;
}

void FreeBlock(void* block) {
    std::free(block);
}

void* ReallocOrNull(void* block, size_t size) {
    // With size 0 the block is not freed and still belongs to the caller. The same holds when
    // realloc fails, so keep the old pointer until the result is known.
    return size ? std::realloc(block, size) : nullptr;
}
