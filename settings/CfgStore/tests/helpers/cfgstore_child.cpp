// Child program of the settings store tests: saves or reads the settings files of a folder in
// a loop, under the store's own locks.
//   cfgstore_child save <folder> <first> <count> [<progress file>]  count 0: without end
//   cfgstore_child read <folder> <count>
// A save writes the same number into the first and the last section of the file (job item 0x9,
// quarantine item 0x110001), so a reader that meets a torn file sees them differ. Exit codes:
// 0 done, 2 a save failed, 3 a read did not load the main or backup file, 4 a torn file.
#include "CfgStore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4)
        return 64;
    std::string mode = argv[1];
    const char* folder = argv[2];
    if (mode == "save" && argc >= 5) {
        unsigned first = unsigned(std::strtoul(argv[3], nullptr, 10));
        unsigned count = unsigned(std::strtoul(argv[4], nullptr, 10));
        const char* progress = argc >= 6 ? argv[5] : nullptr;
        for (unsigned i = first; count == 0 || i < first + count; ++i) {
            CFGSTORE_HANDLE h = CfgStore_Open();
            int read = CfgStore_ReadConfigFile(h, folder, nullptr);
            if (read != 0 && read != 8)
                return 3;
            CfgStore_SetDWORD(h, 0x1001, 0x9, i);
            CfgStore_SetDWORD(h, 0x200D, 0x110001, i);
            if (CfgStore_SaveConfigFile(h, folder) != 0)
                return 2;
            CfgStore_Close(h);
            if (progress) {
                // Written aside and renamed, so a kill never leaves it half written.
                std::string aside = std::string(progress) + ".new";
                if (FILE* f = std::fopen(aside.c_str(), "w")) {
                    std::fprintf(f, "%u\n", i);
                    std::fclose(f);
                    std::rename(aside.c_str(), progress);
                }
            }
        }
        return 0;
    }
    if (mode == "read") {
        unsigned count = unsigned(std::strtoul(argv[3], nullptr, 10));
        for (unsigned i = 0; i < count; ++i) {
            CFGSTORE_HANDLE h = CfgStore_Open();
            int read = CfgStore_ReadConfigFile(h, folder, nullptr);
            DWORD a = CfgStore_GetDWORD(h, 0x1001, 0x9);
            DWORD b = CfgStore_GetDWORD(h, 0x200D, 0x110001);
            CfgStore_Close(h);
            if (read != 0)
                return 3;
            if (a != b) {
                std::fprintf(stderr, "torn: job 0x9 = %u, quarantine 0x110001 = %u\n", a, b);
                return 4;
            }
        }
        return 0;
    }
    return 64;
}
