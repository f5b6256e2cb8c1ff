/*
 * Loads the scanning library once per process and hands out its functions by index.
 * SCANCORE_MOD_Inicializar finds the file, resolves the exports and lets the library accept the
 * interface version; a failure in the last two steps undoes the binding. g_lock guards the module
 * handle and the export table in every public function.
 */
#include "scancore_binding.h"

#include <cstring>
#include <mutex>
#include <string>

namespace demandscan {

const char* const kScanCoreExports[kScanCoreExportCount] = {
    "ScanCore_InitializeAPI",
    "ScanCore_GetCurrentVersion",
    "ScanCore_CreateAnalizableItemsList",
    "ScanCore_FreeAnalizableItemsList",
    "ScanCore_AddAnalizableItem",
    "ScanCore_InitializeAnalysisSystem",
    "ScanCore_FreeAnalysisSystem",
    "ScanCore_Analyse",
    "ScanCore_GetLastError",
    "ScanCore_ConfigureAnalysis",
};

namespace {

std::mutex g_lock;
HMODULE g_module = nullptr;
void* g_exports[kScanCoreExportCount] = {};

// Takes no lock itself: the callers already hold g_lock, and a std::mutex must not be locked twice
// by one thread.
void Unbind() {
    if (g_module)
        FreeLibrary(g_module);
    g_module = nullptr;
    for (auto& e : g_exports)
        e = nullptr;
}

} // namespace

int SCANCORE_MOD_Inicializar(HMODULE callerModule, const char* folderOrPath) {
    try {
        std::lock_guard<std::mutex> guard(g_lock);
        // Once bound, the path asked for no longer matters: a second call answers 0 without
        // loading anything.
        if (g_module)
            return 0;
        std::string path;
        if (folderOrPath) {
            path = folderOrPath;
            if (!path.empty() && path.back() == '\\')
                path += "ScanCore.dll";
        } else {
            char folder[MAX_PATH + 1] = "";
            DWORD n = GetModuleFileNameA(callerModule, folder, sizeof folder);
            // A result equal to the buffer size means a truncated path, which would name the wrong
            // folder.
            if (n == 0 || n >= sizeof folder)
                return 1;
            char* slash = std::strrchr(folder, '\\');
            if (slash)
                slash[1] = '\0';
            path = std::string(folder) + "ScanCore.dll";
        }
        HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!module) {
            if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
                return 1;
            module = LoadLibraryA("ScanCore.dll");
            if (!module)
                return 1;
        }
        // Stored before the exports are resolved so that Unbind can free the module when a name is
        // missing.
        g_module = module;
        for (int i = 0; i < kScanCoreExportCount; ++i) {
            g_exports[i] = reinterpret_cast<void*>(GetProcAddress(module, kScanCoreExports[i]));
            if (!g_exports[i]) {
                Unbind();
                return 1;
            }
        }
        auto initialize = reinterpret_cast<int(WINAPI*)(unsigned)>(g_exports[0]);
        int answer = initialize(kScanCoreInterfaceVersion);
        if (answer != 0)
            Unbind();
        return answer;
    } catch (...) {
        return 1;
    }
}

void SCANCORE_MOD_Descargar() {
    std::lock_guard<std::mutex> guard(g_lock);
    Unbind();
}

void* ScanCoreExport(int index) {
    // The lock covers only the lookup. The returned pointer is valid until SCANCORE_MOD_Descargar,
    // so callers must finish their calls before unloading.
    std::lock_guard<std::mutex> guard(g_lock);
    return index >= 0 && index < kScanCoreExportCount ? g_exports[index] : nullptr;
}

HMODULE ScanCoreModule() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_module;
}

} // namespace demandscan
