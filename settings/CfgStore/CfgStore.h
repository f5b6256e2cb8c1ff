// The exported interface of CfgStore.dll: one settings store object per handle, items by
// (section, item), the settings files, flagged extension lists. Results: 0 success, 1 failed,
// 4 fault, 5 cannot write the main file, 8 defaults in use, 9 unusable, 10 null handle or
// nothing loaded, 11 wrong list or object, 12 busy; the struct functions answer 1 for success.
#pragma once

#include "platform/win32.h"

// Declares a C interface over an opaque handle, so callers share no C++ types with the library. A
// handle comes from CfgStore_Open, is filled by CfgStore_ReadConfigFile or
// CfgStore_GetDefaultConfig, is then read and changed item by item, and ends with CfgStore_Close.
// Until something is loaded, the item calls answer their failure value, except CfgStore_SetData.
// Strings, lists, records and data objects handed out belong to the caller and go back through the
// matching free call.
#define CFGSTORE_API extern "C" __attribute__((visibility("default")))

typedef void* CFGSTORE_HANDLE;

CFGSTORE_API CFGSTORE_HANDLE WINAPI CfgStore_Open(void);
CFGSTORE_API void WINAPI CfgStore_Close(CFGSTORE_HANDLE h);
CFGSTORE_API int WINAPI CfgStore_GetConfigState(CFGSTORE_HANDLE h);
CFGSTORE_API int WINAPI CfgStore_ReadConfigFile(CFGSTORE_HANDLE h, const char* path,
                                                const char* defaultsFolder);
CFGSTORE_API int WINAPI CfgStore_SaveConfigFile(CFGSTORE_HANDLE h, const char* path);
CFGSTORE_API int WINAPI CfgStore_GetDefaultConfig(CFGSTORE_HANDLE h, const char* folder);

CFGSTORE_API DWORD WINAPI CfgStore_GetDWORD(CFGSTORE_HANDLE h, DWORD section, DWORD item);
CFGSTORE_API char* WINAPI CfgStore_GetString(CFGSTORE_HANDLE h, DWORD section, DWORD item);
CFGSTORE_API char** WINAPI CfgStore_GetArray(CFGSTORE_HANDLE h, DWORD section, DWORD item);
CFGSTORE_API int WINAPI CfgStore_SetDWORD(CFGSTORE_HANDLE h, DWORD section, DWORD item,
                                          DWORD value);
CFGSTORE_API int WINAPI CfgStore_SetString(CFGSTORE_HANDLE h, DWORD section, DWORD item,
                                           const char* text);
CFGSTORE_API int WINAPI CfgStore_SetArray(CFGSTORE_HANDLE h, DWORD section, DWORD item,
                                          char** array);
// Takes the address of the caller's pointer so that it can be set to null after the list and its
// strings are freed.
CFGSTORE_API void WINAPI CfgStore_FreeArray(char*** array);
CFGSTORE_API void WINAPI CfgStore_FreeString(char** text);
CFGSTORE_API int WINAPI CfgStore_GetStruct(CFGSTORE_HANDLE h, DWORD section, DWORD item,
                                           void* out8);
CFGSTORE_API int WINAPI CfgStore_SetStruct(CFGSTORE_HANDLE h, DWORD section, DWORD item,
                                           const void* in8);
CFGSTORE_API int WINAPI CfgStore_SetStructArray(CFGSTORE_HANDLE h, DWORD section, DWORD item,
                                                const void* elements, DWORD count,
                                                DWORD elementSize);
CFGSTORE_API int WINAPI CfgStore_GetStructArray(CFGSTORE_HANDLE h, DWORD section, DWORD item,
                                                void** elements, DWORD* count);
// Section and item must be passed again because only the record items are accepted; with another
// pair the call answers 0 and frees nothing.
CFGSTORE_API int WINAPI CfgStore_FreeStructArray(DWORD section, DWORD item, void** elements);

CFGSTORE_API void* WINAPI CfgStore_GetData(CFGSTORE_HANDLE h, DWORD section, DWORD item);
CFGSTORE_API int WINAPI CfgStore_SetData(CFGSTORE_HANDLE h, DWORD section, DWORD item, void* data);
CFGSTORE_API void WINAPI CfgStore_FreeData(void** data);
// Works on the caller's data object without a handle, so a change reaches the store only when the
// object is passed to CfgStore_SetData.
CFGSTORE_API int WINAPI CfgStore_AddStringData(void* data, DWORD selector, const char* text);
CFGSTORE_API int WINAPI CfgStore_DeleteStringData(void* data, DWORD selector, const char* text);
CFGSTORE_API int WINAPI CfgStore_DeleteSomeStringsData(void* data, DWORD selector);
CFGSTORE_API char** WINAPI CfgStore_GetArrayData(void* data, DWORD list, DWORD withCompressed);
