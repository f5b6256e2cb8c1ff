// Trace front end: binds the log library QmLogSys.dll at run time, hands it one LogConfig
// record and writes each traza() call as one "[module]text" line. Nothing is written, and
// nothing fails, while the library is missing, tracing is off or a line's level is above the
// configured maximum. Initialisations are counted; the last release unloads the library.
#pragma once

#include "platform/win32.h"

#include <cstddef>

// File name of the log library, appended directly to the folder given at initialisation.
inline constexpr const char kLogLibraryFile[] = "QmLogSys.dll";
// Size of each formatting buffer; a text that does not fit with its terminator is replaced by
// an "Error in system traces" line.
inline constexpr size_t kTraceLineSize = 4096;
// Outstanding initialisations the count can hold; one more is refused.
inline constexpr unsigned kTraceMaxUses = 255;
// Levels the callers use: begin and end of an operation, and details.
inline constexpr DWORD kTraceLevelBeginEnd = 35;
inline constexpr DWORD kTraceLevelDetail = 40;

// The record handed to LogSys_ConfigureLogFile. This module writes size and the texts; the
// log library answers in enabled and maxLevel. Packed, 816 bytes.
#pragma pack(push, 1)
struct LogConfig {
    DWORD size;           // always sizeof(LogConfig)
    DWORD enabled;        // non-zero: tracing on
    DWORD maxLevel;       // lines with a higher level are dropped
    char folder[276];     // the folder given at initialisation
    char folderCopy[261]; // the same folder again
    char moduleName[267]; // the module name given at initialisation
};
#pragma pack(pop)
static_assert(sizeof(LogConfig) == 816);
static_assert(offsetof(LogConfig, enabled) == 4 && offsetof(LogConfig, maxLevel) == 8);
static_assert(offsetof(LogConfig, folder) == 12 && offsetof(LogConfig, folderCopy) == 288);
static_assert(offsetof(LogConfig, moduleName) == 549);

typedef void* LOGSYS_HANDLE;

// Loads <folder>QmLogSys.dll (the folder ends with a backslash; null: bare name) and configures
// it with the module name. True when tracing is bound, also when it was bound already (the
// first module name and folder then stay in effect). False for a null or empty module name, a
// missing or incomplete library, a path over 260 characters, or a full count.
bool QMLOGSYSMOD_Inicializar(const char* folder, const char* moduleName);
// Releases one initialisation when any is outstanding.
void QMLOGSYSMOD_Finalizar();
// Drops one reference (taking the loader lock when takeLock is set); the last one finalises
// the log system and unloads the library.
void QMLOGSYSMOD_Descargar(bool takeLock);
// Creates the loader lock when none exists; false when the system refuses a mutex.
bool QMLOGSYSMOD_CrearMutex();

// Writes one line "[module]text" at the level; -1 when nothing was written (not loaded,
// tracing off, level above the maximum), else the log library's result. Takes no lock: do not
// trace while the process's last release is running.
int traza(DWORD level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats one finished line and hands it to LogSys_DumpLogFile as the argument of "%s", so
// percent signs in it are written unchanged; -1 when the library is not loaded.
int QMLOGSYSMOD_DumpLogFile(DWORD level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Pass-through calls of the log library's functions of the same names; -1 when not loaded.
int QMLOGSYSMOD_InitializeLogSystem(LOGSYS_HANDLE* handle);
int QMLOGSYSMOD_FinalizeLogSystem(LOGSYS_HANDLE handle);
int QMLOGSYSMOD_ConfigureLogFile(LOGSYS_HANDLE handle, LogConfig* config);
int QMLOGSYSMOD_ConfigureLogDebugMsg(LOGSYS_HANDLE handle, void* config);
