// The log library's calls as the trace front end binds them, and the record it fills.
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

// Configuration record handed to LogSys_ConfigureLogFile (816 bytes, packed, little-endian).
#pragma pack(push, 1)
struct LogConfig {
    uint32_t size;      // always 816, written by the caller
    uint32_t enabled;   // written here: non-zero means tracing on
    uint32_t max_level; // written here: lines above it are dropped
    char folder[276];   // folder given at initialisation (Windows path, ends with '\')
    char folder2[261];  // the same folder again
    char module[267];   // module name given at initialisation
};
#pragma pack(pop)
static_assert(sizeof(LogConfig) == 816);
static_assert(offsetof(LogConfig, enabled) == 4);
static_assert(offsetof(LogConfig, max_level) == 8);
static_assert(offsetof(LogConfig, folder) == 12);
static_assert(offsetof(LogConfig, folder2) == 288);
static_assert(offsetof(LogConfig, module) == 549);

// Defaults when neither the folder's QmLogSys.ini nor a test sets them: on, every level the
// callers use (35 for begin and end of an operation, 40 for details).
constexpr uint32_t kDefaultEnabled = 1;
constexpr uint32_t kDefaultMaxLevel = 40;
// Longest text of one line; longer texts are cut there.
constexpr size_t kMaxLineText = 8192;
// Folder of the log files (one per module name) on the simulated machine.
constexpr const char* kLogFolder = "C:\\Windows\\Temp\\QmLogSys";

// Results: 0 (or the characters written) on success, -1 on failure.
extern "C" {
int LogSys_InitializeLogSystem(void** handle);
int LogSys_FinalizeLogSystem(void* handle);
int LogSys_ConfigureLogFile(void* handle, LogConfig* config);
int LogSys_ConfigureLogDebugMsg(void* handle, LogConfig* config);
int LogSys_DumpLogFile(void* handle, unsigned level, const char* format, ...);
int LogSys_DumpLogDebugMsg(void* handle, unsigned level, const char* format, ...);
int QmLogSys_TestControl(int command, const char* name, long long value, char* buffer,
                         unsigned size);
}
