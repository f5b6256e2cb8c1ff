// Child of the replacement tests: reads a signature file's date through an installed
// QuarSig.dll until the event "Global\QUARSIG_TEST_STOP" is set. Arguments: install folder
// (Windows form, no final backslash), path, and the years that may be read. Exit 0 when every
// read answered one of them (and there was at least one), 1 when a read failed, 2 for another
// year, 3 when nothing was read.
#include "quarsig/quarsig.h"

#include "platform/win32.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4)
        return 90;
    HMODULE lib = LoadLibraryExA((std::string(argv[1]) + "\\QuarSig.dll").c_str(), nullptr,
                                 LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib)
        return 91;
    auto init = reinterpret_cast<decltype(&QuarSig_InitializeDll)>(
        GetProcAddress(lib, "QuarSig_InitializeDll"));
    auto date =
        reinterpret_cast<decltype(&QuarSig_GetSigDate)>(GetProcAddress(lib, "QuarSig_GetSigDate"));
    auto error = reinterpret_cast<decltype(&QuarSig_GetLastDLLError)>(
        GetProcAddress(lib, "QuarSig_GetLastDLLError"));
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, "Global\\QUARSIG_TEST_STOP");
    if (!init || !date || !error || !stop || init() != 1)
        return 92;
    std::set<int> years;
    for (int i = 3; i < argc; ++i)
        years.insert(std::atoi(argv[i]));
    int reads = 0;
    while (WaitForSingleObject(stop, 0) != WAIT_OBJECT_0) {
        SYSTEMTIME st{};
        if (date(argv[2], &st) != 1) {
            std::fprintf(stderr, "read %d failed: %u\n", reads, error());
            return 1;
        }
        if (!years.count(st.wYear)) {
            std::fprintf(stderr, "read %d: year %u\n", reads, st.wYear);
            return 2;
        }
        ++reads;
    }
    return reads > 0 ? 0 : 3;
}
