// Child program of the on-demand scan tests. Usage:
//   ds_child task <scanId> <k> <items> <progress> <create|join> [counter]
//       builds its part of the scan map, writes its total progress and adds `counter` to
//       index 1 of the counters, then sleeps until it is ended
//   ds_child lock <name> <key>       opens the map, takes the sector lock, writes 1 into sector
//                                    key+1 and sleeps holding it
//   ds_child increment <name> <key> <n>   n increments; exit 0 when all succeeded
//   ds_child corrupt <name>          sets the first directory entry's offset into the header
//   ds_child sleep <ms>              sleeps (the session's shell of the launch tests)
//   ds_child connection <install folder without trailing backslash> <scanId> <1 master|0 follower>
//                                    the connection test over the installed settings; the
//                                    exit code is 10 + the connection kind
#include "common/cfgstore_mod.h"
#include "common/demandscan_api.h"
#include "connection.h"
#include "scan_map_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace demandscan;

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const char* command = argv[1];
    if (std::strcmp(command, "sleep") == 0) {
        Sleep(std::atoi(argv[2]));
        return 0;
    }
    if (std::strcmp(command, "connection") == 0 && argc >= 5) {
        const std::string folder = std::string(argv[2]) + "\\";
        if (CFGSTORE_MOD_Inicializar(nullptr, folder.c_str(), 0, "ds_child") != 0)
            return 3;
        CFGSTORE_HANDLE store = CFGSTORE_MOD_DefaultHandle();
        const int read = CFGSTORE_MOD_ReadConfigFile(store, "", nullptr);
        int code = 4;
        if (read == 0 || read == 8)
            code = 10 + int(ConnectionTest(store, argv[3], false)
                                .ComprobarConexion(std::strcmp(argv[4], "1") == 0));
        CFGSTORE_MOD_Finalizar();
        return code;
    }
    CStaticFileMap map;
    if (std::strcmp(command, "task") == 0 && argc >= 7) {
        uint32_t k = std::atoi(argv[3]), items = std::atoi(argv[4]), progress = std::atoi(argv[5]);
        bool create = std::strcmp(argv[6], "create") == 0;
        bool ok = create ? dstest::CreateTaskMap(map, argv[2], k, items)
                         : dstest::JoinTaskMap(map, argv[2], k, items);
        if (!ok)
            return 3;
        map.WriteU32(kSidBaseTotalProgress + k, progress);
        if (argc >= 8) {
            DEMANDSCAN_CONTADORES c{};
            uint32_t length = sizeof c;
            map.LockSector(kSidCounters, 250);
            map.ReadSector(kSidCounters, 0, &c, &length);
            c.value[1] += std::atoi(argv[7]);
            map.WriteSector(kSidCounters, 0, &c, &length);
            map.UnlockSector(kSidCounters);
        }
        Sleep(120000);
        return 0;
    }
    if (!map.OpenMap(argv[2], false, FILE_MAP_ALL_ACCESS))
        return 4;
    if (std::strcmp(command, "lock") == 0 && argc >= 4) {
        uint32_t key = std::atoi(argv[3]);
        if (!map.LockSector(key, 1000))
            return 5;
        map.WriteU32(key + 1, 1);
        Sleep(120000);
        return 0;
    }
    if (std::strcmp(command, "increment") == 0 && argc >= 5) {
        uint32_t key = std::atoi(argv[3]);
        int n = std::atoi(argv[4]);
        for (int i = 0; i < n; ++i)
            if (!map.IncrementSector(key))
                return 6;
        return 0;
    }
    if (std::strcmp(command, "corrupt") == 0) {
        reinterpret_cast<MapHeader*>(map.View())->entries[0].offset = 12;
        return 0;
    }
    return 2;
}
