// The hidden-object checks and the trusted-file check of suspicious detections.
#include "objects/analizable.h"
#include "objects/engine_calls.h"
#include "objects/options.h"
#include "session/session.h"

namespace scancore {

namespace {

// A refused item counts as "no", so a failed read cannot lead to a finding.
bool IsOne(AnalysisSystem& session, EA_WORD vf, int id) {
    int32_t value = 0;
    return ea::InfoInt(session, vf, id, value) == 0 && value == 1;
}

} // namespace

// Whether the content can be read past the system: information 17, or, when it says no and
// raw reopenings are selected, the same answer of the file opened anew.
bool Analizable::DirectReadHidden() {
    int32_t value = 0;
    if (ea::InfoInt(session_, content_, 17, value) != 0)
        return false;
    if (value == 1)
        return true;
    // Only a clear 0 is worth a second try; a value other than 0 and 1 ends as "no" without a
    // reopening.
    if (value != 0 || session_.OptionInt(objopt::kReopenSelect) != 1)
        return false;
    EA_WORD again = ea::OpenDisk(session_, currentName_, "rb");
    if (!again)
        return false;
    bool hidden = IsOne(session_, again, 17);
    ea::Close(session_, again);
    return hidden;
}

// Returns the bits of the checks that found something, while checked gets the bits of those that
// ran. With option bits 7 on a disk file whose items 15 and 16 are 1 and item 14 is 0, found is 1
// and checked is 3, because the third check is skipped.
uint32_t Analizable::RunHiddenChecks(uint32_t& checked) {
    checked = 0;
    uint32_t limit = uint32_t(session_.OptionInt(objopt::kSizeLimit));
    if (limit == 0)
        limit = objopt::kDefaultSizeLimit;
    int64_t size = ea::Length(session_, content_);
    // An object that is too large or has no valid length leaves checked at 0. The comparison is
    // done in 64 bits, so a length above 4 GB does not wrap below the limit.
    if (size < 0 || uint64_t(size) > limit)
        return 0;
    int32_t bits = session_.OptionInt(objopt::kHiddenChecks);
    uint32_t found = 0;
    if ((bits & 1) && info_.objectClass == objclass::kDiskFile) {
        checked |= 1;
        if (IsOne(session_, content_, 15) && IsOne(session_, content_, 16))
            found |= 1;
    }
    if (bits & 2) {
        checked |= 2;
        if (IsOne(session_, content_, 14))
            found |= 2;
    }
    // Runs last and only when the others found nothing, since it may have to open the file a
    // second time.
    if ((bits & 4) && found == 0 && info_.kind != objkind::kCompressedFile) {
        checked |= 4;
        if (DirectReadHidden())
            found |= 4;
    }
    return found;
}

bool Analizable::CheckHidden(MalwarePtr& holder) {
    if (!IsExtraCheckEligible())
        return false;
    uint32_t checked = 0;
    uint32_t found = RunHiddenChecks(checked);
    if (!found)
        return false;
    // The state changes only once the detection exists, so a failure here leaves the object as it
    // was, with no suspicious state lacking its detection.
    holder = MakeMalwareHidden(session_, found, checked);
    if (!holder)
        return false;
    SetState(state::kSuspicious);
    return true;
}

bool Analizable::IsTrustedFile(Malware& detection) {
    if (!session_.OptionInt(objopt::kTrustCheck) || detection.Public().publicType != 3 ||
        IsArchiveMember() || IsMailPart())
        return false;
    try {
        TrustRequest open;
        open.kind = 9;
        // Each failure on this path answers "not trusted", so the detection stands unless the
        // library has confirmed the file.
        if (ea::TrustOpen(session_, open) != 0) {
            Sleep(1);
            return false;
        }
        TrustRequest verify;
        verify.kind = 2;
        verify.subKind = 1;
        // The request borrows the text's buffer, so fullPath_ must not change before TrustVerify
        // returns.
        verify.path = fullPath_.c_str();
        int answer = ea::TrustVerify(session_, verify);
        ea::TrustEnd(session_);
        return answer == 0 || answer == 1;
    } catch (const Win32Exception&) {
        return false; // the file-trust library is not there
    }
}

} // namespace scancore
