// The analysis session: construction from the initialisation block, destruction in the order
// the outside libraries need, the live-session set behind the handle check, and the session's
// last errors.
#include "session/session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace scancore {

namespace {

// Sessions alive in this process; a handle is valid only while it is listed here.
struct LiveSessions {
    std::mutex lock;
    std::set<const void*> sessions;
};
LiveSessions& Live() {
    static LiveSessions* live = new LiveSessions; // outlives every session, never destroyed
    return *live;
}

// The text of a block field: up to the first NUL within `size` bytes.
Text Field(const char* field, size_t size) {
    // strnlen stops at the field's end, so a field filled without a NUL, such as 33 characters in
    // identity1, is not read beyond its bytes.
    return Text(field, strnlen(field, size));
}

Text TrimTrailingBackslashes(Text text) {
    while (!text.empty() && text.back() == '\\')
        text.pop_back();
    return text;
}

// The signature value without a final "klt.sig" (any letter case), without trailing
// backslashes, in UTF-8: the folder the engine access layer is given.
Text EngineAccessFolder(const Text& signatureValue) {
    // For "C:\Sig\KLT.SIG" the name starts at 7; erasing it leaves "C:\Sig\", and trimming gives
    // "C:\Sig". A bare "klt.sig" gives an empty folder.
    size_t cut = signatureValue.find_last_of("\\/:");
    size_t nameAt = cut == Text::npos ? 0 : cut + 1;
    Text folder = signatureValue;
    if (strcasecmp(signatureValue.c_str() + nameAt, "klt.sig") == 0)
        folder.erase(nameAt);
    return ToUtf8(TrimTrailingBackslashes(folder));
}

// The first four characters of the second identity read as a decimal number; 0 when shorter.
int32_t ProductCodeOf(const Text& identity2) {
    if (identity2.size() < 4)
        return 0;
    // strtol stops at the first character that is not a digit: "1234-AB" gives 1234, "12AB" gives
    // 12 and "ABCD" gives 0.
    return static_cast<int32_t>(strtol(identity2.substr(0, 4).c_str(), nullptr, 10));
}

} // namespace

// Builds in order of dependence: binding objects, access context, configuration, virtual-file
// libraries, system files, event. Only the access layer is used straight away; the deferred
// bindings get just their folder here and load on first use.
AnalysisSystem::AnalysisSystem(const AnalysisSystemInitData& init) {
    sizeTag_ = sizeof(AnalysisSystem);
    Text signatureValue = Field(init.signatureFolder, sizeof(init.signatureFolder));
    Text libraryFolder = Field(init.libraryFolder, sizeof(init.libraryFolder));
    Text identity1 = Field(init.identity1, sizeof(init.identity1));
    Text identity2 = Field(init.identity2, sizeof(init.identity2));
    try {
        const char* folder = libraryFolder.c_str();
        as_ = std::make_unique<AsBinding>(folder);
        avs_.binding = std::make_unique<AvsBinding>(folder);
        fss_.binding = std::make_unique<FssBinding>(folder);
        mdfs_.binding = std::make_unique<MdfsBinding>(folder);
        scs_.binding = std::make_unique<ScsBinding>(folder);
        notes_.binding = std::make_unique<NotesBinding>(folder);
        excom_.binding = std::make_unique<ExComBinding>(folder);
        oe_.binding = std::make_unique<OeBinding>(folder);
        mgc_.binding = std::make_unique<MgcBinding>(folder);
        counters_.binding = std::make_unique<CountersBinding>(folder);
        cpu_.binding = std::make_unique<CpuBinding>(folder);
        spa_.binding = std::make_unique<SpaBinding>(folder);
        sv_.binding = std::make_unique<SvBinding>(folder);
        trust_.binding = std::make_unique<TrustBinding>(folder);

        signaturePath_ = signatureValue;
        if (!signaturePath_.empty() && signaturePath_.back() == '\\')
            signaturePath_ += "klt.sig";
        else
            signaturePath_ += "\\klt.sig";

        // The record borrows the characters of identity1 and identity2, which live until the
        // constructor ends. An empty identity is passed as null, not as an empty string.
        AnalysisSystemInit record{12, identity1.empty() ? nullptr : identity1.c_str(),
                                  identity2.empty() ? nullptr : identity2.c_str()};
        Text engineFolder = EngineAccessFolder(signatureValue);
        context_ = as_->AS_InitializeAnalysisSystem(&record, engineFolder.c_str(), 0);
        if (!context_)
            throw EInitialize();

        // Must be set before RegisterVirtualFileLibraries, which builds its paths from it and adds
        // the backslash itself.
        libraryFolder_ = TrimTrailingBackslashes(libraryFolder);
        config_ = std::make_unique<AnalysisConfig>(*this);

        RegisterVirtualFileLibraries();
        driveMap_.clear();
        // The device names and the hive list belong to the NT platform; elsewhere the set stays
        // empty. The step needs the context, since paths are normalised through the access layer.
        if (IsNtPlatform())
            BuildSystemFiles();

        openContainers_.clear();
        // Manual reset and initially set: nothing is pending yet, so a wait on it returns at once.
        pendingEvent_ = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        if (!pendingEvent_)
            throw Win32Exception(GetLastError());
        productCode_ = ProductCodeOf(identity2);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so what was built so
        // far is released here before the exception goes on.
        TearDown();
        throw;
    }
    // Listed as the last step, so that IsValidHandle does not accept a session still being built.
    std::lock_guard<std::mutex> hold(Live().lock);
    Live().sessions.insert(this);
}

// The session leaves the live set before anything is released, so new handle checks fail from then
// on. The inner block gives the lock back first, so freeing the libraries does not hold up checks
// of other sessions.
AnalysisSystem::~AnalysisSystem() {
    {
        std::lock_guard<std::mutex> hold(Live().lock);
        Live().sessions.erase(this);
    }
    TearDown();
    sizeTag_ = 0;
}

// A library that was never loaded is left alone, without its finalisation. Otherwise finalisation
// comes before Unload, as its functions lie in the library, and the loaded flag is cleared last.
template <class B>
void AnalysisSystem::FreeBinding(Deferred<B>& slot, void (*finalise)(AnalysisSystem&, B&)) {
    if (!slot.binding || !slot.loaded.load(std::memory_order_acquire))
        return;
    try {
        if (finalise)
            finalise(*this, *slot.binding);
    } catch (...) {
        // A finalisation that cannot be called still lets the library go.
    }
    slot.binding->Unload();
    slot.loaded.store(false, std::memory_order_release);
}

// Also runs on a half-built session, so each step must cope with members that were never set. The
// engine goes first, then the deferred bindings, and the context last, because many finalisations
// still pass it.
void AnalysisSystem::TearDown() {
    systemFiles_.clear();
    if (HasEngine())
        ReleaseEngine();
    if (pendingEvent_) {
        CloseHandle(pendingEvent_);
        pendingEvent_ = nullptr;
    }
    ClearOpenContainers();

    FreeBinding<MgcBinding>(mgc_, [](AnalysisSystem&, MgcBinding& b) { b.MGC_Finalize(); });
    FreeBinding<CountersBinding>(
        counters_, [](AnalysisSystem&, CountersBinding& b) { b.KLTCOUNT_Finalize(); });
    FreeBinding<OeBinding>(oe_, nullptr);
    // CloseMailSessions tests the loaded flag itself; it still closes the handles here because
    // FreeBinding clears the flag only after this step.
    FreeBinding<ExComBinding>(excom_,
                              [](AnalysisSystem& s, ExComBinding&) { s.CloseMailSessions(); });
    FreeBinding<NotesBinding>(notes_, [](AnalysisSystem& s, NotesBinding& b) {
        b.NOTES_CloseSession(s.notesHandle_);
        s.notesHandle_ = nullptr;
    });
    FreeBinding<ScsBinding>(
        scs_, [](AnalysisSystem& s, ScsBinding& b) { b.SCS_FreePurgixSubsystem(s.context_); });
    FreeBinding<MdfsBinding>(mdfs_, [](AnalysisSystem& s, MdfsBinding& b) {
        b.MDFS_FreeMalwareDefinitionFileSubsystem(s.context_);
    });
    FreeBinding<FssBinding>(fss_, [](AnalysisSystem& s, FssBinding& b) {
        b.FSS_FreeFileScanningSubsystem(s.context_);
    });
    // Features this session marked through MarkAntiviralFeature are set back to 0 while the
    // subsystem still exists; an unmarked one is not touched.
    FreeBinding<AvsBinding>(avs_, [](AnalysisSystem& s, AvsBinding& b) {
        if (s.avsFeature1015_)
            b.AVS_SetConfigInt(s.context_, 1015, 0);
        if (s.avsFeature1016_)
            b.AVS_SetConfigInt(s.context_, 1016, 0);
        b.AVS_FreeAntiviralSubsystem(s.context_);
    });
    FreeBinding<CpuBinding>(cpu_, nullptr);
    FreeBinding<SpaBinding>(
        spa_, [](AnalysisSystem&, SpaBinding& b) { b.QMSPA_FreeProcessMemoryAccessSystem(); });
    FreeBinding<SvBinding>(sv_, [](AnalysisSystem& s, SvBinding& b) { b.SV_Finalize(s.context_); });
    FreeBinding<TrustBinding>(trust_, nullptr);

    // as_ is null when its own construction failed, and context_ is null when the layer refused
    // it; in both cases there is nothing to free.
    if (context_ && as_) {
        as_->AS_FreeAnalysisSystem(context_);
        context_ = nullptr;
    }
    mailSessions_.clear();
    driveMap_.clear();
}

// The pointer is looked up before it is read, so a stale or foreign value is only compared. The
// size tag is read under the same lock the destructor needs to remove the session, so the object
// cannot go away in between. The answer holds only for the moment of the call.
bool AnalysisSystem::IsValidHandle(const void* handle) {
    if (!handle)
        return false;
    std::lock_guard<std::mutex> hold(Live().lock);
    if (!Live().sessions.count(handle))
        return false;
    return static_cast<const AnalysisSystem*>(handle)->sizeTag_ == sizeof(AnalysisSystem);
}

// A thread that has set a code reads its own, even when that is 0; another reads the last one set
// by any thread. If A sets 5 and then B sets 7, A still reads 5 and a third thread reads 7.
int AnalysisSystem::GetSessionLastError() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    auto it = threadCodes_.find(GetCurrentThreadId());
    return it != threadCodes_.end() ? it->second : lastCode_;
}

void AnalysisSystem::SetSessionLastError(int code) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    threadCodes_[GetCurrentThreadId()] = code;
    lastCode_ = code;
}

// For 1 this takes the latest code of any thread, unlike RaiseSubsystemResult, which prefers the
// calling thread's own. A code of 5 is thrown as 0x10000005.
void AnalysisSystem::RaiseAccessError(int code) {
    if (code == 0)
        return;
    if (code == 1) {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        code = lastCode_;
    }
    // The parameter does not hide the namespace `code`: a name before :: is looked up only among
    // namespaces, types and templates.
    throw Exception{static_cast<int32_t>(static_cast<uint32_t>(code) | code::kAccessFamily)};
}

// There is no test for 0, which would be thrown as the bare family value, so callers check the
// result first.
void AnalysisSystem::RaiseSubsystemResult(int code) {
    if (code == 1)
        code = GetSessionLastError();
    throw Exception{static_cast<int32_t>(static_cast<uint32_t>(code) | code::kAccessFamily)};
}

void AnalysisSystem::MarkAntiviralFeature(int option) {
    if (option == 1015)
        avsFeature1015_ = true;
    else if (option == 1016)
        avsFeature1016_ = true;
}

// Reads as 1015 ? first flag : (1016 and second flag), so another option gives false.
bool AnalysisSystem::AntiviralFeatureSet(int option) const {
    return option == 1015 ? avsFeature1015_.load() : option == 1016 && avsFeature1016_.load();
}

void AnalysisSystem::NoticeHintedFileDeleted(const Text& path) {
    (void)path; // nothing of the session depends on it yet
}

void AnalysisSystem::NoticeComponentError(const Text& name, int code) {
    (void)name;
    (void)code;
}

} // namespace scancore
