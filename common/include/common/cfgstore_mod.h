// Settings-store client: binds CfgStore.dll at run time once per process, opens one default
// store handle and forwards to the store functions; a forwarder given a null store handle uses
// the default handle. The manager's build binds all 26 store functions and carries the
// forwarders its callers use; the task program's build binds 24 (no GetStruct, no SetStruct) and
// carries a forwarder for each of them.
#pragma once

#include "common/variant.h"
#include "platform/win32.h"

typedef void* CFGSTORE_HANDLE;

// The store functions as bound (null while not bound or when an optional one is missing).
struct CfgStoreFunctions {
    CFGSTORE_HANDLE (*Open)();
    void (*Close)(CFGSTORE_HANDLE);
    int (*ReadConfigFile)(CFGSTORE_HANDLE, const char*, const char*);
    int (*SaveConfigFile)(CFGSTORE_HANDLE, const char*);
    int (*GetDefaultConfig)(CFGSTORE_HANDLE, const char*);
    int (*GetConfigState)(CFGSTORE_HANDLE);
    DWORD (*GetDWORD)(CFGSTORE_HANDLE, DWORD, DWORD);
    char* (*GetString)(CFGSTORE_HANDLE, DWORD, DWORD);
    char** (*GetArray)(CFGSTORE_HANDLE, DWORD, DWORD);
    int (*SetDWORD)(CFGSTORE_HANDLE, DWORD, DWORD, DWORD);
    int (*SetString)(CFGSTORE_HANDLE, DWORD, DWORD, const char*);
    int (*SetArray)(CFGSTORE_HANDLE, DWORD, DWORD, char**);
    int (*GetStruct)(CFGSTORE_HANDLE, DWORD, DWORD, void*);       // manager's build only
    int (*SetStruct)(CFGSTORE_HANDLE, DWORD, DWORD, const void*); // manager's build only
    void (*FreeArray)(char***);
    void (*FreeString)(char**);
    void* (*GetData)(CFGSTORE_HANDLE, DWORD, DWORD);
    int (*SetData)(CFGSTORE_HANDLE, DWORD, DWORD, void*);
    void (*FreeData)(void**);
    int (*AddStringData)(void*, DWORD, const char*);
    int (*DeleteStringData)(void*, DWORD, const char*);
    int (*DeleteSomeStringsData)(void*, DWORD);
    char** (*GetArrayData)(void*, DWORD, DWORD);
    int (*SetStructArray)(CFGSTORE_HANDLE, DWORD, DWORD, const void*, DWORD, DWORD);
    int (*GetStructArray)(CFGSTORE_HANDLE, DWORD, DWORD, void**, DWORD*);
    int (*FreeStructArray)(DWORD, DWORD, void**);
};

// Flag of CFGSTORE_MOD_Inicializar: bind without opening the default handle.
inline constexpr int kCfgStoreNoDefaultHandle = 1;
inline constexpr const char kCfgStoreFile[] = "CfgStore.dll";

// Binds the library: path is its full path, or a folder ending with a backslash, or null for the
// folder of module (by handle, else by name, else the running program). 0 bound (also when it
// was bound already), 1 failed with nothing bound.
int CFGSTORE_MOD_Inicializar(HMODULE module, const char* path, int flags, const char* moduleName);
// Closes the default handle, unloads the library, clears every pointer; FreeLibrary's result,
// 0 when nothing was bound. One call unbinds for every user of the process.
BOOL CFGSTORE_MOD_Finalizar();
// The bound functions (for the store functions without a forwarder in this build) and the
// default handle.
CfgStoreFunctions CFGSTORE_MOD_Funciones();
CFGSTORE_HANDLE CFGSTORE_MOD_DefaultHandle();

// Forwarders of both builds. Those without a fixed value must be called only while bound.
int CFGSTORE_MOD_ReadConfigFile(CFGSTORE_HANDLE h, const char* path, const char* defaultsFolder);
int CFGSTORE_MOD_SaveConfigFile(CFGSTORE_HANDLE h, const char* path);
DWORD CFGSTORE_MOD_GetDWORD(CFGSTORE_HANDLE h, DWORD section, DWORD item);
char* CFGSTORE_MOD_GetString(CFGSTORE_HANDLE h, DWORD section, DWORD item);
char** CFGSTORE_MOD_GetArray(CFGSTORE_HANDLE h, DWORD section, DWORD item);
int CFGSTORE_MOD_SetDWORD(CFGSTORE_HANDLE h, DWORD section, DWORD item, DWORD value);
void CFGSTORE_MOD_FreeArray(char*** array);
void CFGSTORE_MOD_FreeString(char** text);
void* CFGSTORE_MOD_GetData(CFGSTORE_HANDLE h, DWORD section, DWORD item);           // unbound: null
int CFGSTORE_MOD_SetData(CFGSTORE_HANDLE h, DWORD section, DWORD item, void* data); // 0
void CFGSTORE_MOD_FreeData(void** data);                                        // unbound: nothing
char** CFGSTORE_MOD_GetArrayData(void* data, DWORD list, DWORD withCompressed); // null
int CFGSTORE_MOD_GetStructArray(CFGSTORE_HANDLE h, DWORD section, DWORD item, void** elements,
                                DWORD* count);                                // unbound: 0
int CFGSTORE_MOD_FreeStructArray(DWORD section, DWORD item, void** elements); // unbound: 0

#if defined(COMMON_VARIANT_TASK)
// Forwarders of the task program's build only.
CFGSTORE_HANDLE CFGSTORE_MOD_Open();
void CFGSTORE_MOD_Close(CFGSTORE_HANDLE h); // a null handle is not passed on
int CFGSTORE_MOD_GetDefaultConfig(CFGSTORE_HANDLE h, const char* folder);
int CFGSTORE_MOD_GetConfigState(CFGSTORE_HANDLE h);
int CFGSTORE_MOD_SetString(CFGSTORE_HANDLE h, DWORD section, DWORD item, const char* text);
int CFGSTORE_MOD_SetArray(CFGSTORE_HANDLE h, DWORD section, DWORD item, char** array);
int CFGSTORE_MOD_SetStructArray(CFGSTORE_HANDLE h, DWORD section, DWORD item, const void* elements,
                                DWORD count, DWORD elementSize);                 // 0
int CFGSTORE_MOD_AddStringData(void* data, DWORD selector, const char* text);    // 11
int CFGSTORE_MOD_DeleteStringData(void* data, DWORD selector, const char* text); // 11
int CFGSTORE_MOD_DeleteSomeStringsData(void* data, DWORD selector);              // 11
#endif
