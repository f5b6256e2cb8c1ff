// The suspicious processes of the resident protection: each image and its modules analysed,
// the image's outcome added to the entry's verdict flags, the list handed back.
#include "enumerators/list_enumerators.h"

#include "enumerators/virtual_file.h"
#include "enumerators/walk_errors.h"
#include "items/items.h"
#include "notify/notifier.h"
#include "objects/file_kinds.h"
#include "objects/process_kind.h"
#include "session/sentora_comm.h"

#include <new>

namespace scancore {

// Walks the processes the resident service lists as suspicious and sends back a state for each.
// Run fetches the list, gives each entry an equal share of the progress and passes it to
// AnalyseProcess, which analyses the image, adds VerdictOf's bits to the entry's state and goes on
// to AnalyseModules. False from either one means a stop and ends the loop. The states are kept in
// the list's own entries, so ReportScanStates has to come after the loop.
SuspiciousProcessEnumerator::SuspiciousProcessEnumerator(AnalysisSystem& session,
                                                         AnalysisNotifier& notifier,
                                                         CpuLimiterClient* cpu, uint32_t value)
    : ItemEnumerator(session, notifier, cpu, itemcode::kSuspiciousProcesses, value) {}

// The order of the tests decides: a clean object gives 0 even when held, and a held one gives
// kHeld whatever its other status. Acted on is what remains once the three unresolved states are
// ruled out.
uint32_t SuspiciousProcessEnumerator::VerdictOf(uint32_t reportedStatus, bool held) {
    if (reportedStatus == uint32_t(state::kClean))
        return 0;
    if (held)
        return verdict::kHeld;
    if (reportedStatus == uint32_t(state::kNotAnalysed) ||
        reportedStatus == uint32_t(state::kInfected) ||
        reportedStatus == uint32_t(state::kSuspicious))
        return verdict::kNotCleaned;
    return verdict::kActedOn;
}

uint32_t SuspiciousProcessEnumerator::ObjectClassOf(uint16_t processClass) {
    switch (processClass) {
    case 1:
        return 1;
    case 2:
        return 2;
    case 4:
        return 3;
    default:
        return 0;
    }
}

namespace {

// A "DIS" virtual file for update, else for reading; 0 when neither opens.
EA_WORD OpenEither(AnalysisSystem& session, const Text& name) {
    EA_WORD vf = session.VFOpen("DIS", name, Word("r+b"));
    return vf ? vf : session.VFOpen("DIS", name, Word("rb"));
}

} // namespace

bool SuspiciousProcessEnumerator::AnalyseProcess(ProcessEntry& entry) {
    bool goingOn = true;
    // An image that cannot be opened adds no verdict bits, but its modules are still walked.
    OpenedFile image(session_, OpenEither(session_, ToUtf8(entry.path)));
    if (image) {
        auto object =
            CreateProcessAnalizable(image.Get(), session_, notifier_, cpu_, kProcessObject, value_,
                                    entry, entry.secondText, ObjectClassOf(entry.ProcessClass()));
        if (!object)
            throw std::bad_alloc();
        goingOn = object->Analyse() != code::kStopped;
        // The bits are ORed in, so those the entry came with stay. This runs before a stop is
        // acted on, so a stopped image still gets its verdict.
        entry.state |= VerdictOf(object->ReportedStatus(), object->Held());
    }
    if (goingOn)
        goingOn = AnalyseModules(entry);
    return goingOn;
}

bool SuspiciousProcessEnumerator::AnalyseModules(const ProcessEntry& entry) {
    if (entry.modules.empty())
        return true;
    // Whole division: 3 modules get 33 each, more than 100 get 0. The empty list has already
    // returned, which keeps the divisor above zero.
    uint32_t share = uint32_t(100 / entry.modules.size());
    try {
        for (const Text& module : entry.modules) {
            AnalysisNotifier::Level level(notifier_, share);
            OpenedFile file(session_, OpenEither(session_, ToUtf8(module)));
            if (!file)
                continue; // a module that went away
            auto object =
                std::make_unique<PlainFile>(file.Get(), session_, notifier_, cpu_, kProcessObject,
                                            objkind::kPlainFile, value_, 0u, 0u);
            if (object->Analyse() == code::kStopped)
                return false;
        }
    } catch (const std::bad_alloc&) {
        // Running out of memory drops the remaining modules of this process only; the true below
        // lets Run take the next process.
        notifier_.SendEvent(kErrorEvent, kWalkOutOfMemory);
    }
    return true;
}

bool SuspiciousProcessEnumerator::Run() {
    bool goingOn = true;
    try {
        Text folder = session_.LibraryFolder() + "\\";
        SentoraComm client(SentoraComm::kSuspiciousService, folder.c_str());
        std::vector<ProcessEntry> list;
        // The list's result is its last entry's: an entry that vanished while the list was
        // read leaves the others to walk.
        if (client.GetSuspiciousProcessList(list) != 0 && list.empty())
            return true;
        uint32_t share = list.empty() ? 0 : uint32_t(100 / list.size());
        for (ProcessEntry& entry : list) {
            if (!goingOn)
                break;
            AnalysisNotifier::Level level(notifier_, share);
            goingOn = AnalyseProcess(entry);
        }
        // Also reached after a stop: entries the loop did not get to are sent with the state they
        // arrived with. An exception above skips this call.
        client.ReportScanStates(list);
    } catch (const SentoraComm::Exception&) {
        notifier_.SendEvent(kErrorEvent, kResidentUnavailable);
    } catch (const AnalysisSystem::Exception& e) {
        notifier_.SendEvent(kErrorEvent, uint32_t(e.code));
    } catch (const MalwareFactories::NotRegistered&) {
        notifier_.SendEvent(kErrorEvent, kMalwareNotRegistered);
    } catch (const std::bad_alloc&) {
        notifier_.SendEvent(kErrorEvent, kWalkOutOfMemory);
    }
    return goingOn;
}

} // namespace scancore
