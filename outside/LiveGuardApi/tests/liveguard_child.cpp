// Child of the resident-protection stand-in tests: loads the library given by its Windows path,
// opens resident 9 and sends a 528-byte configuration block of type 7 filled with the byte given
// in hexadecimal. Ends with the library's result (100 when it cannot be loaded).
#include "common/liveguard_exports.h"
#include "platform/win32.h"

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3)
        return 99;
    HMODULE library = LoadLibraryExA(argv[1], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    auto open = library ? reinterpret_cast<int(WINAPI*)(LIVEGUARD_PARAMS_W2)>(
                              GetProcAddress(library, "KltRes_Open"))
                        : nullptr;
    auto send = library ? reinterpret_cast<int(WINAPI*)(LIVEGUARD_PARAMS_W4)>(
                              GetProcAddress(library, "KltRes_SendConfiguration"))
                        : nullptr;
    if (!open || !send)
        return 100;
    DWORD handle = 0;
    int r = open(9, reinterpret_cast<KltResWord>(&handle));
    if (r != 0)
        return r;
    unsigned char block[528];
    std::memset(block, static_cast<int>(std::strtoul(argv[2], nullptr, 16)), sizeof block);
    return send(handle, 7, reinterpret_cast<KltResWord>(block), sizeof block);
}
