// Installs the generated companion-library stand-ins into a temporary machine root.
#pragma once

#include "support/machine_root.h"

#include <filesystem>
#include <string>
#include "support/tree_path.h"

namespace commontest {

// Windows folder that install() fills for a stub set: C:\Program Files\Test\<set>\ .
inline std::string stub_folder(const std::string& set) {
    return "C:\\Program Files\\Test\\" + set + "\\";
}

// Copies tests-bin/common-stubs/<set>/<file> into <windowsFolder> of the root; returns the
// Windows folder (ending with a backslash).
inline std::string install_file(const testsupport::TempRoot& root, const std::string& host_file,
                                const std::string& windows_folder) {
    std::filesystem::path target = root.host(windows_folder);
    std::filesystem::create_directories(target);
    std::filesystem::copy_file(host_file, target / std::filesystem::path(host_file).filename(),
                               std::filesystem::copy_options::overwrite_existing);
    return windows_folder;
}

inline std::string install_stub(const testsupport::TempRoot& root, const std::string& set,
                                const std::string& file, std::string windows_folder = "") {
    if (windows_folder.empty())
        windows_folder = stub_folder(set);
    return install_file(root, std::string(COMMON_STUB_DIR) + "/" + set + "/" + file,
                        windows_folder);
}

} // namespace commontest
