// The analysis session behind a ScanCore session handle: the engine access context, the
// bindings of the outside libraries, the configuration, the scan engine instance, the results
// that wait for their container, the per-thread last errors and the pending-objects count that
// a run waits on.
#pragma once

#include "config/config.h"
#include "core/errors.h"
#include "core/text.h"
#include "session/bindings.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace scancore {

struct EngineJob;
class AnalysisSystem;

// The caller's initialisation block (614 bytes, no pointers).
#pragma pack(push, 1)
struct AnalysisSystemInitData {
    uint32_t size;             // at least 614
    char libraryFolder[270];   // ANSI, NUL within 270
    char signatureFolder[270]; // folder, or the full path of klt.sig
    int32_t unused;
    char identity1[33];
    char identity2[33]; // first four characters: the product code
};
#pragma pack(pop)
static_assert(sizeof(AnalysisSystemInitData) == 614);

// Engine results that wait for their mail container (the session's virtual base part).
class PendingResultsStore {
public:
    virtual ~PendingResultsStore();
    virtual int OpenContainer(const Text& path);                       // 36881 when already open
    virtual int CloseContainer(const Text& path);                      // 36880 when not open
    virtual int QueueUnderContainer(const Text& path, EngineJob* job); // 36880 when not open
    virtual int TakeNextQueued(EngineJob** job); // 36880 when nothing is ready

protected:
    std::mutex storeLock_;
    std::map<Text, std::vector<EngineJob*>> open_;
    std::map<Text, std::vector<EngineJob*>> ready_;
};

// The configuration held under the session lock for one lookup or one change.
class ConfigAccess {
public:
    ConfigAccess(std::recursive_mutex& lock, AnalysisConfig& config)
        : hold_(lock), config_(config) {}
    AnalysisConfig* operator->() const { return &config_; }
    AnalysisConfig& operator*() const { return config_; }

private:
    std::unique_lock<std::recursive_mutex> hold_;
    AnalysisConfig& config_;
};

class AnalysisSystem : public PendingResultsStore {
public:
    using Exception = AnalysisException;
    using EInitialize = scancore::EInitialize;

    // Builds the session from a checked block; throws std::bad_alloc, Win32Exception (a binding
    // of EngineAccess.dll is missing) or EInitialize (the layer refused the context).
    explicit AnalysisSystem(const AnalysisSystemInitData& init);
    ~AnalysisSystem() override;
    AnalysisSystem(const AnalysisSystem&) = delete;
    AnalysisSystem& operator=(const AnalysisSystem&) = delete;

    // Handle check of the interface: a live session of this process.
    static bool IsValidHandle(const void* handle);

    // Last errors of this session, per thread (unfiltered).
    int GetSessionLastError();
    void SetSessionLastError(int code);
    // 0 returns; 1 becomes the session's last code; throws Exception(code | 0x10000000).
    void RaiseAccessError(int code);

    // The configuration under the session lock; ScanCore_ConfigureAnalysis holds it while the
    // option handler runs. The shortcuts take the lock for one read or write.
    ConfigAccess LockConfiguration() { return ConfigAccess(lock_, *config_); }
    int32_t OptionInt(uint32_t id) { return LockConfiguration()->GetOptionInt(id); }
    Text OptionText(uint32_t id) { return LockConfiguration()->GetOptionText(id); }
    int32_t ActionInt(uint32_t id) { return LockConfiguration()->GetActionInt(id); }
    void SetActionInt(uint32_t id, int32_t v) { LockConfiguration()->SetActionInt(id, v); }
    bool IsQuarantineAvailable() { return LockConfiguration()->IsQuarantineAvailable(); }

    // Analysing mark (set by ScanCore_Analyse around a run).
    void SetAnalysing(bool on) { analysing_ = on; }
    bool IsAnalysing() const { return analysing_; }

    // Objects submitted to the engine whose callback has not finished.
    void BeginPending();
    void EndPending();
    void WaitPending();
    void SetAccepting(bool on) { accepting_ = on; }
    bool IsAccepting() const { return accepting_; }
    void SetEnumerationEnded(bool on) { enumerationEnded_ = on; }
    bool IsEnumerationEnded() const { return enumerationEnded_; }
    // Clears the per-run flags and counts at the start of every run (pending count 0, event
    // set, enumeration not ended).
    void ResetForRun();

    // The QMNEngAv engine instance, created on first use (null when it cannot be initialised).
    bool HasEngine() const;
    void* GetEngine();
    void ReleaseEngine();

    // Mail containers whose results are handed to them directly.
    bool IsContainerOpen(const Text& name);
    void AddOpenContainer(const Text& name);
    void ClearOpenContainers();

    // Format code of a virtual file reduced to a file kind (1, 2, 3 or 0).
    static int ClassifyFileCode(int32_t code);
    // AS_Utility 2 and 3; true when both succeed.
    bool CanonicalMalwareName(const Text& name, Text& out);

    // The engine access context and its eager binding; the deferred bindings are loaded and
    // initialised on first use (each under its own lock) and throw Win32Exception or
    // Exception as their first-use step says.
    void* Context() const { return context_; }
    AsBinding& As() { return *as_; }
    AvsBinding& Avs();
    FssBinding& Fss();
    MdfsBinding& Mdfs();
    ScsBinding& Scs();
    NotesBinding& Notes();
    ExComBinding& ExCom();
    OeBinding& Oe();
    MgcBinding& Mgc();
    CountersBinding& Counters();
    CpuBinding& Cpu();
    SpaBinding& Spa();
    SvBinding* Sv(); // null while sample saving is off (a failed SV_Initialize turns it off)
    TrustBinding& Trust();
    bool IsMgcLoaded() const;
    bool IsSvLoaded() const;
    bool IsAvsLoaded() const;
    bool IsTrustLoaded() const;

    // Engine access forwarders with the session's context (thin; unchecked unless named so).
    EA_WORD VFOpen(const char* kind, const Text& name, EA_WORD extra);
    int VFClose(EA_WORD vf);
    int VFCopy(const Text& from, const Text& to);
    int VFMove(const Text& from, const Text& to);
    int VFDelete(const Text& name);
    int VFRename(const Text& name, const Text& newName);
    int64_t VFFilelength(EA_WORD vf);
    int VFSeek(EA_WORD vf, int64_t offset, int origin);
    int VFRead(EA_WORD vf, size_t size, size_t count, void* buffer);
    int VFSetInfoInt(EA_WORD vf, int id, int32_t value);
    int VFGetInfoString(EA_WORD vf, int id, char* buffer, size_t size);
    int VFGetLastError();
    int VFSetConfigInt(int id, int32_t value);
    int32_t VFGetInfoIntChecked(EA_WORD vf, int id); // RaiseAccessError on failure
    void VFSetInfoStringChecked(EA_WORD vf, int id, const Text& text);
    int SetConfigString(int id, const Text& text);

    // Session facts.
    const Text& SignatureFilePath() const { return signaturePath_; }
    const Text& LibraryFolder() const { return libraryFolder_; }
    int32_t ProductCode() const { return productCode_; }
    int32_t SignatureFileNumber(); // value 2 of the definition-file subsystem, read once
    HANDLE UserToken() const { return userToken_; }
    void SetUserToken(HANDLE token) { userToken_ = token; }
    const Text& UserSid() const { return userSid_; }
    void SetUserSid(const Text& sid) { userSid_ = sid; }
    const GUID& SessionGuid() const { return guid_; }
    // Files of the system that are never analysed.
    bool IsUnanalysable(const Text& name);
    // Switches read by the analysable objects.
    bool SystemCleaningOn() { return LockConfiguration()->CleaningAllowed(); }
    int32_t TraceMode() const { return traceMode_; }
    bool EngineStopped() const { return engineStopped_; }
    // Sample saving not given up (a failed first use of the SV_ functions turns it off).
    bool SampleSavingOn() const { return svAvailable_.load(std::memory_order_acquire); }

    // Services of the analysable objects.
    void NoticeHintedFileDeleted(const Text& path);
    void NoticeComponentError(const Text& name, int code);

    // Session services: the path normalisation of the engine access layer (AS_Utility 2 and
    // 3, the same as CanonicalMalwareName), the system-file set, information texts of a
    // virtual file and the mail sessions of the mail helper.
    bool NormalizePath(const Text& path, Text& out) { return CanonicalMalwareName(path, out); }
    bool IsUnanalysable(EA_WORD vf);          // information text 2 of the virtual file
    void AddSystemFile(const Text& ansiPath); // normalised; dropped when that fails
    void AddSystemFileUtf8(const Text& path);
    // Texts of a virtual file; a final engine access error raises like a subsystem result.
    Text GetInfoText(EA_WORD vf, int id, size_t initialChars);
    Text GetInfoTextPointer(EA_WORD vf, int id);
    Text GetMimeText(EA_WORD vf, int id, size_t initialChars);
    // Mail helper session of a profile (empty: "DEFAULT"), cached also when null. The mail
    // helper is a side road without a library: binding it throws Win32Exception 126.
    void* GetMailSession(const Text& profile);
    void CloseMailSessions();
    // Raises a subsystem result r != 0: 1 becomes the calling thread's last code, then
    // Exception(r | 0x10000000).
    [[noreturn]] void RaiseSubsystemResult(int code);
    // The option-set flags of the antiviral features 1015 and 1016 (set back at destruction).
    void MarkAntiviralFeature(int option);
    bool AntiviralFeatureSet(int option) const;
    // Notes session handle of the Notes binding.
    void* NotesHandle() const { return notesHandle_; }
    // Drive-name map (device name -> drive) and the system-file set, as built.
    const std::map<Text, Text>& DriveMap() const { return driveMap_; }
    const std::set<Text>& SystemFiles() const { return systemFiles_; }

private:
    std::recursive_mutex lock_; // the session lock: configuration and last errors
    std::unique_ptr<AnalysisConfig> config_;
    std::unique_ptr<AsBinding> as_;
    void* context_ = nullptr;
    Text signaturePath_;
    Text libraryFolder_;
    int32_t productCode_ = 0;
    HANDLE userToken_ = nullptr;
    Text userSid_;
    GUID guid_{};
    int32_t traceMode_ = 0;
    bool engineStopped_ = false;
    std::atomic<bool> analysing_{false};
    std::atomic<bool> accepting_{false};
    std::atomic<bool> enumerationEnded_{false};

    // One deferred binding: its object, its own lock and its loaded flag. The flag is set with
    // release order only after Load and the initialisation call succeeded, and read with
    // acquire order, so that a reader who sees it finds the bound functions.
    template <class B> struct Deferred {
        std::unique_ptr<B> binding;
        std::mutex lock;
        std::atomic<bool> loaded{false};
    };
    template <class B, class Step> B& Bind(Deferred<B>& slot, Step&& firstUse);
    template <class B> void FreeBinding(Deferred<B>& slot, void (*finalise)(AnalysisSystem&, B&));
    void TearDown(); // destruction steps; also unwinds a failed construction
    void BuildSystemFiles();
    void RegisterVirtualFileLibraries();

    uint32_t sizeTag_ = 0; // sizeof(AnalysisSystem) while the session lives
    Deferred<AvsBinding> avs_;
    Deferred<FssBinding> fss_;
    Deferred<MdfsBinding> mdfs_;
    Deferred<ScsBinding> scs_;
    Deferred<NotesBinding> notes_;
    Deferred<ExComBinding> excom_;
    Deferred<OeBinding> oe_;
    Deferred<MgcBinding> mgc_;
    Deferred<CountersBinding> counters_;
    Deferred<CpuBinding> cpu_;
    Deferred<SpaBinding> spa_;
    Deferred<SvBinding> sv_;
    Deferred<TrustBinding> trust_;
    std::atomic<bool> svAvailable_{true};
    void* notesHandle_ = nullptr;
    std::atomic<int32_t> definitionValue_{0};
    std::atomic<bool> avsFeature1015_{false};
    std::atomic<bool> avsFeature1016_{false};
    int32_t lastCode_ = 0;
    std::map<DWORD, int32_t> threadCodes_;
    std::set<Text> systemFiles_;
    std::map<Text, Text> driveMap_;
    std::map<Text, void*> mailSessions_;
    std::mutex pendingLock_;
    HANDLE pendingEvent_ = nullptr;
    int32_t pendingCount_ = 0;
    std::mutex containerLock_;
    std::set<Text> openContainers_;
};

} // namespace scancore
