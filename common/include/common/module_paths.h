// Folder and name helpers of the outside-library loaders: where a loader looks for its library
// and how the per-process lock names are formed. Buffers hold MAX_PATH bytes unless a size is
// given. None of them throws.
#pragma once

#include "platform/win32.h"

#include <cstddef>

// Product keys under HKLM that hold install folders.
inline constexpr const char kSetupKey[] = "SOFTWARE\\Qimra Software\\Setup";
inline constexpr const char kShieldBasicKey[] = "SOFTWARE\\Qimra Software\\Qimra Shield Basic";
inline constexpr const char kAurumKey[] = "SOFTWARE\\Qimra Software\\Qimra Antivirus Aurum";
// Number of install-folder candidates GetCandidateInstallDir knows (0 to 3).
inline constexpr int kInstallDirCandidates = 4;

// Reads the string value of HKLM\keyPath into buffer (at most 260 bytes with the terminator).
// A text that starts with a double quote loses it, and loses its last character when that is a
// double quote too ("\"\"" gives ""). False when the key or value cannot be read, is not a
// string, or does not fit.
bool RegReadStringUnquoted(const char* keyPath, char* buffer, const char* valueName);

// Drive and folder of the running program's file, ending with a backslash. False when the
// program's path cannot be had.
bool GetExeDir(char* buffer);

// Install folder candidate 0 to 3: 0 "Path" of the Setup key, 1 "Dir" of the Shield Basic key,
// 2 "Path" of the older Aurum key, 3 the program's folder. False when it cannot be read (or
// the number is out of range). Registry candidates are returned as stored, unquoted.
bool GetCandidateInstallDir(char* buffer, int candidate);

// Drive and folder (ending with a backslash) of a module: by handle; by name through
// GetModuleHandleA when the handle is null; the program when both are null. Returns buffer, or
// null when the buffer is null or the module is not loaded.
char* GetModuleDir(HMODULE module, char* buffer, const char* moduleName);

// Appends a backslash unless the text already ends with one (a trail byte of the ANSI code page
// that looks like a backslash does not count). The buffer must have room for one more byte.
char* AppendBackslash(char* text);

// base followed by the current process id in base 36 (lower-case digits), terminated inside
// size bytes; when both do not fit, base is cut so that every digit fits. Returns buffer (null
// for a null buffer or a size too small for the digits).
char* AppendProcessIdToName(const char* base, char* buffer, size_t size);
