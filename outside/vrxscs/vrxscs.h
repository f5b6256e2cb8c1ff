// Stand-in for the cleaning library vrxscs.dll that the engine access layer loads by name.
// Handles are checked against the live ones (3 for any other pointer); every call is
// recorded for the test control. SCSDetectMalwareTrace answers 148 (no trace in a file). The
// system-trace walk calls back kind 0 for every entry of the trace section of the signature file
// last given to SCSUpdateSystem (outside/sigfile/traces.h) that is present in the machine (the
// file, registry value or registry key exists), each with its ScsTraceData; a complete clean
// given such a trace data during the walk removes the trace (deletes the file, the value or the
// key with its subkeys; 1 with last error 5 when that fails). The process-and-registry walk calls
// back kind 2 for the
// image of each running process of the machine but the caller's (each once), then for the file each
// autostart value (HKLM and HKCU ...\CurrentVersion\Run) names; a complete clean removes the disk
// file it is given (nothing else): the item callback, when given, hears of it first (event 3, a
// non-zero answer keeps the file) and after its removal (event 1); a file that cannot be removed
// answers 1 with last error 5; other virtual files have nothing left to do (0). Operations at the
// next restart are not available (SCSSetOperationOnReboot answers 1, last error 50). Registry and
// descriptor reads and hive searches are not available here (50, or 3 for "no more entries").
// Update calls read the virtual file they are given (0, or 5 when it cannot be read).
#pragma once

#include <cstdint>

// An item handed to the callback of a complete clean: type 1 (a file), a key naming it during
// the clean, and references (for a file, the first is its virtual file).
struct ScsCleanItem {
    uint32_t type;
    uint32_t key[4];
    void* refs[4];
};
typedef int (*ScsItemCallback)(int event, const ScsCleanItem* item, void* context);

// A record handed to the callback of the detection walks: kind 0 a trace, kind 2 a file to
// analyse. The callback answers non-zero to go on, 0 to end the walk.
struct ScsTraceRecord {
    uint32_t size;         // sizeof
    int32_t percentage;    // of the walk
    const char* name;      // the object (for kind 2 a file path), or null
    uint32_t traceClass;   // kind 0: 1 and 2 are traces of files, 3 a registry value, 4 a key
    const void* traceData; // kind 0: a ScsTraceData
};

// What a trace is (kind 0): the detection as SCSDetectMalwareTrace gives it. A complete clean
// given this record (as its file word) during the walk that reported it removes the trace.
struct ScsTraceData {
    uint32_t size;     // sizeof
    uint32_t kind;     // detection kind (1, 3..9)
    uint32_t words[2]; // subtype, engine flag
    char name[64];     // malware name
    uint32_t last;     // engine value
};
typedef int (*ScsTraceCallback)(int kind, const ScsTraceRecord* record, void* context);

extern "C" {
void* SCSInitializePurgixSystem(void* reserved, int flags);
int SCSFreePurgixSystem(void* handle);
int SCSUpdateSystem(void* handle, void* file, int type);
int SCSSetConfigInt(void* handle, int item, int value);
int SCSSetConfigString(void* handle, int item, const char* text, int length);
int SCSGetLastError(void* handle);
int SCSDetectMalwareTrace(void* handle, void* file, void* result);
int SCSCompleteMalwareClean(void* handle, void* file, void* callback, void* context);
int SCSDetectProcessAndRegistryPaths(void* handle, void* callback, void* context);
int SCSDetectSystemMalwareTraces(void* handle, void* callback, void* context);
int SCSSetOperationOnReboot(void* handle, void* file, void* callback, void* context);
int SCSGetRegistryInfo(void* handle, void* a2, void* a3, void* a4);
int SCSGetSecurityDescriptor(void* handle, int type, void* item, void* buffer, void* length,
                             int reserved, int size);
int SCSStoreRegistryInfo(void* handle, void* a2, void* a3);
int SCSRestoreRegistryInfo(void* handle, void* a2, void* a3);
void* SCSRestoreInit(void* handle, void* a2, void* a3);
int SCSRestore(void* handle, void* restore, void* a3);
int SCSRestoreEnd(void* handle, void* restore);
void* SCSHiveInitialize(void* handle, const char* path, void* a3);
int SCSHiveFinalize(void* handle, void* hive);
int SCSHiveFindFirst(void* handle, void* hive, void* a3, void* a4);
int SCSHiveFindNext(void* handle, void* hive, void* a3);
int SCSHiveFindClose(void* handle, void* hive);
int SCSHiveGetInfoInt(void* handle, void* hive, int item, int* value);
int SCSHiveGetInfoString(void* handle, void* hive, int item, char* buffer, int size);
int vrxscs_TestControl(int command, const char* name, long long value, char* buffer, unsigned size);
}
