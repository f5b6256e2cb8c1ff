// The compressed or multi-part file: the container is analysed as a file, then its members
// one by one as files of their own; their results are merged into the container, which may
// be acted on as a whole.
#include "notify/notifier.h"
#include "objects/actions.h"
#include "objects/engine_calls.h"
#include "objects/file_kinds.h"
#include "objects/options.h"
#include "session/session.h"

#include <strings.h>

namespace scancore {

namespace {

// The sizes are compared as well because strcasecmp stops at the first null character; "A.ZIP" and
// "a.zip" count as the same name.
bool SameName(const Text& a, const Text& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// A disinfected container is not in this set, so Analyse still goes on to its members.
bool IsActionDone(int32_t s) {
    return s == state::kQuarantined || s == state::kDeleted || s == state::kMoved ||
           s == state::kRemoved;
}

} // namespace

CompressedFile::CompressedFile(EA_WORD content, AnalysisSystem& session, AnalysisNotifier& notifier,
                               CpuLimiterClient* runContext, uint32_t objectClass, uint32_t origin,
                               const Text& nameHint)
    : FileAnalizable(content, session, notifier, runContext, objectClass, objkind::kCompressedFile,
                     origin, 0, 1),
      hasHint_(!nameHint.empty()) {
    // The hint is normalised once here and every compared name in MatchesHint, so both sides have
    // the same form.
    if (hasHint_)
        nameHint_ = Normalised(nameHint);
}

CompressedFile::~CompressedFile() {
    // An exception leaving a destructor would end the program, so one thrown by the close is
    // swallowed.
    try {
        CloseContainerReopening();
    } catch (...) {
    }
}

Text CompressedFile::Normalised(const Text& name) {
    Text out;
    return session_.NormalizePath(name, out) ? out : name;
}

bool CompressedFile::MatchesHint(const Text& name) {
    return SameName(Normalised(name), nameHint_);
}

int CompressedFile::Analyse() {
    try {
        bool matched = false;
        // The assignment runs only when there is a hint, so matched means that the hint names the
        // container itself. A hint that does not match skips the container's own analysis and goes
        // straight to the members.
        if (!hasHint_ || (matched = MatchesHint(currentName_))) {
            int result = Analizable::Analyse();
            if (writableReopening_)
                return 0;
            if (matched && (state_ == state::kDeleted || state_ == state::kRemoved))
                session_.NoticeHintedFileDeleted(currentName_);
            if (result == objopt::kStopped)
                return result;
        }
        int32_t format = 0;
        // A failed read leaves format at 0, since InfoInt writes only on success.
        ea::InfoInt(session_, content_, 0, format);
        bool open = session_.OptionInt(objopt::kOpenMembers) ||
                    (format == kMultiPartFormat && session_.OptionInt(objopt::kOpenMembers104));
        // Members are left alone when the hint asked for the container itself, or when an action
        // has already taken the container away.
        if (open && !matched && !IsActionDone(state_)) {
            uint32_t infected = 0;
            if (OpenMembers(infected))
                ContainerAction(infected);
        }
        CloseContainerReopening();
        return Error();
    } catch (...) {
        StoreException();
        try {
            CloseContainerReopening();
        } catch (...) {
        }
        return Error();
    }
}

// Runs a detection on the member before its real analysis. A failed call gives false, as do no
// finding, a zero marker and a category whose action is to ignore, and the container then stays on
// its present handle.
bool CompressedFile::MemberNeedsReopening(EA_WORD member) {
    MalwareInfo result{};
    DetectionRecord record{{1, 0, 1, 0}, &result};
    if (ea::DetectVirus(session_, member, record) != 0 || result.kind == 0)
        return false;
    int32_t marker = 0;
    if (ea::InfoInt(session_, member, 204, marker) != 0 || marker == 0)
        return false;
    return GetCategoryAction(result) != action::kIgnore;
}

// False means that nothing was changed. True means that content_ is the new handle and the search
// was restarted on it, with member at the entry of the same path, or 0 when none has it.
bool CompressedFile::ReopenForMember(const Text& memberPath, Finder& members, EA_WORD& member) {
    Text form;
    bool raw = ea::InfoText(session_, content_, 26, form) == 0 && form == "RAW";
    EA_WORD again =
        raw ? ea::OpenRaw(session_, content_) : ea::OpenDisk(session_, currentName_, "r+b");
    if (!again)
        return false;
    // The running search belongs to the old handle, so it ends before content_ is replaced. The
    // old handle is kept for CloseContainerReopening to put back.
    members.Close();
    containerSaved_ = content_;
    content_ = again;
    (raw ? rawReopened_ : writableReopened_) = true;
    member = 0;
    // The search stays positioned on the entry found, so the loop in OpenMembers goes on from
    // there. If the third member caused the reopening, the walk resumes at the third and the first
    // two are not analysed twice.
    for (EA_WORD m = members.First(content_); members.Going(m); m = members.Next()) {
        Text path;
        if (ea::InfoText(session_, m, 2, path) == 0 && SameName(path, memberPath)) {
            member = m;
            break;
        }
    }
    return true;
}

// Adds the infected members to the caller's count and returns true only if at least one of them
// was not ignored.
bool CompressedFile::OpenMembers(uint32_t& infected) {
    bool actionNeeded = false;
    bool mimeNames = info_.objectClass == objclass::kMimePart && !IsDetached();
    bool mayReopen = (session_.OptionInt(objopt::kReopenSelect) || reopenMode_ == 1) &&
                     (!IsMailPart() || IsDetached());
    WaitForCpu();
    Finder members(session_, Search::Packed);
    for (EA_WORD member = members.First(content_); members.Going(member); member = members.Next()) {
        Text display, full;
        ea::InfoText(session_, member, 1, display);
        ea::InfoText(session_, member, 2, full);
        if (hasHint_ && !MatchesHint(full) && !MatchesHint(display))
            continue;
        uint32_t status = members.record.status;
        if (status == 4 || status == 5) {
            PlainFile m(member, session_, notifier_, runContext_, info_.objectClass,
                        objkind::kArchiveMember, info_.origin, 1, 0);
            m.SetState(status == 4 ? state::kNotAnalysable10 : state::kNotAnalysable11);
            notifier_.CountAnalysed(m);
            notifier_.ReportResult(&m.Info(), 0, nullptr, nullptr, nullptr);
            continue;
        }
        // The flags come before MemberNeedsReopening, which costs a detection, and they limit the
        // walk to one reopening. If the reopening fails, the member is analysed on the handle it
        // already has.
        if (mayReopen && !rawReopened_ && !writableReopened_ && MemberNeedsReopening(member) &&
            ReopenForMember(full, members, member) && !member)
            break; // the member is not in the reopened container

        PlainFile m(member, session_, notifier_, runContext_, info_.objectClass,
                    objkind::kArchiveMember, info_.origin, 1, 0);
        if (mimeNames) {
            // For a container "C:\a.eml" and a second name "b.txt" the full name becomes
            // "[C:\a.eml]\b.txt".
            m.GiveNames(m.SecondName(), "[" + currentName_ + "]\\" + m.SecondName());
        } else if (IsDetached()) {
            Text own;
            ea::InfoText(session_, member, 2, own);
            m.GiveNames(own, own);
            m.SetDetached();
        }
        if (m.Analyse() == objopt::kStopped) {
            // The stop is recorded on the container because ContainerAction may still be called
            // afterwards and checks Error() for it.
            SetError(objopt::kStopped);
            break;
        }
        int32_t result = int32_t(m.Info().result);
        if (result == state::kNotAnalysed || result == state::kClean || result == state::kPending)
            continue;
        // Infected outranks the other results: members that end disinfected, infected and deleted
        // leave the container infected with a count of 1.
        if (result == state::kInfected) {
            SetState(state::kInfected);
            ++infected;
            if (!m.Ignored())
                actionNeeded = true;
        } else if (state_ != state::kInfected) {
            SetState(state::kDisinfected);
        }
    }
    return actionNeeded;
}

void CompressedFile::ContainerAction(uint32_t infected) {
    if (Error() == objopt::kStopped || !session_.OptionInt(objopt::kActOnContainer) || IsDetached())
        return;
    MalwareInfo none{};
    DetectionRecord record{{1, 0, 1, 0}, &none};
    // The detection is built from an empty result, not from a member's finding, so it stands for
    // the container as a whole.
    MalwarePtr detection = MakeMalwareConfiguredFile(session_, record);
    if (!detection)
        return;
    PerformAction(detection, detection->GetPrimaryAction(), &Malware::GetQuestionKind,
                  &Malware::SetPrimaryAction, infected != 0);
    notifier_.ReportResult(&info_, 1, &detection->Public(), mailIds_, &detection->Info());
    CountActionResult(*this, 1);
}

void CompressedFile::CloseContainerReopening() {
    // A saved handle is the sign that a reopening is in force, so repeated calls from Analyse,
    // AfterQuarantine and the destructor do nothing more.
    if (!containerSaved_)
        return;
    ea::Close(session_, content_);
    content_ = containerSaved_;
    containerSaved_ = 0;
    rawReopened_ = writableReopened_ = false;
}

void CompressedFile::BeforeQuarantine() {
    if (info_.kind == objkind::kCompressedFile && state_ == state::kSuspicious && !rawReopened_) {
        uint32_t infected = 0;
        // Only the effects on members and state matter here; the count and return value are
        // dropped, so no container action follows. A reopening made by this walk lasts until
        // AfterQuarantine.
        OpenMembers(infected);
    }
}

void CompressedFile::AfterQuarantine() {
    CloseContainerReopening();
}

} // namespace scancore
