// Calls of the counters library made by the notifier, through the session's binding. Neither
// throws: a counters library that cannot be reached is skipped.
#pragma once

#include <cstdint>

namespace scancore {

class AnalysisSystem;

void CountersIncrement(AnalysisSystem& session, uint32_t code, uint32_t value);
void CountersWriteNow(AnalysisSystem& session);

} // namespace scancore
