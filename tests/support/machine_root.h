// Test fixtures: a temporary machine root for the test's process and its children.
#pragma once

#include <string>

namespace testsupport {

// Creates a fresh machine root under /tmp and points $WINLAYER_ROOT at it; the destructor
// removes it and restores the previous value.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return path_; }
    // Host path of a Windows path's drive folder, e.g. host("C:\\Windows") ->
    // <root>/drives/c/Windows.
    std::string host(const std::string& windows_path) const;

private:
    std::string path_;
    std::string previous_;
    bool had_previous_ = false;
};

// Folder of the built deliverables (build/bin) and of the test programs (build/tests-bin).
std::string build_bin_dir();
std::string tests_bin_dir();

} // namespace testsupport
