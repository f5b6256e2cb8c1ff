/*
 * Updates and reads the shared map of a scan, found by its id, so that the tasks' state, finish
 * count and progress can be followed. Each public function takes the lock, opens the map, does its
 * work and closes it again before returning. The two writers retry the opening, while the reader
 * MonitorizarODS tries once and reports failure.
 */
#include "scan_state.h"

#include "common/trace.h"
#include "scan_map_layout.h"
#include "static_file_map.h"
#include "test_times.h"

#include <mutex>

namespace demandscan {
namespace {

// The process-wide object of these operations, and the lock that keeps two threads of the
// process from sharing it at once.
std::mutex g_lock;
// Callers must hold g_lock, since one object serves whichever scan is open at the moment.
CStaticFileMap& Map() {
    static CStaticFileMap map;
    return map;
}

bool AbrirFicheroMapeadoTarea(const char* scanId) {
    return Map().OpenMap(ScanMapName(scanId).c_str(), true, FILE_MAP_ALL_ACCESS);
}

// Makes up to six attempts: one at once and five in the loop with pauses. The lock stays held
// during the pauses, so other operations of this process wait.
bool OpenWithRetries(const char* scanId) {
    if (AbrirFicheroMapeadoTarea(scanId))
        return true;
    for (int retry = 0; retry < 5; ++retry) {
        bool open = AbrirFicheroMapeadoTarea(scanId);
        Sleep(OpenRetryPauseMs());
        if (open)
            return true;
    }
    traza(kTraceLevelDetail, "Failure opening the mapped file %s", scanId);
    return false;
}

// The state is checked first: if it is unreadable or 0xFFFFFFFF, the counters are not read.
bool LeerContadoresAnalisis(DEMANDSCAN_CONTADORES* counters) {
    uint32_t state = 0;
    if (!Map().ReadU32(kSidState, &state) || state == 0xFFFFFFFFu)
        return false;
    uint32_t length = sizeof *counters;
    return Map().ReadSector(kSidCounters, 0, counters, &length);
}

// Averages over the tasks that have items, so idle tasks do not pull the value down. Progress 40,
// 80 and 0 with 5, 3 and 0 items gives 120 / 2 = 60.
uint32_t ProgresoMedioAnalisis() {
    uint32_t n = 0;
    if (!Map().ReadU32(kSidNumberOfInstances, &n))
        n = 0;
    // The limit also keeps the key ranges apart: the highest item-count key is 100 + 63 = 163,
    // below the item sectors at 200.
    n = n > 64 ? 64 : n; // a task index has three sectors; no map holds more
    uint64_t sum = 0;
    uint32_t withItems = 0;
    for (uint32_t k = n; k-- > 0;) {
        uint32_t progress = 0, items = 0;
        if (Map().ReadU32(kSidBaseTotalProgress + k, &progress))
            sum += progress;
        if (Map().ReadU32(kSidBaseNumberOfItems + k, &items) && items != 0)
            ++withItems;
    }
    // With no items recorded the sum is returned undivided, which avoids a division by zero.
    uint64_t result = sum && withItems ? sum / withItems : sum;
    return uint32_t(result);
}

} // namespace

bool CambiarEstadoAnalisisEnFicheroMapeado(const char* scanId, uint32_t state) {
    if (!scanId)
        return false;
    std::lock_guard<std::mutex> guard(g_lock);
    if (!OpenWithRetries(scanId))
        return false;
    bool ok = Map().WriteU32(kSidState, state);
    Map().CloseMap();
    return ok;
}

// Adds one to the count of finished instances, so each task should call it once.
bool FinalizarAnalisis(const char* scanId) {
    if (!scanId)
        return false;
    std::lock_guard<std::mutex> guard(g_lock);
    if (!OpenWithRetries(scanId))
        return false;
    bool ok = Map().IncrementSector(kSidFinishedInstances);
    Map().CloseMap();
    return ok;
}

// Returns 0 on success, -1 for a null argument and -2 when the map cannot be opened or its
// counters read. totalProgress is written only on success.
int MonitorizarODS(const char* scanId, uint32_t* totalProgress, DEMANDSCAN_CONTADORES* counters) {
    if (!scanId || !totalProgress || !counters)
        return -1;
    std::lock_guard<std::mutex> guard(g_lock);
    if (!AbrirFicheroMapeadoTarea(scanId))
        return -2;
    if (!LeerContadoresAnalisis(counters)) {
        Map().CloseMap();
        return -2;
    }
    *totalProgress = ProgresoMedioAnalisis();
    Map().CloseMap();
    return 0;
}

} // namespace demandscan
