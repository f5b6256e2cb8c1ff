// Settings-store client: the CFGSTORE_MOD_ loader and forwarders.
#include "common/cfgstore_mod.h"

#include "common/module_paths.h"
#include "loader_lock.h"
#include "module_loader.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// One bound store function; the slot is what the export table fills.
template <class Fn> using Bound = common::BoundExport<Fn>;

// Binds the settings library into typed slots and forwards calls to it. CFGSTORE_MOD_Inicializar
// loads the DLL, fills the slots, normally opens a default handle and publishes the library last;
// CFGSTORE_MOD_Finalizar undoes this. In between, forwarders that take a handle replace a null one
// with the default. Those that call their slot without testing it need a successful initialise
// first.
Bound<CFGSTORE_HANDLE()> g_open;
Bound<void(CFGSTORE_HANDLE)> g_close;
Bound<int(CFGSTORE_HANDLE, const char*, const char*)> g_read;
Bound<int(CFGSTORE_HANDLE, const char*)> g_save;
Bound<int(CFGSTORE_HANDLE, const char*)> g_defaults;
Bound<int(CFGSTORE_HANDLE)> g_state;
Bound<DWORD(CFGSTORE_HANDLE, DWORD, DWORD)> g_getDword;
Bound<char*(CFGSTORE_HANDLE, DWORD, DWORD)> g_getString;
Bound<char**(CFGSTORE_HANDLE, DWORD, DWORD)> g_getArray;
Bound<int(CFGSTORE_HANDLE, DWORD, DWORD, DWORD)> g_setDword;
Bound<int(CFGSTORE_HANDLE, DWORD, DWORD, const char*)> g_setString;
Bound<int(CFGSTORE_HANDLE, DWORD, DWORD, char**)> g_setArray;
// This slot and g_setStruct have table entries only in the manager build; elsewhere nothing fills
// them.
Bound<int(CFGSTORE_HANDLE, DWORD, DWORD, void*)> g_getStruct;
Bound<int(CFGSTORE_HANDLE, DWORD, DWORD, const void*)> g_setStruct;
Bound<void(char***)> g_freeArray;
Bound<void(char**)> g_freeString;
// From here to g_getArrayData the exports are optional: an older or smaller library still loads
// without them, so their forwarders must test the slot before calling.
Bound<void*(CFGSTORE_HANDLE, DWORD, DWORD)> g_getData;
Bound<int(CFGSTORE_HANDLE, DWORD, DWORD, void*)> g_setData;
Bound<void(void**)> g_freeData;
Bound<int(void*, DWORD, const char*)> g_addString;
Bound<int(void*, DWORD, const char*)> g_deleteString;
Bound<int(void*, DWORD)> g_deleteSome;
Bound<char**(void*, DWORD, DWORD)> g_getArrayData;
Bound<int(CFGSTORE_HANDLE, DWORD, DWORD, const void*, DWORD, DWORD)> g_setStructArray;
Bound<int(CFGSTORE_HANDLE, DWORD, DWORD, void**, DWORD*)> g_getStructArray;
Bound<int(DWORD, DWORD, void**)> g_freeStructArray;

// In binding order; R required, O optional. The task program's build binds no struct functions.
const common::ExportEntry kExports[] = {
    {"CfgStore_Open", &g_open.slot, true},
    {"CfgStore_Close", &g_close.slot, true},
    {"CfgStore_ReadConfigFile", &g_read.slot, true},
    {"CfgStore_SaveConfigFile", &g_save.slot, true},
    {"CfgStore_GetDefaultConfig", &g_defaults.slot, true},
    {"CfgStore_GetConfigState", &g_state.slot, true},
    {"CfgStore_GetDWORD", &g_getDword.slot, true},
    {"CfgStore_GetString", &g_getString.slot, true},
    {"CfgStore_GetArray", &g_getArray.slot, true},
    {"CfgStore_SetDWORD", &g_setDword.slot, true},
    {"CfgStore_SetString", &g_setString.slot, true},
    {"CfgStore_SetArray", &g_setArray.slot, true},
#if defined(COMMON_VARIANT_MANAGER)
    {"CfgStore_GetStruct", &g_getStruct.slot, true},
    {"CfgStore_SetStruct", &g_setStruct.slot, true},
#endif
    {"CfgStore_FreeArray", &g_freeArray.slot, true},
    {"CfgStore_FreeString", &g_freeString.slot, true},
    {"CfgStore_GetData", &g_getData.slot, false},
    {"CfgStore_SetData", &g_setData.slot, false},
    {"CfgStore_FreeData", &g_freeData.slot, false},
    {"CfgStore_AddStringData", &g_addString.slot, false},
    {"CfgStore_DeleteStringData", &g_deleteString.slot, false},
    {"CfgStore_DeleteSomeStringsData", &g_deleteSome.slot, false},
    {"CfgStore_GetArrayData", &g_getArrayData.slot, false},
    {"CfgStore_SetStructArray", &g_setStructArray.slot, true},
    {"CfgStore_GetStructArray", &g_getStructArray.slot, true},
    {"CfgStore_FreeStructArray", &g_freeStructArray.slot, true},
};

// Process-wide: the library (published last), the default handle, the lock of the initialise.
std::atomic<HMODULE> g_library{nullptr};
// Stays null when initialise is told not to open a handle, and becomes null again in
// CFGSTORE_MOD_Finalizar.
std::atomic<CFGSTORE_HANDLE> g_default{nullptr};
common::LoaderLock g_lock;

// Can still return null when no default handle is open, and the library then receives that null.
CFGSTORE_HANDLE OrDefault(CFGSTORE_HANDLE h) {
    return h ? h : g_default.load(std::memory_order_acquire);
}

// True only once an initialise has run to its end, because g_library is stored after the slots and
// the default handle are ready.
bool Bound_() {
    return g_library.load(std::memory_order_acquire) != nullptr;
}

// The library's path: a given text unchanged, else the module's folder; "CfgStore.dll" appended
// to a folder. False when no folder can be had.
bool LibraryPath(HMODULE module, const char* path, const char* moduleName, std::string& out) {
    // A given path counts as a folder only if it ends in a backslash: "D:\cfg\" gets the file name
    // appended, while "D:\cfg" is taken as the library file itself. An empty path stays empty.
    if (path) {
        out = path;
    } else {
        char folder[MAX_PATH + 1] = {};
        if (!GetModuleDir(module, folder, moduleName))
            return false;
        out = folder;
    }
    // No separator is added for the module's folder, so the text from GetModuleDir has to end in
    // one already.
    if (!path || (!out.empty() && out.back() == '\\'))
        out += kCfgStoreFile;
    return true;
}

} // namespace

// Returns 0 when the library is ready and 1 on any failure. Calls are not counted: a second call
// returns 0 and ignores its arguments, and a single CFGSTORE_MOD_Finalizar undoes them all.
int CFGSTORE_MOD_Inicializar(HMODULE module, const char* path, int flags, const char* moduleName) {
    common::LoaderLockGuard guard(g_lock);
    if (!guard.held())
        return 1;
    // Tested under the lock, so a thread that waited for another's initialise finds the library
    // published and does not load it twice.
    if (Bound_())
        return 0;
    std::string full;
    if (!LibraryPath(module, path, moduleName, full))
        return 1;
    HMODULE library = common::LoadAndBindExports(full.c_str(), kExports, std::size(kExports));
    if (!library)
        return 1;
    // With kCfgStoreNoDefaultHandle set, callers must pass handles of their own, as a null one has
    // nothing to fall back on.
    if (!(flags & kCfgStoreNoDefaultHandle)) {
        CFGSTORE_HANDLE h = g_open.get()();
        if (!h) {
            // The slots are emptied before the library goes, so none is left pointing into
            // unloaded code. g_library was not yet set, so a later call can try again from the
            // start.
            common::ClearExports(kExports, std::size(kExports));
            FreeLibrary(library);
            return 1;
        }
        // Stored before g_library, so a thread that sees the library as bound also sees its
        // default handle.
        g_default.store(h, std::memory_order_release);
    }
    g_library.exchange(library, std::memory_order_acq_rel);
    return 0;
}

// Returns 0 when nothing is loaded, otherwise the result of FreeLibrary. Handles and function
// pointers obtained earlier must not be used afterwards.
BOOL CFGSTORE_MOD_Finalizar() {
    HMODULE library = g_library.load(std::memory_order_acquire);
    if (!library)
        return 0;
    // The exchange takes the handle out in one step, so it cannot be fetched again as the default
    // while it is being closed.
    CFGSTORE_HANDLE h = g_default.exchange(nullptr, std::memory_order_acq_rel);
    // Closing needs both the slot and the loaded code, so it comes before ClearExports and
    // FreeLibrary.
    if (h && g_close)
        g_close.get()(h);
    g_library.store(nullptr, std::memory_order_release);
    common::ClearExports(kExports, std::size(kExports));
    return FreeLibrary(library);
}

// The values are matched to the members of CfgStoreFunctions by position, so both orders must
// change together. The result is a copy of the slots at this moment: entries for unbound exports
// are null, and the others are valid only until the library is unloaded.
CfgStoreFunctions CFGSTORE_MOD_Funciones() {
    return {g_open.get(),           g_close.get(),          g_read.get(),
            g_save.get(),           g_defaults.get(),       g_state.get(),
            g_getDword.get(),       g_getString.get(),      g_getArray.get(),
            g_setDword.get(),       g_setString.get(),      g_setArray.get(),
            g_getStruct.get(),      g_setStruct.get(),      g_freeArray.get(),
            g_freeString.get(),     g_getData.get(),        g_setData.get(),
            g_freeData.get(),       g_addString.get(),      g_deleteString.get(),
            g_deleteSome.get(),     g_getArrayData.get(),   g_setStructArray.get(),
            g_getStructArray.get(), g_freeStructArray.get()};
}

// The handle still belongs to this loader, which closes it in CFGSTORE_MOD_Finalizar; callers must
// not close it.
CFGSTORE_HANDLE CFGSTORE_MOD_DefaultHandle() {
    return g_default.load(std::memory_order_acquire);
}

int CFGSTORE_MOD_ReadConfigFile(CFGSTORE_HANDLE h, const char* path, const char* defaultsFolder) {
    return g_read.get()(OrDefault(h), path, defaultsFolder);
}

int CFGSTORE_MOD_SaveConfigFile(CFGSTORE_HANDLE h, const char* path) {
    return g_save.get()(OrDefault(h), path);
}

DWORD CFGSTORE_MOD_GetDWORD(CFGSTORE_HANDLE h, DWORD section, DWORD item) {
    return g_getDword.get()(OrDefault(h), section, item);
}

char* CFGSTORE_MOD_GetString(CFGSTORE_HANDLE h, DWORD section, DWORD item) {
    return g_getString.get()(OrDefault(h), section, item);
}

char** CFGSTORE_MOD_GetArray(CFGSTORE_HANDLE h, DWORD section, DWORD item) {
    return g_getArray.get()(OrDefault(h), section, item);
}

int CFGSTORE_MOD_SetDWORD(CFGSTORE_HANDLE h, DWORD section, DWORD item, DWORD value) {
    return g_setDword.get()(OrDefault(h), section, item, value);
}

// Only a null address is skipped; an address holding a null array is passed on to the library.
void CFGSTORE_MOD_FreeArray(char*** array) {
    if (array)
        g_freeArray.get()(array);
}

void CFGSTORE_MOD_FreeString(char** text) {
    if (text)
        g_freeString.get()(text);
}

// Null also comes back when the library lacks this optional export, not only when the library
// itself returns it.
void* CFGSTORE_MOD_GetData(CFGSTORE_HANDLE h, DWORD section, DWORD item) {
    return g_getData ? g_getData.get()(OrDefault(h), section, item) : nullptr;
}

int CFGSTORE_MOD_SetData(CFGSTORE_HANDLE h, DWORD section, DWORD item, void* data) {
    return g_setData ? g_setData.get()(OrDefault(h), section, item, data) : 0;
}

// Unlike CFGSTORE_MOD_FreeArray, this tests the slot and not the argument, so a null address
// reaches the library.
void CFGSTORE_MOD_FreeData(void** data) {
    if (g_freeData)
        g_freeData.get()(data);
}

// Works on a data block instead of a handle, so the default handle plays no part.
char** CFGSTORE_MOD_GetArrayData(void* data, DWORD list, DWORD withCompressed) {
    return g_getArrayData ? g_getArrayData.get()(data, list, withCompressed) : nullptr;
}

// When the slot is empty the result is 0 and neither elements nor count is written, so callers
// should set both beforehand.
int CFGSTORE_MOD_GetStructArray(CFGSTORE_HANDLE h, DWORD section, DWORD item, void** elements,
                                DWORD* count) {
    return g_getStructArray ? g_getStructArray.get()(OrDefault(h), section, item, elements, count)
                            : 0;
}

int CFGSTORE_MOD_FreeStructArray(DWORD section, DWORD item, void** elements) {
    return g_freeStructArray ? g_freeStructArray.get()(section, item, elements) : 0;
}

#if defined(COMMON_VARIANT_TASK)
// Each handle opened here belongs to the caller and is not recorded as the default. Close it with
// CFGSTORE_MOD_Close before CFGSTORE_MOD_Finalizar, which closes only the default one.
CFGSTORE_HANDLE CFGSTORE_MOD_Open() {
    return g_open.get()();
}

// Not for the default handle: g_default would keep the closed value and CFGSTORE_MOD_Finalizar
// would close it again.
void CFGSTORE_MOD_Close(CFGSTORE_HANDLE h) {
    if (h)
        g_close.get()(h);
}

int CFGSTORE_MOD_GetDefaultConfig(CFGSTORE_HANDLE h, const char* folder) {
    return g_defaults.get()(OrDefault(h), folder);
}

int CFGSTORE_MOD_GetConfigState(CFGSTORE_HANDLE h) {
    return g_state.get()(OrDefault(h));
}

int CFGSTORE_MOD_SetString(CFGSTORE_HANDLE h, DWORD section, DWORD item, const char* text) {
    return g_setString.get()(OrDefault(h), section, item, text);
}

int CFGSTORE_MOD_SetArray(CFGSTORE_HANDLE h, DWORD section, DWORD item, char** array) {
    return g_setArray.get()(OrDefault(h), section, item, array);
}

int CFGSTORE_MOD_SetStructArray(CFGSTORE_HANDLE h, DWORD section, DWORD item, const void* elements,
                                DWORD count, DWORD elementSize) {
    return g_setStructArray
               ? g_setStructArray.get()(OrDefault(h), section, item, elements, count, elementSize)
               : 0;
}

// A missing export gives 11 here and in the two delete calls below, where the other forwarders
// give 0 or null.
int CFGSTORE_MOD_AddStringData(void* data, DWORD selector, const char* text) {
    return g_addString ? g_addString.get()(data, selector, text) : 11;
}

int CFGSTORE_MOD_DeleteStringData(void* data, DWORD selector, const char* text) {
    return g_deleteString ? g_deleteString.get()(data, selector, text) : 11;
}

int CFGSTORE_MOD_DeleteSomeStringsData(void* data, DWORD selector) {
    return g_deleteSome ? g_deleteSome.get()(data, selector) : 11;
}
#endif
