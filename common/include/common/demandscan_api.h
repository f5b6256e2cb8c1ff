// Records and exports of the on-demand scan library DemandScan.dll: the scan request, one item
// to scan, the compound item kinds, the scan state and the counters of a scan. The request and
// the counters hold no pointers, so that they cross processes unchanged (the counters live in
// the shared scan map); an item holds its path by pointer and has the platform's natural layout.
#pragma once

#include <cstddef>
#include <cstdint>

// The scan request (the caller owns it; the library copies it).
struct DEMANDSCAN_DATOS_ANALISIS {
    char configFile[1040]; // settings store file to scan with; empty: the installed settings
    uint32_t hidden;       // bool: hidden scan
    uint32_t agentTask;    // bool: the scan id names a task of the management agent
    char scanId[1040];     // empty: "CTX<tick count>" when the request is added
    uint32_t origin;       // who asks; selects the settings section
    uint32_t instance;     // 1 in the LocalSystem task's copy, 0 in the user task's
    uint32_t windowOption; // handed to the scan window with the item list
    uint32_t scanType;     // shown by the scan window; 6 checks the Internet connection first
    uint32_t reserved;     // carried through the items file unchanged
    uint32_t showWindow;   // bool: the task opens the scan window
};
static_assert(sizeof(DEMANDSCAN_DATOS_ANALISIS) == 2112);
static_assert(offsetof(DEMANDSCAN_DATOS_ANALISIS, configFile) == 0);
static_assert(offsetof(DEMANDSCAN_DATOS_ANALISIS, hidden) == 1040);
static_assert(offsetof(DEMANDSCAN_DATOS_ANALISIS, agentTask) == 1044);
static_assert(offsetof(DEMANDSCAN_DATOS_ANALISIS, scanId) == 1048);
static_assert(offsetof(DEMANDSCAN_DATOS_ANALISIS, origin) == 2088);
static_assert(offsetof(DEMANDSCAN_DATOS_ANALISIS, instance) == 2092);
static_assert(offsetof(DEMANDSCAN_DATOS_ANALISIS, windowOption) == 2096);
static_assert(offsetof(DEMANDSCAN_DATOS_ANALISIS, scanType) == 2100);
static_assert(offsetof(DEMANDSCAN_DATOS_ANALISIS, reserved) == 2104);
static_assert(offsetof(DEMANDSCAN_DATOS_ANALISIS, showWindow) == 2108);

// Item types.
enum : uint32_t {
    kItemMemory = 1,     // no path
    kItemDrive = 2,      // drive root, recursive
    kItemPath = 3,       // file or folder, folders recursive
    kItemMailStore = 4,  // mail store of a mail client
    kItemMailFolder = 5, // one mail folder or message as text
    kItemBootSectors = 6,
    kItemProcesses = 7, // refused by the routing
    kItemQuarantine = 8,
    kItemPathFlat = 9,  // file or folder, not recursive
    kItemUserMail = 10, // placeholder for the user's mail stores
};

// One item to scan (the library keeps clones that own a heap copy of the path).
struct DEMANDSCAN_ITEM {
    uint32_t type;
    char* path;          // null for types without a path
    uint32_t mailKind;   // types 4 and 5; -1 in every clone of another type
    uint32_t mailDetail; // types 4 and 5; 0 in every clone of another type
};
static_assert(offsetof(DEMANDSCAN_ITEM, type) == 0);
static_assert(offsetof(DEMANDSCAN_ITEM, path) == sizeof(void*));
static_assert(offsetof(DEMANDSCAN_ITEM, mailKind) == 2 * sizeof(void*));
static_assert(offsetof(DEMANDSCAN_ITEM, mailDetail) == 2 * sizeof(void*) + 4);
static_assert(sizeof(DEMANDSCAN_ITEM) == (sizeof(void*) == 8 ? 24 : 16));

// Compound items.
enum ETipoItemAnalisisCompuesto : int {
    kCompoundComputer = 50, // memory, every hard-disk drive, the mail stores
    kCompoundHardDisks = 51,
    kCompoundFloppies = 52,
    kCompoundMailStores = 53,
};

// The state sector of a scan map. A monitor reading -1 treats the scan as absent.
enum DEMANDSCAN_ESTADO_ANALISIS : int {
    kScanRunning = 0,
    kScanPaused = 1,
    kScanCancelled = 2,
};

// Counters of a scan: [0] a flag, then four groups of six (scanned, infected, disinfected, a
// fourth count, deleted, moved to quarantine) at 6g+1 .. 6g+6.
struct DEMANDSCAN_CONTADORES {
    uint32_t value[25];
};
static_assert(sizeof(DEMANDSCAN_CONTADORES) == 100);

// Signatures of the exports, by ordinal (plain C names; "bool" is one byte).
using DemandScan_AnadirConfiguracionProceso_t = bool(DEMANDSCAN_DATOS_ANALISIS*);        // 1
using DemandScan_AnadirItem_t = bool(DEMANDSCAN_ITEM*);                                  // 2
using DemandScan_AnadirItemCompuesto_t = void(ETipoItemAnalisisCompuesto);               // 3
using DemandScan_AnalizarScanCore_t = void();                                            // 4
using DemandScan_CambiaEstado_t = bool(const char*, DEMANDSCAN_ESTADO_ANALISIS);         // 5
using DemandScan_FinalizarScanCore_t = void();                                           // 6
using DemandScan_Finalize_t = bool();                                                    // 7
using DemandScan_GetMonitorInfo_t = int(const char*, uint32_t*, DEMANDSCAN_CONTADORES*); // 8
using DemandScan_IniciarScanCore_t = bool(const char*);                                  // 9
using DemandScan_Initialize_t = void();                                                  // 10
using DemandScan_ProcesarAnalisis_t = bool();                                            // 11
static_assert(sizeof(bool) == 1);
