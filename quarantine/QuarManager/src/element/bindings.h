// The manager's holders of EngineAccess.dll: one per family, each loading the library from the
// folder its user gives (the full path, never the bare name) and binding every listed export
// by name, in list order. A missing library or export throws DllException with its code.
#pragma once

#include "common/binding_exports.h"
#include "common/dll_loaders.h"

#include <cstdint>

// The analysis-system list is the common library's (all 25 of the family).
#define QELEMENT_AS_EXPORTS(X) COMMON_AS_EXPORTS(X)

// Clang-format keeps the lists one export a line.
// clang-format off
#define QELEMENT_FSS_EXPORTS(X) \
    X(FSS_InitializeFileScanningSubsystem, int(void*, intptr_t, int)) \
    X(FSS_FreeFileScanningSubsystem, void(void*)) \
    X(FSS_FindFirstDir, void*(void*, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t)) \
    X(FSS_FindNextDir, void*(void*, intptr_t, intptr_t)) \
    X(FSS_FindCloseDir, int(void*, intptr_t)) \
    X(FSS_FindFirstPacked, void*(void*, intptr_t, intptr_t, intptr_t)) \
    X(FSS_FindNextPacked, void*(void*, intptr_t, intptr_t)) \
    X(FSS_FindClosePacked, int(void*, intptr_t)) \
    X(FSS_FindFirstHTML, void*(void*, intptr_t, intptr_t, intptr_t)) \
    X(FSS_FindNextHTML, void*(void*, intptr_t, intptr_t)) \
    X(FSS_FindCloseHTML, int(void*, intptr_t)) \
    X(FSS_FindFirstMIME, void*(void*, intptr_t, intptr_t, intptr_t)) \
    X(FSS_FindNextMIME, void*(void*, intptr_t, intptr_t)) \
    X(FSS_FindCloseMIME, int(void*, intptr_t)) \
    X(FSS_FindFirstScan, int(void*, intptr_t, intptr_t, intptr_t, intptr_t)) \
    X(FSS_FindNextScan, int(void*, intptr_t, intptr_t)) \
    X(FSS_FindCloseScan, void(void*, intptr_t)) \
    X(FSS_GetInfoInt, int(void*, intptr_t, intptr_t, intptr_t)) \
    X(FSS_GetInfoString, int(void*, intptr_t, intptr_t, intptr_t, intptr_t)) \
    X(FSS_MIMEReplace, int(void*, intptr_t, intptr_t, ...)) \
    X(FSS_MIMEContentReplace, int(void*, intptr_t, ...)) \
    X(FSS_MIMERead, int(void*, intptr_t, intptr_t, intptr_t, intptr_t)) \
    X(FSS_SetConfigInt, int(void*, intptr_t, intptr_t)) \
    X(FSS_SetConfigString, int(void*, intptr_t, intptr_t, intptr_t)) \
    X(FSS_GetLastError, int(void*)) \
    X(FSS_MIMEInsertAlert, int(void*, ...)) \
    X(FSS_MIMEInsertAlertEx, int(void*, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, ...)) \
    X(FSS_ArchiveCreate, int(void*, intptr_t, intptr_t, intptr_t, intptr_t)) \
    X(FSS_ArchiveOptions, int(void*, intptr_t, intptr_t, ...)) \
    X(FSS_ArchiveAddFile, int(void*, intptr_t, intptr_t, intptr_t)) \
    X(FSS_ArchiveClose, int(void*, intptr_t)) \
    X(FSS_FindFirstADS, void*(void*, intptr_t, intptr_t, intptr_t)) \
    X(FSS_FindNextADS, void*(void*, intptr_t, intptr_t)) \
    X(FSS_FindCloseADS, int(void*, intptr_t))

// Each row pairs an export name with its function type, and the row order is the binding order.
// Exports are found by name alone, so nothing checks the type against the library: a wrong
// parameter list still compiles and only goes wrong when called. Most pointers are typed
// `intptr_t` here, which leaves the cast to the caller and hides a swapped argument from the
// compiler.
#define QELEMENT_MDFS_EXPORTS(X) \
    X(MDFS_InitializeMalwareDefinitionFileSubsystem, int(void*, intptr_t, int)) \
    X(MDFS_FreeMalwareDefinitionFileSubsystem, void(void*)) \
    X(MDFS_GetInfoInt, int(void*, int, intptr_t)) \
    X(MDFS_GetInfoString, int(void*, int, char*, int)) \
    X(MDFS_GetLastError, int(void*)) \
    X(MDFS_UpdateSignatureFile, int(void*, intptr_t, intptr_t, intptr_t)) \
    X(MDFS_SetInfoInt, int(void*, intptr_t, intptr_t)) \
    X(MDFS_SetInfoString, int(void*, intptr_t, intptr_t, intptr_t)) \
    X(MDFS_SetConfigInt, int(void*, intptr_t, intptr_t)) \
    X(MDFS_SetConfigString, int(void*, intptr_t, intptr_t, intptr_t))

// The rows come from the common library's list, so an edit there also changes the holder and the
// count in this header.
#define QELEMENT_QHS_EXPORTS(X) COMMON_QHS_EXPORTS(X)

// Return types differ between families and must be kept row by row: the subsystem's free function
// returns int here, while those of the FSS and MDFS lists return void.
#define QELEMENT_SCS_EXPORTS(X) \
    X(SCS_InitializePurgixSubsystem, int(void*, intptr_t, int)) \
    X(SCS_FreePurgixSubsystem, int(void*)) \
    X(SCS_DetectMalwareTrace, int(void*, intptr_t, intptr_t, intptr_t)) \
    X(SCS_DetectSystemMalwareTraces, int(void*, intptr_t, intptr_t, intptr_t)) \
    X(SCS_DetectProcessAndRegistryPaths, int(void*, intptr_t, intptr_t, intptr_t)) \
    X(SCS_CompleteMalwareClean, int(void*, intptr_t, intptr_t, intptr_t)) \
    X(SCS_SetConfigInt, int(void*, intptr_t, intptr_t)) \
    X(SCS_SetConfigString, int(void*, intptr_t, intptr_t, intptr_t)) \
    X(SCS_UpdateSubsystem, int(void*, const char*, int)) \
    X(SCS_GetLastError, int(void*)) \
    X(SCS_StoreRegistryInfo, int(void*, intptr_t, intptr_t, intptr_t)) \
    X(SCS_RestoreRegistryInfo, int(void*, intptr_t, intptr_t, intptr_t)) \
    X(SCS_GetRegistryInfo, int(void*, intptr_t, intptr_t, intptr_t, intptr_t)) \
    X(SCS_SetOperationOnReboot, int(void*, intptr_t, intptr_t, intptr_t)) \
    X(SCS_RestoreInit, void*(void*, intptr_t, intptr_t, intptr_t)) \
    X(SCS_Restore, int(void*, intptr_t, intptr_t, intptr_t)) \
    X(SCS_RestoreEnd, int(void*, intptr_t)) \
    X(SCS_GetSecurityDescriptor, int(void*, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t)) \
    X(SCS_HiveInitialize, int(void*, intptr_t, intptr_t, intptr_t)) \
    X(SCS_HiveFinalize, int(void*, intptr_t)) \
    X(SCS_HiveFindFirst, int(void*, intptr_t, intptr_t, intptr_t, intptr_t)) \
    X(SCS_HiveFindNext, int(void*, intptr_t, intptr_t, intptr_t)) \
    X(SCS_HiveFindClose, int(void*, intptr_t)) \
    X(SCS_HiveGetInfoInt, int(void*, intptr_t, intptr_t, intptr_t, intptr_t)) \
    X(SCS_HiveGetInfoString, int(void*, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t))
// clang-format on

namespace qelement::bind {

// Makes one small type per export whose Get() returns the export's name, because a string literal
// can't be a template argument but a type can. The row for SCS_Restore becomes `SCS_RestoreName`,
// returning "SCS_Restore". The variadic part swallows the function type, which isn't needed here.
// An export listed in two families would define its type twice and stop the build.
#define QELEMENT_NAME_PROVIDER(name, ...)                                                          \
    struct name##Name {                                                                            \
        static const char* Get() { return #name; }                                                 \
    };
// These types must come before the holders, whose members name them as template arguments.
QELEMENT_AS_EXPORTS(QELEMENT_NAME_PROVIDER)
QELEMENT_FSS_EXPORTS(QELEMENT_NAME_PROVIDER)
QELEMENT_MDFS_EXPORTS(QELEMENT_NAME_PROVIDER)
QELEMENT_QHS_EXPORTS(QELEMENT_NAME_PROVIDER)
QELEMENT_SCS_EXPORTS(QELEMENT_NAME_PROVIDER)
#undef QELEMENT_NAME_PROVIDER

struct EngineAccessFile {
    // The library's file name is supplied through a type for the same reason as the export names.
    static const char* Get() { return "EngineAccess.dll"; }
};
using EngineAccessLoader = InitialLoader<EngineAccessFile, 1, DllException>;

// Turns a row into a public member named like the export. The row for MDFS_GetLastError expands to
// `InitialFunctor<int(void*), MDFS_GetLastErrorName> MDFS_GetLastError{this};`, so the member gets
// its function type, its name provider and the holder that it belongs to.
#define QELEMENT_FUNCTOR(name, ...) InitialFunctor<__VA_ARGS__, name##Name> name{this};
// The order of construction matters: the base class receives the folder first, then the members
// are initialised in list order, each through its `{this}`. If one of them throws, the members
// already built and the base are destroyed and no holder object comes into being, so code that has
// a holder never sees a half-bound one.
#define QELEMENT_HOLDER(cls, list)                                                                 \
    class cls : public DllHolder<EngineAccessLoader> {                                             \
    public:                                                                                        \
        explicit cls(const char* folder) : DllHolder<EngineAccessLoader>(folder) {}                \
        list(QELEMENT_FUNCTOR)                                                                     \
    };
// Each family is a class of its own with its own base, so a user constructs only the families it
// needs, and an export missing from one family doesn't stop the others from being constructed.
QELEMENT_HOLDER(AnalysisSystem, QELEMENT_AS_EXPORTS)
QELEMENT_HOLDER(FileScanning, QELEMENT_FSS_EXPORTS)
QELEMENT_HOLDER(DefinitionFiles, QELEMENT_MDFS_EXPORTS)
QELEMENT_HOLDER(QuarantineHandling, QELEMENT_QHS_EXPORTS)
QELEMENT_HOLDER(SmartCleaning, QELEMENT_SCS_EXPORTS)
#undef QELEMENT_HOLDER
#undef QELEMENT_FUNCTOR

// Number of exports each holder binds.
#define QELEMENT_COUNT(name, ...) +1
inline constexpr int kAsCount = 0 QELEMENT_AS_EXPORTS(QELEMENT_COUNT);
// Every row expands to "+1" and the sum starts at 0, so a list of three rows would read `0 +1 +1
// +1` and give 3.
inline constexpr int kFssCount = 0 QELEMENT_FSS_EXPORTS(QELEMENT_COUNT);
inline constexpr int kMdfsCount = 0 QELEMENT_MDFS_EXPORTS(QELEMENT_COUNT);
inline constexpr int kQhsCount = 0 QELEMENT_QHS_EXPORTS(QELEMENT_COUNT);
inline constexpr int kScsCount = 0 QELEMENT_SCS_EXPORTS(QELEMENT_COUNT);
#undef QELEMENT_COUNT
// Adding or removing a row stops the build here until the number is changed as well, which catches
// a line lost in an edit. The check sees only totals: a renamed export, or one row exchanged for
// another, passes it and shows up when the holder is constructed.
static_assert(kAsCount == 25 && kFssCount == 34 && kMdfsCount == 10 && kQhsCount == 37 &&
              kScsCount == 25);

// LoadModuleFromFolder: <folder>\<name> (87 past 260 characters), altered search path first.
int LoadModuleFromFolder(HMODULE* module, const char* folder, const char* name);

} // namespace qelement::bind
