// The version and string test library (resources/CommonResTest.rc) copied into a temporary
// root: FileVersion "5, 1, 2600, 5512" in its first translation (Spanish), strings in US
// English, Spanish and simplified Chinese.
#pragma once

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace commontest {

inline constexpr char kResFolder[] = "C:\\Program Files\\Qimra Res";
inline constexpr char kResLibrary[] = "C:\\Program Files\\Qimra Res\\CommonResTest.dll";

// Copies the library into the root under `windowsPath` (default kResLibrary).
inline void InstallResourceLibrary(const testsupport::TempRoot& root,
                                   const std::string& windowsPath = kResLibrary) {
    const std::string target = root.host(windowsPath);
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    std::filesystem::copy_file(testsupport::tests_bin_dir() + "/common-res/CommonResTest.dll",
                               target, std::filesystem::copy_options::overwrite_existing);
}

} // namespace commontest
