// The process module kind.
#include "objects/engine_calls.h"
#include "objects/process_kind.h"
#include "session/sentora_comm.h"

#include <cstring>
#include <new>

namespace scancore {

// Builds the object for a process image: the base takes the content, the names are read from it,
// and the process's words and name are packed into the raw kind-data bytes of the public record.
// The factory below turns memory exhaustion into a null pointer.
ProcessAnalizable::ProcessAnalizable(EA_WORD content, AnalysisSystem& session,
                                     AnalysisNotifier& notifier, CpuLimiterClient* runContext,
                                     uint32_t objectClass, uint32_t value,
                                     const ProcessEntry& entry, const Text& secondText,
                                     uint32_t processClass)
    : Analizable(content, session, notifier, runContext, objectClass, objkind::kProcessModule,
                 value) {
    Text display, full;
    ea::InfoText(session_, content_, 1, display);
    ea::InfoText(session_, content_, 2, full);
    SetNames(display, full);
    // Zeroing the whole record also terminates the name, since the copy below fills at most 63 of
    // its 64 bytes: a 70-byte text keeps its first 63 and name[63] stays 0.
    ProcessKindData data{};
    data.processClass = processClass;
    data.values[0] = entry.value1;
    data.values[1] = entry.value3;
    data.values[2] = entry.value4;
    std::memcpy(data.name, secondText.data(), std::min<size_t>(secondText.size(), 63));
    data.creatorWord = value;
    static_assert(sizeof data <= sizeof info_.kindData.raw);
    std::memcpy(info_.kindData.raw, &data, sizeof data);
}

std::unique_ptr<ProcessAnalizable>
CreateProcessAnalizable(EA_WORD content, AnalysisSystem& session, AnalysisNotifier& notifier,
                        CpuLimiterClient* runContext, uint32_t objectClass, uint32_t value,
                        const ProcessEntry& entry, const Text& secondText, uint32_t processClass) {
    try {
        return std::make_unique<ProcessAnalizable>(content, session, notifier, runContext,
                                                   objectClass, value, entry, secondText,
                                                   processClass);
    } catch (const std::bad_alloc&) {
        // Running out of memory inside the constructor, such as while fetching the names, also
        // ends here; other exceptions pass to the caller.
        return nullptr;
    }
}

} // namespace scancore
