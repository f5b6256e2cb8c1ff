// Signature update channels: three cross-process channels, one per signature file. Readers
// enter with one interlocked increment of their process's slot when no update runs; an
// updater holds the channel mutex from raising the update flag to lowering it, so a reader
// that finds the flag raised waits on that mutex and learns of a dead updater by its
// abandonment. Readers are counted per process, so the entries of a process that died inside
// a channel drop out of the count.
#include "channel_block.h"
#include "engine.h"

#include <cstring>
#include <memory>

using namespace engineaccess;

namespace engineaccess {

namespace {

constexpr int kChannels = 3;
// How long the objects mutex is awaited at creation; the updater's own limits are
// UpdateTimes (engine.h).
constexpr DWORD kObjectsWaitMs = 60000;
constexpr DWORD kPollMs = 50;
// A reader waits on the updater's mutex in slices of this length, without a limit.
constexpr DWORD kReaderSliceMs = 15000;

struct Channel {
    HANDLE mutex = nullptr;
    HANDLE updateEvent = nullptr;
    HANDLE completionEvent = nullptr;
    HANDLE mapping = nullptr;
    ChannelView view;
    volatile LONG* counter = nullptr; // this process's slot count, or the users word
};

Channel g_channels[kChannels];
HANDLE g_objectsMutex = nullptr;

const char* const kSignatureFiles[kChannels] = {"klt.sig", "kltexp.sig", "kltt.sig"};

std::string ObjectName(bool global, const char* base, int n) {
    std::string name = global ? "Global\\" : "";
    name += base;
    if (n > 0)
        name += static_cast<char>('0' + n);
    return name;
}

bool Acquired(DWORD wait) {
    return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

void CloseChannel(Channel& ch) {
    UnmapChannel(ch.view);
    for (HANDLE h : {ch.mapping, ch.mutex, ch.updateEvent, ch.completionEvent})
        if (h)
            CloseHandle(h);
    ch = Channel{};
}

// Resets the counts no process could have left (see ResetImplausible) under the objects
// mutex; when that mutex does not come within `waitMs`, the counts are only ignored.
void ResetCorruptCounts(Channel& ch, DWORD waitMs) {
    if (!g_objectsMutex || !Acquired(WaitForSingleObject(g_objectsMutex, waitMs)))
        return;
    ResetImplausible(ch.view);
    ReleaseMutex(g_objectsMutex);
}

void Pulse(HANDLE event) {
    SetEvent(event);
    ResetEvent(event);
}

// The channels join processes of every account. Without a descriptor of the utility
// library's, the objects would carry their creator's default one, which shuts out every other
// account: SYSTEM and Administrators then get full control, authenticated users what a reader
// needs (wait, signal, map read-write), nothing that changes the descriptor.
constexpr const char* kChannelSddl = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x120007;;;AU)";

struct ChannelSecurity {
    SECURITY_ATTRIBUTES own{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    LPSECURITY_ATTRIBUTES sa = nullptr;
    ~ChannelSecurity() {
        if (own.lpSecurityDescriptor)
            LocalFree(own.lpSecurityDescriptor);
    }
};

void ChooseSecurity(LPSECURITY_ATTRIBUTES given, ChannelSecurity& out) {
    out.sa = given;
    if (given && given->lpSecurityDescriptor)
        return;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA(
            kChannelSddl, SDDL_REVISION_1, &out.own.lpSecurityDescriptor, nullptr))
        out.sa = &out.own;
}

// Opens an existing object with the rights a channel user needs (an object another account
// made may refuse the full access a create asks for), else creates it; a create that lost the
// race to another process's refused with 5 opens again.
template <class Open, class Create> HANDLE OpenOrCreate(Open open, Create create) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (HANDLE h = open())
            return h;
        if (GetLastError() != ERROR_FILE_NOT_FOUND)
            return nullptr;
        if (HANDLE h = create())
            return h;
        if (GetLastError() != ERROR_ACCESS_DENIED)
            return nullptr;
    }
    return nullptr;
}

HANDLE ChannelMutex(LPSECURITY_ATTRIBUTES sa, const std::string& name) {
    return OpenOrCreate(
        [&] { return OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str()); },
        [&] { return CreateMutexA(sa, FALSE, name.c_str()); });
}

HANDLE ChannelEvent(LPSECURITY_ATTRIBUTES sa, const std::string& name) {
    return OpenOrCreate(
        [&] { return OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str()); },
        [&] { return CreateEventA(sa, TRUE, FALSE, name.c_str()); });
}

// The channel's block; `existed` tells whether another process made it.
HANDLE ChannelMapping(LPSECURITY_ATTRIBUTES sa, const std::string& name, bool& existed) {
    existed = true;
    return OpenOrCreate(
        [&] { return OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str()); },
        [&] {
            HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0,
                                          static_cast<DWORD>(kChannelBytes), name.c_str());
            existed = h && GetLastError() == ERROR_ALREADY_EXISTS;
            return h;
        });
}

} // namespace

int CreateUpdateChannels() {
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExA(&version))
        return -1;
    bool global = version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion >= 5;
    FARPROC security = utility(Util::Security);
    ChannelSecurity attributes;
    ChooseSecurity(security ? reinterpret_cast<LPSECURITY_ATTRIBUTES>(Call(security)) : nullptr,
                   attributes);
    LPSECURITY_ATTRIBUTES sa = attributes.sa;
    g_objectsMutex = ChannelMutex(sa, ObjectName(true, "ENGINEACCESS_OBJECTS_MTX", 0));
    if (!g_objectsMutex)
        return -2;
    for (int i = 0; i < kChannels; ++i) {
        Channel& ch = g_channels[i];
        int n = i + 1;
        ch.mutex = ChannelMutex(sa, ObjectName(global, "ENGINEACCESS_CH_MTX", n));
        ch.updateEvent = ChannelEvent(sa, ObjectName(global, "ENGINEACCESS_CH_EVT", n));
        ch.completionEvent = ChannelEvent(sa, ObjectName(global, "ENGINEACCESS_CH_CMP_EVT", n));
        bool ok = ch.mutex && ch.updateEvent && ch.completionEvent &&
                  Acquired(WaitForSingleObject(g_objectsMutex, kObjectsWaitMs));
        if (ok) {
            bool existed = true;
            ch.mapping = ChannelMapping(sa, ObjectName(global, "ENGINEACCESS_USH_MEM", n), existed);
            ok = ch.mapping && MapChannel(ch.mapping, !existed, ch.view);
            if (ok) {
                ResetImplausible(ch.view);
                ch.counter = ClaimSlot(ch.view);
            }
            ReleaseMutex(g_objectsMutex);
        }
        if (!ok) {
            CloseUpdateChannels();
            return -3;
        }
    }
    return 0;
}

void CloseUpdateChannels() {
    // A reader slot stays with this process id; it is reclaimed once the process has ended.
    for (Channel& ch : g_channels)
        CloseChannel(ch);
    if (g_objectsMutex)
        CloseHandle(g_objectsMutex);
    g_objectsMutex = nullptr;
}

int EnterUpdateChannel(int n) {
    Channel& ch = g_channels[n - 1];
    if (!ch.view.block)
        return 0;
    for (;;) {
        InterlockedIncrement(ch.counter);
        if (ch.view.block->updateFlag == 0)
            return 0;
        InterlockedDecrement(ch.counter);
        // The updater holds the mutex while the flag is raised: wait for it to let go. When
        // the mutex comes free (or abandoned) with the flag still raised, no updater is alive.
        DWORD wait = WaitForSingleObject(ch.mutex, kReaderSliceMs);
        if (Acquired(wait)) {
            if (ch.view.block->updateFlag != 0)
                InterlockedExchange(&ch.view.block->updateFlag, 0);
            ReleaseMutex(ch.mutex);
        } else if (wait != WAIT_TIMEOUT) {
            Sleep(kPollMs);
        }
    }
}

int LeaveUpdateChannel(int n) {
    Channel& ch = g_channels[n - 1];
    if (ch.view.block)
        InterlockedDecrement(ch.counter);
    return 0;
}

int BeginChannelUpdate(int n, const UpdateTimes& times) {
    if (n < 1 || n > kChannels)
        return kBadArgument;
    Channel& ch = g_channels[n - 1];
    if (!ch.view.block)
        return kIncomplete;
    // The mutex is held from raising the flag to lowering it: readers that wait on it learn
    // of an updater that died by the mutex's abandonment.
    if (!Acquired(WaitForSingleObject(ch.mutex, times.mutexWaitMs)))
        return kIncomplete;
    InterlockedExchange(&ch.view.block->updateFlag, 1);
    ResetCorruptCounts(ch, times.mutexWaitMs);
    DWORD budget = times.usersWaitMs;
    while (UsersInside(ch.view) && budget > 0) {
        DWORD slice = budget < kPollMs ? budget : kPollMs;
        Sleep(slice);
        budget -= slice;
    }
    if (UsersInside(ch.view)) {
        EndChannelUpdate(n, false);
        return kUsersStayed;
    }
    return kOk;
}

void EndChannelUpdate(int n, bool replaced) {
    Channel& ch = g_channels[n - 1];
    InterlockedExchange(&ch.view.block->updateFlag, 0);
    ReleaseMutex(ch.mutex);
    if (replaced)
        Pulse(ch.completionEvent);
}

void SignalChannelUpdated(int n) {
    Pulse(g_channels[n - 1].updateEvent);
}

namespace {

struct Update {
    Context* caller = nullptr;
    Context* second = nullptr;
    int channel = 0;
    std::string path; // the channel's file
};

// Closes a virtual file of the context when it is open.
class OpenFile {
public:
    OpenFile(Context* c, void* file) : c_(c), file_(file) {}
    ~OpenFile() { VfClose(c_, file_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    explicit operator bool() const { return file_ != nullptr; }
    Word word() const { return reinterpret_cast<Word>(file_); }

private:
    Context* c_;
    void* file_;
};

// Puts `newFile` in place of the channel's file, the channel held: 0, or 4 (the old file, or
// its absence, is in force), 5 (the new file cannot be opened or staged). The new contents
// are staged whole under a temporary name and moved over the current file in one rename, so
// the current file is never partly written; its copy ("bak" for "sig") is made first and
// removed once the outcome is settled. After a 5 the copy stays for the next context to judge.
int ReplaceFile(Update& u, const char* newFile) {
    Context* c = u.caller;
    std::string stem = u.path.substr(0, u.path.size() - 3);
    std::string copyPath = stem + "bak", tempPath = stem + "tmp";
    std::unique_ptr<OpenFile> copy;
    {
        OpenFile current(c, VfOpen(c, "DIS", u.path.c_str(), "rb"));
        if (current) {
            copy = std::make_unique<OpenFile>(c, VfOpen(c, "DIS", copyPath.c_str(), "wb"));
            if (!*copy)
                return kIncomplete;
            if (AS_VFCopy(c, copy->word(), current.word()) != 0) {
                AS_VFDelete(c, copy->word()); // the current file is whole
                return kIncomplete;
            }
        }
    }
    OpenFile fresh(c, VfOpen(c, "DIS", newFile, "rb"));
    if (!fresh)
        return kCannotOpen;
    OpenFile temp(c, VfOpen(c, "DIS", tempPath.c_str(), "wb"));
    if (!temp)
        return kCannotOpen;
    bool installed = AS_VFCopy(c, temp.word(), fresh.word()) == 0 &&
                     AS_VFMove(c, temp.word(), reinterpret_cast<Word>(u.path.c_str())) == 0;
    if (!installed)
        AS_VFDelete(c, temp.word());
    // Either way the current file holds whole contents, the new or the old ones: the copy
    // has done its work.
    if (copy)
        AS_VFDelete(c, copy->word());
    return installed ? kOk : kIncomplete;
}

void Refresh(Update& u, AnalysisUpdateRequest* request) {
    Context* s = u.second;
    const char* path = u.path.c_str();
    for (uint32_t i = 0; i < request->count; ++i) {
        AnalysisUpdateEntry& e = request->entries[i];
        if (e.status != 0)
            continue;
        auto by = [](int r) -> uint32_t { return r == 0 ? 1 : 2; };
        switch (e.kind) {
        case 1: {
            e.status = 2;
            if (void* file = VfOpen(u.caller, "DIS", path, "rb")) {
                if (void* part = VfOpenPart(u.caller, file, kPartVfs)) {
                    EA_CALL(VFS, VFSUpdateSystem, u.caller->vfs, part, Word{0});
                    VfClose(u.caller, part);
                    e.status = 1;
                }
                VfClose(u.caller, file);
            }
            break;
        }
        case 2:
            e.status =
                u.channel == 3 ? 2 : by(AVS_UpdateSubsystem(s, path, u.channel == 1 ? 1 : 2));
            break;
        case 3:
            e.status = 1;
            if (ADS_UpdateSubsystem(s, path, 0) != 0)
                e.status = 2;
            if (ADS_UpdateSubsystem(s, path, 1) != 0)
                e.status = 2;
            break;
        case 4:
            e.status =
                MFS_UpdateSubsystem(s, path, 5) != 0 ? 2 : by(MFS_UpdateSubsystem(s, path, 6));
            break;
        case 5:
            e.status = by(SCS_UpdateSubsystem(s, path, 0));
            break;
        case 6:
            e.status = u.channel == 2 ? 2 : by(GoodwareUpdate(s, path, u.channel == 1 ? 1 : 2));
            break;
        case 7: {
            // The older product's driver: this system has no device of that name, so the
            // entry ends as not applicable unless the device opens.
            e.status = 2;
            if (CallInt(utility(Util::Kind7)) == 1) {
                HANDLE dev = CreateFileA("\\\\.\\HKVXD", 0, 0, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
                if (dev != INVALID_HANDLE_VALUE)
                    CloseHandle(dev);
            }
            break;
        }
        default:
            break;
        }
    }
}

int UpdateSystem(Context* c, const char* newFile, AnalysisUpdateRequest* request, int channel) {
    if (int check = CheckAnalysisContext(c))
        return check;
    if (!newFile || !request || request->count == 0 || !request->entries)
        return kBadArgument;
    Section lock(module().updateLock);
    if (channel < 1 || channel > kChannels)
        return kBadArgument;
    if (!g_channels[channel - 1].view.block)
        return kIncomplete;
    Update u;
    u.caller = c;
    u.channel = channel;
    int result = kIncomplete;
    AnalysisSystemInit init{12, c->identity1, c->identity2};
    u.second =
        static_cast<Context*>(AS_InitializeAnalysisSystem(&init, c->folder, kNoSignatureWork));
    if (!u.second)
        return kIncomplete;
    for (uint32_t i = 0; i < request->count; ++i) {
        AnalysisUpdateEntry& e = request->entries[i];
        e.status = 0;
        int r = 0;
        switch (e.kind) {
        case 1:
        case 7:
            break;
        case 2:
            r = AVS_InitializeAntiviralSubsystem(u.second, 0, 1);
            break;
        case 3:
            r = ADS_InitializeAnomalyDetectionSubsystem(u.second, 0, 1);
            break;
        case 4:
            r = MFS_InitializeMsgFilteringSubsystem(u.second, 0);
            break;
        case 5:
            r = SCS_InitializePurgixSubsystem(u.second, 0, 1);
            break;
        case 6:
            r = UDNA_InitializeUDNASubsystem(u.second, 1);
            break;
        default:
            r = -1;
        }
        if (r != 0)
            e.status = 3;
    }
    const UpdateTimes times = CurrentUpdateTimes();
    result = BeginChannelUpdate(channel, times);
    if (result == kOk) {
        u.path = SignaturePath(c, kSignatureFiles[channel - 1]);
        result = ReplaceFile(u, newFile);
        EndChannelUpdate(channel, result == kOk);
        if (result == kOk)
            Refresh(u, request);
    }
    Sleep(times.windUpMs);
    for (uint32_t i = 0; i < request->count; ++i) {
        AnalysisUpdateEntry& e = request->entries[i];
        if (e.status == 3)
            continue;
        switch (e.kind) {
        case 2:
            AVS_FreeAntiviralSubsystem(u.second);
            break;
        case 3:
            ADS_FreeAnomalyDetectionSubsystem(u.second);
            break;
        case 4:
            MFS_FreeMsgFilteringSubsystem(u.second);
            break;
        case 5:
            SCS_FreePurgixSubsystem(u.second);
            break;
        case 6:
            UDNA_FreeUDNASubsystem(u.second);
            break;
        default:
            break;
        }
    }
    AS_FreeAnalysisSystem(u.second);
    if (result == kOk)
        SignalChannelUpdated(channel);
    return result;
}

// Opens `path` (and a part of it) inside a channel and hands it to `call`; 5 or 6 when the
// file or the part cannot be opened.
template <class F> int WithFile(Context* c, const char* path, uint32_t part, F call) {
    void* file = VfOpen(c, "DIS", path, "rb");
    if (!file)
        return kCannotOpen;
    int r;
    if (part) {
        void* p = VfOpenPart(c, file, part);
        if (!p) {
            VfClose(c, file);
            return kCannotOpenPart;
        }
        r = call(p);
        VfClose(c, p);
    } else {
        r = call(file);
    }
    VfClose(c, file);
    return r;
}

} // namespace

int GoodwareUpdate(Context* c, const char* path, int type) {
    if (!c->udna)
        return kBadArgument;
    if (type != 1 && type != 2)
        return kIncomplete;
    if (!path)
        return kCannotOpen;
    ChannelUser inside(type == 1 ? 1 : 3);
    return WithFile(c, path, type == 1 ? 0 : kPartGoodware, [&](void* f) {
        return EA_CALLI(UDNA, UDNAUpdateSystem, c->udna, f, Word{type});
    });
}

} // namespace engineaccess

extern "C" int AS_UpdateSystem(void* context, const char* newFile, AnalysisUpdateRequest* request,
                               int channel) {
    return Guard(kIncomplete, kNoMemory, [&] {
        return UpdateSystem(static_cast<Context*>(context), newFile, request, channel);
    });
}

extern "C" int AVS_UpdateSubsystem(void* context, const char* path, int type) {
    return Guard(kIncomplete, kNoMemory, [&]() -> int {
        if (int check = CheckAnalysisContext(context))
            return check;
        auto* c = static_cast<Context*>(context);
        if (!path || !c->avs)
            return kBadArgument;
        int channel = type == 1 || type == 10 ? 1 : type == 2 ? 2 : type == 3 ? 0 : -1;
        if (channel < 0)
            return kBadArgument;
        auto run = [&] {
            return WithFile(c, path, 0, [&](void* f) {
                return EA_CALLI(AVS, AVSUpdateSystem, c->avs, f, Word{type});
            });
        };
        if (channel == 0)
            return run();
        ChannelUser inside(channel);
        return run();
    });
}

extern "C" int ADS_UpdateSubsystem(void* context, const char* path, int type) {
    return Guard(kIncomplete, kNoMemory, [&]() -> int {
        if (int check = CheckAnalysisContext(context))
            return check;
        auto* c = static_cast<Context*>(context);
        if (!path || !c->ads)
            return kBadArgument;
        ChannelUser inside(1);
        return WithFile(c, path, type == 1 ? kPartAnomaly1 : kPartAnomaly0, [&](void* p) {
            return EA_CALLI(ADS, ADSUpdateSystem, c->ads, p, Word{type});
        });
    });
}

extern "C" int MFS_UpdateSubsystem(void* context, const void* pathOrData, int type) {
    return Guard(kIncomplete, kNoMemory, [&]() -> int {
        if (int check = CheckAnalysisContext(context))
            return check;
        auto* c = static_cast<Context*>(context);
        if (!c->mfs)
            return kBadArgument;
        auto path = static_cast<const char*>(pathOrData);
        switch (type) {
        case 1:
        case 2: {
            if (!path)
                return kBadArgument;
            bool called = false;
            int r = WithFile(c, path, 0, [&](void* f) {
                called = true;
                return EA_CALLI(MFS, MFSUpdateSubsystem, c->mfs, f, Word{type});
            });
            if (!called)
                return r; // the file did not open
            return r == 0 ? kOk : kFailed;
        }
        case 4:
            if (!pathOrData)
                return kBadArgument;
            return EA_CALLI(MFS, MFSSetConfigString, c->mfs, Word{12}, pathOrData, Word{666}) == 0
                       ? kOk
                       : kFailed;
        case 5:
        case 6: {
            if (!path)
                return kBadArgument;
            ChannelUser inside(1);
            return WithFile(c, path, type == 5 ? kPartAnomaly1 : kPartFilter6, [&](void* p) {
                return EA_CALLI(MFS, MFSUpdateSubsystem, c->mfs, p, Word{type == 5 ? 1 : 2});
            });
        }
        default:
            return kBadArgument;
        }
    });
}

extern "C" int SCS_UpdateSubsystem(void* context, const char* path, int type) {
    return Guard(kIncomplete, kNoMemory, [&]() -> int {
        if (int check = CheckAnalysisContext(context))
            return check;
        auto* c = static_cast<Context*>(context);
        if (!c->scs || !path)
            return kBadArgument;
        ChannelUser inside(1);
        return WithFile(c, path, 0, [&](void* f) {
            return EA_CALLI(SCS, SCSUpdateSystem, c->scs, f, Word{type});
        });
    });
}
