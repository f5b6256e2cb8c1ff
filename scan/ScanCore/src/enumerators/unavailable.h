// Walkers whose outside library is not part of this build (MAPI profiles and folders, the
// mail-client stores, Notes, the system areas, the suspicious processes and the quarantine
// contents): each reports the missing library as an error event (0x20000000 | 126) and lets
// the run go on.
#pragma once

#include "enumerators/enumerator.h"

namespace scancore {

inline constexpr uint32_t kLibraryMissing = 0x20000000 | ERROR_MOD_NOT_FOUND;

class UnavailableEnumerator : public ItemEnumerator {
public:
    // itemCode: the code the walker reports (MapiFolderEnumerator 0x30000 for both MAPI items,
    // MailClientNewStoreEnumerator 4, ...).
    UnavailableEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                          CpuLimiterClient* cpu, uint32_t itemCode, bool recursive = false,
                          uint32_t value = 0, ResumeRecord* resume = nullptr);
    bool Run() override;
    bool IsRecursive() override { return recursive_; }

private:
    bool recursive_;
};

} // namespace scancore
