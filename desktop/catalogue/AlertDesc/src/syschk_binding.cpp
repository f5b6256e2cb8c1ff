/*
 * Loads QmSysChk.dll from the program's own folder when first acquired, and shares it among its
 * users by a count that unloads it with the last release. AcquireSysChk, ReleaseSysChk and
 * SysChkLoaded work under the lock of one process-wide Binding. SysChkCount and SysChkName read
 * the entry table without that lock, so a caller must hold a successful acquire for as long as it
 * uses them.
 */
#include "syschk_binding.h"

#include "platform/win32.h"

#include <mutex>

namespace alertdesc {
namespace {

constexpr const char* kExports[17] = {
    "QMSYSCHK_FindFirst",
    "QMSYSCHK_FindNext",
    "QMSYSCHK_FindClose",
    "QMSYSCHK_Execute",
    "QMSYSCHK_GetVulnerabilitiesList",
    "QMSYSCHK_GetNumberVulnerabilities",
    "QMSYSCHK_GetVulnerabilityData",
    "QMSYSCHK_GetVulnerabilityDWORDData",
    "QMSYSCHK_GetVulnerabilityStringData",
    "QMSYSCHK_GetNumberExploits",
    "QMSYSCHK_GetExploitData",
    "QMSYSCHK_GetExploitDWORDData",
    "QMSYSCHK_GetExploitStringData",
    "QMSYSCHK_FreeString",
    "QMSYSCHK_FreeExploit",
    "QMSYSCHK_FreeVulnerability",
    "QMSYSCHK_FreeVulnerabilitiesList",
};
// Positions in kExports, and so in Binding::entry. Inserting or reordering names there shifts
// them, and a call would then go through the wrong signature.
enum { kNumber = 5, kData = 6, kString = 8, kFreeString = 13, kFreeItem = 15 };

typedef int32_t (*NumberFn)(const void*);
typedef int32_t (*DataFn)(const void*, int32_t, void**, uint32_t*);
typedef int32_t (*StringFn)(void*, int32_t, char**);
typedef int32_t (*FreeStringFn)(char**);
typedef int32_t (*FreeItemFn)(void**);

struct Binding {
    std::mutex lock;
    HMODULE module = nullptr;
    FARPROC entry[17] = {};
    int users = 0;
};

Binding& Sys() {
    static Binding b;
    return b;
}

// The entries are cleared along with the module because their addresses are dead once the library
// is gone.
void Unload(Binding& b) {
    if (b.module)
        FreeLibrary(b.module);
    b.module = nullptr;
    for (FARPROC& p : b.entry)
        p = nullptr;
}

bool Load(Binding& b) {
    char path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A return equal to the buffer size means the path was cut short, so it is refused like a
    // failure.
    if (n == 0 || n >= MAX_PATH)
        return false;
    std::string file(path, n);
    size_t cut = file.rfind('\\');
    std::string folder = cut == std::string::npos ? std::string() : file.substr(0, cut + 1);
    std::string library = folder + "QmSysChk.dll";
    // With a full path, this flag makes Windows look for the library's own dependencies in its
    // folder rather than the program's.
    HMODULE m = LoadLibraryExA(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m)
        return false;
    b.module = m;
    for (int i = 0; i < 17; ++i) {
        b.entry[i] = GetProcAddress(m, kExports[i]);
        // One missing export undoes the whole load, so a loaded module has all 17 entries.
        if (!b.entry[i]) {
            Unload(b);
            return false;
        }
    }
    return true;
}

} // namespace

bool AcquireSysChk() {
    Binding& b = Sys();
    std::lock_guard<std::mutex> g(b.lock);
    // A failed load leaves the count alone, so only a true result may be paired with
    // ReleaseSysChk.
    if (!b.module && !Load(b))
        return false;
    ++b.users;
    return true;
}

void ReleaseSysChk() {
    Binding& b = Sys();
    std::lock_guard<std::mutex> g(b.lock);
    if (b.users > 0 && --b.users == 0)
        Unload(b);
}

bool SysChkLoaded() {
    Binding& b = Sys();
    std::lock_guard<std::mutex> g(b.lock);
    return b.module != nullptr;
}

int32_t SysChkCount(const void* list) {
    Binding& b = Sys();
    auto fn = reinterpret_cast<NumberFn>(b.entry[kNumber]);
    return b.module && fn ? fn(list) : 0;
}

std::string SysChkName(const void* list, int32_t index) {
    Binding& b = Sys();
    auto data = reinterpret_cast<DataFn>(b.entry[kData]);
    auto text = reinterpret_cast<StringFn>(b.entry[kString]);
    auto freeText = reinterpret_cast<FreeStringFn>(b.entry[kFreeString]);
    auto freeItem = reinterpret_cast<FreeItemFn>(b.entry[kFreeItem]);
    if (!b.module || !data || !text || !freeText || !freeItem)
        return {};
    void* item = nullptr;
    uint32_t extra = 0;
    std::string name;
    // A status of 0 means success. Without an item there is nothing to free and the name stays
    // empty.
    if (data(list, index, &item, &extra) == 0 && item) {
        char* s = nullptr;
        if (text(item, 1, &s) == 0 && s)
            name = s;
        // Text and item go back through the library's own free functions, after the text has been
        // copied into name.
        freeText(&s);
        freeItem(&item);
    }
    return name;
}

} // namespace alertdesc
