// COM apartments, the task allocator and in-process activation.
#include "com_internal.h"
#include "user/msgqueue.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Keeps the COM apartment state of each thread, provides the task allocator and finds class
// factories for activation. CoInitializeEx and CoUninitialize count per thread and maintain a
// process-wide number of multithreaded members, which com_usable consults before activation.
// CoGetClassObject asks registered classes, built-in ones, in-process DLLs and the local server,
// in that order. Loaded DLLs stay in a shared list under a lock until CoFreeUnusedLibraries finds
// that they can go.
WL_API const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
WL_API const IID IID_IUnknown = {0x00000000, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
WL_API const IID IID_IClassFactory = {0x00000001, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
WL_API const IID IID_IServerSecurity = {0x0000013E, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace winlayer {
namespace {

struct ThreadApartment {
    DWORD model = 0; // COINIT_* + 1, 0 when not joined
    // Successful CoInitializeEx calls, those with S_FALSE included, that CoUninitialize has not
    // yet matched.
    ULONG count = 0;
};
thread_local ThreadApartment t_apt;
// While this is above 0, com_usable also lets threads through that never joined an apartment.
std::atomic<long> g_mta_threads{0};

// In-process servers loaded by CoGetClassObject.
struct InprocLibrary {
    std::string path;
    HMODULE module = nullptr;
};
std::mutex& libs_lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<InprocLibrary>& libs() {
    static auto* v = new std::vector<InprocLibrary>;
    return *v;
}

HRESULT inproc_class_object(REFCLSID clsid, REFIID riid, void** ppv) {
    std::string path;
    if (!classes_value("CLSID\\" + guid_text(clsid) + "\\InprocServer32", nullptr, path))
        return REGDB_E_CLASSNOTREG;
    // The call returns the size it needs. If that exceeds the buffer, the path is kept unexpanded.
    if (path.find('%') != std::string::npos) {
        char buf[1024];
        DWORD n = ExpandEnvironmentStringsA(path.c_str(), buf, sizeof buf);
        if (n > 0 && n <= sizeof buf)
            path = buf;
    }
    HMODULE mod = nullptr;
    {
        // Search and load share one lock, so two threads cannot both load and list the same path.
        // It is released before DllGetClassObject runs, because a server may activate further
        // classes and the mutex is not recursive.
        std::lock_guard<std::mutex> g(libs_lock());
        for (auto& l : libs())
            if (l.path == path)
                mod = l.module;
        if (!mod) {
            mod = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            if (!mod)
                return CO_E_DLLNOTFOUND;
            libs().push_back({path, mod});
        }
    }
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(mod, "DllGetClassObject"));
    if (!get)
        return CO_E_ERRORINDLL;
    return get(clsid, riid, ppv);
}

} // namespace

DWORD com_thread_model() {
    return t_apt.model;
}

bool com_usable() {
    return t_apt.model != 0 || g_mta_threads.load() > 0;
}

// Returns 0 both for a multithreaded thread and for one that has not joined.
DWORD com_apartment_tid() {
    return t_apt.model == COINIT_APARTMENTTHREADED + 1 ? GetCurrentThreadId() : 0;
}

std::string guid_text(const GUID& g) {
    // The braced text has 38 characters and a terminator, so 40 is enough. All of them are ASCII,
    // so the narrowing below loses nothing.
    WCHAR w[40];
    StringFromGUID2(g, w, 40);
    std::string s;
    for (int i = 0; w[i]; ++i)
        s.push_back(static_cast<char>(w[i]));
    return s;
}

// A null name reads the key's default value. False also covers a value that is not a string, does
// not fit the buffer or is empty. REG_EXPAND_SZ text comes back unexpanded.
bool classes_value(const std::string& path, const char* name, std::string& out) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    char buf[2048];
    // Leaves room for the zero written at buf[size], since stored strings may lack one.
    DWORD type = 0, size = sizeof buf - 1;
    LSTATUS st = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    buf[size] = 0;
    out = buf;
    while (!out.empty() && out.back() == '\0')
        out.pop_back();
    return !out.empty();
}

// Lets the environment shorten a time but not lengthen it. With "a=5,b=500" and a def of 100, key
// a gives 5 and key b gives 100. The first matching item wins.
DWORD test_time(const char* key, DWORD def) {
    const char* env = std::getenv("WINLAYER_TEST_TIMES");
    if (!env)
        return def;
    std::string s = env, k = std::string(key) + "=";
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find(',', pos);
        if (end == std::string::npos)
            end = s.size();
        std::string item = s.substr(pos, end - pos);
        if (item.compare(0, k.size(), k) == 0) {
            unsigned long v = std::strtoul(item.c_str() + k.size(), nullptr, 10);
            return v < def ? static_cast<DWORD>(v) : def;
        }
        pos = end + 1;
    }
    return def;
}

} // namespace winlayer

using namespace winlayer;

WL_API HRESULT WINAPI CoInitializeEx(LPVOID, DWORD coInit) {
    try {
        // The added 1 keeps 0 free for "not joined", because COINIT_MULTITHREADED is itself 0.
        DWORD model = (coInit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED + 1
                                                          : COINIT_MULTITHREADED + 1;
        if (t_apt.model != 0) {
            if (t_apt.model != model)
                return RPC_E_CHANGED_MODE;
            ++t_apt.count;
            return S_FALSE;
        }
        // Runs before the state changes, so if it throws, the thread still counts as not joined.
        ensure_thread_queue();
        t_apt.model = model;
        t_apt.count = 1;
        if (model == COINIT_MULTITHREADED + 1)
            ++g_mta_threads;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

WL_API HRESULT WINAPI CoInitialize(LPVOID reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

WL_API void WINAPI CoUninitialize(void) {
    // Ignores surplus calls, which would otherwise wrap the unsigned count.
    if (t_apt.count == 0)
        return;
    if (--t_apt.count == 0) {
        if (t_apt.model == COINIT_MULTITHREADED + 1)
            --g_mta_threads;
        t_apt.model = 0;
    }
}

WL_API LPVOID WINAPI CoTaskMemAlloc(SIZE_T size) {
    // malloc(0) may return null, which a caller would take for a failure.
    return std::malloc(size ? size : 1);
}

WL_API LPVOID WINAPI CoTaskMemRealloc(LPVOID p, SIZE_T size) {
    return std::realloc(p, size ? size : 1);
}

WL_API void WINAPI CoTaskMemFree(LPVOID p) {
    std::free(p);
}

WL_API HRESULT WINAPI CoGetClassObject(REFCLSID clsid, DWORD clsctx, LPVOID, REFIID riid,
                                       LPVOID* ppv) {
    try {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!com_usable())
            return CO_E_NOTINITIALIZED;
        // Only REGDB_E_CLASSNOTREG moves the search on; other results are final, failures
        // included. A registered DLL that cannot be loaded thus ends in CO_E_DLLNOTFOUND even when
        // a local server is allowed.
        HRESULT hr = registered_class_object(clsid, riid, ppv);
        if (hr != REGDB_E_CLASSNOTREG)
            return hr;
        if (clsctx & CLSCTX_INPROC_SERVER) {
            hr = builtin_class_object(clsid, riid, ppv);
            if (hr != REGDB_E_CLASSNOTREG)
                return hr;
            hr = inproc_class_object(clsid, riid, ppv);
            if (hr != REGDB_E_CLASSNOTREG || !(clsctx & CLSCTX_LOCAL_SERVER))
                return hr;
        }
        if (clsctx & CLSCTX_LOCAL_SERVER)
            return local_server_class_object(clsid, riid, ppv);
        return REGDB_E_CLASSNOTREG;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

WL_API HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsctx, REFIID riid,
                                       LPVOID* ppv) {
    try {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer && !(clsctx & CLSCTX_INPROC))
            return CLASS_E_NOAGGREGATION;
        IClassFactory* cf = nullptr;
        HRESULT hr = CoGetClassObject(clsid, clsctx, nullptr, IID_IClassFactory,
                                      reinterpret_cast<void**>(&cf));
        if (FAILED(hr))
            return hr;
        hr = cf->CreateInstance(outer, riid, ppv);
        // The factory is released whether or not creation worked, as a created object holds its
        // own reference.
        cf->Release();
        return hr;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

WL_API void WINAPI CoFreeUnusedLibraries(void) {
    try {
        std::vector<HMODULE> unload;
        {
            std::lock_guard<std::mutex> g(libs_lock());
            auto& v = libs();
            for (auto it = v.begin(); it != v.end();) {
                auto can = reinterpret_cast<LPFNCANUNLOADNOW>(
                    GetProcAddress(it->module, "DllCanUnloadNow"));
                // A DLL without the DllCanUnloadNow export stays loaded.
                if (can && can() == S_OK) {
                    unload.push_back(it->module);
                    it = v.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Runs after the lock is released, so code that executes during the unload can come back
        // here without blocking on the mutex.
        for (HMODULE m : unload)
            FreeLibrary(m);
    } catch (...) {
    }
}

// Ignores both arguments, so no unload delay is applied.
WL_API void WINAPI CoFreeUnusedLibrariesEx(DWORD, DWORD) {
    CoFreeUnusedLibraries();
}
