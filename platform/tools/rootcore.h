// Machine-root chores shared by the winroot program and the test fixtures: registry values
// by path, and installing the build into a root.
#pragma once

#include "platform/win32.h"

#include <string>
#include <vector>

namespace rootcore {

// Product key and setup key of the product, under HKLM.
inline constexpr const char* kProductKey = "SOFTWARE\\Qimra Software\\Qimra Shield Basic";
inline constexpr const char* kSetupKey = "SOFTWARE\\Qimra Software\\Setup";
inline constexpr const char* kProductName = "Qimra Shield Basic";
inline constexpr const char* kProductVersion = "1.0.0.0";

// Splits "HKLM\Software\X" (also HKEY_LOCAL_MACHINE, HKCU, HKU, HKCR) into hive and subkey.
bool parse_key_path(const std::string& path, HKEY& hive, std::string& subkey);

// Writes one value; `data` is the raw bytes of the value. Win32 error code.
LONG reg_set(const std::string& key_path, const std::string& name, DWORD type,
             const std::vector<BYTE>& data, REGSAM view = 0);
LONG reg_set_sz(const std::string& key_path, const std::string& name, const std::string& text,
                REGSAM view = 0);
LONG reg_set_dword(const std::string& key_path, const std::string& name, DWORD value,
                   REGSAM view = 0);
// Reads one value as text: strings as they are, DWORD/QWORD in decimal, binary in hex.
LONG reg_get_text(const std::string& key_path, const std::string& name, std::string& out,
                  REGSAM view = 0);
// Renders a value for listings.
std::string render_value(DWORD type, const BYTE* data, DWORD size);

// The install folder of the product in Windows form, with its trailing backslash.
std::string default_install_folder();

// Copies every regular file of the host folder `bin_dir` into `install_folder` of the
// current machine root and writes the product and setup keys (in the 32-bit view, where the
// product's programs read them). Files copied are returned in `files`.
// Writes the file-trust store "KltVTS.Dat" of `install_folder`: one "<SHA-256> <name>" line
// for each of `files` (names in that folder), so that the product launches and loads them.
bool write_trust_store(const std::string& install_folder, const std::vector<std::string>& files,
                       std::string& error);
bool install_build(const std::string& bin_dir, const std::string& install_folder,
                   std::vector<std::string>& files, std::string& error);

} // namespace rootcore
