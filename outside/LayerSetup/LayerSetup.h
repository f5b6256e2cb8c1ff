// Installer library of the own layered provider "kltlsp.dll": LayerSetup.dll installs and
// removes it in the Winsock catalog of the caller's bitness. The provider itself is data in
// the catalog: a dummy entry under kOwnProviderGuid and layered entries over the IPv4 TCP and
// UDP base entries under kOwnLayeredGuid, plus the key HKLM\SOFTWARE\Winsock2\KLT Layered
// Provider.
//
//   InstalarLsp()     0 installed, 13 already installed, -1 failure
//   DesInstalarLsp()  0 removed, 3 not installed, -1 failure
//   LSPDiag()         (LayerSetup64.dll only) high word 1 when installed, 0 when not
// A settings file beside the library (outside/common/file_control.h) answers for other
// processes: "answer.<export>=<value>"; the calls are recorded in its calls file.
// LayerSetup_TestControl: the shared commands; STANDIN_ANSWER or STANDIN_FAIL_NEXT (answers -1)
// of an export's name force its result without touching the catalog.
#pragma once

#include "platform/win32.h"

#ifdef __cplusplus
namespace layersetup {
// {4A2F7C10-8B1D-4E6F-9C3A-5D0E1B2A7F01}
inline constexpr GUID kOwnProviderGuid = {
    0x4A2F7C10, 0x8B1D, 0x4E6F, {0x9C, 0x3A, 0x5D, 0x0E, 0x1B, 0x2A, 0x7F, 0x01}};
// {4A2F7C10-8B1D-4E6F-9C3A-5D0E1B2A7F02}
inline constexpr GUID kOwnLayeredGuid = {
    0x4A2F7C10, 0x8B1D, 0x4E6F, {0x9C, 0x3A, 0x5D, 0x0E, 0x1B, 0x2A, 0x7F, 0x02}};
inline constexpr const char* kOwnKey = "SOFTWARE\\Winsock2\\KLT Layered Provider";
} // namespace layersetup

extern "C" {
#endif
int InstalarLsp(void);
int DesInstalarLsp(void);
DWORD LSPDiag(void);
int LayerSetup_TestControl(int command, const char* name, long long value, char* buffer,
                           unsigned size);
#ifdef __cplusplus
}
#endif
