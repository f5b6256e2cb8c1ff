// registry family of the Windows layer: keys and values kept in registry.db (SQLite) of the
// machine root, shared by every process of that root.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

// Predefined keys (sign-extended as on 64-bit Windows).
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))
#define HKEY_PERFORMANCE_DATA ((HKEY)(ULONG_PTR)((LONG)0x80000004))
#define HKEY_CURRENT_CONFIG ((HKEY)(ULONG_PTR)((LONG)0x80000005))
#define HKEY_DYN_DATA ((HKEY)(ULONG_PTR)((LONG)0x80000006))

// Key access rights.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_WOW64_RES 0x0300u
#define KEY_READ                                                                                   \
    ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
#define KEY_EXECUTE (KEY_READ & ~SYNCHRONIZE)
#define KEY_ALL_ACCESS                                                                             \
    ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY |                 \
      KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) &                                     \
     ~SYNCHRONIZE)

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_RESOURCE_LIST 8u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

// RegCreateKeyEx options and dispositions.
#define REG_OPTION_RESERVED 0x0000u
#define REG_OPTION_NON_VOLATILE 0x0000u
#define REG_OPTION_VOLATILE 0x0001u
#define REG_OPTION_CREATE_LINK 0x0002u
#define REG_OPTION_BACKUP_RESTORE 0x0004u
#define REG_OPTION_OPEN_LINK 0x0008u
#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

// Limits of names and data, as the system keeps them.
#define REG_MAX_KEY_NAME 255     // characters of one key name component
#define REG_MAX_VALUE_NAME 16383 // characters of a value name
#define REG_MAX_KEY_PATH 32767   // characters of a whole key path

// Every function returns an error code (ERROR_SUCCESS on success) and leaves the thread's last
// error alone. The store is the SQLite database registry.db of the machine root: each call
// runs one statement or one transaction on the process's connection to it.
// A corrupt database answers ERROR_REGISTRY_CORRUPT and is never replaced.

// Opens an existing key: walks the key rows of the path (SELECT per component).
WL_API LSTATUS WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired,
                                    PHKEY result);
WL_API LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired,
                                    PHKEY result);
// RegOpenKeyExA with MAXIMUM_ALLOWED; a null or empty subkey gives back `key` itself.
WL_API LSTATUS WINAPI RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result);
// Opens or creates a key and its missing parents in one SQLite transaction.
WL_API LSTATUS WINAPI RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass,
                                      DWORD options, REGSAM desired,
                                      const SECURITY_ATTRIBUTES* security, PHKEY result,
                                      LPDWORD disposition);
WL_API LSTATUS WINAPI RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass,
                                      DWORD options, REGSAM desired,
                                      const SECURITY_ATTRIBUTES* security, PHKEY result,
                                      LPDWORD disposition);
// RegCreateKeyExA with full access; a null or empty subkey gives back `key` itself.
WL_API LSTATUS WINAPI RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result);
// Drops a handle of the process's key handle table (in-memory map); predefined keys succeed.
WL_API LSTATUS WINAPI RegCloseKey(HKEY key);

// Reads one value row. A null data pointer asks for the size; ERROR_MORE_DATA with the size
// needed when the buffer is short. String values read through the A function end with a
// terminator that is counted in the size, added when the stored bytes lack it.
WL_API LSTATUS WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                                       LPBYTE data, LPDWORD dataSize);
// As RegQueryValueExA; strings stored by the A functions come back converted to UTF-16.
WL_API LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                                       LPBYTE data, LPDWORD dataSize);
// Writes one value row (INSERT or UPDATE); the bytes are kept exactly as given, with the
// function family (A: ANSI code page, W: UTF-16) that wrote them.
WL_API LSTATUS WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type,
                                     const BYTE* data, DWORD dataSize);
WL_API LSTATUS WINAPI RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type,
                                     const BYTE* data, DWORD dataSize);
// Deletes one value row.
WL_API LSTATUS WINAPI RegDeleteValueA(HKEY key, LPCSTR valueName);
WL_API LSTATUS WINAPI RegDeleteValueW(HKEY key, LPCWSTR valueName);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some) and its values.
WL_API LSTATUS WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey);
WL_API LSTATUS WINAPI RegDeleteKeyW(HKEY key, LPCWSTR subKey);
// Deletes the subkey and everything below it; a null subkey empties `key` (its values and
// subkeys) but keeps it. One recursive SQLite delete in a transaction.
WL_API LSTATUS WINAPI RegDeleteTreeA(HKEY key, LPCSTR subKey);
// Deletes the subkey and everything below it (one recursive SQLite delete).
WL_API LSTATUS WINAPI SHDeleteKeyA(HKEY key, LPCSTR subKey);
// Deletes the subkey only when it holds neither values nor subkeys; ERROR_KEY_HAS_CHILDREN
// (1020) otherwise.
WL_API LSTATUS WINAPI SHDeleteEmptyKeyA(HKEY key, LPCSTR subKey);
// Opens the subkey, reads one value and closes it (REG_EXPAND_SZ is returned unexpanded).
WL_API LSTATUS WINAPI SHGetValueA(HKEY key, LPCSTR subKey, LPCSTR value, LPDWORD type, LPVOID data,
                                  LPDWORD dataSize);
// Creates the subkey if needed and writes one value.
WL_API LSTATUS WINAPI SHSetValueA(HKEY key, LPCSTR subKey, LPCSTR value, DWORD type, LPCVOID data,
                                  DWORD dataSize);

// The index-th subkey in case-insensitive name order (SELECT ... ORDER BY ... LIMIT 1 OFFSET);
// ERROR_NO_MORE_ITEMS past the end, ERROR_MORE_DATA when the name buffer is short.
WL_API LSTATUS WINAPI RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLen,
                                    LPDWORD reserved, LPSTR keyClass, LPDWORD classLen,
                                    FILETIME* lastWrite);
WL_API LSTATUS WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLen,
                                    LPDWORD reserved, LPWSTR keyClass, LPDWORD classLen,
                                    FILETIME* lastWrite);
// RegEnumKeyExA with a buffer of nameLen characters.
WL_API LSTATUS WINAPI RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD nameLen);
// The index-th value in the order the values were first written.
WL_API LSTATUS WINAPI RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLen,
                                    LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);
WL_API LSTATUS WINAPI RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLen,
                                    LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);
// Counts and maximum lengths of the key's subkeys and values (aggregate SELECTs).
WL_API LSTATUS WINAPI RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classLen, LPDWORD reserved,
                                       LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD maxClassLen,
                                       LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                                       LPDWORD securityDescriptorSize, FILETIME* lastWrite);
// Checkpoints the write-ahead log of registry.db into the database file.
WL_API LSTATUS WINAPI RegFlushKey(HKEY key);
// The local machine only (null, empty, or this computer's name): gives back the predefined
// key; another machine answers ERROR_BAD_NETPATH.
WL_API LSTATUS WINAPI RegConnectRegistryA(LPCSTR machineName, HKEY key, PHKEY result);
