// Analysis contexts: creation with the virtual file system and the main signature file,
// validation, release with the unloading at the last context, the family initialise and free
// exports, and the small AS_ services.
#include "engine.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

using namespace engineaccess;

namespace engineaccess {

namespace {

// The records this library made and has not freed. A pointer found here is read directly; only
// an unknown pointer is probed before its tags are read, so a call on a live context costs no
// system call.
struct LiveContexts {
    // Lookups take this lock shared and so do not block one another; insertion and removal take it
    // exclusively.
    std::shared_mutex lock;
    // Plain addresses, so a caller's pointer can be looked up without being dereferenced.
    std::unordered_set<const void*> records;
};

// The set is built on first use, which C++ guarantees happens once even when several threads
// arrive together.
LiveContexts& Live() {
    static LiveContexts live; // no context outlives the library
    return live;
}

void MarkLive(Context* c) {
    std::unique_lock guard(Live().lock);
    Live().records.insert(c);
}

void ForgetLive(Context* c) {
    std::unique_lock guard(Live().lock);
    Live().records.erase(c);
}

// Compares the address alone. A false answer does not mean the pointer is bad, just that
// CheckAnalysisContext has to probe it before reading the tags.
bool KnownLive(const void* c) {
    std::shared_lock guard(Live().lock);
    return Live().records.count(c) != 0;
}

} // namespace

// Gate used by the exports here before they touch a context. Null gives kBadArgument, memory that
// cannot be read kUnreadable, a released record kFreed, and anything else without both live tags
// kNotContext.
int CheckAnalysisContext(const void* context) {
    if (!context)
        return kBadArgument;
    auto* c = static_cast<const Context*>(context);
    if (!KnownLive(c) &&
        (IsBadReadPtr(&c->tag1, sizeof(c->tag1)) || IsBadReadPtr(&c->tag2, sizeof(c->tag2))))
        return kUnreadable;
    uint32_t t1 = c->tag1, t2 = c->tag2;
    // Both tags must match for a live context, while a single freed tag is enough for kFreed. A
    // record with one live tag and one foreign value therefore ends as kNotContext.
    if (t1 == kLiveTag1 && t2 == kLiveTag2)
        return kOk;
    if (t1 == kFreedTag || t2 == kFreedTag)
        return kFreed;
    return kNotContext;
}

// The length excludes the terminator, which is added here, so the source need not be terminated at
// that point. The caller owns the copy and must release it with free, as FreeRecord does.
char* CopyText(const char* text, size_t length) {
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// Joins without adding a separator, because Initialize stores the folder with a trailing
// backslash: a folder given as C:\sig yields C:\sig\klt.sig. A context without a folder yields the
// bare file name.
std::string SignaturePath(const Context* c, const char* file) {
    return std::string(c->folder ? c->folder : "") + file;
}

// The kind decides what the last two arguments mean. "DIS" takes a path and an open mode, "SIG"
// takes an already open file and the address of a part number. Null means the open failed.
void* VfOpen(Context* c, const char* kind, const void* name, const void* last) {
    return reinterpret_cast<void*>(EA_CALL(VFS, VFSOpen, c->vfs, kind, name, last));
}

// Accepts null, so callers can close without testing whether the open succeeded.
void VfClose(Context* c, void* file) {
    if (file)
        EA_CALL(VFS, VFSClose, c->vfs, file);
}

// The part number travels by address, and that address is valid just until this call returns. The
// part is opened on top of the file, so callers close the part first and the file after it.
void* VfOpenPart(Context* c, void* file, uint32_t part) {
    uint32_t id = part;
    return VfOpen(c, "SIG", file, &id);
}

namespace {

// Unloading order at the last context; the virtual file system goes last.
constexpr Lib kUnloadOrder[] = {Lib::MDFS, Lib::AVS,  Lib::ADS, Lib::MFS, Lib::MAS, Lib::QHS,
                                Lib::FSS,  Lib::UDNA, Lib::SCS, Lib::SV,  Lib::VFS};

// Frees the texts and the record of a context that never went live or is being released.
void FreeRecord(Context* c) {
    // The address leaves the live set before the memory is freed. In the other order, another
    // thread could receive the same address for a new context and have its entry erased here.
    ForgetLive(c);
    free(c->folder);
    free(c->identity1);
    free(c->identity2);
    // Overwritten before the release so that the record no longer carries the live tags that
    // CheckAnalysisContext accepts.
    c->tag1 = kFreedTag;
    c->tag2 = kFreedTag;
    free(c);
}

// Validity test of a definition file: it initialises and reports item 3 as 1.
bool ValidDefinitionFile(Context* c, const std::string& path, int& value) {
    // Reset first, so a file that fails to initialise leaves 0. RepairMainSignatureFile relies on
    // this to tell a broken file from one that reported some other value.
    value = 0;
    // Uses the context's own definition file slot, which must be empty: with a handle already
    // present the initialise answers kOk without opening this path. The free below empties the
    // slot again for the next file.
    if (MDFS_InitializeMalwareDefinitionFileSubsystem(c, reinterpret_cast<Word>(path.c_str()), 1) !=
        kOk)
        return false;
    int item = MDFS_GetInfoInt(c, 3, reinterpret_cast<Word>(&value));
    MDFS_FreeMalwareDefinitionFileSubsystem(c);
    return item == kOk && value == 1;
}

// 1 when the main signature file may be used, 0 when neither it nor its copy is valid, or
// when the broken main file cannot be removed or the copy not renamed into its place. A copy
// that cannot be removed beside a valid main file is left for the next context.
int RepairMainSignatureFile(Context* c) {
    std::string copyPath = SignaturePath(c, "klt.bak");
    if (CheckAnalysisContext(c) != kOk)
        return 1;
    // The copy is the sign that a repair is due. Without it the answer is 1 straight away and the
    // main file is not tested at all.
    void* copy = VfOpen(c, "DIS", copyPath.c_str(), "rb");
    if (!copy)
        return 1;
    std::string mainPath = SignaturePath(c, "klt.sig");
    int value = 0, result = 0;
    if (ValidDefinitionFile(c, mainPath, value)) {
        // The delete and the rename below work on the open handle of the copy, not on its path, so
        // the copy stays open until the end of the function.
        EA_CALL(VFS, VFSDelete, c->vfs, copy);
        result = 1;
    } else if (value == 0 && ValidDefinitionFile(c, copyPath, value)) {
        // The main file is usable only once the copy has really taken its place.
        bool cleared = true;
        // A main file that cannot be opened counts as already cleared, and the rename is then
        // tried directly. One that opens must be deleted first, or the copy is not moved.
        if (void* main = VfOpen(c, "DIS", mainPath.c_str(), "rb")) {
            cleared = EA_CALLI(VFS, VFSDelete, c->vfs, main) == 0;
            VfClose(c, main);
        }
        result = cleared && EA_CALLI(VFS, VFSRename, c->vfs, copy, mainPath.c_str()) == 0 ? 1 : 0;
    }
    VfClose(c, copy);
    return result;
}

// Hands part 0xD110D11 of the main signature file to the virtual file system; a file that
// cannot be opened or read this way is left alone.
void LoadMainSignatureFile(Context* c, const std::string& mainPath) {
    void* file = VfOpen(c, "DIS", mainPath.c_str(), "rb");
    if (!file)
        return;
    if (void* part = VfOpenPart(c, file, kPartVfs)) {
        EA_CALL(VFS, VFSUpdateSystem, c->vfs, part, Word{0});
        VfClose(c, part);
    }
    VfClose(c, file);
}

// Builds a context in steps that depend on each other: channels, virtual file system library,
// record, file system handle, texts, signature file. A failure after the library is bound has to
// undo the bind count, and after the record exists also the handle and the record.
Context* Initialize(const AnalysisSystemInit* init, const char* folder, uint32_t flags) {
    Module& m = module();
    {
        Section lock(m.contextsLock);
        // Created once for the module, under the lock so two first callers cannot both do it. The
        // flag is set after success, so a failed attempt is repeated by the next call.
        if (!m.channelsCreated) {
            if (CreateUpdateChannels() != 0)
                return nullptr;
            m.channelsCreated = true;
        }
    }
    // Signature work needs a folder to find its files. A context without one is accepted when
    // kNoSignatureWork is set.
    if (!folder && !(flags & kNoSignatureWork))
        return nullptr;
    if (BindVirtualFileSystem() != kOk)
        return nullptr;
    // Zeroed memory matters here: FreeRecord and the family functions take a null field to mean
    // that nothing was allocated or opened.
    auto* c = static_cast<Context*>(calloc(1, sizeof(Context)));
    if (!c) {
        DropLiveContext();
        return nullptr;
    }
    // The tags, the live entry and the flags must be in place before the signature step below,
    // because that step goes through MDFS exports that check the context and read its flags.
    c->tag1 = kLiveTag1;
    c->tag2 = kLiveTag2;
    MarkLive(c);
    c->flags = flags;
    bool ok = true;
    if (folder) {
        size_t n = strlen(folder);
        bool slash = n > 0 && folder[n - 1] == '\\';
        c->folder = static_cast<char*>(malloc(n + (slash ? 1 : 2)));
        ok = c->folder != nullptr;
        if (ok) {
            memcpy(c->folder, folder, n);
            if (!slash)
                c->folder[n++] = '\\';
            c->folder[n] = '\0';
        }
    }
    if (ok) {
        c->vfs = reinterpret_cast<void*>(EA_CALL(VFS, VFSInitializeVirtualFileSystem, Word{0}));
        ok = c->vfs != nullptr;
    }
    // The folder is passed with its length without the terminator, while the identities below are
    // passed with the terminator counted.
    if (ok && c->folder)
        EA_CALL(VFS, VFSSetConfigString, c->vfs, Word{4}, c->folder, Word(strlen(c->folder)));
    if (ok && init) {
        struct {
            const char* text;
            char** field;
            Word item;
        } ids[] = {{init->identity1, &c->identity1, 2}, {init->identity2, &c->identity2, 3}};
        for (auto& id : ids) {
            if (!ok || !id.text)
                continue;
            // Looks one character past the limit and no further, so an overlong or unterminated
            // text is recognised without scanning on. Exactly kMaxIdentity characters are
            // accepted; one more makes the whole creation fail.
            size_t n = strnlen(id.text, kMaxIdentity + 1);
            if (n > kMaxIdentity) {
                ok = false;
                break;
            }
            *id.field = CopyText(id.text, n);
            if (*id.field)
                EA_CALL(VFS, VFSSetConfigString, c->vfs, id.item, *id.field, Word(n + 1));
        }
    }
    if (ok && !(flags & kNoSignatureWork)) {
        // Held over both the repair and the load. The validity test inside the repair calls
        // MDFS_InitializeMalwareDefinitionFileSubsystem with type 1, which enters channel 1 again
        // on this same thread, so entries must be able to nest.
        ChannelUser inside(1);
        std::string mainPath = SignaturePath(c, "klt.sig");
        ok = RepairMainSignatureFile(c) == 1;
        if (ok)
            LoadMainSignatureFile(c, mainPath);
    }
    // Common exit for failures after the record was made. The file system handle goes before the
    // count is dropped, since dropping the last count unloads the library that has to free it.
    if (!ok) {
        if (c->vfs)
            EA_CALL(VFS, VFSFreeVirtualFileSystem, c->vfs);
        FreeRecord(c);
        DropLiveContext();
        return nullptr;
    }
    return c;
}

// Releases the subsystem handles while the file system handle is still open, then the file system,
// then the record. A context that fails the check is ignored, so null does nothing.
void Free(Context* c) {
    if (CheckAnalysisContext(c) != kOk)
        return;
    // These calls check the context themselves, so the tags must still be live at this point.
    // Families that were never initialised have a null handle and are skipped.
    AVS_FreeAntiviralSubsystem(c);
    ADS_FreeAnomalyDetectionSubsystem(c);
    MFS_FreeMsgFilteringSubsystem(c);
    MDFS_FreeMalwareDefinitionFileSubsystem(c);
    FSS_FreeFileScanningSubsystem(c);
    UDNA_FreeUDNASubsystem(c);
    MAS_FreeMalwareAdministrationSubsystem(c);
    QHS_FreeQuarantineHandlingSubsystem(c);
    SCS_FreePurgixSubsystem(c);
    if (c->vfs)
        EA_CALL(VFS, VFSFreeVirtualFileSystem, c->vfs);
    c->vfs = nullptr;
    SV_Finalize(c);
    FreeRecord(c);
    // Must come last: if this was the last context, it unloads the libraries that the calls above
    // run in.
    DropLiveContext();
}

// ---- the family initialise frame ----

// The outside initialise call, made under the handles lock; its handle or null.
using CreateFn = void* (*)(Context*);
// Texts and signature load after creation, under the handles lock; 0 or a code.
using SetupFn = int (*)(Context*, bool loadSignatures);

// Shared path of the family initialise exports. It is idempotent: a family that already has a
// handle gives kOk, and new flags or arguments are ignored until the family is freed. The
// missingLibrary code replaces kNoLibrary, which lets a family report an absent library in its own
// way.
int InitializeFamily(Context* c, Lib lib, void* Context::*field, int missingLibrary, int callFlags,
                     CreateFn create, SetupFn setup) {
    // Returning on a nonzero value relies on kOk being zero, here and in the exports below.
    if (int check = CheckAnalysisContext(c))
        return check;
    if (c->*field)
        return kOk;
    int load = LoadSubsystemLibrary(lib);
    if (load != kOk)
        return load == kNoLibrary ? missingLibrary : load;
    // The library is loaded before this lock is taken. The handle is then tested again, because
    // another thread may have created it in the meantime; without the second test the first handle
    // would be overwritten and lost.
    Section lock(module().handlesLock);
    if (c->*field)
        return kOk;
    // Stored before the setup runs, because the setup functions read the handle from the context.
    c->*field = create(c);
    if (!(c->*field))
        return kNoHandle;
    // Either the call or the context can switch signature loading off. A context created with
    // kNoSignatureWork cannot have it switched on again by a call.
    bool loadSignatures = !(callFlags & kNoSignatureWork) && !(c->flags & kNoSignatureWork);
    // Runs with the handles lock held, so nothing the setup calls may wait for another thread that
    // needs this lock.
    int result = setup ? setup(c, loadSignatures) : kOk;
    if (result != kOk)
        c->*field = nullptr; // the setup freed the outside handle
    return result;
}

// Clears the field under the same lock that guards creation, so the handle is freed once and a
// second call finds null. The family can be initialised again afterwards.
template <class Free> void FreeFamily(Context* c, void* Context::*field, Free freeFn) {
    Section lock(module().handlesLock);
    if (void* h = c->*field) {
        freeFn(h);
        c->*field = nullptr;
    }
}

// CreateFn is a plain function pointer, so the lambdas passed for it cannot capture arguments;
// these variables carry them instead. Being per thread, they are not disturbed by initialise calls
// on other threads.
thread_local Word t_initFlags = 0; // flags of the initialise call in progress on this thread
thread_local Word t_initValue = 0; // a second word of it (type, value)

// Treats a null text as empty, since the folder and the identities may be absent from a context.
size_t Length(const char* s) {
    return s ? strlen(s) : 0;
}

} // namespace

} // namespace engineaccess

// ---- exports ----

// Creates a context: update channels, virtual file system, identities, main signature file.
extern "C" void* AS_InitializeAnalysisSystem(const AnalysisSystemInit* init, const char* folder,
                                             uint32_t flags) {
    return Guard<void*>(nullptr, nullptr,
                        [&]() -> void* { return Initialize(init, folder, flags); });
}

extern "C" void AS_FreeAnalysisSystem(void* context) {
    GuardVoid([&] { Free(static_cast<Context*>(context)); });
}

extern "C" int AS_GetConfigString(void* context, int item, char* buffer, int size) {
    return Guard(kFailed, kNoMemory, [&]() -> int {
        if (int check = CheckAnalysisContext(context))
            return check;
        // A size below 1 is refused because the terminator written below needs at least one byte.
        if (!buffer || item != 1 || size < 1)
            return kFailed;
        static const char kVersion[] = "1.4.7.9";
        // A short buffer gets a cut text. With size 4 the copy fills in "1.4." and the terminator
        // then replaces the last byte, leaving "1.4". The full text needs 8 bytes.
        strncpy(buffer, kVersion, static_cast<size_t>(size));
        buffer[size - 1] = '\0';
        return kOk;
    });
}

extern "C" int AS_SetConfigString(void* context, int item, const void* data, int length) {
    return Guard(kFailed, kNoMemory, [&]() -> int {
        if (int check = CheckAnalysisContext(context))
            return check;
        if (item != 1)
            return kBadArgument;
        auto* c = static_cast<Context*>(context);
        // Item 1 of this export is passed on as item 0 of the virtual file system, and its nonzero
        // results are all folded into kFailed.
        return EA_CALLI(VFS, VFSSetConfigString, c->vfs, Word{0}, data, Word{length}) == 0
                   ? kOk
                   : kFailed;
    });
}

extern "C" int AS_Utility(void* context, int operation, Word a1, Word a2, Word a3, Word a4, Word a5,
                          Word a6, Word a7) {
    return Guard(kFailed, kNoMemory, [&]() -> int {
        if (int check = CheckAnalysisContext(context))
            return check;
        // Zero is answered with kBadArgument, while negative numbers and those above 6 give
        // kFailed.
        if (operation == 0)
            return kBadArgument;
        if (operation > 6 || operation < 0)
            return kFailed;
        // The result address is optional: with 0 the value is dropped and the caller gets just the
        // status. Where a zero result is reported as kUtilityZero, the zero is still stored first.
        auto store = [](Word at, Word value) {
            if (at)
                *reinterpret_cast<Word*>(at) = value;
        };
        switch (operation) {
        case 1: {
            Word w = Call(utility(Util::U34), a1);
            store(a2, w);
            return w ? kOk : kUtilityZero;
        }
        case 2: {
            Word w = Call(utility(Util::U35), a1, a2);
            store(a3, w);
            return w ? kOk : kUtilityZero;
        }
        case 3:
            Call(utility(Util::U36), a1);
            return kOk;
        case 4:
            // This operation uses six inputs, so its result address is the seventh argument, and
            // it gives kOk whatever the value is.
            store(a7, Call(utility(Util::U19), a1, a2, a3, a4, a5, a6));
            return kOk;
        case 5:
            Call(utility(Util::U16), a1);
            return kOk;
        // Reached for operation 6 alone, as the range test above has removed the other values.
        default: {
            Word w = Call(utility(Util::U22), a1);
            store(a2, w);
            return w ? kOk : kUtilityZero;
        }
        }
    });
}

// ---- family initialise and free ----

extern "C" int AVS_InitializeAntiviralSubsystem(void* context, Word, int flags) {
    return Guard(kNoMemory, kNoMemory, [&]() -> int {
        t_initFlags = flags;
        return InitializeFamily(
            static_cast<Context*>(context), Lib::AVS, &Context::avs, kNoLibrary, flags,
            [](Context*) {
                return reinterpret_cast<void*>(
                    EA_CALL(AVS, AVSInitializeAntiviralSubsystem, Word{0}, t_initFlags));
            },
            [](Context* c, bool load) -> int {
                if (c->folder)
                    EA_CALL(AVS, AVSSetConfigString, c->avs, Word{12}, c->folder);
                if (c->identity2)
                    EA_CALL(AVS, AVSSetConfigString, c->avs, Word{10}, c->identity2);
                if (c->identity1)
                    EA_CALL(AVS, AVSSetConfigString, c->avs, Word{11}, c->identity1);
                if (!load)
                    return kOk;
                // Set before the update below, so that it is already in force when the signatures
                // load.
                if (c->flags & kClearLoadItems)
                    EA_CALL(AVS, AVSSetConfigInt, c->avs, Word{1014}, Word{0});
                // The main file decides the outcome. The result of kltexp.sig is not looked at, so
                // a missing or refused second file still leaves the subsystem initialised.
                int r = AVS_UpdateSubsystem(c, SignaturePath(c, "klt.sig").c_str(), 1);
                if (r == kOk)
                    AVS_UpdateSubsystem(c, SignaturePath(c, "kltexp.sig").c_str(), 2);
                else
                    EA_CALL(AVS, AVSFreeAntiviralSubsystem, c->avs);
                return r;
            });
    });
}

extern "C" int AVS_FreeAntiviralSubsystem(void* context) {
    return Guard(kFailed, kNoMemory, [&]() -> int {
        if (int check = CheckAnalysisContext(context))
            return check;
        FreeFamily(static_cast<Context*>(context), &Context::avs,
                   [](void* h) { EA_CALL(AVS, AVSFreeAntiviralSubsystem, h); });
        return kOk;
    });
}

extern "C" int ADS_InitializeAnomalyDetectionSubsystem(void* context, Word, int flags) {
    return Guard(kNoMemory, kNoMemory, [&]() -> int {
        t_initFlags = flags;
        return InitializeFamily(
            static_cast<Context*>(context), Lib::ADS, &Context::ads, kNoLibrary, flags,
            [](Context*) {
                return reinterpret_cast<void*>(
                    EA_CALL(ADS, ADSInitializeAnomalyDetectionSystem, Word{0}, t_initFlags));
            },
            [](Context* c, bool load) -> int {
                EA_CALL(ADS, ADSSetConfigString, c->ads, Word{21}, c->identity1,
                        Word(Length(c->identity1) + 1));
                if (!load)
                    return kOk;
                std::string path = SignaturePath(c, "klt.sig");
                // The same file is applied twice, as type 0 and then as type 1. Both must succeed;
                // the second is skipped when the first fails, and either failure frees the handle.
                int r = ADS_UpdateSubsystem(c, path.c_str(), 0);
                if (r == kOk)
                    r = ADS_UpdateSubsystem(c, path.c_str(), 1);
                if (r != kOk)
                    EA_CALL(ADS, ADSFreeAnomalyDetectionSystem, c->ads);
                return r;
            });
    });
}

extern "C" int ADS_FreeAnomalyDetectionSubsystem(void* context) {
    return Guard(kFailed, kNoMemory, [&]() -> int {
        if (int check = CheckAnalysisContext(context))
            return check;
        FreeFamily(static_cast<Context*>(context), &Context::ads,
                   [](void* h) { EA_CALL(ADS, ADSFreeAnomalyDetectionSystem, h); });
        return kOk;
    });
}

// The meaning of file depends on type: type 5 ignores it, type 4 passes the word on unchanged, and
// other types take it as the address of a path to open. With a handle already present, the new
// file is not opened, so switching files requires a free first.
extern "C" int MDFS_InitializeMalwareDefinitionFileSubsystem(void* context, Word file, int type) {
    return Guard(kNoMemory, kNoMemory, [&]() -> int {
        auto* c = static_cast<Context*>(context);
        if (int check = CheckAnalysisContext(c))
            return check;
        // Type 5 opens no signature file, and a context with kNoSignatureWork does none of that
        // work, so neither uses the update channel.
        bool channel = type != 5 && !(c->flags & kNoSignatureWork);
        if (channel)
            EnterUpdateChannel(1);
        t_initFlags = file;
        t_initValue = type;
        int r = InitializeFamily(
            c, Lib::MDFS, &Context::mdfs, kNoLibrary, 0,
            [](Context* c) -> void* {
                int type = static_cast<int>(t_initValue);
                if (type == 5)
                    return reinterpret_cast<void*>(
                        EA_CALL(MDFS, MDFSInitializeMalwareDefinitionFileSystem, Word{0}, Word{5}));
                if (type == 4)
                    return reinterpret_cast<void*>(EA_CALL(
                        MDFS, MDFSInitializeMalwareDefinitionFileSystem, t_initFlags, Word{4}));
                void* vf = t_initFlags
                               ? VfOpen(c, "DIS", reinterpret_cast<const char*>(t_initFlags), "rb")
                               : nullptr;
                // A null path and a failed open both end here. InitializeFamily would report
                // either as kNoHandle, so -1 is left in the thread's second word for the test
                // after the call to turn into kCannotOpen.
                if (!vf) {
                    t_initValue = -1; // cannot open: answered 5 below
                    return nullptr;
                }
                void* h = reinterpret_cast<void*>(
                    EA_CALL(MDFS, MDFSInitializeMalwareDefinitionFileSystem, vf, Word{type}));
                // Closed as soon as the initialise returns, whether or not it produced a handle.
                VfClose(c, vf);
                return h;
            },
            nullptr);
        if (r == kNoHandle && t_initValue == -1)
            r = kCannotOpen;
        if (channel)
            LeaveUpdateChannel(1);
        return r;
    });
}

extern "C" void MDFS_FreeMalwareDefinitionFileSubsystem(void* context) {
    GuardVoid([&] {
        if (CheckAnalysisContext(context) == kOk)
            FreeFamily(static_cast<Context*>(context), &Context::mdfs,
                       [](void* h) { EA_CALL(MDFS, MDFSFreeMalwareDefinitionFileSystem, h); });
    });
}

extern "C" int MFS_InitializeMsgFilteringSubsystem(void* context, Word value) {
    return Guard(kNoMemory, kNoMemory, [&]() -> int {
        t_initValue = value;
        // The call flags are passed as 0 and the setup ignores its load argument, so this family
        // loads no signatures here.
        return InitializeFamily(
            static_cast<Context*>(context), Lib::MFS, &Context::mfs, kNoLibrary, 0,
            [](Context*) {
                return reinterpret_cast<void*>(
                    EA_CALL(MFS, MFSInitializeMsgFilteringSystem, t_initValue));
            },
            [](Context* c, bool) -> int {
                EA_CALL(MFS, MFSSetConfigString, c->mfs, Word{21}, c->identity1,
                        Word(Length(c->identity1) + 1));
                return kOk;
            });
    });
}

extern "C" int MFS_FreeMsgFilteringSubsystem(void* context) {
    return Guard(kFailed, kNoMemory, [&]() -> int {
        if (int check = CheckAnalysisContext(context))
            return check;
        FreeFamily(static_cast<Context*>(context), &Context::mfs,
                   [](void* h) { EA_CALL(MFS, MFSFreeMsgFilteringSystem, h); });
        return kOk;
    });
}

extern "C" int FSS_InitializeFileScanningSubsystem(void* context, Word, int flags) {
    return Guard(kNoMemory, kNoMemory, [&]() -> int {
        t_initFlags = flags;
        // Unlike the other families, a missing library is reported as kIncomplete rather than
        // kNoLibrary.
        return InitializeFamily(
            static_cast<Context*>(context), Lib::FSS, &Context::fss, kIncomplete, flags,
            [](Context*) {
                return reinterpret_cast<void*>(
                    EA_CALL(FSS, FSSInitializeFileScanningSubsystem, Word{0}, t_initFlags));
            },
            nullptr);
    });
}

extern "C" void FSS_FreeFileScanningSubsystem(void* context) {
    GuardVoid([&] {
        if (CheckAnalysisContext(context) == kOk)
            FreeFamily(static_cast<Context*>(context), &Context::fss,
                       [](void* h) { EA_CALL(FSS, FSSFreeFileScanningSubsystem, h); });
    });
}

extern "C" int UDNA_InitializeUDNASubsystem(void* context, int flags) {
    return Guard(kNoMemory, kNoMemory, [&]() -> int {
        t_initFlags = flags;
        return InitializeFamily(
            static_cast<Context*>(context), Lib::UDNA, &Context::udna, kNoLibrary, flags,
            [](Context*) {
                return reinterpret_cast<void*>(
                    EA_CALL(UDNA, UDNAInitializeUdnaSystem, t_initFlags));
            },
            [](Context* c, bool load) -> int {
                if (!load)
                    return kOk;
                // Unlike the main file, kltt.sig may be absent: kCannotOpen for it becomes kOk.
                // Any other failure of either file frees the handle and is returned.
                int r = GoodwareUpdate(c, SignaturePath(c, "klt.sig").c_str(), 1);
                if (r == kOk) {
                    r = GoodwareUpdate(c, SignaturePath(c, "kltt.sig").c_str(), 2);
                    if (r == kCannotOpen)
                        r = kOk; // no goodware file yet
                }
                if (r != kOk)
                    EA_CALL(UDNA, UDNAFreeUdnaSystem, c->udna);
                return r;
            });
    });
}

extern "C" int UDNA_FreeUDNASubsystem(void* context) {
    return Guard(kFailed, kNoMemory, [&]() -> int {
        if (int check = CheckAnalysisContext(context))
            return check;
        FreeFamily(static_cast<Context*>(context), &Context::udna,
                   [](void* h) { EA_CALL(UDNA, UDNAFreeUdnaSystem, h); });
        return kOk;
    });
}

extern "C" int SCS_InitializePurgixSubsystem(void* context, Word, int flags) {
    return Guard(kNoMemory, kNoMemory, [&]() -> int {
        t_initFlags = flags;
        return InitializeFamily(
            static_cast<Context*>(context), Lib::SCS, &Context::scs, kNoLibrary, flags,
            [](Context*) {
                return reinterpret_cast<void*>(
                    EA_CALL(SCS, SCSInitializePurgixSystem, Word{0}, t_initFlags));
            },
            [](Context* c, bool load) -> int {
                // The three texts are sent even when no signatures are to be loaded. The folder
                // length leaves out the terminator, the identity lengths include it.
                EA_CALL(SCS, SCSSetConfigString, c->scs, Word{20}, c->folder,
                        Word(Length(c->folder)));
                EA_CALL(SCS, SCSSetConfigString, c->scs, Word{19}, c->identity1,
                        Word(Length(c->identity1) + 1));
                EA_CALL(SCS, SCSSetConfigString, c->scs, Word{22}, c->identity2,
                        Word(Length(c->identity2) + 1));
                if (!load)
                    return kOk;
                if (c->flags & kClearLoadItems)
                    EA_CALL(SCS, SCSSetConfigInt, c->scs, Word{21}, Word{0});
                int r = SCS_UpdateSubsystem(c, SignaturePath(c, "klt.sig").c_str(), 0);
                if (r != kOk)
                    EA_CALL(SCS, SCSFreePurgixSystem, c->scs);
                return r;
            });
    });
}

extern "C" int SCS_FreePurgixSubsystem(void* context) {
    return Guard(kFailed, kNoMemory, [&]() -> int {
        if (int check = CheckAnalysisContext(context))
            return check;
        FreeFamily(static_cast<Context*>(context), &Context::scs,
                   [](void* h) { EA_CALL(SCS, SCSFreePurgixSystem, h); });
        return kOk;
    });
}

extern "C" int MAS_InitializeMalwareAdministrationSubsystem(void* context, Word, int flags) {
    return Guard(kNoMemory, kNoMemory, [&]() -> int {
        t_initFlags = flags;
        return InitializeFamily(
            static_cast<Context*>(context), Lib::MAS, &Context::mas, kNoLibrary, flags,
            [](Context*) {
                return reinterpret_cast<void*>(
                    EA_CALL(MAS, MASInitializeMalwareAdministrationSystem, t_initFlags));
            },
            nullptr);
    });
}

extern "C" void MAS_FreeMalwareAdministrationSubsystem(void* context) {
    GuardVoid([&] {
        if (CheckAnalysisContext(context) == kOk)
            FreeFamily(static_cast<Context*>(context), &Context::mas,
                       [](void* h) { EA_CALL(MAS, MASFreeMalwareAdministrationSystem, h); });
    });
}

extern "C" int QHS_InitializeQuarantineHandlingSubsystem(void* context, Word a, Word b) {
    return Guard(kNoMemory, kNoMemory, [&]() -> int {
        // The library takes two caller words, so both thread variables are used to bring them to
        // the create function.
        t_initFlags = a;
        t_initValue = b;
        return InitializeFamily(
            static_cast<Context*>(context), Lib::QHS, &Context::qhs, kNoLibrary, 0,
            [](Context*) {
                return reinterpret_cast<void*>(
                    EA_CALL(QHS, QHSInitializeQuarantineHandlingSystem, t_initFlags, t_initValue));
            },
            nullptr);
    });
}

extern "C" void QHS_FreeQuarantineHandlingSubsystem(void* context) {
    GuardVoid([&] {
        if (CheckAnalysisContext(context) == kOk)
            FreeFamily(static_cast<Context*>(context), &Context::qhs,
                       [](void* h) { EA_CALL(QHS, QHSFreeQuarantineHandlingSystem, h); });
    });
}

// Does not use InitializeFamily, because this library returns a status and writes its handle
// through a pointer. The order is the same: test, load, lock, test again. Any context failure is
// reported as kNotContext.
extern "C" int SV_Initialize(void* context) {
    return Guard(kNotContext, kNoMemory, [&]() -> int {
        if (CheckAnalysisContext(context) != kOk)
            return kNotContext;
        auto* c = static_cast<Context*>(context);
        if (c->sv)
            return kOk;
        if (int load = LoadSubsystemLibrary(Lib::SV))
            return load;
        Section lock(module().handlesLock);
        if (c->sv)
            return kOk;
        int r = EA_CALLI(SV, SVInitialize, &c->sv);
        // Drops whatever the failed call may have written, so a later call tries again instead of
        // taking the field for a valid handle. The library's own code is returned unchanged.
        if (r != 0)
            c->sv = nullptr;
        return r;
    });
}

extern "C" int SV_Finalize(void* context) {
    return Guard(kNotContext, kNoMemory, [&]() -> int {
        if (CheckAnalysisContext(context) != kOk)
            return kNotContext;
        auto* c = static_cast<Context*>(context);
        Section lock(module().handlesLock);
        if (!c->sv)
            return kOk;
        int r = EA_CALLI(SV, SVFinalize, c->sv);
        // Cleared even when the finalise reports an error, so it is not repeated on the same
        // handle.
        c->sv = nullptr;
        return r;
    });
}

namespace engineaccess {

// Loads and counts under one lock, so a last context released on another thread cannot unload the
// library between the two steps. Each success must be matched by one DropLiveContext; a failure
// counts nothing.
int BindVirtualFileSystem() {
    Module& m = module();
    Section lock(m.contextsLock);
    int r = LoadSubsystemLibrary(Lib::VFS);
    if (r == kOk)
        ++m.liveContexts;
    return r;
}

void DropLiveContext() {
    Module& m = module();
    Section lock(m.contextsLock);
    // With two contexts the first drop goes from 2 to 1 and unloads nothing, the second reaches 0
    // and unloads in the listed order. The test for a positive count keeps an extra drop from
    // going below zero.
    if (m.liveContexts > 0 && --m.liveContexts == 0)
        for (Lib lib : kUnloadOrder)
            UnloadSubsystemLibrary(lib);
}

} // namespace engineaccess
