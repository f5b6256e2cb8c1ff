// Child of the resident-protection stand-in tests and of the scanning library's tests: loads
// the library given by its Windows path, then either
//   <hex byte>: opens resident 9 and sends a 528-byte configuration block of type 7 filled with
//               that byte; ends with the library's result;
//   state <32 hex digits>: reads the suspicious process of that identifier; ends with its state
//               (200 when it cannot be read; states stay below 200).
// Ends with 100 when the library cannot be loaded.
#include "LiveGuardApi.h"
#include "common/liveguard_exports.h"
#include "platform/win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int ReadState(HMODULE library, const char* hex) {
    auto open =
        reinterpret_cast<int(WINAPI*)(LIVEGUARD_PARAMS_W2)>(GetProcAddress(library, "KltRes_Open"));
    auto info = reinterpret_cast<int(WINAPI*)(LIVEGUARD_PARAMS_R6)>(
        GetProcAddress(library, "KltRes_GetSuspiciousProcessInfo"));
    if (!open || !info || std::strlen(hex) != 32)
        return 100;
    KltResRecordId id{};
    for (int b = 0; b < 16; ++b) {
        unsigned v = 0;
        if (std::sscanf(hex + 2 * b, "%2x", &v) != 1)
            return 100;
        id.bytes[b] = static_cast<uint8_t>(v);
    }
    DWORD handle = 0;
    int r = open(KLTRES_SERVICE_SUSPICIOUS, reinterpret_cast<KltResWord>(&handle));
    if (r != 0)
        return 200;
    KltResSuspiciousProcess record{};
    record.size = sizeof record;
    record.mask = 0xFF;
    r = info(handle, id, reinterpret_cast<KltResWord>(&record));
    if (r != 0 && r != KLTRES_MORE_DATA)
        return 200;
    return static_cast<int>(record.state);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "sleep") == 0) {
        Sleep(60000); // a running process for the scans of process images; killed by the test
        return 0;
    }
    if (argc < 3)
        return 99;
    HMODULE library = LoadLibraryExA(argv[1], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library)
        return 100;
    if (std::strcmp(argv[2], "state") == 0)
        return argc < 4 ? 99 : ReadState(library, argv[3]);
    auto open =
        reinterpret_cast<int(WINAPI*)(LIVEGUARD_PARAMS_W2)>(GetProcAddress(library, "KltRes_Open"));
    auto send = reinterpret_cast<int(WINAPI*)(LIVEGUARD_PARAMS_W4)>(
        GetProcAddress(library, "KltRes_SendConfiguration"));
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
