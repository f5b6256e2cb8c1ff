// Another process's scan through its map, by scan id: changing the state, counting a finished
// task and reading progress for monitors. One process-wide map object serves these calls; each
// opens the map, works and closes it again.
#pragma once

#include "common/demandscan_api.h"

#include <cstdint>

namespace demandscan {

// Opens the scan's map: the first try and up to five more, each followed by a pause of 1 s.
// False for a null scan id or when it never opens.
bool CambiarEstadoAnalisisEnFicheroMapeado(const char* scanId, uint32_t state);
bool FinalizarAnalisis(const char* scanId);
// -1 for null pointers, -2 when the map does not open (one try), its state is -1 or the
// counters cannot be read; else 0 with the counters and the average progress of the tasks.
int MonitorizarODS(const char* scanId, uint32_t* totalProgress, DEMANDSCAN_CONTADORES* counters);

} // namespace demandscan
