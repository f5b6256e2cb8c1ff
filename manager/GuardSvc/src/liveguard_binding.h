// The manager's binding of the resident-protection library LiveGuardApi.dll: 83 names into a
// process-wide table, counted so that the controller and the residents bind and release it
// independently, serialised by a loader mutex published with a compare-exchange. Every wrapper
// answers -10 while unbound and 1 for a name the library lacks.
#pragma once

#include "platform/win32.h"

#include <cstdint>

namespace guardsvc::lg {

inline constexpr int kNotBound = -10;
inline constexpr int kMissing = 1;
inline constexpr DWORD kManagerApiVersion = 28;
inline constexpr int kNameCount = 83;

// Binds (or counts one more user): folder with a trailing backslash, or null for the bare name.
bool Inicializar(const char* folder);
// Releases one reference; with wait, under the loader mutex.
void Finalizar(bool wait);
void FinalizarSiCargado();
// For tests: the reference count and whether the loader mutex exists.
unsigned ReferenceCount();
bool HasLoaderMutex();
// The names in table order, and whether each is required.
const char* NameAt(int index);
bool IsRequired(int index);

using W = uintptr_t;
int Call(int index, W a1 = 0, W a2 = 0, W a3 = 0, W a4 = 0, W a5 = 0, W a6 = 0);

// Table positions of the functions the service calls.
enum Fn : int {
    Initialize = 0,
    IsCompatibleAPI,
    Open,
    OpenEx,
    Close,
    CloseEx,
    ExcludeProcess,
    ExcludeCurrentProcess,
    SetLanguage,
    SetAplicationDisplayName,
    SendConfiguration,
    ActivateResident,
    SetScanMalwareType,
    SetFyleType,
    SetScanCompressedFiles,
    SetScanAllExtensions,
    SetScanAllOLE,
    SetScanMicrosoftNetworks,
    SetScanNovellNetworks,
    SetReportOptions,
    SetExtensionsToScan,
    GetExtensionsToScan,
    AddExtensionToScan,
    RemoveExtensionToScan,
    SetScanFilesWOExtension,
    SetOnVirusFoundPrimaryAction,
    SetOnMalwareFoundPrimaryAction,
    SetOnVirusFoundSecondaryAction,
    SetOnMalwareFoundSecondaryAction,
    SetOnSuspiciousFoundAction,
    SetOnMalwareFoundActionsEx,
    SetDangerousAttachedFileExtensions,
    SetDangerousAttachedFileWDblExtension,
    SetDangerousIncorrectMIMETypes,
    GetStatus,
    ResetCounters,
    ActivateSentinelExclusions,
    SetExcludedFolderList,
    AddExcludedFolder,
    GetExcludedFolders,
    RemoveExcludedFolder,
    SetExcludedFileList,
    AddExcludedFile,
    GetExcludedFiles,
    RemoveExcludedFile,
    SetExcludedProcessList,
    AddExcludedProcess,
    GetExcludedProcess,
    RemoveExcludedProcess,
    GetSuspiciousProcessInfo,
    SetSuspiciousProcessInfo,
    GetSuspiciousProcessList,
    GetBoAttackInfo,
    SetBoAttackInfo,
    GetBoAttackList,
    LoadPhoneNumberList,
    AddPhoneNumber,
    RemovePhoneNumber,
    SetPhoneNumberList,
    GetPhoneNumberList,
    SetCallback,
    SetExcludedExtensionList,
    GetExcludedExtensions,
    AddExcludedExtension,
    RemoveExcludedExtension,
    SetExcludedMalwareNameList,
    GetExcludedMalwareNames,
    SetExcludedDblExtensionList,
    GetExcludedDblExtensions,
    SetScanInputs,
    SetScanOutputs,
    SetScanRenames,
    SetScanMimeType,
    ActivateHeuristicAnalisis,
    SetHeuristicExclusionList,
    ActivateLocalAlerts,
    SetLocalAlertsOptions,
    SetEmailAlertsOptions,
    SetNetworkAlertsOptions,
    ActivateResidentScanningCallback,
    WaitForCallBacks,
    CancelCallBacks,
    SetAdminInfo,
    kFnCount
};
static_assert(kFnCount == kNameCount);

} // namespace guardsvc::lg
