// Walkers of the items whose outside library this build does not have.
#include "enumerators/unavailable.h"

#include "enumerators/walk_errors.h"
#include "notify/notifier.h"

namespace scancore {

UnavailableEnumerator::UnavailableEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                                             CpuLimiterClient* cpu, uint32_t itemCode,
                                             bool recursive, uint32_t value, ResumeRecord* resume)
    : ItemEnumerator(session, notifier, cpu, itemCode, value, resume), recursive_(recursive) {}

bool UnavailableEnumerator::Run() {
    notifier_.SendEvent(kErrorEvent, kLibraryMissing);
    return true;
}

} // namespace scancore
