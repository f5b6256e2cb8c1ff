// Quarantine and backup copies as quarantine files of the engine access layer (quarantine mode
// 0): a unique file in the quarantine or backup folder, opened as a quarantine virtual file,
// given the 869-byte header and the object's content.
#include "malware/malware_kinds.h"
#include "objects/actions_engine.h"
#include "objects/actions_internal.h"
#include "objects/quarantine.h"
#include "objects/quarantine_records.h"
#include "session/session.h"

#include <cstring>

namespace scancore {

namespace {

// Information of a quarantine virtual file that takes its header (a virtual file).
constexpr int kInfoQuarantineHeader = 21;
constexpr int kAvsEngineVersion = 1002;
constexpr int kEngineVersionChars = 15;

void CopyText(char* to, size_t capacity, const char* from, size_t length) {
    size_t n = length < capacity - 1 ? length : capacity - 1;
    std::memcpy(to, from, n);
    to[n] = 0;
}

// Closes the quarantine file, deleting it first unless it was completed.
class QuarantineFile {
public:
    QuarantineFile(AnalysisSystem& session, EA_WORD vf) : session_(session), vf_(vf) {}
    ~QuarantineFile() {
        if (!vf_)
            return;
        if (!complete_)
            VfDelete(session_, vf_);
        VfClose(session_, vf_);
    }
    QuarantineFile(const QuarantineFile&) = delete;
    QuarantineFile& operator=(const QuarantineFile&) = delete;
    EA_WORD Handle() const { return vf_; }
    void Complete() { complete_ = true; }

private:
    AnalysisSystem& session_;
    EA_WORD vf_;
    bool complete_ = false;
};

// The object's part of the header: its names, the copy time and the session's numbers.
bool FillHeader(Analizable& object, Malware* detection, bool backup, QuarantineFileHeader& header) {
    AnalysisSystem& session = object.Session();
    std::memset(&header, 0, sizeof header);
    header.type = backup ? kBackupFileType : kQuarantineFileType;
    header.version1 = 6;
    GetLocalTime(&header.copyTime);
    BuildQuarantineNames(object.Info().path ? object.Info().path : "", header);
    header.flags = 0x80000000u;
    header.signatureFileNumber = static_cast<uint32_t>(session.SignatureFileNumber());
    header.version2 = 6;
    DWORD userLength = sizeof header.userName;
    if (!GetUserNameA(header.userName, &userLength))
        return false;
    char version[kEngineVersionChars + 1] = {};
    int r = AvsGetConfigString(session, kAvsEngineVersion, version, kEngineVersionChars);
    if (r != 0) {
        object.Info().error = AccessError(r == 1 ? AvsLastError(session) : r);
        return false;
    }
    CopyText(header.engineVersion, sizeof header.engineVersion, version, strnlen(version, 15));
    if (!backup)
        std::memcpy(header.digest, object.Info().kindData.file.digest, sizeof header.digest);
    header.one = 1;
    if (detection)
        header.suspicionLevel = SuspicionLevel(detection->Public());
    return true;
}

} // namespace

void BuildQuarantineNames(const char* fullPath, QuarantineFileHeader& header) {
    const char* slash = std::strrchr(fullPath, '\\');
    const char* name = slash ? slash + 1 : fullPath;
    CopyText(header.fileName, sizeof header.fileName, name, std::strlen(name));
    CopyText(header.folder, sizeof header.folder, fullPath, slash ? size_t(slash - fullPath) : 0);
}

uint32_t SuspicionLevel(const MalwareDetectionRecord& detection) {
    if (detection.publicType != maltype::kSuspect)
        return 0;
    if (detection.severity == 3)
        return 3;
    if (detection.severity == 4)
        return 1;
    return 0;
}

bool WriteQuarantineFile(Analizable& object, Malware* detection, bool backup) {
    AnalysisSystem& session = object.Session();
    Text folder = ActionText(session, backup ? actopt::kBackupFolder : actopt::kQuarantineFolder);
    Text name;
    if (!TempFileIn(folder, name))
        return false;
    EA_WORD vf = VfOpen(session, "QRT", reinterpret_cast<EA_WORD>(name.c_str()),
                        reinterpret_cast<EA_WORD>("w+b"));
    if (!vf) {
        // The reserved name is an incomplete quarantine file.
        DeleteFileA(FromUtf8(name).c_str());
        return false;
    }
    QuarantineFile file(session, vf);
    QuarantineFileHeader header;
    if (!FillHeader(object, detection, backup, header))
        return false;
    uint32_t length = sizeof header;
    EA_WORD memory = VfOpen(session, "MEM", reinterpret_cast<EA_WORD>(&header),
                            reinterpret_cast<EA_WORD>(&length));
    if (!memory) {
        object.Info().error = AccessError(VfLastError(session));
        return false;
    }
    int r = VfSetInfoString(session, vf, kInfoQuarantineHeader, memory, sizeof header);
    if (r == 0)
        r = VfCopy(session, vf, object.Content());
    VfClose(session, memory);
    if (r != 0) {
        object.Info().error = AccessError(r);
        return false;
    }
    file.Complete();
    return true;
}

bool Analizable::QuarantineToFile(MalwarePtr& detection) {
    return GuardedAction(*this, [&] {
        Malware& d = *detection;
        if (!WriteQuarantineFile(*this, &d, false))
            return false;
        // The copy is kept; the source goes now or at the next restart. When neither can be
        // done the object was only copied to quarantine.
        uint32_t before = info_.error;
        int r = VfDelete(session_, content_);
        bool removed = r == 0;
        if (!removed) {
            info_.error = AccessError(r);
            removed = RestartSucceeded(RestartOperation(*this, &d));
            if (removed)
                info_.error = before;
        }
        int32_t done = removed ? state::kQuarantined : state::kCopiedToQuarantine;
        SetState(done);
        MarkActionDone(d, static_cast<uint32_t>(done));
        return true;
    });
}

bool Analizable::CopyToQuarantineFile(MalwarePtr& detection) {
    return GuardedAction(*this, [&] {
        Malware& d = *detection;
        if (!WriteQuarantineFile(*this, &d, false))
            return false;
        SetState(state::kCopiedToQuarantine);
        MarkActionDone(d, action::kCopyQuarantine);
        return true;
    });
}

bool Analizable::BackupToFile() {
    return GuardedAction(*this, [&] { return WriteQuarantineFile(*this, nullptr, true); });
}

} // namespace scancore
