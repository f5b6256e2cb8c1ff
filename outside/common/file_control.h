// Test control of a stand-in that other processes load: a settings file "<library>.settings"
// beside the library (lines "name=value", value a decimal or 0x number; read on every call) and
// a calls file "<library>.calls" to which each call appends one line while the settings file
// exists. A test writes the first and reads the second; product code never touches either.
#pragma once

#include <optional>
#include <string>

namespace standin {

class FileControl {
public:
    // The value of `name` in the settings file, when the file exists and holds it.
    std::optional<long long> setting(const std::string& name) const;
    // Appends "<export> <text>" to the calls file while the settings file exists.
    void record(const std::string& name, const std::string& text) const;
    // Windows path of the library that links this code.
    static std::string own_path();
};

} // namespace standin
