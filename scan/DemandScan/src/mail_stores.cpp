/*
 * Builds the list of the user's mail stores as scan items. ObtenerListaCorreo obtains a set of
 * version flags, from the system version or from KLTOE, lets MailPlatformOfFlags turn them into a
 * platform and kind, and then asks MailStoreCfg about Outlook separately. Both libraries are
 * loaded from the install folder for one query and freed again, and a missing one just adds no
 * item.
 */
#include "mail_stores.h"

#include "common/os_info.h"
#include "common/registry_helpers.h"

#include "platform/win32.h"

#include <cstdio>
#include <string>

namespace demandscan {

const char* const kKltoeExports[kKltoeExportCount] = {
    "OE_ObtenerCarpetas",    "OE_ObtenerCarpetaDeEntryID", "OE_ObtenerCarpetasPrincipales",
    "OE_ObtenerSubCarpetas", "OE_ObtenerMensajes",         "OE_ObtenerVersionOE",
    "OE_ObtenerIdentities",  "OE_LiberarIdentities",       "OE_IniciarIdentities",
    "OE_CrearReglaSpam",     "OE_GuardarMensajeTCP",       "OE_GetMessageByEID",
};

namespace {

constexpr uint32_t kOsVista = 256;

std::string InstallFile(const char* file) {
    char dir[MAX_PATH + 1] = "";
    if (!GetProductDir(dir, MAX_PATH) || !dir[0])
        return {};
    std::string path = dir;
    if (path.back() != '\\')
        path += '\\';
    return path + file;
}

// OE_ObtenerVersionOE of a KLTOE that has all its exports; 0 otherwise.
int KltoeVersionFlags() {
    std::string path = InstallFile("KLTOE.dll");
    if (path.empty())
        return 0;
    // The altered search path makes Windows look for the library's own dependencies in its folder
    // instead of the folder of the running program.
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return 0;
    int flags = 0;
    bool complete = true;
    for (const char* name : kKltoeExports)
        complete = complete && GetProcAddress(module, name) != nullptr;
    if (complete) {
        auto version = reinterpret_cast<int (*)()>(GetProcAddress(module, "OE_ObtenerVersionOE"));
        flags = version();
    }
    FreeLibrary(module);
    return flags;
}

bool OutlookInstalled() {
    std::string path = InstallFile("MailStoreCfg.dll");
    if (path.empty())
        return false;
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return false;
    auto query = reinterpret_cast<int (*)(uint32_t*)>(
        GetProcAddress(module, "MailStoreCfg_GetOutlookVersion"));
    uint32_t version = 0;
    // Only the return code 0 counts as installed; the version itself is dropped.
    bool installed = query && query(&version) == 0;
    FreeLibrary(module);
    return installed;
}

} // namespace

bool MailPlatformOfFlags(int flags, uint32_t* platform, uint32_t* kind) {
    static const struct {
        int flag;
        uint32_t platform;
    } kOrder[] = {{1, 1}, {0x10, 7}, {2, 4}, {4, 5}, {8, 6}, {0x20, 8}};
    // The order of the table is the priority, and the first flag found wins: flags 0x22 give
    // platform 4 and kind 1, because 2 stands before 0x20.
    for (const auto& entry : kOrder)
        if (flags & entry.flag) {
            *platform = entry.platform;
            *kind = entry.platform == 8 ? 3 : 1;
            return true;
        }
    return false;
}

bool ObtenerListaCorreo(std::vector<DEMANDSCAN_ITEM>* out) {
    out->clear();
    OSInfo os{};
    // On this system code KLTOE is not loaded at all: the fixed value 16 is flag 0x10, which
    // becomes platform 7.
    int flags = GetOSInfo(&os) && os.osCode == kOsVista ? 16 : KltoeVersionFlags();
    uint32_t platform = 0, kind = 0;
    if (MailPlatformOfFlags(flags, &platform, &kind)) {
        out->push_back({kItemMailStore, nullptr, kind, platform});
        // Flag 0x20 may accompany another one: 0x22 gives platform 4 and then platform 8. With
        // 0x20 alone the table has already chosen 8, and this test keeps it from being listed
        // twice.
        if (platform != 8 && (flags & 0x20))
            out->push_back({kItemMailStore, nullptr, 3, 8});
    }
    if (OutlookInstalled())
        out->push_back({kItemMailStore, nullptr, 2, 0});
    return !out->empty();
}

} // namespace demandscan
