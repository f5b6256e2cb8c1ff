// Public interface of EngineAccess.dll: one analysis context in front of the outside analysis
// libraries. Every export takes the context first and answers the codes of engine_access::Code
// (0 success); the forwarding exports are declared from the export table (family_table.h),
// the others below. Arguments after the context are words: pointers, outside handles, integers.
#pragma once

#include "engine_access/family_table.h"
#include "platform/win32.h"

#include <cstdint>

typedef intptr_t EA_WORD;

// The caller's identity record (size 12 as callers write it; not read).
struct AnalysisSystemInit {
    uint32_t size;
    const char* identity1; // at most 32 characters, or null
    const char* identity2;
};

// One entry of an update request: kind 1..7 and the status the layer writes.
struct AnalysisUpdateEntry {
    uint32_t kind;
    uint32_t status; // 0 not processed, 1 refreshed, 2 failed or not applicable, 3 not prepared
};
struct AnalysisUpdateRequest {
    uint32_t version;
    uint32_t count;
    AnalysisUpdateEntry* entries;
};

#define EA_W0
#define EA_W1 , EA_WORD
#define EA_W2 EA_W1, EA_WORD
#define EA_W3 EA_W2, EA_WORD
#define EA_W4 EA_W3, EA_WORD
#define EA_W5 EA_W4, EA_WORD
#define EA_W6 EA_W5, EA_WORD
#define EA_W7 EA_W6, EA_WORD
#define EA_W8 EA_W7, EA_WORD

#define EA_DECL_FWD(exp, n) extern "C" int exp(void* context EA_W##n);
#define EA_DECL_REC EA_DECL_FWD
#define EA_DECL_CLOSE EA_DECL_FWD
#define EA_DECL_NEG EA_DECL_FWD
#define EA_DECL_STRIP EA_DECL_FWD
#define EA_DECL_SV EA_DECL_FWD
#define EA_DECL_HND(exp, n) extern "C" void* exp(void* context EA_W##n);
#define EA_DECL_FIRST EA_DECL_HND
#define EA_DECL_MSG EA_DECL_HND
#define EA_DECL_VOID(exp, n) extern "C" void exp(void* context EA_W##n);
#define EA_DECL_VA2(exp, n) extern "C" int exp(void* context EA_W##n, ...);
#define EA_DECL_VA3 EA_DECL_VA2
#define EA_DECL_VA7 EA_DECL_VA2
#define EA_DECL_OWN(exp, n)
#define EA_DECL_NONE(exp, n)
#define EA_DECL_ROW(exp, out, kind, n, req) EA_DECL_##kind(exp, n)
#define EA_DECL_LIB(id, file, rows, field) rows(EA_DECL_ROW)
EA_LIBRARIES(EA_DECL_LIB)
#undef EA_DECL_LIB
#undef EA_DECL_ROW

extern "C" {
// Context.
void* AS_InitializeAnalysisSystem(const AnalysisSystemInit* init, const char* folder,
                                  uint32_t flags);
void AS_FreeAnalysisSystem(void* context);
int AS_GetConfigString(void* context, int item, char* buffer, int size);
int AS_SetConfigString(void* context, int item, const void* data, int length);
int AS_Utility(void* context, int operation, EA_WORD a1, EA_WORD a2, EA_WORD a3, EA_WORD a4,
               EA_WORD a5, EA_WORD a6, EA_WORD a7);
int AS_UpdateSystem(void* context, const char* newFile, AnalysisUpdateRequest* request,
                    int channel);

// Family initialise and free.
int AVS_InitializeAntiviralSubsystem(void* context, EA_WORD reserved, int flags);
int AVS_FreeAntiviralSubsystem(void* context);
int ADS_InitializeAnomalyDetectionSubsystem(void* context, EA_WORD reserved, int flags);
int ADS_FreeAnomalyDetectionSubsystem(void* context);
int MDFS_InitializeMalwareDefinitionFileSubsystem(void* context, EA_WORD file, int type);
void MDFS_FreeMalwareDefinitionFileSubsystem(void* context);
int MFS_InitializeMsgFilteringSubsystem(void* context, EA_WORD value);
int MFS_FreeMsgFilteringSubsystem(void* context);
int FSS_InitializeFileScanningSubsystem(void* context, EA_WORD reserved, int flags);
void FSS_FreeFileScanningSubsystem(void* context);
int UDNA_InitializeUDNASubsystem(void* context, int flags);
int UDNA_FreeUDNASubsystem(void* context);
int SCS_InitializePurgixSubsystem(void* context, EA_WORD reserved, int flags);
int SCS_FreePurgixSubsystem(void* context);
int MAS_InitializeMalwareAdministrationSubsystem(void* context, EA_WORD reserved, int flags);
void MAS_FreeMalwareAdministrationSubsystem(void* context);
int QHS_InitializeQuarantineHandlingSubsystem(void* context, EA_WORD a, EA_WORD b);
void QHS_FreeQuarantineHandlingSubsystem(void* context);
int SV_Initialize(void* context);
int SV_Finalize(void* context);

// Signature updates and the exports that do more than forward.
int AVS_UpdateSubsystem(void* context, const char* path, int type);
int ADS_UpdateSubsystem(void* context, const char* path, int type);
int MFS_UpdateSubsystem(void* context, const void* pathOrData, int type);
int SCS_UpdateSubsystem(void* context, const char* path, int type);
int AVS_SetConfigInt(void* context, int item, EA_WORD value);
int MFS_SetConfigInt(void* context, int item, EA_WORD value);
int MDFS_GetInfoInt(void* context, int item, EA_WORD valuePointer);
int MDFS_GetInfoString(void* context, int item, char* buffer, int size);
int ADS_GetLastError(void* context);
int FSS_MIMEInsertAlert(void* context, ...);
}
