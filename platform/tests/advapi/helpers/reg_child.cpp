// Child program of the registry's multi-process tests. Commands:
//   reg_child write <key> <prefix> <count>  writes DWORD values <prefix><i> = i under HKLM\<key>,
//                                           one transaction each, printing i after each commit
//   reg_child set <key> <name> <text>       writes one REG_SZ value
//   reg_child read <key> <name>             prints a REG_SZ value
//   reg_child delete <key> <name>           deletes one value
// Exit code: 0, or the registry error that stopped it.
#include "platform/win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4)
        return 87;
    std::string cmd = argv[1];
    HKEY k;
    LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, argv[2], 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS)
        return static_cast<int>(rc);
    if (cmd == "write" && argc == 5) {
        long count = std::strtol(argv[4], nullptr, 10);
        for (long i = 0; i < count; ++i) {
            DWORD v = static_cast<DWORD>(i);
            std::string name = argv[3] + std::to_string(i);
            rc = RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                                sizeof v);
            if (rc != ERROR_SUCCESS)
                return static_cast<int>(rc);
            std::printf("%ld\n", i);
            std::fflush(stdout);
        }
    } else if (cmd == "set" && argc == 5) {
        rc = RegSetValueExA(k, argv[3], 0, REG_SZ, reinterpret_cast<const BYTE*>(argv[4]),
                            static_cast<DWORD>(std::strlen(argv[4]) + 1));
    } else if (cmd == "delete") {
        rc = RegDeleteValueA(k, argv[3]);
    } else if (cmd == "read") {
        char buf[512];
        DWORD size = sizeof buf;
        rc = RegQueryValueExA(k, argv[3], nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
        if (rc == ERROR_SUCCESS)
            std::printf("%s", buf);
    } else {
        rc = ERROR_INVALID_PARAMETER;
    }
    RegCloseKey(k);
    return static_cast<int>(rc);
}
