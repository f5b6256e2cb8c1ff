// The walker of one named object (a file or a virtual-file name), also used to act on a late
// engine result: then the object starts from the known result.
#include "enumerators/fs_enumerators.h"

#include "enumerators/walk_errors.h"
#include "items/items.h"
#include "malware/malware.h"
#include "notify/notifier.h"

namespace scancore {

ObjectEnumerator::ObjectEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                                   CpuLimiterClient* cpu, const Text& name, uint32_t value,
                                   const char* secondName)
    : ItemEnumerator(session, notifier, cpu, itemcode::kObject, value), name_(name),
      secondName_(secondName ? secondName : "") {}

bool ObjectEnumerator::Run() {
    if (name_.empty())
        return true;
    bool goingOn = true;
    try {
        PendingPass pass(session_);
        goingOn = AnalyseVirtualFile(*this, &name_, kReadAccess, kFileSystemObject, pass,
                                     hasKnown_ ? &known_ : nullptr);
        if (pass.Pending() && goingOn)
            goingOn = AnalyseVirtualFile(*this, nullptr, kUpdateAccess, kFileSystemObject, pass);
    } catch (const MalwareFactories::NotRegistered&) {
        notifier_.SendEvent(kErrorEvent, kMalwareNotRegistered);
    }
    return goingOn;
}

} // namespace scancore
