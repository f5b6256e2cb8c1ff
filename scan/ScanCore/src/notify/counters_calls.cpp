#include "notify/counters_calls.h"

#include "session/session.h"

namespace scancore {

// The session's counters binding is not declared yet; until it is, the calls are skipped.
void CountersIncrement(AnalysisSystem&, uint32_t, uint32_t) {}
void CountersWriteNow(AnalysisSystem&) {}

} // namespace scancore
