// The quarantine element kind.
#include "objects/quarantine_element.h"

#include "enumerators/walk_errors.h"
#include "objects/actions.h"
#include "objects/engine_calls.h"
#include "objects/options.h"
#include "objects/quarantine.h"
#include "objects/quarantine_records.h"
#include "session/bindings.h"
#include "session/session.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace scancore {
namespace {

constexpr uint32_t kOptionReleaseByName = 2055;    // statuses 1 to 3: the summary's name
constexpr uint32_t kOptionReleaseByMalware = 2057; // status 6: the malware name
constexpr DWORD kRestorePathSize = 1040;
constexpr int32_t kHandledState = int32_t(0x80000000);

// Fields of the summary inside its unnamed part (which starts at offset 44).
constexpr size_t kStatusAt = 4656 - 44;
constexpr size_t kComparedAt = 4664 - 44;
constexpr size_t kComparedSize = 5744 - 4664;
constexpr size_t kMalwareNameSize = 48;

uint32_t LastManagerError() {
    return (GetLastError() & ~0x20000000u) | 0x40000000u;
}

Text Bounded(const char* text, size_t size) {
    return Text(text, strnlen(text, size));
}

// The find record of an element's files: size 32, then 2 and 3 as its fifth and sixth words.
struct FileFilter {
    uint32_t words[8] = {32, 0, 0, 0, 2, 3, 0, 0};
};

} // namespace

void ElementOutcome::Add(int32_t fileState) {
    switch (fileState) {
    case state::kDisinfected:
        allRemoved = false;
        allRemovedOrUnanalysable = false;
        break;
    case state::kDeleted:
    case kHandledState:
        break;
    case state::kNotAnalysable2:
        allCleaned = false;
        allRemoved = false;
        break;
    default:
        allCleaned = allRemoved = allRemovedOrUnanalysable = false;
    }
}

ElementFate FateOf(const ElementOutcome& outcome, bool analysedAny) {
    if (!analysedAny)
        return ElementFate::Keep;
    if (outcome.allRemoved)
        return ElementFate::Remove;
    if (outcome.allCleaned)
        return ElementFate::Restore;
    return ElementFate::Keep;
}

bool OnReleaseList(const Text& list, const char* name, size_t length) {
    Text wanted = Bounded(name, length);
    if (wanted.empty())
        return false;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find('\0', at);
        if (end == Text::npos)
            end = list.size();
        if (end == at)
            break; // the empty name ends the list
        if (list.compare(at, end - at, wanted) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

QuarantineElementAnalizable::QuarantineElementAnalizable(AnalysisSystem& session,
                                                         AnalysisNotifier& notifier,
                                                         CpuLimiterClient* runContext,
                                                         uint32_t origin, uint32_t mask,
                                                         MgcBinding& mgc, const GUID& identifier,
                                                         const Text& identifierText)
    : NoCopiesAnalizable(0, session, notifier, runContext, objclass::kQuarantineElement,
                         objkind::kQuarantineElement, origin),
      mgc_(mgc), identifier_(identifier) {
    (void)mask;
    element_ = mgc_.MGC_QE_Open(&identifier_);
    if (!element_)
        throw AnalysisSystem::Exception{int32_t(LastManagerError())};
    auto summary = std::make_unique<QELEMENT_SUMMARY_INFO>();
    std::memset(summary.get(), 0, sizeof *summary);
    summary->size = sizeof *summary;
    if (mgc_.MGC_QE_GetSummaryInfo(element_, summary.get()) == 0) {
        std::memcpy(&summaryStatus_, summary->info + kStatusAt, sizeof summaryStatus_);
        compared_ =
            Bounded(reinterpret_cast<const char*>(summary->info) + kComparedAt, kComparedSize);
        malwareName_ = Bounded(summary->label, kMalwareNameSize);
        Text folder = Bounded(summary->folder, sizeof summary->folder);
        if (folder.empty() || folder.back() != '\\')
            folder += '\\';
        sourcePath_ = ToUtf8(folder + Bounded(summary->fileName, sizeof summary->fileName));
        archiveMember_ = summary->archiveMember != 0;
    }
    SetNames(identifierText, identifierText);
    currentName_ = identifierText;
    initialState_ =
        summaryStatus_ >= 1 && summaryStatus_ <= 3 ? state::kInfected : state::kSuspicious;
    state_ = initialState_;
    info_.result = uint32_t(initialState_);
    QuarantineElementKindData data{};
    data.identifier = identifier_;
    data.status = summaryStatus_ >= 1 && summaryStatus_ <= 3 ? 1 : 2;
    data.source = sourcePath_.c_str();
    std::memcpy(data.malwareName, malwareName_.data(),
                std::min(malwareName_.size(), sizeof data.malwareName - 1));
    std::memcpy(info_.kindData.raw, &data, sizeof data);
}

QuarantineElementAnalizable::~QuarantineElementAnalizable() {
    try {
        for (void* file : files_)
            mgc_.MGC_QE_CloseFile(file);
        if (element_)
            mgc_.MGC_QE_Close(element_);
    } catch (...) {
    }
    content_ = 0; // the element files belong to the manager
}

bool QuarantineElementAnalizable::Restore() {
    char path[kRestorePathSize] = {};
    if (mgc_.MGC_QE_Restore(&identifier_, path, kRestorePathSize) != 0)
        return false;
    restoredPath_ = ToUtf8(Bounded(path, sizeof path));
    const char* restored = restoredPath_.c_str();
    std::memcpy(info_.kindData.raw + offsetof(QuarantineElementKindData, restored), &restored,
                sizeof restored);
    return true;
}

bool QuarantineElementAnalizable::RestoreCleaned() {
    // The store keeps the content as it was quarantined: what comes back is cleaned in its
    // place again and checked; content that is not clean then never stays there.
    if (!Restore())
        return false;
    if (detections_.empty())
        return true;
    Malware& detection = *detections_.front();
    // The manager answers the folder the element went back to, or the file itself.
    Text file = restoredPath_;
    DWORD attributes = GetFileAttributesA(FromUtf8(file).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        size_t slash = sourcePath_.find_last_of("\\/");
        file = AppendBackslash(file) +
               (slash == Text::npos ? sourcePath_ : sourcePath_.substr(slash + 1));
    }
    EA_WORD restored = ea::OpenDisk(session_, file, "r+b");
    bool clean = false;
    if (restored) {
        MalwareInfo again{};
        DetectionRecord check{{1, 0, 1, 0}, &again};
        clean = ea::DisinfectVirus(session_, restored, *detection.EngineRecord()) == 0 &&
                detection.Info().reserved == 1 && ea::DetectVirus(session_, restored, check) == 0 &&
                again.kind == 0;
        ea::Close(session_, restored);
    }
    if (clean)
        return true;
    SetError(objopt::kWin32Family | ERROR_INVALID_DATA);
    DeleteFileA(FromUtf8(file).c_str());
    notifier_.SendEvent(kErrorEvent, uint32_t(Error()));
    return false;
}

bool QuarantineElementAnalizable::ReleasedByList() {
    if (summaryStatus_ >= 1 && summaryStatus_ <= 3)
        return OnReleaseList(session_.OptionText(kOptionReleaseByName), compared_.data(),
                             compared_.size()) &&
               Restore();
    if (summaryStatus_ == 6)
        return OnReleaseList(session_.OptionText(kOptionReleaseByMalware), malwareName_.data(),
                             malwareName_.size()) &&
               Restore();
    return false;
}

bool QuarantineElementAnalizable::StoreBackWanted(Malware& detection) const {
    if (summaryStatus_ < 5 || summaryStatus_ > 9)
        return false;
    uint32_t type = detection.Public().publicType;
    if (type == 6)
        return detection.Info().engineFlag == 0;
    if (type == 9 || type == 15)
        return true;
    return !detection.CanDisinfect();
}

bool QuarantineElementAnalizable::AnalyseFiles(ElementOutcome& outcome, bool& analysedAny,
                                               bool& storeBack) {
    FileFilter filter;
    void* file = nullptr;
    void* find = mgc_.MGC_QE_FindFirstFile(element_, &filter, &file);
    if (!find || find == reinterpret_cast<void*>(intptr_t(-1)))
        return true;
    int32_t cycles = session_.OptionInt(objopt::kFollowUpCycles);
    int step = 0;
    bool stopped = false;
    for (; step == 0 && !storeBack; step = mgc_.MGC_QE_FindNextFile(find, &file)) {
        files_.push_back(file);
        content_ = mgc_.MGC_QE_GetElementFile(file);
        if (!content_) {
            SetError(int32_t(LastManagerError()));
            notifier_.SendEvent(kErrorEvent, uint32_t(Error()));
            continue;
        }
        // Each file starts from the element's initial state.
        state_ = initialState_;
        info_.result = uint32_t(initialState_);
        int32_t before = state_;
        MalwarePtr holder;
        bool goOn = AnalyseStep(holder, nullptr);
        if (state_ == state::kPending)
            FlushAndWait(holder);
        analysedAny = true;
        notifier_.CountAnalysed(*this);
        // What the file allows (disinfect, delete) is the file's own, read once it is infected.
        if (holder)
            ReadCapabilities();
        int32_t used = 0;
        while (goOn && holder && used < cycles) {
            AddDetection(holder);
            goOn = ProcessMalware(holder);
            if (StoreBackWanted(*holder)) {
                storeBack = true;
                storeBackBy_ = holder;
            }
            notifier_.ReportObject(&info_, &holder->Public());
            CountFound(*holder);
            ++used;
            holder.reset();
            if (goOn && !storeBack) {
                goOn = AnalyseStep(holder, &detections_.front()->Public());
                if (state_ == state::kPending)
                    FlushAndWait(holder);
            }
        }
        // A file with nothing found is clean; its state counts for the element.
        int32_t fileState = state_ == before && used == 0 ? state::kClean : state_;
        outcome.Add(fileState);
        CloseReopenings();
        // A file that needs no further cycle ends only its own analysis; a stop of the client
        // ends the walk of the element.
        if (notifier_.Stopped() || Error() == objopt::kStopped) {
            stopped = true;
            break;
        }
    }
    // A file found after a store-back was decided is not analysed, only closed with the others.
    if (storeBack && !stopped && step == 0)
        files_.push_back(file);
    mgc_.MGC_QE_FindFileClose(find);
    return !stopped && step != 0;
}

int QuarantineElementAnalizable::Analyse() {
    try {
        if (!notifier_.SetCurrentObject(currentName_) || !notifier_.ObjectBegins())
            return objopt::kStopped;
        ElementOutcome outcome;
        bool analysedAny = false, storeBack = false;
        if (!ReleasedByList()) {
            // An element whose files were not all analysed (the walk stopped, or a store-back
            // was decided before its last file) is neither removed nor restored: what was not
            // looked at would go with it.
            bool whole = AnalyseFiles(outcome, analysedAny, storeBack);
            bool single = files_.size() == 1;
            auto settle = [this](int32_t next) {
                state_ = initialState_;
                SetState(next);
            };
            ElementFate fate = whole ? FateOf(outcome, analysedAny) : ElementFate::Keep;
            if (fate == ElementFate::Remove) {
                if (mgc_.MGC_QE_Remove(&identifier_) == 0)
                    settle(state::kDeleted);
            } else if (!single && (storeBack || fate == ElementFate::Restore)) {
                // An element of several files goes back only by a release list and is never
                // stored back: a restore would bring its other files back as they were stored,
                // a store-back would leave them out. It stays as it was stored.
                settle(initialState_);
            } else if (whole && storeBack && storeBackBy_) {
                // The cleaned element stays in quarantine instead of going back: stored in its
                // own place, so that a later restore still finds where it came from.
                state_ = initialState_;
                StoreBackQuarantineElement(*this, *storeBackBy_, identifier_, sourcePath_,
                                           archiveMember_);
            } else if (fate == ElementFate::Restore) {
                if (RestoreCleaned())
                    settle(state::kDisinfected);
            } else if (whole && analysedAny && outcome.allRemovedOrUnanalysable) {
                // An unanalysable file keeps the element in quarantine, reported as such.
                settle(state::kNotAnalysable2);
            }
            storeBackBy_.reset();
        }
        CountActionResult(*this, 1);
        ReportFinal();
        bool going = notifier_.ObjectEnds();
        for (void* file : files_)
            mgc_.MGC_QE_CloseFile(file);
        files_.clear();
        content_ = 0;
        return going ? Error() : objopt::kStopped;
    } catch (...) {
        StoreException();
        content_ = 0;
        return Error();
    }
}

} // namespace scancore
