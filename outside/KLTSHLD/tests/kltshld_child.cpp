// Child of the self-protection stand-in tests: loads the library given by its Windows path,
// exempts itself (kind 0), then sleeps until it is killed. Ends with 3 when the load fails.
#include "platform/win32.h"

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    HMODULE library = LoadLibraryExA(argv[1], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    auto exempt = library ? reinterpret_cast<int (*)(DWORD, DWORD)>(
                                GetProcAddress(library, "KLTSHLD_SetExempted"))
                          : nullptr;
    if (!exempt || exempt(0, 1) != 1)
        return 3;
    Sleep(60000);
    return 0;
}
