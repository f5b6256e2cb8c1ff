// First use of the deferred bindings: each accessor loads its library once under its own lock,
// makes the subsystem's initialisation call and only then publishes the loaded flag.
#include "session/session.h"

namespace scancore {

namespace {

// Clears bit 29 so that it cannot mix with the subsystem prefix added afterwards: 0x20000005
// becomes 0x00000005, which Mgc then raises as 0x40000005.
int32_t WithoutBit29(int r) {
    return static_cast<int32_t>(static_cast<uint32_t>(r) & 0xDFFFFFFFu);
}

[[noreturn]] void Raise(uint32_t value) {
    throw AnalysisException{static_cast<int32_t>(value)};
}

} // namespace

// The loaded flag is read with acquire order without the lock; a clear flag takes the lock,
// tests again and runs Load and the first-use step. The step publishes the flag (release) as
// soon as the initialisation call succeeded; any exception before that unloads again and
// leaves the flag clear, so that the next use tries again.
template <class B, class Step> B& AnalysisSystem::Bind(Deferred<B>& slot, Step&& firstUse) {
    if (slot.loaded.load(std::memory_order_acquire))
        return *slot.binding;
    std::lock_guard<std::mutex> hold(slot.lock);
    if (!slot.loaded.load(std::memory_order_acquire)) {
        // Load stands outside the try block, so when it throws, the flag is still clear and Unload
        // is not called from here.
        slot.binding->Load();
        try {
            firstUse(*slot.binding, slot.loaded);
        } catch (...) {
            // A flag already set means the subsystem was initialised and a later part of the step
            // threw. The library then stays loaded, the exception still reaches the caller, and
            // the next use returns the binding without repeating the step.
            if (!slot.loaded.load(std::memory_order_acquire))
                slot.binding->Unload();
            throw;
        }
        // Needed for steps that do not publish the flag themselves, such as those of Notes, Mgc
        // and Cpu; for the others it repeats the same store.
        slot.loaded.store(true, std::memory_order_release);
    }
    return *slot.binding;
}

namespace {
void Publish(std::atomic<bool>& loaded) {
    loaded.store(true, std::memory_order_release);
}
} // namespace

AvsBinding& AnalysisSystem::Avs() {
    return Bind(avs_, [this](AvsBinding& b, std::atomic<bool>& loaded) {
        if (int r = b.AVS_InitializeAntiviralSubsystem(context_, 0, 0)) {
            b.Unload();
            RaiseSubsystemResult(r);
        }
        // Publishing comes before the configuration is applied. From here a nested call to this
        // accessor returns through the unlocked test instead of trying to take the mutex this
        // thread already holds.
        Publish(loaded);
        config_->ApplyAntiviral();
    });
}

FssBinding& AnalysisSystem::Fss() {
    return Bind(fss_, [this](FssBinding& b, std::atomic<bool>& loaded) {
        if (int r = b.FSS_InitializeFileScanningSubsystem(context_, 0, 0)) {
            b.Unload();
            RaiseSubsystemResult(r);
        }
        Publish(loaded);
        config_->ApplyFileScanning();
    });
}

ScsBinding& AnalysisSystem::Scs() {
    return Bind(scs_, [this](ScsBinding& b, std::atomic<bool>& loaded) {
        if (int r = b.SCS_InitializePurgixSubsystem(context_, 0, 0)) {
            b.Unload();
            RaiseSubsystemResult(r);
        }
        Publish(loaded);
        config_->ApplyCleaning();
    });
}

MdfsBinding& AnalysisSystem::Mdfs() {
    return Bind(mdfs_, [this](MdfsBinding& b, std::atomic<bool>& loaded) {
        // The path is converted into a local because the call receives only its address; it must
        // stay alive until the initialisation returns.
        Text path = ToUtf8(signaturePath_);
        int r = b.MDFS_InitializeMalwareDefinitionFileSubsystem(
            context_, reinterpret_cast<EA_WORD>(path.c_str()), 1);
        int32_t value = 0;
        if (r == 0)
            r = b.MDFS_GetInfoInt(context_, 2, reinterpret_cast<EA_WORD>(&value));
        if (r != 0) {
            b.Unload();
            RaiseSubsystemResult(r);
        }
        // Stored before the flag is published, so a thread that sees the flag set with acquire
        // order also sees this value.
        definitionValue_ = value;
        Publish(loaded);
        config_->RegisterLibraryPath("memstrm.dll");
    });
}

// Calling Mdfs first makes sure the number has been read; if the library cannot be brought up, its
// exception passes through instead of a number being returned.
int32_t AnalysisSystem::SignatureFileNumber() {
    Mdfs();
    return definitionValue_;
}

// Does not go through Bind because a missing library is an expected outcome here, answered with
// null, so callers must test the pointer. Availability is tested again under the lock since
// another thread may have failed to load while this one waited.
SvBinding* AnalysisSystem::Sv() {
    if (sv_.loaded.load(std::memory_order_acquire))
        return sv_.binding.get();
    if (!svAvailable_.load(std::memory_order_acquire))
        return nullptr;
    std::lock_guard<std::mutex> hold(sv_.lock);
    if (sv_.loaded.load(std::memory_order_acquire))
        return sv_.binding.get();
    if (!svAvailable_.load(std::memory_order_acquire))
        return nullptr;
    try {
        sv_.binding->Load();
        sv_.binding->SV_Initialize(context_); // its result is not looked at
    } catch (const Win32Exception&) {
        // A missing library or export gives up sample saving for this session.
        svAvailable_ = false;
        sv_.binding->Unload();
        return nullptr;
    }
    sv_.loaded.store(true, std::memory_order_release);
    return sv_.binding.get();
}

bool AnalysisSystem::IsAvsLoaded() const {
    return avs_.loaded.load(std::memory_order_acquire);
}

// The state queries only read the flag: they neither load the library nor wait for a thread that
// is loading it.
bool AnalysisSystem::IsSvLoaded() const {
    return sv_.loaded.load(std::memory_order_acquire);
}

NotesBinding& AnalysisSystem::Notes() {
    return Bind(notes_, [this](NotesBinding& b, std::atomic<bool>&) {
        if (int r = b.NOTES_OpenSession(&notesHandle_)) {
            b.Unload();
            notesHandle_ = nullptr;
            // The prefix marks which subsystem failed: a result of 5 is raised as 0x30000005. Mgc,
            // Counters and Spa do the same with prefixes of their own.
            Raise(static_cast<uint32_t>(r) | 0x30000000u);
        }
    });
}

// There is no initialisation call for this library, so the flag is published at once and only the
// path registration follows.
ExComBinding& AnalysisSystem::ExCom() {
    return Bind(excom_, [this](ExComBinding&, std::atomic<bool>& loaded) {
        Publish(loaded);
        config_->RegisterLibraryPath("KLTExCom.dll");
    });
}

OeBinding& AnalysisSystem::Oe() {
    return Bind(oe_, [this](OeBinding&, std::atomic<bool>& loaded) {
        Publish(loaded);
        config_->RegisterLibraryPath("memstrm.dll");
    });
}

MgcBinding& AnalysisSystem::Mgc() {
    return Bind(mgc_, [this](MgcBinding& b, std::atomic<bool>&) {
        Text folder = FromUtf8(LockConfiguration()->GetActionText(7));
        if (int r = b.MGC_Initialize(3, folder.c_str())) {
            b.Unload();
            Raise(static_cast<uint32_t>(WithoutBit29(r)) | 0x40000000u);
        }
        // The GUID is made once, after a successful initialisation, and before Bind publishes the
        // flag.
        CoCreateGuid(&guid_);
    });
}

bool AnalysisSystem::IsMgcLoaded() const {
    return mgc_.loaded.load(std::memory_order_acquire);
}

CountersBinding& AnalysisSystem::Counters() {
    return Bind(counters_, [](CountersBinding& b, std::atomic<bool>&) {
        int r = b.KLTCOUNT_IsDLLVersionCompatible(1, 0, 0, 2);
        // Initialisation runs only if the version check returned 0; a failure of either call takes
        // the same path and is raised with the same prefix.
        if (r == 0)
            r = b.KLTCOUNT_Initialize();
        if (r != 0) {
            b.Unload();
            Raise(static_cast<uint32_t>(WithoutBit29(r)) | 0x50000000u);
        }
    });
}

// The empty step means that loading the library is all the first use requires, and Bind sets the
// flag right after it.
CpuBinding& AnalysisSystem::Cpu() {
    return Bind(cpu_, [](CpuBinding&, std::atomic<bool>&) {});
}

SpaBinding& AnalysisSystem::Spa() {
    return Bind(spa_, [](SpaBinding& b, std::atomic<bool>&) {
        if (int r = b.QMSPA_InitializeProcessMemoryAccessSystem(0)) {
            b.Unload();
            Raise(static_cast<uint32_t>(r) | 0x70000000u);
        }
    });
}

TrustBinding& AnalysisSystem::Trust() {
    return Bind(trust_, [](TrustBinding&, std::atomic<bool>&) {});
}

bool AnalysisSystem::IsTrustLoaded() const {
    return trust_.loaded.load(std::memory_order_acquire);
}

} // namespace scancore
