// Quarantine and backup copies as elements of the quarantine manager (quarantine mode 2): one
// job per action creates the element, adds the object's content, or every item the cleaning
// subsystem removes, as components, saves the element and records its identifiers.
#include "config/config.h"
#include "malware/malware_kinds.h"
#include "objects/actions_engine.h"
#include "objects/actions_internal.h"
#include "objects/quarantine.h"
#include "objects/quarantine_records.h"
#include "session/session.h"

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace scancore {

namespace {

// Information of a virtual file: its full path, and the hidden-technique indicators that
// become (code, flag) entries of a file component.
constexpr int kInfoFullPath = 2;
constexpr int kHiddenIndicators[][2] = {{15, 1}, {18, 2}, {19, 4}};
// Security descriptors start with this buffer and grow once to what the subsystem asks.
constexpr uint32_t kSecurityBufferStart = 1024;
constexpr int kErrorBufferTooSmall = 150;
// Error of an item removal reported for an item no component was made for.
constexpr uint32_t kUnknownItem = 0x40000001;
constexpr int32_t kCopyMark = -2;
// Close error of an update element whose stored element went meanwhile; a store-back accepts it.
constexpr uint32_t kElementGone = 0x40000002;

using ItemKey = std::array<uint32_t, 4>;

// Copies at most capacity - 1 characters and terminates.
void CopyBounded(char* to, size_t capacity, const char* from) {
    size_t n = strnlen(from, capacity - 1);
    std::memcpy(to, from, n);
    to[n] = 0;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 32 hexadecimal digits into 16 bytes; false (nothing written) when they are not all digits.
bool ParseDigest(const char* text, uint8_t* out) {
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) {
        int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    std::memcpy(out, bytes, sizeof bytes);
    return true;
}

class QuarantineJob {
public:
    // name: what the element records as the content's place (the object's current name, or
    // for a store-back the stored element's own place).
    QuarantineJob(Analizable& object, Malware& detection, bool move, const Text& name)
        : object_(object), session_(object.Session()), detection_(detection), move_(move),
          name_(name) {}
    QuarantineJob(Analizable& object, Malware& detection, bool move)
        : QuarantineJob(object, detection, move, object.CurrentName()) {}
    ~QuarantineJob() { CloseOpenComponents(); }
    QuarantineJob(const QuarantineJob&) = delete;
    QuarantineJob& operator=(const QuarantineJob&) = delete;

    uint32_t Error() const { return error_; }
    bool SourceKept() const { return sourceKept_; }

    bool Create() {
        FillInfo();
        element_ = MgcCreate(session_);
        if (!element_) {
            StoreLastError();
            return false;
        }
        return true;
    }

    bool AddComponents() {
        if (!object_.IsArchiveMember() && !object_.IsMailPart() && CanDelete())
            return CleanIntoElement();
        return AddContent();
    }

    bool Save() {
        CloseOpenComponents();
        GUID record{};
        int r = MgcSave(session_, element_, &info_, &record);
        if (r != 0) {
            StoreError(static_cast<uint32_t>(r));
            return false;
        }
        if (deleteAfterSave_) {
            int d = VfDelete(session_, object_.Content());
            if (d != 0) {
                object_.Info().error = AccessError(d);
                sourceKept_ = true;
            }
        }
        AnalizableInfo& pub = object_.Info();
        std::memcpy(pub.quarantineRecord, &record, sizeof pub.quarantineRecord);
        RecordSummary();
        return true;
    }

    // Store-back: the update element of a stored element.
    bool OpenUpdate(const GUID& identifier) {
        element_ = MgcInitUpdate(session_, &identifier, 0);
        if (!element_) {
            StoreLastError();
            return false;
        }
        return true;
    }

    // The cleaned content of the update element: what the cleaning subsystem takes away. An
    // element's file is a memory file the subsystem has nothing on a disk to take away from:
    // when it handed over no file, the cleaned file itself is the update's content, so that
    // the commit never leaves the element without its file.
    bool CleanUpdate() {
        if (!CleanIntoElement())
            return false;
        return !firstFile_ || AddContent();
    }

    bool CommitUpdate(const Text& ansiName, bool archiveMember) {
        CloseOpenComponents();
        FillInfo();
        CopyBounded(info_.name, sizeof info_.name, ansiName.c_str());
        info_.archiveMember = archiveMember ? 1 : 0;
        int r = MgcCommitUpdate(session_, element_, &info_);
        if (r != 0) {
            StoreError(static_cast<uint32_t>(r));
            MgcCancelUpdate(session_, element_);
            return false;
        }
        return true;
    }

    bool Close() {
        int r = MgcClose(session_, element_);
        element_ = nullptr;
        if (r != 0) {
            StoreError(static_cast<uint32_t>(r));
            return false;
        }
        return true;
    }

    static int WINAPI ItemCallback(int event, const CleaningItem* item, void* context) {
        auto* job = static_cast<QuarantineJob*>(context);
        if (!job || !item)
            return 0;
        try {
            return job->OnItem(event, *item);
        } catch (const AnalysisException& e) {
            job->error_ = static_cast<uint32_t>(e.code);
        } catch (const Win32Exception& e) {
            job->error_ = code::kWin32Family | e.GetErrorCode();
        } catch (...) {
            job->error_ = code::kUnexpected;
        }
        return 0;
    }

private:
    bool CanDelete() { return (object_.CapabilityMask() & answer::kDelete) != 0; }

    void StoreError(uint32_t code) { error_ = ManagerError(code); }
    void StoreLastError() { StoreError(GetLastError()); }

    void FillInfo() {
        std::memset(&info_, 0, sizeof info_);
        info_.size = sizeof info_;
        CopyBounded(info_.name, sizeof info_.name, name_.c_str());
        info_.archiveMember = object_.IsArchiveMember() ? 1 : 0;
        info_.scanKindMask =
            static_cast<uint32_t>(session_.LockConfiguration()->AnalysisKindMask());
        info_.sessionId = session_.SessionGuid();
        info_.quarantineType = detection_.GetQuarantineType();
        if (info_.quarantineType != 6) {
            info_.engineId = detection_.Info().engineId;
            CopyBounded(info_.malwareName, sizeof info_.malwareName, detection_.Info().name);
        }
        info_.moved = move_ ? 1 : kCopyMark;
        GetSystemTime(&info_.created);
    }

    // The cleaning subsystem removes the malware and hands over each item it takes away.
    bool CleanIntoElement() {
        int r = ScsCompleteMalwareClean(session_, object_.Content(), ItemCallback, this);
        if (r == 1)
            r = ScsLastError(session_);
        if (r == kScheduledAtRestart1 || r == kScheduledAtRestart2) {
            detection_.Public().extra[kRestartNeededWord] = 1;
            object_.Info().restartNeeded = 1;
            r = 0;
        }
        if (r != 0) {
            error_ = AccessError(r);
            return false;
        }
        return error_ == 0;
    }

    // The object's content as the element's one file.
    bool AddContent() {
        QuarantineComponent component{};
        component.type = component::kFile;
        component.file.content = object_.Content();
        component.file.path = name_.c_str();
        component.file.relation = 1;
        component.file.engine = detection_.GetQuarantineEngine();
        detection_.FillQuarantineComponent(component);
        void* handle = MgcAddComponent(session_, element_, &component);
        if (!handle) {
            StoreLastError();
            return false;
        }
        int r = MgcCommitComponent(session_, handle);
        MgcCloseComponent(session_, handle);
        if (r != 0) {
            StoreError(static_cast<uint32_t>(r));
            return false;
        }
        // The source goes only once the element is saved: a save that fails keeps it.
        deleteAfterSave_ = move_;
        return true;
    }

    int OnItem(int event, const CleaningItem& item) {
        if (event == kItemAboutToBeRemoved) {
            // A copy leaves every item in place, and so does a move whose element could not
            // take the item: nothing may go that is not stored.
            bool added = AddItemComponent(item);
            return move_ && added ? 0 : 1;
        }
        if (event == kItemRemoved && move_) {
            ItemKey key{item.key[0], item.key[1], item.key[2], item.key[3]};
            auto it = open_.find(key);
            if (it == open_.end()) {
                error_ = kUnknownItem;
                return 0;
            }
            int r = MgcCommitComponent(session_, it->second);
            if (r != 0)
                StoreError(static_cast<uint32_t>(r));
            MgcCloseComponent(session_, it->second);
            open_.erase(it);
        }
        return 0;
    }

    // The item's security descriptor, or null when the subsystem has none for it.
    const void* ReadSecurity(const CleaningItem& item, std::vector<char>& buffer) {
        uint32_t length = kSecurityBufferStart;
        buffer.assign(length, 0);
        int r = ScsGetSecurityDescriptor(session_, static_cast<int>(item.type), &item,
                                         buffer.data(), &length, static_cast<int>(buffer.size()));
        if (r != 0 && ScsLastError(session_) == kErrorBufferTooSmall) {
            buffer.assign(length + (item.type == component::kFile ? 1 : 0), 0);
            length = static_cast<uint32_t>(buffer.size());
            r = ScsGetSecurityDescriptor(session_, static_cast<int>(item.type), &item,
                                         buffer.data(), &length, static_cast<int>(buffer.size()));
        }
        return r == 0 ? buffer.data() : nullptr;
    }

    Text ItemPath(EA_WORD file) {
        std::vector<char> buffer(MAX_PATH);
        for (int tries = 0; tries < 4; ++tries) {
            int r = VfGetInfoString(session_, file, kInfoFullPath, buffer.data(),
                                    static_cast<int>(buffer.size()));
            if (r == 0)
                return Text(buffer.data());
            if (r != 1)
                break;
            buffer.resize(buffer.size() * 4);
        }
        return Text();
    }

    // False when the element could not take the item.
    bool AddItemComponent(const CleaningItem& item) {
        QuarantineComponent component{};
        component.type = item.type;
        std::vector<char> security;
        Text path;
        switch (item.type) {
        case component::kFile: {
            EA_WORD file = item.refs[0];
            path = ItemPath(file);
            component.file.content = file;
            component.file.path = path.c_str();
            component.file.security = ReadSecurity(item, security);
            component.file.relation = firstFile_ ? 1 : 2;
            firstFile_ = false;
            component.file.engine = detection_.GetQuarantineEngine();
            for (const auto& indicator : kHiddenIndicators) {
                int32_t value = 0;
                if (VfGetInfoInt(session_, file, indicator[0], &value) != 0)
                    continue;
                if (value == 1 || value == 2)
                    component.file.state[component.file.stateCount++] = {
                        static_cast<uint32_t>(indicator[1]), value == 1 ? 1u : 0u};
            }
            detection_.FillQuarantineComponent(component);
            break;
        }
        case component::kFolder:
            component.folder.path = item.refs[0];
            component.folder.security = ReadSecurity(item, security);
            break;
        case component::kKey:
            component.key.type = item.type;
            component.key.path = item.refs[2];
            component.key.security = ReadSecurity(item, security);
            break;
        default:
            component.value.type = item.type;
            component.value.key = item.refs[2];
            component.value.first = item.refs[0];
            component.value.name = item.refs[3];
            component.value.content = item.refs[1];
            break;
        }
        void* handle = MgcAddComponent(session_, element_, &component);
        if (!handle) {
            StoreLastError();
            return false;
        }
        if (move_) {
            open_[ItemKey{item.key[0], item.key[1], item.key[2], item.key[3]}] = handle;
            return true;
        }
        int r = MgcCommitComponent(session_, handle);
        if (r != 0)
            StoreError(static_cast<uint32_t>(r));
        MgcCloseComponent(session_, handle);
        if (item.type == component::kFile)
            session_.NoticeComponentError(name_, static_cast<int>(r));
        return true;
    }

    // Components of items that were announced but never reported removed are not kept.
    void CloseOpenComponents() {
        for (auto& entry : open_)
            MgcCloseComponent(session_, entry.second);
        open_.clear();
    }

    // The element identifier text of suspicious detections, and the element's digest for an
    // object still under suspicion.
    void RecordSummary() {
        const MalwareDetectionRecord& pub = detection_.Public();
        bool wantsIdentifier = pub.publicType == maltype::kSuspect && pub.severity != 1;
        bool wantsDigest = object_.State() == state::kSuspicious &&
                           session_.OptionInt(actopt::kDigestFromElement) == 1;
        if (!wantsIdentifier && !wantsDigest)
            return;
        auto summary = std::make_unique<QuarantineSummary>();
        std::memset(summary.get(), 0, sizeof *summary);
        summary->size = sizeof *summary;
        if (MgcGetSummaryInfo(session_, element_, summary.get()) != 0)
            return;
        FileKindData& kind = object_.Info().kindData.file;
        if (wantsIdentifier) {
            std::memset(kind.quarantineId, 0, sizeof kind.quarantineId);
            std::memcpy(kind.quarantineId, summary->identifier,
                        strnlen(summary->identifier, sizeof summary->identifier));
        }
        if (wantsDigest)
            ParseDigest(summary->digest, kind.digest);
    }

    Analizable& object_;
    AnalysisSystem& session_;
    Malware& detection_;
    bool move_;
    Text name_;
    uint32_t error_ = 0;
    void* element_ = nullptr;
    QuarantineElementInfo info_{};
    bool firstFile_ = true;
    bool sourceKept_ = false;
    bool deleteAfterSave_ = false; // the object's content is the element's file (AddContent)
    std::map<ItemKey, void*> open_;
};

// Outcome of one job: done, the source possibly kept in place.
struct ManagerOutcome {
    bool done = false;
    bool sourceKept = false;
};

ManagerOutcome RunManagerCopy(Analizable& object, Malware& detection, bool move) {
    AnalysisSystem& session = object.Session();
    int64_t limit = session.OptionInt(actopt::kSizeLimit);
    if (limit == 0)
        limit = kDefaultQuarantineSizeLimit;
    if (VfFilelength(session, object.Content()) > limit)
        return {};
    QuarantineJob job(object, detection, move);
    if (!job.Create()) {
        object.Info().error = job.Error();
        return {};
    }
    bool ok = job.AddComponents() && job.Save();
    ok = job.Close() && ok;
    if (!ok) {
        if (job.Error())
            object.Info().error = job.Error();
        return {};
    }
    return {true, job.SourceKept()};
}

} // namespace

bool ManagerCopy(Analizable& object, Malware& detection, bool move) {
    return RunManagerCopy(object, detection, move).done;
}

bool StoreBackQuarantineElement(Analizable& element, Malware& detection, const GUID& identifier,
                                const Text& location, bool archiveMember) {
    return GuardedAction(element, [&] {
        QuarantineJob job(element, detection, true, location);
        if (!job.OpenUpdate(identifier)) {
            element.Info().error = job.Error();
            return false;
        }
        // A commit that fails leaves the stored element as it was: no store-back.
        bool stored = job.CleanUpdate() && job.CommitUpdate(FromUtf8(location), archiveMember);
        uint32_t first = job.Error();
        bool closed = job.Close() || job.Error() == kElementGone;
        if (!stored || !closed) {
            element.Info().error = first ? first : job.Error();
            return false;
        }
        element.SetState(state::kQuarantineStoredBack);
        return true;
    });
}

bool Analizable::QuarantineToManager(MalwarePtr& detection) {
    return GuardedAction(*this, [&] {
        Malware& d = *detection;
        if (!canDelete_)
            return false;
        ManagerOutcome outcome = RunManagerCopy(*this, d, true);
        if (!outcome.done)
            return false;
        // A source that could not be removed was only copied to quarantine.
        int32_t done = outcome.sourceKept ? state::kCopiedToQuarantine : state::kQuarantined;
        SetState(done);
        MarkActionDone(d, static_cast<uint32_t>(done));
        return true;
    });
}

bool Analizable::CopyToQuarantineManager(MalwarePtr& detection) {
    return GuardedAction(*this, [&] {
        Malware& d = *detection;
        if (!ManagerCopy(*this, d, false))
            return false;
        SetState(state::kCopiedToQuarantine);
        MarkActionDone(d, action::kCopyQuarantine);
        return true;
    });
}

bool Analizable::BackupToManager(MalwarePtr& detection) {
    return GuardedAction(*this, [&] { return ManagerCopy(*this, *detection, false); });
}

} // namespace scancore
