// Internal state of the engine access layer: the context record, the outside libraries with
// their resolved functions, the process-wide locks, and the one helper every export runs in.
#pragma once

#include "engine_access/engine_access.h"
#include "loader_lock.h"
#include "platform/win32.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>

namespace engineaccess {

// One argument word: pointers, outside handles and integers all travel in it.
using Word = intptr_t;

inline constexpr uint32_t kLiveTag1 = 0x00A5C11Du;
inline constexpr uint32_t kLiveTag2 = 0xEDA5C11Du;
inline constexpr uint32_t kFreedTag = 0xA5C11DFEu;
// Longest identity text accepted, without its terminator.
inline constexpr size_t kMaxIdentity = 32;
// Context flags.
inline constexpr uint32_t kNoSignatureWork = 1u;
inline constexpr uint32_t kClearLoadItems = 2u;

// Result codes of the interface.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kNoLibrary = 2;
inline constexpr int kBadArgument = 3;
inline constexpr int kIncomplete = 4;
inline constexpr int kCannotOpen = 5;
inline constexpr int kCannotOpenPart = 6;
inline constexpr int kUtilityZero = 8;
inline constexpr int kNoMemory = 9;
inline constexpr int kUsersStayed = 10;
inline constexpr int kNoHandle = 11;
inline constexpr int kNotContext = 12;
inline constexpr int kUnreadable = 13;
inline constexpr int kFreed = 14;

// Parts of a signature file, by identifier.
inline constexpr uint32_t kPartVfs = 0xD110D11u;
inline constexpr uint32_t kPartAnomaly0 = 0xAD500001u;
inline constexpr uint32_t kPartAnomaly1 = 0xF151600u;
inline constexpr uint32_t kPartFilter6 = 0xA50A500u;
inline constexpr uint32_t kPartGoodware = 0xDE00001u;

// One analysis context, zero-filled at creation; the order of the fields is the record's.
struct Context {
    uint32_t tag1;
    void* avs;
    void* ads;
    void* mfs;
    void* mdfs;
    void* fss;
    void* vfs;
    void* udna;
    void* scs;
    void* mas;
    void* qhs;
    char* folder;
    uint32_t tag2;
    char* identity2;
    char* identity1;
    uint32_t flags;
    void* sv;
};

// 3 null, 13 unreadable, 0 live, 14 freed, 12 anything else.
int CheckAnalysisContext(const void* context);

// ---- outside libraries ----------------------------------------------------------------------

enum class Lib : int {
#define EA_LIB_ENUM(id, file, rows, field) id,
    EA_LIBRARIES(EA_LIB_ENUM)
#undef EA_LIB_ENUM
        Count
};

// Index of every outside function inside its library's table, named after the function.
#define EA_FN_ENUM(exp, out, kind, n, req) out,
#define EA_LIB_FNS(id, file, rows, field) enum class id##Fn : int{rows(EA_FN_ENUM) Count};
EA_LIBRARIES(EA_LIB_FNS)
#undef EA_LIB_FNS
#undef EA_FN_ENUM

struct OutsideLibrary {
    const char* file;         // without ".dll"
    const char* const* names; // the functions resolved at loading, all required
    size_t count;
    std::atomic<FARPROC>* fns; // one per name, null while not loaded
    std::atomic<HMODULE> module{nullptr};
    common::LoaderLock lock;
};

OutsideLibrary& library(Lib id);
// Loads the library on first use under its loader lock: 0, 2 (missing file or name) or 9.
int LoadSubsystemLibrary(Lib id);
// Frees the library and clears its table (at the last context).
void UnloadSubsystemLibrary(Lib id);
bool loaded(Lib id);

template <class FnEnum> FARPROC fn(Lib id, FnEnum f) {
    return library(id).fns[static_cast<int>(f)].load(std::memory_order_acquire);
}

// Calls an outside function with the handle and `n` words (n up to 8).
Word CallWords(FARPROC f, Word handle, const Word* w, int n);

template <class T> Word ToWord(T v) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<Word>(v);
    else
        return static_cast<Word>(v);
}
template <class T> using AsWord = Word;
template <class... A> Word Call(FARPROC f, A... args) {
    using Fn = Word (*)(AsWord<A>...);
    return reinterpret_cast<Fn>(f)(ToWord(args)...);
}
template <class... A> int CallInt(FARPROC f, A... args) {
    return static_cast<int>(Call(f, args...));
}

#define EA_CALL(L, name, ...) ::engineaccess::Call(fn(Lib::L, L##Fn::name), __VA_ARGS__)
#define EA_CALLI(L, name, ...) ::engineaccess::CallInt(fn(Lib::L, L##Fn::name), __VA_ARGS__)

// ---- utility library, called by ordinal -----------------------------------------------------

enum class Util : int {
    Kind7 = 0,
    Security,
    ModulePath,
    Load,
    Platform,
    U34,
    U35,
    U36,
    U19,
    U16,
    U22,
    Count
};
FARPROC utility(Util u);

// ---- module state ---------------------------------------------------------------------------

struct Module {
    std::string folder; // ends in a backslash
    bool useNamedBlocks = false;
    bool channelsCreated = false;
    uint32_t liveContexts = 0;
    CRITICAL_SECTION contextsLock;
    CRITICAL_SECTION updateLock;
    CRITICAL_SECTION handlesLock;
};
Module& module();

class Section {
public:
    explicit Section(CRITICAL_SECTION& cs) : cs_(cs) { EnterCriticalSection(&cs_); }
    ~Section() { LeaveCriticalSection(&cs_); }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

private:
    CRITICAL_SECTION& cs_;
};

// ---- shared helpers -------------------------------------------------------------------------

// Runs an export's body; whatever it throws becomes `noMemory` (out of memory) or `failure`.
template <class R, class F> R Guard(R failure, R noMemory, F body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return noMemory;
    } catch (...) {
        return failure;
    }
}
template <class F> void GuardVoid(F body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

// Owned C text of the allocator the context uses (malloc); null on failure.
char* CopyText(const char* text, size_t length);

// Path of a signature file in the context's folder ("klt.sig", "kltexp.sig", ...).
std::string SignaturePath(const Context* c, const char* file);

// Virtual files through the context's virtual file system.
void* VfOpen(Context* c, const char* kind, const void* name, const void* last);
void VfClose(Context* c, void* file);
void* VfOpenPart(Context* c, void* file, uint32_t part);

// Channels (channels.cpp).
int CreateUpdateChannels();
void CloseUpdateChannels();
int EnterUpdateChannel(int channel);
int LeaveUpdateChannel(int channel);

class ChannelUser {
public:
    explicit ChannelUser(int channel) : channel_(channel) { EnterUpdateChannel(channel_); }
    ~ChannelUser() { LeaveUpdateChannel(channel_); }
    ChannelUser(const ChannelUser&) = delete;
    ChannelUser& operator=(const ChannelUser&) = delete;

private:
    int channel_;
};

// Time limits of an update (update_times.cpp): how long the updater waits for the channel
// mutex (then answers 4) and for the readers to leave (then answers 10), and its pause before
// winding up. The environment variable below, when set, may shorten them for a test:
// "users=<ms>,mutex=<ms>,windup=<ms>" (any of the three). It is read at each update.
inline constexpr char kUpdateTimesVariable[] = "ENGINEACCESS_TEST_TIMES";
struct UpdateTimes {
    DWORD mutexWaitMs = 60000;
    DWORD usersWaitMs = 60000;
    DWORD windUpMs = 3000;
};
UpdateTimes CurrentUpdateTimes();

// The updater's hold on a channel (channels.cpp). Begin takes the channel mutex, raises the
// flag and waits for the readers: 0 with the channel held; 10 when readers stayed, 4 when the
// mutex did not come or the channel is not open, 3 for a channel outside 1 to 3 (not held).
// End lowers the flag and lets the mutex go, signalling completion when the file was
// replaced; the update event is signalled after the refresh.
int BeginChannelUpdate(int channel, const UpdateTimes& times);
void EndChannelUpdate(int channel, bool replaced);
void SignalChannelUpdated(int channel);

// Goodware update (channels.cpp), used by the goodware initialisation and update kind 6.
int GoodwareUpdate(Context* c, const char* path, int type);

// Context counting (context.cpp): one more live context after the virtual file system binding,
// and one less with the unloading at zero.
int BindVirtualFileSystem();
void DropLiveContext();

} // namespace engineaccess
