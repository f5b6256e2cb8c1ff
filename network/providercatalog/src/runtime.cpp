/*
 * Binds the allocator and text functions of two DLLs by ordinal and keeps the library's
 * process-wide state: the function table, one critical section and one thread-local storage index.
 * Attach must succeed before the lock or the result codes are used, and Detach undoes it. Each
 * thread's result code lives in a small block taken from the bound allocator, so blocks have to be
 * freed before the table is cleared. The wrappers test the table and answer null or do nothing
 * while it is empty. InstallFolder stands apart and needs only the registry.
 */
#include "runtime.h"

#include <cstring>

namespace providercatalog {
namespace {

using AllocateFn = void* (*)(size_t, unsigned);
using AllocateZeroedFn = void* (*)(size_t, size_t, void*);
using ReallocateFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
using FreeAtFn = void (*)(void**);
using WideToNarrowFn = char* (*)(const WCHAR*, int, int*);
using NarrowToWideFn = WCHAR* (*)(const char*, int);

struct Bindings {
    HMODULE alloc = nullptr;
    HMODULE util = nullptr;
    AllocateFn allocate = nullptr;
    AllocateZeroedFn allocate_zeroed = nullptr;
    ReallocateFn reallocate = nullptr;
    FreeFn free = nullptr;
    FreeAtFn free_at = nullptr;
    WideToNarrowFn wide_to_narrow = nullptr;
    NarrowToWideFn narrow_to_wide = nullptr;
    FreeAtFn free_text_at = nullptr;
};

// Set at process attach, cleared at detach; read-only in between.
Bindings g_bind;
// Initialised in Attach and deleted in Detach, so it may be entered only between the two.
CRITICAL_SECTION g_lock;
// TLS_OUT_OF_INDEXES doubles as the mark for "not attached": SetCode then stores nothing and
// GetCode answers 0.
DWORD g_tls = TLS_OUT_OF_INDEXES;

// Frees the thread's slot when the thread ends (the layer announces no thread detach).
struct SlotReaper {
    // A thread that ends after Detach finds the index gone and the free pointer null, so it
    // touches nothing. The slot is cleared before the block is freed, so a later lookup on this
    // thread finds null and not a dangling pointer.
    ~SlotReaper() {
        if (g_tls == TLS_OUT_OF_INDEXES || !g_bind.free)
            return;
        if (void* slot = TlsGetValue(g_tls)) {
            TlsSetValue(g_tls, nullptr);
            g_bind.free(slot);
        }
    }
};
thread_local SlotReaper t_reaper;

// Tries the folder of the module `self` first, then the bare name through the normal search order.
// A length equal to the buffer size means a truncated path, which is not used. For example,
// "C:\App\x.dll" yields the prefix "C:\App\".
HMODULE LoadBeside(HINSTANCE self, const char* file) {
    char own[MAX_PATH] = {};
    DWORD n = GetModuleFileNameA(self, own, sizeof(own));
    std::string path;
    if (n > 0 && n < sizeof(own)) {
        path.assign(own, n);
        size_t slash = path.find_last_of('\\');
        path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    }
    HMODULE m = LoadLibraryExA((path + file).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    return m ? m : LoadLibraryA(file);
}

// MAKEINTRESOURCEA carries the ordinal in the name argument, which is how GetProcAddress tells an
// ordinal from a name. `out` is null after a failure.
template <class F> bool Resolve(HMODULE m, int ordinal, F& out) {
    out = reinterpret_cast<F>(GetProcAddress(m, MAKEINTRESOURCEA(ordinal)));
    return out != nullptr;
}

// Resetting the whole table makes the wrappers see null pointers and not addresses inside unloaded
// libraries.
void Unbind() {
    if (g_bind.util)
        FreeLibrary(g_bind.util);
    if (g_bind.alloc)
        FreeLibrary(g_bind.alloc);
    g_bind = Bindings{};
}

bool Bind(HINSTANCE self) {
    g_bind.alloc = LoadBeside(self, "VRXALLOC.dll");
    g_bind.util = LoadBeside(self, "VRXUTIL.dll");
    // The handles are tested before the ordinals, so Resolve is not called with a null module. One
    // missing entry undoes the whole binding; callers never see a table that is half filled.
    bool ok = g_bind.alloc && g_bind.util && Resolve(g_bind.alloc, 1, g_bind.allocate) &&
              Resolve(g_bind.alloc, 2, g_bind.allocate_zeroed) &&
              Resolve(g_bind.alloc, 3, g_bind.reallocate) &&
              Resolve(g_bind.alloc, 4, g_bind.free) && Resolve(g_bind.alloc, 28, g_bind.free_at) &&
              Resolve(g_bind.util, 40, g_bind.wide_to_narrow) &&
              Resolve(g_bind.util, 41, g_bind.narrow_to_wide) &&
              Resolve(g_bind.util, 16, g_bind.free_text_at);
    if (!ok)
        Unbind();
    return ok;
}

// Reads a string value of HKLM (32-bit view) into 256 bytes.
bool ReadString(const char* key, const char* name, std::string& out) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_32KEY, &k) != ERROR_SUCCESS)
        return false;
    char buffer[256] = {};
    // One byte is held back because a registry string may be stored without its terminator. A
    // value longer than 255 bytes makes the query fail, and so the read.
    DWORD size = sizeof(buffer) - 1;
    DWORD type = 0;
    LSTATUS s = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(k);
    if (s != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    buffer[sizeof(buffer) - 1] = 0;
    out = buffer;
    // An empty value counts as not found. InstallFolder relies on this when it looks at the last
    // character.
    return !out.empty();
}

} // namespace

void* Allocate(size_t size) {
    return g_bind.allocate ? g_bind.allocate(size, 0) : nullptr;
}
void* AllocateZeroed(size_t count, size_t size) {
    return g_bind.allocate_zeroed ? g_bind.allocate_zeroed(count, size, nullptr) : nullptr;
}
void Free(void* block) {
    if (block && g_bind.free)
        g_bind.free(block);
}
void FreeAt(void** block) {
    if (block && *block && g_bind.free_at)
        g_bind.free_at(block);
}
char* WideToNarrow(const WCHAR* text, int* length) {
    return g_bind.wide_to_narrow && text ? g_bind.wide_to_narrow(text, -1, length) : nullptr;
}
WCHAR* NarrowToWide(const char* text) {
    return g_bind.narrow_to_wide && text ? g_bind.narrow_to_wide(text, -1) : nullptr;
}
void FreeText(void** text) {
    if (text && *text && g_bind.free_text_at)
        g_bind.free_text_at(text);
}

CRITICAL_SECTION& Lock() {
    return g_lock;
}

// Creates the thread's slot on first use. If the block cannot be allocated or stored, the code is
// dropped without notice.
void SetCode(int code) {
    if (g_tls == TLS_OUT_OF_INDEXES)
        return;
    (void)t_reaper; // registers the thread's reaper
    auto* slot = static_cast<int*>(TlsGetValue(g_tls));
    if (!slot) {
        slot = static_cast<int*>(AllocateZeroed(1, sizeof(int)));
        if (!slot || !TlsSetValue(g_tls, slot)) {
            Free(slot);
            return;
        }
    }
    *slot = code;
}

// A thread that has stored no code gets a zeroed slot and reads 0. The answer 7 is returned
// directly when no slot can be allocated, since there is nowhere to store it.
int GetCode() {
    if (g_tls == TLS_OUT_OF_INDEXES)
        return 0;
    (void)t_reaper;
    if (auto* slot = static_cast<int*>(TlsGetValue(g_tls)))
        return *slot;
    auto* slot = static_cast<int*>(AllocateZeroed(1, sizeof(int)));
    if (!slot)
        return 7;
    if (!TlsSetValue(g_tls, slot))
        Free(slot);
    return 0;
}

std::string InstallFolder() {
    static const char* const kPathKeys[] = {
        "Software\\Qimra Software\\Qimra Shield Classic",
        "Software\\Qimra Software\\Qimra Antivirus Aurum",
        "Software\\Qimra Software\\LiveProbe",
    };
    // Of the three listed keys, the first that opens is the only one read. If its value is missing
    // or empty, the search moves on to the two single keys below and not to the next in the list.
    std::string folder;
    bool found = false;
    for (const char* key : kPathKeys) {
        HKEY k = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_32KEY, &k) !=
            ERROR_SUCCESS)
            continue;
        RegCloseKey(k);
        found = ReadString(key, "Path", folder);
        break; // the first key that opens decides
    }
    if (!found)
        found = ReadString("Software\\Qimra Software\\Qimra Shield Basic", "Dir", folder);
    if (!found)
        found = ReadString("Software\\Qimra Software\\KltProt", "PathKltProt", folder);
    // "C:\App" becomes "C:\App\", while a path that already ends in a backslash stays as it is.
    if (found && folder.back() != '\\')
        folder += '\\';
    return found ? folder : std::string();
}

// Binding comes first because the slot is taken from the bound allocator. Each failure path
// releases what was acquired before it.
bool Attach(HINSTANCE self) {
    if (!Bind(self))
        return false;
    InitializeCriticalSection(&g_lock);
    g_tls = TlsAlloc();
    // The slot stays null when no index was obtained, so the one test below covers a failed index,
    // a failed allocation and a failed store.
    void* slot = g_tls == TLS_OUT_OF_INDEXES ? nullptr : AllocateZeroed(1, sizeof(int));
    if (!slot || !TlsSetValue(g_tls, slot)) {
        Free(slot);
        if (g_tls != TLS_OUT_OF_INDEXES)
            TlsFree(g_tls);
        g_tls = TLS_OUT_OF_INDEXES;
        DeleteCriticalSection(&g_lock);
        Unbind();
        return false;
    }
    return true;
}

// Requires an Attach that succeeded, as the critical section is deleted unconditionally. The
// calling thread's slot goes first, since Free needs the table that Unbind clears.
void Detach() {
    if (g_tls != TLS_OUT_OF_INDEXES) {
        if (void* slot = TlsGetValue(g_tls))
            Free(slot);
        TlsFree(g_tls);
        g_tls = TLS_OUT_OF_INDEXES;
    }
    DeleteCriticalSection(&g_lock);
    Unbind();
}

} // namespace providercatalog
