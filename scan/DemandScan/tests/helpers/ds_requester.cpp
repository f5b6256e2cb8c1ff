// A requester of the launch tests: loads DemandScan.dll from the install folder and asks for
// one scan. Usage: ds_requester <folder without trailing backslash> <scanId> <hidden> <config|->
// <holdMs> [type:path]...
// ("type:" alone for an item without path). The exit code is 10 + the result of
// DemandScan_ProcesarAnalisis; holdMs keeps the process (and what it holds) before Finalize.
#include "common/demandscan_api.h"

#include "platform/win32.h"

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 6)
        return 2;
    std::string library = std::string(argv[1]) + "\\DemandScan.dll";
    HMODULE m = LoadLibraryA(library.c_str());
    if (!m)
        return 3;
    auto init =
        reinterpret_cast<DemandScan_Initialize_t*>(GetProcAddress(m, "DemandScan_Initialize"));
    auto config = reinterpret_cast<DemandScan_AnadirConfiguracionProceso_t*>(
        GetProcAddress(m, "DemandScan_AnadirConfiguracionProceso"));
    auto add =
        reinterpret_cast<DemandScan_AnadirItem_t*>(GetProcAddress(m, "DemandScan_AnadirItem"));
    auto process = reinterpret_cast<DemandScan_ProcesarAnalisis_t*>(
        GetProcAddress(m, "DemandScan_ProcesarAnalisis"));
    auto finish =
        reinterpret_cast<DemandScan_Finalize_t*>(GetProcAddress(m, "DemandScan_Finalize"));
    if (!init || !config || !add || !process || !finish)
        return 4;
    init();
    DEMANDSCAN_DATOS_ANALISIS request{};
    std::strcpy(request.scanId, argv[2]);
    request.hidden = std::atoi(argv[3]);
    if (std::strcmp(argv[4], "-") != 0)
        std::strcpy(request.configFile, argv[4]);
    if (!config(&request))
        return 5;
    for (int i = 6; i < argc; ++i) {
        char* colon = std::strchr(argv[i], ':');
        if (!colon)
            return 6;
        DEMANDSCAN_ITEM item{uint32_t(std::atoi(argv[i])), colon[1] ? colon + 1 : nullptr, 0, 0};
        if (!add(&item))
            return 7;
    }
    bool result = process();
    Sleep(std::atoi(argv[5]));
    finish();
    return 10 + (result ? 1 : 0);
}
