// Where the settings files are: the install folder of the product key and the three file names.
#pragma once

#include "platform/win32.h"

#include <optional>
#include <string>

namespace cfgstore {

inline constexpr const char kMainFileName[] = "kesw.cfg";
inline constexpr const char kBackupFileName[] = "keswBK.cfg";
inline constexpr const char kDefaultsFileName[] = "keswDEF.cfg";
// Suffix of a damaged main or backup file set aside by a read.
inline constexpr const char kDamagedSuffix[] = ".damaged";

// Key under HKLM whose "Dir" value names the install folder, read in the 32-bit view: on a
// 64-bit machine that is SOFTWARE\Wow6432Node\Qimra Software\Qimra Shield Basic, on a 32-bit
// one the key itself.
inline constexpr const char kInstallKey[] = "SOFTWARE\\Qimra Software\\Qimra Shield Basic";
// Size of the path buffer the install folder is read into, for every operation (reading the
// files, saving, loading the defaults); a longer value counts as missing.
inline constexpr DWORD kInstallDirBytes = 259;

// text with a trailing backslash (an empty text stays empty).
std::string WithBackslash(std::string text);

// The install folder with one pair of surrounding double quotes removed and a trailing
// backslash; nothing when the value is missing, empty, not a string or does not fit.
std::optional<std::string> InstallDir();

// The files one operation works on. backup is empty when no backup applies (a named file),
// defaults empty when there is no folder to take it from.
struct StoreFiles {
    std::string main;
    std::string backup;
    std::string defaults;
};

// From the caller's path: a folder (a text ending with a backslash or naming a folder), a file,
// or null/empty for the install folder. Nothing when the install folder is needed and missing.
std::optional<StoreFiles> ResolveStoreFiles(const char* path);

} // namespace cfgstore
