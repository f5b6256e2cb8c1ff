// The install folder and the settings file names.
#include "paths.h"

#include <cstring>

namespace cfgstore {

// Works out which files an operation uses. ResolveStoreFiles treats the path as a folder or a file
// and asks InstallDir, which reads the registry, for whatever the path leaves open. File names are
// appended directly, so each folder must first pass through WithBackslash.
std::string WithBackslash(std::string text) {
    if (!text.empty() && text.back() != '\\')
        text += '\\';
    return text;
}

std::optional<std::string> InstallDir() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInstallKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS)
        return std::nullopt;
    // The spare zeroed byte ends the text even when the registry value was stored without a
    // terminator.
    char buffer[kInstallDirBytes + 1] = {};
    DWORD type = 0, size = kInstallDirBytes;
    LONG rc = RegQueryValueExA(key, "Dir", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::nullopt;
    std::string dir(buffer, strnlen(buffer, size));
    // The length test keeps a lone quote from counting as a pair.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
        dir = dir.substr(1, dir.size() - 2);
    if (dir.empty())
        return std::nullopt;
    return WithBackslash(dir);
}

std::optional<StoreFiles> ResolveStoreFiles(const char* path) {
    StoreFiles files;
    std::string given = path ? path : "";
    // The empty test must come first, as back() needs a character.
    bool folder = given.empty() || given.back() == '\\';
    if (!folder) {
        DWORD attributes = GetFileAttributesA(given.c_str());
        folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    }
    if (folder) {
        std::string dir;
        if (given.empty()) {
            auto install = InstallDir();
            if (!install)
                return std::nullopt;
            dir = *install;
        } else {
            dir = WithBackslash(given);
        }
        files.main = dir + kMainFileName;
        files.backup = dir + kBackupFileName;
        files.defaults = dir + kDefaultsFileName;
        return files;
    }
    files.main = given;
    // For a named file, a missing install folder just leaves defaults empty.
    if (auto install = InstallDir())
        files.defaults = *install + kDefaultsFileName;
    return files;
}

} // namespace cfgstore
