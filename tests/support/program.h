// The running test program's own file name, for tests that check how the layer names it
// (several test files share one program, so the name is read, not written in).
#pragma once

#include <filesystem>
#include <string>

inline std::string OwnProgramName() {
    return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

inline std::u16string OwnProgramName16() {
    std::string n = OwnProgramName();
    return std::u16string(n.begin(), n.end()); // test program names are ASCII
}
