// Shared by the module test libraries: DllMain calls are appended to the file that
// $MODTEST_LOG names, so a test can see them after the library is gone.
#pragma once

#include "platform/win32.h"

#include <cstdio>
#include <cstdlib>

inline void modtest_log(const char* library, DWORD reason, HINSTANCE instance) {
    const char* path = std::getenv("MODTEST_LOG");
    if (!path || !*path)
        return;
    if (FILE* f = std::fopen(path, "a")) {
        const char* what = reason == DLL_PROCESS_ATTACH   ? "attach"
                           : reason == DLL_PROCESS_DETACH ? "detach"
                                                          : "other";
        std::fprintf(f, "%s %s %p\n", library, what, static_cast<void*>(instance));
        std::fclose(f);
    }
}
