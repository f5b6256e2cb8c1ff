// The once-only binding of Nwl_cfg.dll.
#include "nwl_loader.h"

#include "common/module_paths.h"

#include <string>

namespace {

// Loads the configuration library, collects its exports in one table and forwards calls through
// it. The module handle in that table doubles as the sign of being bound, so binding is all or
// nothing: if one export is missing, the library is released and the table emptied. Each forwarder
// tests its own slot, and therefore a call before binding or after release returns a fixed code
// instead of going through a null pointer.
constexpr char kNwlCfgFile[] = "Nwl_cfg.dll";

struct Bound {
    HMODULE module = nullptr;
    int (*getCfg)(int, int, int*) = nullptr;
    int (*setCfg)(int, int, int) = nullptr;
    int (*getData)(SYSTEMTIME*, char*, int) = nullptr;
    int (*getDataEx)(SYSTEMTIME*, char*, int) = nullptr;
    int (*apply)(const char*, const char*) = nullptr;
    int (*setKey)(const char*, const char*, const char*) = nullptr;
    int (*setKeyEx)(const char*, const char*, const char*, const char*) = nullptr;
    int (*setPlugins)(const char*) = nullptr;
};
Bound g_nwl;

// The cast takes its type from the slot, so the signatures declared in Bound have to match the
// exports; nothing checks that at run time.
template <class Fn> bool Resolve(Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(GetProcAddress(g_nwl.module, name));
    return slot != nullptr;
}

} // namespace

int CargarNwlCfg(const char* folder) {
    // An existing binding stays, even if folder names another place.
    if (g_nwl.module)
        return 0;
    std::string path;
    // An empty text is treated like null.
    if (folder && *folder) {
        path = folder;
        if (path.back() == '\\')
            path += kNwlCfgFile;
    } else {
        char dir[MAX_PATH + 2] = "";
        if (!GetExeDir(dir))
            return 1;
        path = dir;
        if (path.empty() || path.back() != '\\')
            path += '\\';
        path += kNwlCfgFile;
    }
    // The flag makes Windows look for the library's own dependencies in its folder first, and it
    // calls for an absolute path.
    g_nwl.module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!g_nwl.module)
        return 1;
    if (Resolve(g_nwl.getCfg, "NWL_CFG_GetCfg") && Resolve(g_nwl.setCfg, "NWL_CFG_SetCfg") &&
        Resolve(g_nwl.getData, "NWL_CFG_GetDataWebExcl") &&
        Resolve(g_nwl.getDataEx, "NWL_CFG_GetDataWebExclEx") &&
        Resolve(g_nwl.apply, "NWL_CFG_AplicarWebExcl") &&
        Resolve(g_nwl.setKey, "NWL_CFG_SetKeyValueIni") &&
        Resolve(g_nwl.setKeyEx, "NWL_CFG_SetKeyValueIniEx") &&
        Resolve(g_nwl.setPlugins, "NWL_CFG_SetPlugins"))
        return 0;
    // Also clears the slots already filled. The code 2 tells a library with a missing export from
    // one that could not be loaded.
    DescargarNwlCfg();
    return 2;
}

void DescargarNwlCfg() {
    if (g_nwl.module)
        FreeLibrary(g_nwl.module);
    // The function pointers must go together with the module, or they would still pass the
    // forwarders' tests.
    g_nwl = Bound{};
}

bool NwlCfgBound() {
    return g_nwl.module != nullptr;
}

int NWLT_GetCfg(int reserved, int item, int* value) {
    return g_nwl.getCfg ? g_nwl.getCfg(reserved, item, value) : 1;
}
int NWLT_SetCfg(int reserved, int item, int value) {
    return g_nwl.setCfg ? g_nwl.setCfg(reserved, item, value) : 1;
}
int NWLT_GetDataWebExcl(SYSTEMTIME* date, char* version, int size) {
    return g_nwl.getData ? g_nwl.getData(date, version, size) : -1;
}
int NWLT_GetDataWebExclEx(SYSTEMTIME* date, char* version, int size) {
    return g_nwl.getDataEx ? g_nwl.getDataEx(date, version, size) : -1;
}
int NWLT_AplicarWebExcl(const char* source, const char* target) {
    return g_nwl.apply ? g_nwl.apply(source, target) : -1;
}
int NWLT_SetKeyValueIni(const char* section, const char* key, const char* value) {
    return g_nwl.setKey ? g_nwl.setKey(section, key, value) : 1;
}
int NWLT_SetKeyValueIniEx(const char* file, const char* section, const char* key,
                          const char* value) {
    return g_nwl.setKeyEx ? g_nwl.setKeyEx(file, section, key, value) : 1;
}
int NWLT_SetPlugins(const char* plugins) {
    return g_nwl.setPlugins ? g_nwl.setPlugins(plugins) : 1;
}
