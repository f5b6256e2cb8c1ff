// The proxy's configuration file "HttpRelay.ini": one reader per read, holding the proxy's
// machine-wide mutex from a successful open to its close. Two storage forms are read: a
// chained-scrambled file (kind 2, decoded in memory) and a file of the INI module, plain or in
// the module's own scrambling (kind 3).
#pragma once

#include "ini_file.h"

#include "platform/win32.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ircscan {

enum ConfigError {
    kConfigNotOpenable = 41,
    kConfigKeyMissing = 43,
    kConfigBlankValue = 44,
    kConfigTooLong = 45,
};

class ConfigFile {
public:
    explicit ConfigFile(std::string path) : path_(std::move(path)) {}
    ~ConfigFile() { Close(); }
    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;

    // 0 when readable (the mutex is then held until Close), 1 otherwise.
    int Open();
    void SetNames(const std::string& section, const std::string& key);
    // A quoted value as text (terminated), any other as a 32-bit integer; 0 or 1 with error().
    int Read(void* buffer, size_t size);
    void Close();

    int kind() const { return kind_; }
    int error() const { return error_; }

private:
    int ReadScrambled(void* buffer, size_t size);
    int ReadPlain(void* buffer, size_t size);
    // The text with its terminator, or its leading digits as a 32-bit integer; error 45 when
    // the buffer is too small.
    int StoreText(const std::string& text, void* buffer, size_t size);
    int StoreNumber(const std::string& value, void* buffer, size_t size);

    std::string path_;
    std::string section_;
    std::string key_;
    int kind_ = 1;
    int error_ = 0;
    std::vector<std::string> lines_; // kind 2: decoded lines with their ends
    std::string cached_;             // kind 2: the key line found
    std::unique_ptr<CIniFile> ini_;  // kind 3
    bool has_cached_ = false;
    HANDLE mutex_ = nullptr;
    bool held_ = false;
};

// Reads an integer setting; `fallback` when the file or key cannot be read.
int ReadConfigInt(const char* section, const char* key, int fallback);
// Reads a quoted text setting of at most `size` bytes; false when it cannot be read.
bool ReadConfigText(const char* section, const char* key, char* buffer, size_t size);

// The proxy's folder with a trailing backslash; empty when unknown.
std::string ProxyFolder();
// Folder + "HttpRelay.ini", or the bare name.
std::string ConfigPath();

// Decodes the chained scrambling in place.
void Unscramble(std::string& bytes);

} // namespace ircscan
