// The counted module loader shared by the outside-library loaders, and their folder helpers.
#include "module_loader.h"

#include "common/module_paths.h"

#include <cstring>

namespace common {

bool BindExports(HMODULE module, const ExportEntry* exports, size_t count) {
    // A null table is accepted only with a count of zero, where there is nothing to bind and the
    // answer is true.
    if (!module || (!exports && count))
        return false;
    for (size_t i = 0; i < count; ++i) {
        FARPROC address = GetProcAddress(module, exports[i].name);
        // Stored even when null, so a missing optional export can't keep an address from an
        // earlier load.
        exports[i].slot->store(address, std::memory_order_release);
        if (!address && exports[i].required) {
            ClearExports(exports, count);
            return false;
        }
    }
    return true;
}

void ClearExports(const ExportEntry* exports, size_t count) {
    for (size_t i = 0; exports && i < count; ++i)
        exports[i].slot->store(nullptr, std::memory_order_release);
}

HMODULE LoadAndBindExports(const char* path, const ExportEntry* exports, size_t count) {
    if (!path || !*path)
        return nullptr;
    HMODULE module = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return nullptr;
    if (!BindExports(module, exports, count)) {
        FreeLibrary(module);
        return nullptr;
    }
    return module;
}

void ModuleLoader::Drop(bool takeLock) {
    // When the lock can't be had, the reference stays counted and the library stays loaded.
    if (takeLock && !lock_.Acquire())
        return;
    // Read under the lock because Finalize tests the count without it; another thread may have
    // dropped the last reference in between, and then nothing happens here.
    unsigned n = count();
    if (n > 0) {
        count_.store(n - 1, std::memory_order_relaxed);
        if (n == 1)
            ReleaseLast(module(), true);
    }
    if (takeLock)
        lock_.Release();
}

void ModuleLoader::ReleaseLast(HMODULE module, bool runReleaseAction) {
    // Set here as well as in Drop because a failed load action arrives with the count at 1, and
    // Unload with whatever count there is.
    count_.store(0, std::memory_order_relaxed);
    if (module && runReleaseAction && spec_.onLastRelease)
        spec_.onLastRelease(module);
    // The order matters: the release action may still call the exports, so they are cleared after
    // it. Slots and handle are both cleared before FreeLibrary, so loaded() does not report a
    // library that is already gone.
    ClearExports(spec_.exports, spec_.exportCount);
    module_.store(nullptr, std::memory_order_release);
    if (module)
        FreeLibrary(module);
}

} // namespace common

// The buffer must hold MAX_PATH bytes and is written only on success. A value too long for the
// local array fails the query and is not cut.
bool RegReadStringUnquoted(const char* keyPath, char* buffer, const char* valueName) {
    if (!keyPath || !buffer)
        return false;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    char text[MAX_PATH] = {};
    DWORD type = 0;
    DWORD size = sizeof text;
    LSTATUS status =
        RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    // A REG_EXPAND_SZ value is accepted but returned as stored, with names such as %ProgramFiles%
    // not replaced.
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    // Registry strings may be stored without a terminator. The zeroed array ends shorter ones, and
    // this line ends one that fills all the bytes.
    text[sizeof text - 1] = '\0';
    char* start = text;
    // A closing quote is removed only after an opening one, so a value with a quote just at its
    // end keeps it.
    if (*start == '"') {
        ++start;
        size_t length = std::strlen(start);
        if (length > 0 && start[length - 1] == '"')
            start[length - 1] = '\0';
    }
    std::memmove(buffer, start, std::strlen(start) + 1);
    return true;
}

bool GetExeDir(char* buffer) {
    if (!buffer)
        return false;
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path)
        return false;
    char drive[_MAX_DRIVE];
    char dir[_MAX_DIR];
    // Splitting and rebuilding without name and extension keeps the final backslash: C:\App\x.exe
    // becomes C:\App\.
    _splitpath(path, drive, dir, nullptr, nullptr);
    _makepath(buffer, drive, dir, nullptr, nullptr);
    return *buffer != '\0';
}

bool GetCandidateInstallDir(char* buffer, int candidate) {
    if (!buffer)
        return false;
    // Candidates 0 to 3 can fail independently, so a caller trying them in turn must not stop at
    // the first false. Candidate 3 ends in a backslash, while the registry ones come back as
    // stored.
    switch (candidate) {
    case 0:
        return RegReadStringUnquoted(kSetupKey, buffer, "Path");
    case 1:
        return RegReadStringUnquoted(kShieldBasicKey, buffer, "Dir");
    case 2:
        return RegReadStringUnquoted(kAurumKey, buffer, "Path");
    case 3:
        return GetExeDir(buffer);
    default:
        return false;
    }
}

char* GetModuleDir(HMODULE module, char* buffer, const char* moduleName) {
    if (!buffer)
        return nullptr;
    if (!module && moduleName) {
        module = GetModuleHandleA(moduleName);
        // A named module that is not loaded gives null; going on with a null handle would return
        // the program's own folder.
        if (!module)
            return nullptr;
    }
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(module, path, sizeof path);
    if (n == 0 || n >= sizeof path)
        return nullptr;
    char drive[_MAX_DRIVE];
    char dir[_MAX_DIR];
    _splitpath(path, drive, dir, nullptr, nullptr);
    _makepath(buffer, drive, dir, nullptr, nullptr);
    return buffer;
}

char* AppendBackslash(char* text) {
    if (!text)
        return nullptr;
    size_t length = std::strlen(text);
    if (length > 0) {
        // In double-byte code pages the second byte of a character can equal a backslash, as in 95
        // 5C of code page 932. CharPrevA then points two bytes back, and a real separator is still
        // added.
        const char* last = CharPrevA(text, text + length);
        if (last == text + length - 1 && *last == '\\')
            return text;
    }
    // The buffer needs one spare byte beyond the terminator. An empty text becomes a lone
    // backslash.
    text[length] = '\\';
    text[length + 1] = '\0';
    return text;
}

char* AppendProcessIdToName(const char* base, char* buffer, size_t size) {
    if (!buffer)
        return nullptr;
    char digits[16];
    size_t count = 0;
    DWORD pid = GetCurrentProcessId();
    // Produces base-36 digits, lowest first: process id 1234 gives 'a' (10) and then 'y' (34),
    // written out reversed as "ya". A DWORD needs at most 7 digits.
    do {
        DWORD d = pid % 36;
        digits[count++] = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
        pid /= 36;
    } while (pid != 0);
    if (size < count + 1)
        return nullptr;
    size_t baseLength = base ? std::strlen(base) : 0;
    // The base is shortened and the id kept whole, so names stay distinct between processes. With
    // size 8, "logger" and "ya" give "loggeya".
    if (baseLength > size - 1 - count)
        baseLength = size - 1 - count;
    // memmove allows base and buffer to be the same array, so a name can be extended in place.
    if (baseLength)
        std::memmove(buffer, base, baseLength);
    for (size_t i = 0; i < count; ++i)
        buffer[baseLength + i] = digits[count - 1 - i];
    buffer[baseLength + count] = '\0';
    return buffer;
}
