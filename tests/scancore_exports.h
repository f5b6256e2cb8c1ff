// The scanning library of a test's installed root, reached through its exports as the product's
// callers reach it.
#pragma once

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <string>

namespace scancoretest {

// An export of the library; null, with a test failure, when it has none of that name.
template <class F> F Export(HMODULE lib, const char* name) {
    auto p = reinterpret_cast<F>(GetProcAddress(lib, name));
    EXPECT_NE(p, nullptr) << name;
    return p;
}

// "ScanCore.dll" of the install folder, loaded as its callers load it.
inline HMODULE Load(const std::string& install) {
    return LoadLibraryExA((install + "ScanCore.dll").c_str(), nullptr,
                          LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Frees the analysis session (when one was made) and unloads the library (when loaded).
inline void Unload(HMODULE lib, void* session) {
    if (session) {
        EXPECT_EQ(Export<int(WINAPI*)(void*)>(lib, "ScanCore_FreeAnalysisSystem")(session), 0);
    }
    if (lib)
        FreeLibrary(lib);
}

} // namespace scancoretest
