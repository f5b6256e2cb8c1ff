/*
 * Forwards counter increments and file writes to the session's counters library; the Counters()
 * lookup sits inside each try, so its exceptions are dropped too.
 */
#include "notify/counters_calls.h"

#include "session/session.h"

namespace scancore {

void CountersIncrement(AnalysisSystem& session, uint32_t code, uint32_t value) {
    try {
        session.Counters().KLTCOUNT_IncrCounter(code, value);
    } catch (...) {
    }
}

void CountersWriteNow(AnalysisSystem& session) {
    try {
        session.Counters().KLTCOUNT_WriteToFileNow();
    } catch (...) {
    }
}

} // namespace scancore
