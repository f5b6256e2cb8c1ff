// Analysable objects: one per thing handed to the engine (a file, a member of a compressed
// file, a boot sector, ...). The enumerators create one, call Analyse once and destroy it; the
// object runs the detection passes, submits to the asynchronous engine, follows up each
// detection with the configured actions and questions and reports to the client.
#pragma once

#include "objects/detection_ahead.h"

#include <optional>

#include "core/text.h"
#include "engine_access/engine_access.h"
#include "malware/malware.h"
#include "notify/notifier.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace scancore {

class AnalysisSystem;
class AnalysisNotifier;
class CpuLimiterClient;
struct EngineJob;

// Object classes (second word of the public record).
namespace objclass {
inline constexpr uint32_t kDiskFile = 0x80000001;
inline constexpr uint32_t kProcessFile = 0x80000002;
inline constexpr uint32_t kMailStoreMember = 0x80000003;
inline constexpr uint32_t kMailAttachment = 0x80000004;
inline constexpr uint32_t kMimePart = 0x80000005;
inline constexpr uint32_t kMailPart = 0x80000006;
inline constexpr uint32_t kProcessModule = 0x80000007;
inline constexpr uint32_t kQuarantineElement = 0x80000008;
} // namespace objclass

// Object kinds (first word of the public record).
namespace objkind {
inline constexpr uint32_t kBootSector = 0x10001;
inline constexpr uint32_t kMailMessage = 0x20004;
inline constexpr uint32_t kPlainFile = 0x30001;
inline constexpr uint32_t kCompressedFile = 0x30002;
inline constexpr uint32_t kArchiveMember = 0x30003;
inline constexpr uint32_t kCookie2 = 0x40002;
inline constexpr uint32_t kCookieStore = 0x40003;
inline constexpr uint32_t kFromMail = 0x40004;
inline constexpr uint32_t kProcessModule = 0x50001;
inline constexpr uint32_t kQuarantineElement = 0x60001;
} // namespace objkind

// Result states.
namespace state {
inline constexpr int32_t kNotAnalysed = 4096;
inline constexpr int32_t kClean = 4097;
inline constexpr int32_t kInfected = 4098;
inline constexpr int32_t kSuspicious = 4099;
inline constexpr int32_t kPending = int32_t(0x80000001);
inline constexpr int32_t kDisinfected = 2;
inline constexpr int32_t kRemoved = int32_t(0x80000000); // disinfected by removal, reported 4
inline constexpr int32_t kQuarantined = 3;
inline constexpr int32_t kDeleted = 4;
inline constexpr int32_t kRenamed = 5;
inline constexpr int32_t kMoved = 6;
inline constexpr int32_t kCopied = 7;
inline constexpr int32_t kCopiedToQuarantine = 8;
inline constexpr int32_t kNotAnalysable11 = 8193, kNotAnalysable10 = 8194, kNotAnalysable12 = 8195,
                         kNotAnalysable2 = 8196;
inline constexpr int32_t kQuarantineStoredBack = 8197;
} // namespace state

// Kind data of the file kinds (104 bytes).
struct FileKindData {
    uint32_t fileKind;
    uint32_t flag1;
    uint32_t flag2;
    uint8_t digest[16];
    char quarantineId[64];
    uint32_t reserved[2];
    uint32_t fileSize;
};
static_assert(sizeof(FileKindData) == 104);

// The public record the client sees (object information record of the messages).
struct AnalizableInfo {
    uint32_t kind;
    uint32_t objectClass;
    const char* name;       // display name (ANSI)
    const char* path;       // full path (ANSI), or the engine name override in the final report
    const char* memberPath; // text between "[\" and "]", or null
    const char* ansiPath;
    union {
        FileKindData file;
        uint8_t raw[104];
    } kindData;
    uint32_t result; // the state, 0x80000000 reported as 4
    uint32_t restartNeeded;
    uint32_t reserved;
    uint32_t error;
    uint32_t quarantineRecord[4];
    uint32_t engineResultKind;
    uint32_t engineResultStored;
    uint32_t engineValue;
    uint32_t origin; // item type code that produced the object
};

class Analizable {
public:
    // The common constructor: record zeroed, state 4096; each kind then names the object.
    Analizable(EA_WORD content, AnalysisSystem& session, AnalysisNotifier& notifier,
               CpuLimiterClient* runContext, uint32_t objectClass, uint32_t kind, uint32_t origin);
    virtual ~Analizable();
    Analizable(const Analizable&) = delete;
    Analizable& operator=(const Analizable&) = delete;

    // Virtual operations in the design's slot order. Bodies of ProcessMalware, PerformAction,
    // AskAction, the actions from Disinfect to BackupToManager, GetCategoryAction and
    // AllowsRename live in actions*.cpp and quarantine*.cpp; the others here.
    virtual int Analyse(); // error code, 0x7000 when the client stopped
    virtual bool NeedsExclusiveAccess();
    virtual uint32_t GetCounterBase() = 0;
    virtual uint32_t GetReportCategory();
    virtual bool IsReported();
    virtual void SetReported();
    virtual bool IsSilent();
    virtual void SetDetached();
    virtual bool IsDetached();
    virtual int GetFileKind();
    // One detection pass: the holder receives the detection found (or stays empty); chain is
    // the list of public records already found on this object. True when the loop may go on.
    virtual bool AnalyseStep(MalwarePtr& holder, MalwareDetectionRecord* chain);
    virtual bool ProcessMalware(MalwarePtr& detection);
    virtual bool PerformAction(MalwarePtr& detection, int action,
                               uint32_t (Malware::*questionKind)(), void (Malware::*setAnswer)(int),
                               bool flag);
    virtual uint32_t GetObjectAnswers() = 0;
    virtual bool AskAction(MalwarePtr& detection, uint32_t (Malware::*questionKind)(),
                           void (Malware::*setAnswer)(int));
    virtual bool GetEngineMarker();  // information 204 non-zero
    virtual void ReadCapabilities(); // information 210; a failure allows all three
    virtual void SetDigest(const uint8_t* digest);
    virtual bool IsArchiveMember();
    virtual bool CheckHidden(MalwarePtr& holder); // true when it made a hidden-object detection
    virtual bool Disinfect(MalwarePtr& detection, bool flag);
    virtual bool Delete(MalwarePtr& detection, bool insteadOfDisinfection);
    virtual bool Rename(MalwarePtr& detection, bool flag);
    virtual bool Move(MalwarePtr& detection, bool flag);
    virtual bool MoveToQuarantine(MalwarePtr& detection);
    virtual bool CopyToQuarantine(MalwarePtr& detection);
    virtual bool Copy(MalwarePtr& detection, bool flag);
    virtual bool QuarantineToFile(MalwarePtr& detection);
    virtual bool QuarantineToManager(MalwarePtr& detection);
    virtual bool CopyToQuarantineFile(MalwarePtr& detection);
    virtual bool CopyToQuarantineManager(MalwarePtr& detection);
    virtual bool Backup(MalwarePtr& detection);
    virtual bool BackupToFile();
    virtual bool BackupToManager(MalwarePtr& detection);
    virtual bool IsExtraCheckEligible();
    virtual int GetCategoryAction(const MalwareInfo& result);
    virtual bool AllowsRestartOperations();
    virtual bool AllowsRename();

    // The kind's steps around a quarantine or copy to quarantine (QuarantineBy calls them for
    // MoveToQuarantine and CopyToQuarantine): the compressed file opens its members first and
    // closes a raw reopening after. Nothing in the base.
    bool QuarantineBy(MalwarePtr& detection, bool (Analizable::*byFile)(MalwarePtr&),
                      bool (Analizable::*byManager)(MalwarePtr&));
    virtual void BeforeQuarantine();
    virtual void AfterQuarantine();

    // Shared non-virtual operations.
    bool SetState(int32_t next); // false when the setter refuses
    void MergeChildState(int32_t child);
    static int32_t ClosingState(int32_t state);
    uint32_t CapabilityMask() const; // 0x88 | 0x01 | 0x06 | 0x10 by capability
    bool IsMailPart() const;
    // `matched`: the pass that came before found nothing on this very content (not a raw
    // reopening), so the engine is told what that detection applied and adds only the rest.
    bool SubmitToEngine(MalwarePtr& holder, MalwareDetectionRecord* chain, bool matched = false);
    void FlushAndWait(MalwarePtr& holder);

    // What the creators and enumerators set and read.
    AnalizableInfo& Info() { return info_; }
    int32_t State() const { return state_; }
    int32_t Error() const { return int32_t(info_.error); }
    void SetError(int32_t code) { info_.error = uint32_t(code); }
    EA_WORD Content() const { return content_; }
    // Access (reopen) mode set by the creator: 1 the content was opened for reading and may be
    // reopened writable when a result needs it, 2 the content is such a writable reopening.
    void SetAccessMode(int mode) { reopenMode_ = uint32_t(mode); }
    int AccessMode() const { return int(reopenMode_); }
    void SetFolderMark(bool on) { folderMark_ = on; }
    bool FolderMark() const { return folderMark_; }
    void SetNoBackup(bool on) { noBackup_ = on; }
    void SetReopenMode(uint32_t mode) { reopenMode_ = mode; }
    bool Ignored() const { return ignored_; }
    bool Rescanned() const { return rescanned_; }
    void SetRescanned() { rescanned_ = true; }
    // A writable reopening asked for by the first pass: the creator analyses a new object in
    // update mode on the writable handle (or reopens PendingName itself). The object closes a
    // handle nobody took when it is destroyed.
    bool WritableReopening() const { return writableReopening_; }
    EA_WORD WritableHandle() const { return writableHandle_; }
    EA_WORD TakeWritableHandle();
    bool WantsSecondPass() const { return writableReopening_; }
    const Text& PendingName() const { return currentName_; }
    void SetInheritedDetections(MalwareDetectionRecord* first) { inherited_ = first; }
    void SetMailAttachmentIds(const ExtraData* ids) { mailIds_ = ids; }
    void SetEngineNameOverride(const char* name) { engineNameOverride_ = name; }
    // A result the engine (or a late detection) already gave: the object starts from it in the
    // pending state and its next pass takes that result.
    void SetKnownResult(const MalwareInfo& result, uint32_t noticeCode, uint32_t classCode);
    // The first detection pass already made ahead of the walk: the first Detect takes it.
    void SetAheadResult(const AheadResult& result) { ahead_ = result; }
    // Written by the engine callback for class 0x80000008 objects.
    MalwareInfo& EngineResult() { return engineResult_; }
    void SetEngineResultKind(uint32_t kind) { engineResultKind_ = kind; }
    void SetEngineValue(uint32_t value) { engineValue_ = value; }
    AnalysisSystem& Session() { return session_; }
    AnalysisNotifier& Notifier() { return notifier_; }
    CpuLimiterClient* RunContext() { return runContext_; }
    const Text& CurrentName() const { return currentName_; }
    const Text& SecondName() const { return secondName_; }
    const Text& DisplayName() const { return displayName_; } // ANSI
    const Text& FullPath() const { return fullPath_; }       // ANSI
    const Text& MemberPath() const { return memberPath_; }   // ANSI

protected:
    // Names the object from UTF-8 texts: display name, full path (the member path and the ANSI
    // copies follow) and points the public record at them.
    void SetNames(const Text& displayUtf8, const Text& fullUtf8);
    void AimRecord();
    // Not silent, not pending, and not reported yet or no longer 4096 or 4097.
    bool NeedsReporting();
    // The session's exception, a Win32Exception or anything else as the object's error.
    void StoreException();
    // Waits for the CPU limiter while option 12289 is on.
    void WaitForCpu();
    // The reopenings the passes made: the saved content becomes the content again.
    void CloseRawReopening();
    void CloseReopenings();
    // Sends the object report (message 128) with the inherited and own detections.
    void ReportFinal();
    // The hidden-object checks chosen by option 1809; found and checked masks.
    uint32_t RunHiddenChecks(uint32_t& checked);
    // A suspicious special detection that could not be submitted: the file-trust library says
    // whether the file is trusted.
    bool IsTrustedFile(Malware& detection);
    // The error of an engine-access call (1 replaced by the layer's last error) with
    // 0x10000000, stored as the object's error.
    void StoreAccessError(int code);

    // Steps of the passes.
    void AddDetection(const MalwarePtr& detection); // appends and chains an own detection
    void CountFound(Malware& detection);            // special, suspicious or infected
    bool ExcludedPending();                         // information 23 in the second set
    bool Detect(DetectionRecord& record);           // false after an error notice
    void DetectTrace(MalwareInfo& result);
    bool TakeResult(MalwarePtr& holder, DetectionRecord& record, bool pending,
                    MalwareDetectionRecord* chain);
    bool NothingFound(MalwarePtr& holder, MalwareDetectionRecord* chain);
    bool ReopenRaw();
    bool IsRunningOrFromMail();
    bool DirectReadHidden();

    AnalysisSystem& session_;
    EA_WORD content_;
    AnalysisNotifier& notifier_;
    CpuLimiterClient* runContext_;
    AnalizableInfo info_{};
    Text displayName_, fullPath_, memberPath_; // ANSI
    bool noBackup_ = false;
    int32_t state_ = 4096;
    bool ignored_ = false;
    Text currentName_, secondName_; // UTF-8
    EA_WORD savedContent_ = 0;
    bool reopened_ = false;
    bool writableReopening_ = false;
    uint32_t reopenMode_ = 0;
    EA_WORD writableHandle_ = 0;
    bool silent_ = false;
    bool canDisinfect_ = false, canDelete_ = false, canRename_ = false;
    Text ansiPath_;
    const ExtraData* mailIds_ = nullptr;
    MalwareDetectionRecord* inherited_ = nullptr;
    MalwareInfo engineResult_{};
    const char* engineNameOverride_ = nullptr;
    bool rescanned_ = false;
    uint32_t engineValue_ = 0;
    uint32_t engineResultKind_ = 0;
    std::vector<MalwarePtr> detections_; // own detections, chained through their next field
    bool folderMark_ = false;
    std::optional<AheadResult> ahead_;
};

using AnalizablePtr = std::unique_ptr<Analizable>;

// The file factory: a compressed, mail-store or plain file by what the engine access layer
// says of the content (information 0 and 4). selector 0 gives a plain file kind 0x30001,
// otherwise 0x40004 (taken from mail). The name hint limits a container to the member of that
// name. Null when memory runs out.
AnalizablePtr CreateFileAnalizable(EA_WORD content, AnalysisSystem& session,
                                   AnalysisNotifier& notifier, CpuLimiterClient* runContext,
                                   uint32_t objectClass, uint32_t origin, int selector,
                                   const Text& nameHint = Text());
// The boot sector of drive number drive (0 = A); content is its "SEC" virtual file.
AnalizablePtr CreateBootSectorAnalizable(EA_WORD content, AnalysisSystem& session,
                                         AnalysisNotifier& notifier, CpuLimiterClient* runContext,
                                         uint32_t objectClass, uint32_t origin, int drive);

} // namespace scancore
