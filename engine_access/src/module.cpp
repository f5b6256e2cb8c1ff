// Module life cycle: at process attach the layer binds the utility and allocation libraries,
// registers itself with the allocation library, learns its own folder and creates its locks;
// at detach it closes the update channels and the locks.
#include "engine.h"

#include <cstring>

namespace engineaccess {

namespace {

Module g_module;
HMODULE g_utility = nullptr;
HMODULE g_allocator = nullptr;
std::atomic<FARPROC> g_util[static_cast<int>(Util::Count)];

// Ordinals of the utility functions, in the order of Util.
constexpr WORD kUtilOrdinals[] = {23, 24, 25, 26, 28, 34, 35, 36, 19, 16, 22};
static_assert(std::size(kUtilOrdinals) == static_cast<size_t>(Util::Count));

// Size of the buffer the module's own path is read into.
constexpr DWORD kPathBuffer = 65536;
// Bits of the platform word that select named blocks for the channels.
constexpr Word kNamedBlockBits = 0x3050;
// Registration with the allocation library (ordinal 26): the kind of module, and the layer's
// version 1.4.7.9, one byte per part.
constexpr WORD kRegisterOrdinal = 26;
constexpr Word kRegisterKind = 20;
constexpr Word kLayerVersion = 0x01040709;

// The utility and allocation libraries are dependencies of the layer: each is looked for
// beside the layer's own file, then by bare name.
HMODULE LoadDependency(HINSTANCE self, const char* file) {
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

// Binds the allocation library and registers the layer with it.
bool RegisterWithAllocator(HINSTANCE self) {
    HMODULE m = LoadDependency(self, "VRXALLOC.dll");
    if (!m)
        return false;
    FARPROC reg = GetProcAddress(m, MAKEINTRESOURCEA(kRegisterOrdinal));
    if (!reg) {
        FreeLibrary(m);
        return false;
    }
    Call(reg, kRegisterKind, kLayerVersion);
    g_allocator = m;
    return true;
}

bool BindUtility(HINSTANCE self) {
    HMODULE m = LoadDependency(self, "VRXUTIL.dll");
    if (!m)
        return false;
    for (size_t i = 0; i < std::size(kUtilOrdinals); ++i) {
        FARPROC p = GetProcAddress(m, MAKEINTRESOURCEA(kUtilOrdinals[i]));
        if (!p) {
            FreeLibrary(m);
            for (auto& slot : g_util)
                slot.store(nullptr);
            return false;
        }
        g_util[i].store(p, std::memory_order_release);
    }
    g_utility = m;
    return true;
}

void UnbindDependencies() {
    for (auto& slot : g_util)
        slot.store(nullptr);
    if (g_utility)
        FreeLibrary(g_utility);
    g_utility = nullptr;
    if (g_allocator)
        FreeLibrary(g_allocator);
    g_allocator = nullptr;
}

BOOL Attach(HINSTANCE self) {
    if (!RegisterWithAllocator(self))
        return FALSE;
    if (!BindUtility(self)) {
        UnbindDependencies();
        return FALSE;
    }
    char* buffer = static_cast<char*>(calloc(kPathBuffer, 1));
    bool ok = buffer != nullptr;
    if (ok)
        ok = CallInt(utility(Util::ModulePath), self, buffer, Word{kPathBuffer}) == 0 &&
             buffer[0] != '\0';
    if (ok) {
        buffer[kPathBuffer - 1] = '\0';
        const char* last = strrchr(buffer, '\\');
        if (!last)
            ok = false;
        else
            g_module.folder.assign(buffer, last + 1 - buffer);
    }
    free(buffer);
    if (!ok) {
        g_module.folder.clear();
        UnbindDependencies();
        return FALSE;
    }
    g_module.useNamedBlocks = (Call(utility(Util::Platform)) & kNamedBlockBits) == kNamedBlockBits;
    InitializeCriticalSection(&g_module.contextsLock);
    InitializeCriticalSection(&g_module.updateLock);
    InitializeCriticalSection(&g_module.handlesLock);
    return TRUE;
}

void Detach() {
    CloseUpdateChannels();
    DeleteCriticalSection(&g_module.contextsLock);
    DeleteCriticalSection(&g_module.updateLock);
    DeleteCriticalSection(&g_module.handlesLock);
    g_module.folder.clear();
    g_module.folder.shrink_to_fit();
    UnbindDependencies();
}

} // namespace

Module& module() {
    return g_module;
}

FARPROC utility(Util u) {
    return g_util[static_cast<int>(u)].load(std::memory_order_acquire);
}

} // namespace engineaccess

// Library entry: the attach result decides whether the process keeps the module.
extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE instance,
                                                                      DWORD reason, LPVOID) {
    try {
        if (reason == DLL_PROCESS_ATTACH)
            return engineaccess::Attach(instance);
        if (reason == DLL_PROCESS_DETACH)
            engineaccess::Detach();
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}
