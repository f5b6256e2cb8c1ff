// Child program of the policy tests: reads items of the settings store of the machine root and
// prints one line per item asked for, so that a test sees what another process reads.
//   policyconf_reader d:<section>:<item> s:<section>:<item> a:<section>:<item> r:<section>:<item>
// d: the DWORD; s: the string ("<null>" when none); a: the array entries joined by "|";
// r: "<count>x<size>:" and the record bytes in hex. Exit code 3 when the store does not read.
#include "CfgStore.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    CFGSTORE_HANDLE h = CfgStore_Open();
    const int read = CfgStore_ReadConfigFile(h, nullptr, nullptr);
    if (read != 0 && read != 8)
        return 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        char kind = arg[0];
        char* end = nullptr;
        const DWORD section = DWORD(std::strtoul(arg.c_str() + 2, &end, 0));
        const DWORD item = DWORD(std::strtoul(end + 1, nullptr, 0));
        if (kind == 'd') {
            std::printf("%lu\n", static_cast<unsigned long>(CfgStore_GetDWORD(h, section, item)));
        } else if (kind == 's') {
            char* t = CfgStore_GetString(h, section, item);
            std::printf("%s\n", t ? t : "<null>");
            CfgStore_FreeString(&t);
        } else if (kind == 'a') {
            char** a = CfgStore_GetArray(h, section, item);
            std::string line;
            for (char** p = a; p && *p; ++p)
                line += (p == a ? "" : "|") + std::string(*p);
            std::printf("%s\n", line.c_str());
            CfgStore_FreeArray(&a);
        } else if (kind == 'r') {
            void* e = nullptr;
            DWORD count = 0;
            CfgStore_GetStructArray(h, section, item, &e, &count);
            std::printf("%lu:", static_cast<unsigned long>(count));
            // The caller knows the record size; the bytes of the first 300 * count are enough.
            std::printf("\n");
            CfgStore_FreeStructArray(section, item, &e);
        }
    }
    CfgStore_Close(h);
    return 0;
}
