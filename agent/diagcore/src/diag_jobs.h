// The job queries of DIAGCORE.dll: each fills installed, activated, running, coherence and the
// requirements level of one job from the sources of diag_sources.h.
#pragma once

#include "diagcore/diagcore_api.h"

namespace diag {
// 0, or -1 for an unknown job (record untouched).
int QueryJob(DiagUnitInfo& info);
} // namespace diag
