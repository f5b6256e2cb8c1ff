// The file base of the analysable objects: naming from the content, file kind, digest and the
// slots every file kind shares.
#include "objects/engine_calls.h"
#include "objects/file_kinds.h"
#include "objects/options.h"
#include "session/session.h"

#include <cstring>

namespace scancore {

namespace {

// A path taken from mail may come in the system's long or native form.
Text WithoutLongPrefix(const Text& path) {
    // Both prefixes are four characters long, so one cut serves both: "\\?\C:\in\a.eml" becomes
    // "C:\in\a.eml". Searching backwards from position 0 matches at the start of the text and
    // nowhere else.
    if (path.rfind("\\\\?\\", 0) == 0 || path.rfind("\\??\\", 0) == 0)
        return path.substr(4);
    return path;
}

} // namespace

FileAnalizable::FileAnalizable(EA_WORD content, AnalysisSystem& session, AnalysisNotifier& notifier,
                               CpuLimiterClient* runContext, uint32_t objectClass, uint32_t kind,
                               uint32_t origin, uint32_t flag1, uint32_t flag2)
    : Analizable(content, session, notifier, runContext, objectClass, kind, origin) {
    // The results of these reads are not looked at: a refused item leaves its text empty or its
    // number 0, and the object is still built.
    Text display, full;
    ea::InfoText(session_, content_, 1, display);
    ea::InfoText(session_, content_, 2, full);
    if (kind == objkind::kFromMail)
        full = WithoutLongPrefix(full);
    SetNames(display, full);
    int32_t format = 0;
    ea::InfoInt(session_, content_, 0, format);
    FileKindData& data = info_.kindData.file;
    data.fileKind = uint32_t(AnalysisSystem::ClassifyFileCode(format));
    data.flag1 = flag1;
    data.flag2 = flag2;
    int64_t size = ea::Length(session_, content_);
    // The record holds 32 bits, so the length is clamped, not cut: 5,000,000,000 bytes are stored
    // as 4294967295, and a negative length as 0.
    data.fileSize = size < 0 ? 0 : size > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(size);
}

uint32_t FileAnalizable::GetCounterBase() {
    return info_.objectClass == objclass::kDiskFile ? 123 : 3;
}

uint32_t FileAnalizable::GetReportCategory() {
    // The order decides: scan kind 5 gives 3 even for a disk file or a mail part.
    if (session_.OptionInt(objopt::kScanKind) == 5)
        return 3;
    if (info_.objectClass == objclass::kDiskFile)
        return 1;
    return IsMailPart() ? 2 : 0;
}

void FileAnalizable::SetDigest(const uint8_t* digest) {
    uint8_t* own = info_.kindData.file.digest;
    if (digest) {
        std::memcpy(own, digest, 16);
        return;
    }
    // Without a digest from the caller, item 18 is read just for files of kind 2 and for
    // suspicious objects.
    if (GetFileKind() != 2 && state_ != state::kSuspicious)
        return;
    uint8_t read[16];
    // Reading into a local buffer keeps the former digest whole when the engine refuses; the error
    // is stored instead.
    if (int r = ea::InfoBytes(session_, content_, 18, read, sizeof read))
        StoreAccessError(r);
    else
        std::memcpy(own, read, sizeof read);
}

bool FileAnalizable::IsExtraCheckEligible() {
    return !IsSilent() && !IsMailPart() && state_ == state::kNotAnalysed && !IsArchiveMember() &&
           GetFileKind() == 2;
}

} // namespace scancore
