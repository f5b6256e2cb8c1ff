// A task's part of a scan map as the task program builds it, for the tests' child processes:
// the creating task adds the shared sectors, every task its own three (100+k, 200+k, 300+k).
#pragma once

#include "scan_map_layout.h"
#include "static_file_map.h"

#include <cstring>

namespace dstest {

// Adds the three sectors of task k and fills its item list. Each task needs its own k: adding a
// key that is already present makes no second entry, so two tasks with one k would share sectors.
// The first failure returns false and leaves what was already added.
inline bool AddTaskSectors(demandscan::CStaticFileMap& map, uint32_t k, uint32_t items) {
    using namespace demandscan;
    uint32_t four = 4, area = items ? items * kMapItemRecordSize : kEmptyItemsSectorSize;
    if (!map.AddSector(kSidBaseNumberOfItems + k, &four) ||
        !map.AddSector(kSidBaseItems + k, &area))
        return false;
    // AddSector takes the size by address and may overwrite it, so it is set again before the next
    // use.
    four = 4;
    if (!map.AddSector(kSidBaseTotalProgress + k, &four))
        return false;
    for (uint32_t i = 0; i < items; ++i) {
        MapItemRecord record{};
        std::snprintf(record.path, sizeof record.path, "C:\\item%u", unsigned(i));
        record.index = i;
        record.type = 3;
        uint32_t length = sizeof record;
        if (!map.AppendToSector(kSidBaseItems + k, &record, &length))
            return false;
    }
    // The count is written after the records, so a reader that goes by it finds them already in
    // place.
    return map.WriteU32(kSidBaseNumberOfItems + k, items) &&
           map.WriteU32(kSidBaseTotalProgress + k, 0);
}

// The shared sectors must exist before the instance count and state can be written, and the task's
// own come last.
inline bool CreateTaskMap(demandscan::CStaticFileMap& map, const char* scanId, uint32_t k,
                          uint32_t items) {
    using namespace demandscan;
    std::string name = ScanMapName(scanId);
    if (!map.CreateMap(name.c_str(), true, items * kMapItemRecordSize + kScanMapFixedSize))
        return false;
    const struct {
        uint32_t key, size;
    } sectors[] = {{kSidNumberOfInstances, 4},
                   {kSidFinishedInstances, 4},
                   {kSidState, 4},
                   {kSidCounters, 100},
                   {kSidLastItem, 260},
                   {kSidReboot, 4},
                   {kSidNumberOfDetections, 4},
                   {kSidDetections, kDetectionsSectorSize}};
    for (const auto& s : sectors) {
        uint32_t size = s.size;
        if (!map.AddSector(s.key, &size))
            return false;
    }
    return map.IncrementSector(kSidNumberOfInstances) && map.WriteU32(kSidState, 0) &&
           AddTaskSectors(map, k, items);
}

// Makes one attempt and does not wait: it fails while the creator has not yet made the map or
// added the instance sector, so the caller must ensure the creator has finished.
inline bool JoinTaskMap(demandscan::CStaticFileMap& map, const char* scanId, uint32_t k,
                        uint32_t items) {
    using namespace demandscan;
    return map.OpenMap(ScanMapName(scanId).c_str(), true, FILE_MAP_ALL_ACCESS) &&
           map.IncrementSector(kSidNumberOfInstances) && AddTaskSectors(map, k, items);
}

} // namespace dstest
