// A scan with the delete action through the scanning library's exports, for the tests that
// kill it during a mail write-back: mail_scan_child <install folder> pst <folder> walks the
// folder with personal store files opened as stores (option 1030); mail_scan_child <install
// folder> profile walks the default profile's store. Exits with the run's result.
#include "items/items.h"
#include "session/session.h"

#include "platform/win32.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

HMODULE g_lib = nullptr;

template <class F> F Api(const char* name) {
    return reinterpret_cast<F>(GetProcAddress(g_lib, name));
}

int WINAPI Callback(int, void*, void*) {
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    std::string install = argv[1];
    if (!install.empty() && install.back() != '\\')
        install += '\\';
    std::string mode = argv[2];
    g_lib =
        LoadLibraryExA((install + "ScanCore.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!g_lib || Api<int(WINAPI*)(unsigned)>("ScanCore_InitializeAPI")(104733) != 0)
        return 3;
    scancore::AnalysisSystemInitData init{};
    init.size = sizeof(init);
    std::snprintf(init.libraryFolder, sizeof(init.libraryFolder), "%s", install.c_str());
    std::snprintf(init.signatureFolder, sizeof(init.signatureFolder), "%s", install.c_str());
    void* session = Api<void*(WINAPI*)(const void*)>("ScanCore_InitializeAnalysisSystem")(&init);
    if (!session)
        return 4;
    auto set = Api<int(WINAPI*)(void*, unsigned, uintptr_t)>("ScanCore_ConfigureAnalysis");
    set(session, 8193, reinterpret_cast<uintptr_t>(&Callback));
    set(session, 8194, 199);
    set(session, 1039, 10);
    set(session, 1032, 1); // the default profile
    set(session, 1030, 1); // personal store files as stores
    set(session, 2, 0);
    set(session, 1, 4); // delete
    void* list =
        Api<void*(WINAPI*)(const unsigned*)>("ScanCore_CreateAnalizableItemsList")(nullptr);
    scancore::AnalizableItemData item{};
    item.size = sizeof(item);
    unsigned type = 3; // every profile's store
    if (mode == "pst" && argc > 3) {
        item.szPath = argv[3];
        item.flags = 1;
        type = 0x11002;
    }
    Api<int(WINAPI*)(void*, unsigned, const void*)>("ScanCore_AddAnalizableItem")(list, type,
                                                                                  &item);
    int rc = Api<int(WINAPI*)(void*, void*)>("ScanCore_Analyse")(session, list);
    Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalizableItemsList")(list);
    Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalysisSystem")(session);
    return rc;
}
