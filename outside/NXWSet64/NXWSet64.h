// Stand-in of the network product's firewall setup library, built as NXWSet64.dll and under its
// older name NXWSetup.dll. All texts are ANSI.
//
//   NXW_DefineSetupVariable(name, value, flag)  non-zero: defined (kept for this process)
//   NXW_Install(setup folder, install folder, setup file, mask, &error, &key)
//   NXW_Upgrade(same)                           non-zero on success, else *error holds the code
//   NXW_Uninstall(setup file, install folder, mask, &error, &key)
//
// Install and upgrade need "QMHostclPath" defined first (else error 1627), every call needs the
// caller key (else 5) and an existing setup file (else 2); upgrade needs an installed firewall
// (else 1605). The state ("installed", "upgraded", "removed") is kept in "<library>.state"
// beside the library. Test control through the files of outside/common/file_control.h: setting
// "error.<export>" makes that export fail with the value as its error code; calls are recorded
// as "<export> <argument>|<argument>|...".
#pragma once

#include "platform/win32.h"

#ifdef __cplusplus
namespace nxwset {
// The caller key the library expects, unless the caller is configured with another.
// {7C1E5A90-3B2D-4F61-8E4A-0D9C2B7F6A13}
inline constexpr GUID kDefaultCallerKey = {
    0x7C1E5A90, 0x3B2D, 0x4F61, {0x8E, 0x4A, 0x0D, 0x9C, 0x2B, 0x7F, 0x6A, 0x13}};
} // namespace nxwset

extern "C" {
#endif
int NXW_DefineSetupVariable(const char* name, const char* value, int flag);
int NXW_Install(const char* setupFolder, const char* installFolder, const char* setupFile,
                DWORD mask, DWORD* error, const GUID* key);
int NXW_Upgrade(const char* setupFolder, const char* installFolder, const char* setupFile,
                DWORD mask, DWORD* error, const GUID* key);
int NXW_Uninstall(const char* setupFile, const char* installFolder, DWORD mask, DWORD* error,
                  const GUID* key);
#ifdef __cplusplus
}
#endif
