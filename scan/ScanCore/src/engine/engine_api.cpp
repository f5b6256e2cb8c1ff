/*
 * Loads the scan engine and its text utility library on first need and keeps their function
 * addresses for the whole process. Each binder fills a local table, copies it to a global and then
 * publishes a pointer to that, so later calls read the pointer without locking. EngineWideToAnsi
 * uses the utility table and turns every failure into false.
 */
#include "engine/engine_api.h"

#include "core/errors.h"

#include <atomic>
#include <mutex>

namespace scancore {

namespace {

constexpr char kEngineFile[] = "QMNEngAv.dll";
constexpr char kUtilityFile[] = "VRXUTIL.dll";
constexpr int kOrdinalWideToNarrow = 40;
constexpr int kOrdinalFreeText = 36;

typedef char*(WINAPI* WideToNarrowFn)(const char16_t* text, int length, int* outLength);
typedef void(WINAPI* FreeTextFn)(void* text);

struct UtilityApi {
    WideToNarrowFn WideToNarrow;
    FreeTextFn FreeText;
};

// Process-wide, like the imports they stand for; never unloaded.
std::mutex g_bindLock;
// Written only under the lock and before g_engineBound is set, so whoever sees the pointer sees a
// complete table.
QmnEngApi g_engine{};
std::atomic<const QmnEngApi*> g_engineBound{nullptr};
UtilityApi g_utility{};
std::atomic<const UtilityApi*> g_utilityBound{nullptr};

HMODULE LoadFrom(const Text& folder, const char* file) {
    HMODULE module = nullptr;
    int result = LoadLibraryFromDir(&module, folder.empty() ? nullptr : folder.c_str(), file);
    // A non-zero result is taken as a Win32 error code and thrown as such.
    if (result != 0)
        throw Win32Exception(DWORD(result));
    return module;
}

template <class F> void Resolve(HMODULE module, const char* name, F& slot) {
    FARPROC address = GetProcAddress(module, name);
    if (!address) {
        // Saved first, since FreeLibrary may change the thread's last error.
        DWORD error = GetLastError();
        FreeLibrary(module);
        throw Win32Exception(error);
    }
    slot = reinterpret_cast<F>(address);
}

const UtilityApi& BindUtility(const Text& folder) {
    // The folder counts only until the first success; after that the bound table is returned
    // whatever folder is passed.
    if (const UtilityApi* bound = g_utilityBound.load())
        return *bound;
    std::lock_guard<std::mutex> hold(g_bindLock);
    // Checked again because another thread may have finished binding while this one waited for the
    // lock.
    if (const UtilityApi* bound = g_utilityBound.load())
        return *bound;
    HMODULE module = LoadFrom(folder, kUtilityFile);
    UtilityApi api{};
    Resolve(module, MAKEINTRESOURCEA(kOrdinalWideToNarrow), api.WideToNarrow);
    Resolve(module, MAKEINTRESOURCEA(kOrdinalFreeText), api.FreeText);
    g_utility = api;
    g_utilityBound = &g_utility;
    return g_utility;
}

} // namespace

const QmnEngApi& BindEngineApi(const Text& folder) {
    if (const QmnEngApi* bound = g_engineBound.load())
        return *bound;
    std::lock_guard<std::mutex> hold(g_bindLock);
    if (const QmnEngApi* bound = g_engineBound.load())
        return *bound;
    HMODULE module = LoadFrom(folder, kEngineFile);
    // Resolve throws at the first missing export, so a half-filled table stays local and the
    // globals remain unbound.
    QmnEngApi api{};
    Resolve(module, "QMNENGAV_CreateEngine", api.CreateEngine);
    Resolve(module, "QMNENGAV_SetPropertyEngine", api.SetPropertyEngine);
    Resolve(module, "QMNENGAV_InitializeEngine", api.InitializeEngine);
    Resolve(module, "QMNENGAV_Flush", api.Flush);
    Resolve(module, "QMNENGAV_ReleaseEngine", api.ReleaseEngine);
    Resolve(module, "QMNENGAV_CreateObject", api.CreateObject);
    Resolve(module, "QMNENGAV_SetPropertyObject", api.SetPropertyObject);
    Resolve(module, "QMNENGAV_Analyze", api.Analyze);
    Resolve(module, "QMNENGAV_GetPropertyObject", api.GetPropertyObject);
    Resolve(module, "QMNENGAV_ReleaseObject", api.ReleaseObject);
    g_engine = api;
    // Published last: from here on other threads use the table without the lock.
    g_engineBound = &g_engine;
    return g_engine;
}

// Never binds by itself, so callers must handle null.
const QmnEngApi* EngineApi() {
    return g_engineBound.load();
}

bool EngineWideToAnsi(const Text& folder, const char16_t* text, Text& out) {
    if (!text)
        return false;
    try {
        const UtilityApi& api = BindUtility(folder);
        int length = 0;
        char* narrow = api.WideToNarrow(text, -1, &length);
        if (!narrow)
            return false;
        out.assign(narrow);
        // The text belongs to the utility library, so it is copied first and then released with
        // that library's own function.
        api.FreeText(narrow);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace scancore
