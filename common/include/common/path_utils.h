// Path, folder, session, token and WOW64 helpers of the common library (ANSI texts).
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <string>

// Drive and folder of the module's file (null: the program), with a trailing backslash; false
// when it does not fit `size` bytes or the module is not loaded.
bool GetModuleFolderSized(char* output, const char* moduleName, DWORD size);
bool GetOwnModuleFolder(char* output, DWORD size);
// "Dir" of the product key (unquoted), else the module's folder.
bool GetInstallOrModuleFolder(char* output, const char* moduleName, DWORD size);
// That folder followed directly by the file name; false when neither folder can be read or the
// result does not fit. GetProductFilePath is the same function.
bool BuildInstallPath(char* output, const char* fileName, const char* moduleName, DWORD size);
bool GetProductFilePath(char* output, const char* fileName, const char* moduleName, DWORD size);
// True when a search for "<folder>\*" finds nothing (as for a folder that does not exist).
bool FolderNotFound(const char* folder);
// SHGetFolderPathA of shfolder.dll when it has one, else of shell32.dll; an output under 260
// bytes fails; a failure leaves the output empty.
bool GetShellFolderPath(char* output, DWORD size, int folderId, DWORD flags);

// Terminal-services session of the current process (0 when it cannot be read).
DWORD GetCurrentSessionId();
// WTSGetActiveConsoleSessionId of Kernel32.dll when it exports it, else 0.
DWORD GetActiveConsoleSessionId();
// The first session of the local server in the active state, else 0.
DWORD GetFirstActiveSessionId();
// Account name (without domain) of the token's user; empty when it cannot be resolved.
std::string GetTokenAccountName(HANDLE token);

// IsWow64Process of kernel32.dll for the process; false when the system lacks it.
bool IsWow64();
// The redirection switches of kernel32.dll; false when the system lacks them or they fail.
// Redirection is per thread: revert on the thread that disabled it, with its value.
bool DisableWow64FsRedirection(PVOID* oldValue);
bool RevertWow64FsRedirection(PVOID oldValue);

// Heap blocks: null for size 0 (ReallocOrNull then leaves the block as it was).
void* AllocOrNull(size_t size);
void FreeBlock(void* block);
void* ReallocOrNull(void* block, size_t size);
