// Built-in tables and extension lists, the defaults copies and default lists, the built-in
// configuration and the fix-ups run at every load.
#pragma once

#include "store.h"

#include <string>

namespace cfgstore {

// Longest machine-dependent path put into an item at load (characters).
inline constexpr size_t kMaxFixUpPath = 261;
// Longest virus folder (characters).
inline constexpr size_t kMaxVirusFolder = 260;
// Longest "ProxyServer" value read (bytes) and proxy server text stored (characters).
inline constexpr DWORD kMaxProxyValue = 200;
inline constexpr size_t kMaxProxyServer = 257;

// Gives every block of a record its known size, zeroed.
void SizeBlocks(Config& c);
void SizeModule(SectionData& s, uint32_t section);

// The built-in image of every record (defaults of the item tables, no lists).
const Config& BuiltInImage();
// The built-in extension lists A (scan), B (second mail list), C (compressed), D (web).
const StringArray& BuiltInScanList();
const StringArray& BuiltInMailList();
const StringArray& BuiltInCompressedList();
const StringArray& BuiltInWebList();

// V, R and I of this machine: the folder of CfgStore.dll (or the program), the install folder.
LoadPaths ComputeLoadPaths();

// Machine paths and the proxy of the user's Internet settings into a configuration.
void StoreLoadFixUps(Config& c, const LoadPaths& paths);
// Resets the proxy group of the general section and fills it from the proxy settings.
void ApplyProxy(Config& c, const ProxySettings& proxy);
// The proxy of HKCU's Internet settings (no proxy when the values are missing or it is off).
ProxySettings ReadProxyFromInternetSettings();
// A configuration reset to the built-in tables with the fix-ups applied.
Config ResetToBuiltInTables(const LoadPaths& paths);

// Default lists and defaults copies from folder + "keswDEF.cfg" (folder empty: the install
// folder), or from the built-in tables. False when the seven lists are not all non-empty.
bool LoadDefaultsCopies(SettingsStore& store, const std::string& folder);
// The configuration when no file can be read.
void UseBuiltInConfiguration(SettingsStore& store);

} // namespace cfgstore
