// Child of the kill tests: installs a signature file through an installed QuarSig.dll.
// Arguments: install folder (Windows form, no final backslash), source, target. Exit 0 when the
// update answered 1, else 10 + the last error - 41000.
#include "quarsig/quarsig.h"

#include "platform/win32.h"

#include <string>

int main(int argc, char** argv) {
    if (argc != 4)
        return 90;
    HMODULE lib = LoadLibraryExA((std::string(argv[1]) + "\\QuarSig.dll").c_str(), nullptr,
                                 LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib)
        return 91;
    auto init = reinterpret_cast<decltype(&QuarSig_InitializeDll)>(
        GetProcAddress(lib, "QuarSig_InitializeDll"));
    auto update =
        reinterpret_cast<decltype(&QuarSig_UpdateSig)>(GetProcAddress(lib, "QuarSig_UpdateSig"));
    auto error = reinterpret_cast<decltype(&QuarSig_GetLastDLLError)>(
        GetProcAddress(lib, "QuarSig_GetLastDLLError"));
    if (!init || !update || !error || init() != 1)
        return 92;
    return update(argv[2], argv[3]) == 1 ? 0 : 10 + int(error() - 41000);
}
