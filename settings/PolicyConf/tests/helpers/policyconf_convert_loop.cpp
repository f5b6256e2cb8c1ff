// Child program of the policy tests: loads PolicyConf.dll from the install folder ("Dir" of the
// product key) and converts one policy file again and again.
//   policyconf_convert_loop <config type> <policy path> <count>   count 0: without end
// Exit codes: 0 every conversion gave 0, 2 one did not, 3 the library did not load.
#include "platform/win32.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4)
        return 64;
    char dir[MAX_PATH] = {};
    DWORD size = sizeof dir;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\Qimra Shield Basic", 0,
                      KEY_READ, &key) != ERROR_SUCCESS ||
        RegQueryValueExA(key, "Dir", nullptr, nullptr, reinterpret_cast<BYTE*>(dir), &size) !=
            ERROR_SUCCESS)
        return 3;
    RegCloseKey(key);
    HMODULE m = LoadLibraryA((std::string(dir) + "PolicyConf.dll").c_str());
    if (!m)
        return 3;
    auto init = reinterpret_cast<int (*)()>(GetProcAddress(m, "PolicyConf_Initialize"));
    auto parse = reinterpret_cast<int (*)(int, const char*, const char*)>(
        GetProcAddress(m, "PolicyConf_ParseConfigFile"));
    auto fin = reinterpret_cast<int (*)()>(GetProcAddress(m, "PolicyConf_Finalize"));
    if (!init || !parse || !fin)
        return 3;
    init();
    const int type = std::atoi(argv[1]);
    const unsigned count = unsigned(std::strtoul(argv[3], nullptr, 10));
    int code = 0;
    for (unsigned i = 0; count == 0 || i < count; ++i)
        if (parse(type, argv[2], nullptr) != 0)
            code = 2;
    fin();
    return code;
}
