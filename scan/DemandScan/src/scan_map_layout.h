// Sector keys and records of a scan's map "Qimra.ScanFileMap_Task[<scan id>]".
#pragma once

#include <cstdint>
#include <string>

namespace demandscan {

enum ScanSector : uint32_t {
    kSidNumberOfInstances = 1,
    kSidFinishedInstances = 2,
    kSidCounters = 3, // DEMANDSCAN_CONTADORES, summed over the tasks
    kSidState = 4,    // DEMANDSCAN_ESTADO_ANALISIS
    kSidNumberOfDetections = 5,
    kSidDetections = 6, // stack of 348-byte event records
    kSidLastItem = 7,   // 260 bytes, zero-terminated
    kSidReboot = 9,
    kSidBaseNumberOfItems = 100, // + instance index
    kSidBaseItems = 200,         // + instance index: 276-byte item records
    kSidBaseTotalProgress = 300, // + instance index
};

inline constexpr uint32_t kDetectionsSectorSize = 65536;
inline constexpr uint32_t kLastItemSectorSize = 260;
inline constexpr uint32_t kMapItemRecordSize = 276;
inline constexpr uint32_t kEmptyItemsSectorSize = 32768;
// The fixed part of a scan map; each item of the creating task adds a record.
inline constexpr uint32_t kScanMapFixedSize = 131848;

// One item in sector 200+k.
struct MapItemRecord {
    char path[260];
    uint32_t progress;
    uint32_t index;
    uint32_t type;
    uint32_t mailKind;
};
static_assert(sizeof(MapItemRecord) == kMapItemRecordSize);

inline std::string ScanMapName(const char* scanId) {
    return std::string("Qimra.ScanFileMap_Task[") + (scanId ? scanId : "") + "]";
}

} // namespace demandscan
