// Loaders of the firewall rule parser (FwRuleParser.Dll) and the list merger
// (ScanListMerger.Dll): counted loads under the loader lock kept for the life of the process;
// every export is required. One forwarder per export that the callers use, answering a fixed
// value while the library is not bound. The policy module and the signature installer use them.
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

inline constexpr const char kFwRuleParserFile[] = "FwRuleParser.Dll";
inline constexpr const char kScanListMergerFile[] = "ScanListMerger.Dll";
// Exports the loaders bind (all required).
inline constexpr size_t kFwRuleParserExports = 49;
inline constexpr size_t kScanListMergerExports = 5;

// The request handed to ScanListMerger's Merge inside one process: natural layout, size field
// = sizeof(MergeRequest). Answer fields are written by the merger.
struct MergeRequest {
    uint32_t size;
    uint32_t filesToMerge; // bits of the merge result table
    uint32_t productKind;  // 1, 2 (file server) or 3
    uint8_t version[3];    // product version numbers, low bytes
    uint8_t reserved;
    const char* worksFolder;
    const char* policiesSig;
    const char* osGlobal;  // null for product kind 3
    const char* osShield;  // null for product kind 3
    const char* firewall;  // product kind 3 only
    uint32_t producedMask; // answer: policy files produced
    uint32_t switch4000b;  // answer: stored as general item 0x4000b
    uint32_t switch40010;  // answer: stored as general item 0x40010
    uint32_t unused;
    uint32_t localFirewall; // answer: non-zero when the firewall is managed locally
    uint32_t firewallMode;  // answer: policy "/Mode" value
    uint32_t networkKind;   // answer: policy "/NetKind" value
};

// The system-shield information request handed to ScanListMerger's GetOSShieldInfo inside one
// process: natural layout, size field = sizeof(OsShieldRequest). The merger fills version,
// date and valid.
struct OsShieldRequest {
    uint32_t size;
    const char* path; // the policy package
    uint32_t one;     // 1
    uint8_t version;
    uint8_t reserved;
    SYSTEMTIME date;
    uint16_t reserved2;
    uint32_t valid; // non-zero when the package is whole and carries its description
};

// Binds <folder>FwRuleParser.Dll: a folder ending with a backslash gets the file name, a text
// without one is the library's full path, null the running program's folder. True when bound
// or already bound (one more reference).
bool CargarFwRuleParser(const char* folder);
void DescargarFwRuleParser(bool takeLock);
// Binds <folder>ScanListMerger.Dll (the folder as given followed by the file name).
bool CargarScanListMerger(const char* folder);
void DescargarScanListMerger();
unsigned FwRuleParserUses();
unsigned ScanListMergerUses();

// Forwarders of FwRuleParser (value while not bound in the comment).
void* FWRP_IniciarDLL(int flags, int* error);                                       // null
void FWRP_FinalizarDLL(void** handle);                                              // nothing
int FWRP_EstablecerModoFuncionamiento(void* handle, int mode, int v);               // -1
int FWRP_ObtenerAdaptadores(void* handle, void** adapters, int* count, int flags);  // -1
int FWRP_ModificarDatosRecomendados(void* handle, void* adapter);                   // -1
int FWRP_EstablecerAdaptadores(void* handle, void* adapters, int count, int flags); // -1
void FWRP_LiberarAdaptadores(void* handle, void** adapters, int count);             // nothing
// Reads the firewall ticket file at path: its date into *date and a ticket the caller applies
// with EstablecerTicketIDS and frees with LiberarTicketIDS (&ticket). productKind 0, 1 or 2;
// version the product version bytes 0..2.
int FWRP_ObtenerInformacionTicketIDS(void* handle, const char* path, int productKind,
                                     uint32_t version, SYSTEMTIME* date, void** ticket); // -1
int FWRP_EstablecerTicketIDS(void* handle, void* ticket);                                // -1
void FWRP_LiberarTicketIDS(void* handle, void** ticket);                                 // nothing

// Forwarders of ScanListMerger.
void* SLM_GetScanListMerger();                                                           // null
int SLM_Merge(void* merger, MergeRequest* request);                                      // -10
int SLM_GetOSShieldInfo(void* merger, void* request);                                    // -10
void SLM_ReleaseScanListMerger(void** merger);                                           // nothing
int SLM_AddApplicationToGroup(void* merger, const char* group, const char* application); // -10
