// Registry helpers and product values: thin helpers that open a key, do one operation and
// close it again, the accessors of the product key and the setup key with their defaults, the
// table that maps a product-value id to its registry location, and two readers of other keys
// of the maker (the behavioural-protection date window, the mail-client data folder).
// Nothing here throws: results are a boolean, a default value or a Win32 error code.
#pragma once

#include "common/variant.h"
#include "platform/win32.h"

#include <cstdint>
#include <string>

// Keys under HKEY_LOCAL_MACHINE.
inline constexpr const char kProductKeyPath[] = "SOFTWARE\\Qimra Software\\Qimra Shield Basic";
// The product-values table spells the product key this way (the registry ignores case).
inline constexpr const char kProductKeyTablePath[] = "Software\\Qimra Software\\Qimra Shield Basic";
inline constexpr const char kSetupKeyPath[] = "SOFTWARE\\Qimra Software\\Setup";
inline constexpr const char kBehaviourKeyPath[] = "Software\\Qimra Software\\Sentora+";
inline constexpr const char kMailClientKeyPath[] = "Software\\Qimra Software\\nKLtLns";

// Defaults of product values that cannot be read. The task program's build answers 9 for a
// missing product code, every other build 10.
inline constexpr DWORD kDefaultProductId = common::kManagerBuild ? 10 : 9;
inline constexpr DWORD kDefaultLanguage = 1;
inline constexpr DWORD kDefaultCountryCode = 0;

// Longest subkey or value name the enumerating helpers take, terminator included.
inline constexpr DWORD kRegNameLimit = 260;
// Size of both buffers of GetMailClientDataDir.
inline constexpr DWORD kMailClientPathSize = 260;
// Longest "LastUpgradeDate" text read, terminator included.
inline constexpr DWORD kUpgradeDateSize = 259;
// Window of days the protection manager gives IsOldFilesUpdateAllowed.
inline constexpr int kOldFilesUpdateWindowDays = 3;

// ---- Generic helpers ---------------------------------------------------------------------
// String readers accept REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ values and always leave a
// terminated text in the buffer on success; a value that does not fit fails (ERROR_MORE_DATA).

// Any value type; *size in: buffer bytes, out: bytes read.
bool RegReadBinary(HKEY hive, const char* subKey, const char* valueName, void* buffer, DWORD* size);
bool RegWriteBinary(HKEY hive, const char* subKey, const char* valueName, const void* data,
                    DWORD size);
// extraAccess is added to KEY_READ (for example KEY_WOW64_64KEY).
bool RegReadString(HKEY hive, const char* subKey, const char* valueName, char* buffer,
                   DWORD bufferSize, REGSAM extraAccess = 0);
// Error code of the open or the query (0 on success, ERROR_INVALID_DATA for a value that is no
// string). A null buffer asks for the size: *size receives the bytes needed.
LONG RegReadStringEx(HKEY hive, const char* subKey, const char* valueName, char* buffer,
                     DWORD* size);
// *size in: buffer bytes, out: bytes read with the terminator.
bool RegReadSz(HKEY hive, const char* subKey, const char* valueName, char* buffer, DWORD* size);
bool RegReadSzHKLM(const char* subKey, const char* valueName, char* buffer, DWORD* size);
// REG_SZ with the terminator counted.
bool RegWriteString(HKEY hive, const char* subKey, const char* valueName, const char* text);
bool RegWriteStringHKLM(const char* subKey, const char* valueName, const char* text);
bool RegWriteMultiSz(HKEY hive, const char* subKey, const char* valueName, const char* data,
                     DWORD size);
// True when exactly four bytes were read (any value type of that size).
bool RegReadDword(HKEY hive, const char* subKey, const char* valueName, DWORD* out);
bool RegReadDwordHKLM(const char* subKey, const char* valueName, DWORD* out);
bool RegWriteDword(HKEY hive, const char* subKey, const char* valueName, DWORD value);
bool RegWriteDwordHKLM(const char* subKey, const char* valueName, DWORD value);
bool RegValueExistsHKLM(const char* subKey, const char* valueName);
// True also when the value or the key does not exist.
bool RegDeleteValueEx(HKEY hive, const char* subKey, const char* valueName);
bool RegDeleteValueHKLM(const char* subKey, const char* valueName);
bool RegCreateKeyIfMissing(HKEY hive, const char* subKey);
bool RegCreateKeyIfMissingHKLM(const char* subKey);
// True when the key opens once for reading and once for writing.
bool RegKeyReadWriteHKLM(const char* subKey);
// Values counted by enumeration; 0 when the key cannot be opened.
DWORD RegCountValuesHKLM(const char* subKey);
// Number of subkeys; *list receives a null-terminated array of names (free it with
// RegFreeSubkeyList). 0 and a null list when the key cannot be opened.
DWORD RegEnumSubkeys(HKEY hive, const char* subKey, char*** list);
void RegFreeSubkeyList(char*** list);
// Error code of the key query; when the key has subkeys, the first name and the code of that
// enumeration. *size in: buffer bytes, out: characters of the name.
LONG RegFirstSubkeyName(HKEY key, char* name, DWORD* size);
// Deletes the key with its values and subkeys; true also when the key does not exist. The
// final code becomes the thread's last error.
bool RegDeleteKeyTree(HKEY hive, const char* subKey);
// RegDeleteKeyTree of subKey under every user hive of HKEY_USERS; true when every deletion
// succeeded or there are no user hives.
bool DeleteKeyForAllUsers(const char* subKey);

// ---- Product values ----------------------------------------------------------------------

// Registry location of one product value.
struct ProductValueInfo {
    uint32_t localMachine; // 1 HKEY_LOCAL_MACHINE, 0 HKEY_CURRENT_USER
    uint32_t reserved;     // always 0
    const char* subKey;
    const char* valueName;
    uint32_t isString; // 1 string value, 0 DWORD value
};

// Ids of the product-values table.
enum ProductValueId : int {
    kProductValueDir = 1,
    kProductValueProduct = 2,
    kProductValueVersion = 3,
    kProductValueLanguage = 4,
    kProductValueUnits = 5,
    kProductValueProductId = 6,
    kProductValueIgnore = 7,
};

// "Dir" of the product key; a text that starts with a double quote loses it, and loses its last
// character when that is a double quote too.
bool GetProductDir(char* buffer, DWORD size);
// "Path" of the setup key, unquoted the same way.
bool GetSetupPath(char* buffer, DWORD size);
// "PRODUCT_ID", kDefaultProductId when it cannot be read.
DWORD GetProductId();
// "Language", kDefaultLanguage when it cannot be read.
DWORD GetProductLanguage();
bool GetProductVersionText(char* buffer, DWORD size);
DWORD GetCountryCode();
// Writes "CountryCode": the open error, the write error, or the close result.
LONG SetCountryCode(DWORD value);

// Id 6 always resolves; the other ids resolve only when the product code (read once per
// machine root) is 1, 6 or 8.
bool GetProductValueInfo(int id, ProductValueInfo* out);
// 0 on failure. Last error: 0, E_UNEXPECTED for an unknown id, ERROR_INVALID_DATA for a string
// location, or the registry's code.
DWORD GetProductDword(int id);
// Empty on failure; last error as GetProductDword (ERROR_INVALID_DATA for a DWORD location).
std::string GetProductString(int id);
std::string GetProductDirString();
std::string GetProductNameString();
std::string GetProductVersionString();
DWORD GetProductLanguageDword();
DWORD GetProductIdDword();
std::string GetFirewallProductName();

// Mail-client data folder: path receives "PathnServer" with a backslash and "KltNotes",
// dataDir the "Directory" entry of section "Notes" of the INI file named by "Pathnotesini".
// Both buffers hold kMailClientPathSize bytes. 87 for a null argument, else the open error or
// the code of the last query (0 when both succeeded).
LONG GetMailClientDataDir(char* path, char* dataDir);

// True when "AllowOldFilesUpdate" is non-zero and the given date lies at least `days` days
// after the valid "LastUpgradeDate" (day-month-year) of the behavioural-protection key.
bool IsOldFilesUpdateAllowed(int year, int month, int day, int days);
