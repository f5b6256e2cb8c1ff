// Library entry of QuarHandler.dll: at process attach it registers with the allocation library
// and learns its own folder through the utility library; either failing fails the load.
#include "outside_libs.h"

#include "platform/win32.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Registration with the allocation library (ordinal 26): the kind of module and the version.
constexpr WORD kRegisterOrdinal = 26;
constexpr unsigned kRegisterKind = 14;
constexpr unsigned kVersion = 0x1040702;
constexpr WORD kModuleNameOrdinal = 25;
constexpr unsigned kPathBuffer = 65536;

HMODULE g_allocator = nullptr;
HMODULE g_utility = nullptr;
// The library's own folder (Windows form, final backslash).
std::string g_folder;

// Tries the folder this library was loaded from, then falls back to the system search order. A
// module path that does not fit in MAX_PATH comes back cut with n equal to the buffer size; it
// counts as no path, and the bare file name is tried.
HMODULE LoadBeside(HINSTANCE self, const char* file) {
    char own[MAX_PATH] = {};
    DWORD n = GetModuleFileNameA(self, own, sizeof(own));
    std::string path(own, n < sizeof(own) ? n : 0);
    size_t slash = path.find_last_of('\\');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    HMODULE m = LoadLibraryExA((path + file).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    return m ? m : LoadLibraryA(file);
}

// Clears the handles after freeing them, so a detach that follows a failed attach frees nothing
// twice.
void Release() {
    if (g_utility)
        FreeLibrary(g_utility);
    if (g_allocator)
        FreeLibrary(g_allocator);
    g_utility = g_allocator = nullptr;
    g_folder.clear();
}

// Needs both libraries, both ordinals and the buffer before it makes a call; otherwise Release
// undoes whatever was loaded and the load fails.
BOOL Attach(HINSTANCE self) {
    g_allocator = LoadBeside(self, "VRXALLOC.dll");
    g_utility = LoadBeside(self, "VRXUTIL.dll");
    auto reg = g_allocator ? reinterpret_cast<int (*)(unsigned, unsigned)>(
                                 GetProcAddress(g_allocator, MAKEINTRESOURCEA(kRegisterOrdinal)))
                           : nullptr;
    auto name = g_utility ? reinterpret_cast<int (*)(HMODULE, char*, unsigned)>(
                                GetProcAddress(g_utility, MAKEINTRESOURCEA(kModuleNameOrdinal)))
                          : nullptr;
    char* buffer = static_cast<char*>(calloc(kPathBuffer, 1));
    bool ok = reg && name && buffer;
    if (ok) {
        reg(kRegisterKind, kVersion);
        ok = name(self, buffer, kPathBuffer) == 0;
    }
    if (ok) {
        // Ends the text even if the call filled the whole buffer, since strrchr needs a
        // terminator. "C:\App\QuarHandler.dll" gives the folder "C:\App\"; a name without a
        // backslash fails the attach.
        buffer[kPathBuffer - 1] = '\0';
        const char* last = strrchr(buffer, '\\');
        ok = last != nullptr;
        if (ok)
            g_folder.assign(buffer, size_t(last + 1 - buffer));
        quarhandler::set_library_folder(g_folder);
    }
    free(buffer);
    if (!ok)
        Release();
    return ok ? TRUE : FALSE;
}

} // namespace

// Building strings can throw, and no exception may cross into the system loader, so a throw
// becomes FALSE. Thread notifications just answer TRUE.
extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE instance,
                                                                      DWORD reason, LPVOID) {
    try {
        if (reason == DLL_PROCESS_ATTACH)
            return Attach(instance);
        if (reason == DLL_PROCESS_DETACH)
            Release();
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}
