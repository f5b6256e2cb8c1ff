// Channel blocks and reader slots (channel_block.h).
#include "channel_block.h"

namespace engineaccess {

namespace {

uint64_t FromFiletime(const FILETIME& t) {
    return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Start time of this process, read once.
uint64_t SelfStart() {
    static const uint64_t start = [] {
        FILETIME c{}, e{}, k{}, u{};
        return GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u) ? FromFiletime(c) : 0;
    }();
    return start;
}

uint64_t SlotStart(const ReaderSlot& s) {
    return (uint64_t(static_cast<uint32_t>(s.startHigh)) << 32) | static_cast<uint32_t>(s.startLow);
}

bool Implausible(LONG count) {
    return count < 0 || count > kMaxReaders;
}

// Takes slot `s` for this process, whose pid is already in it.
volatile LONG* Take(ReaderSlot& s) {
    // The count goes first: until the start time is ours, an updater takes the slot for the
    // ended process it was and ignores the count.
    InterlockedExchange(&s.count, 0);
    uint64_t start = SelfStart();
    InterlockedExchange(&s.startLow, static_cast<LONG>(static_cast<uint32_t>(start)));
    InterlockedExchange(&s.startHigh, static_cast<LONG>(static_cast<uint32_t>(start >> 32)));
    return &s.count;
}

// Whether writes through one view of the mapping are seen through another: a view that is a
// private copy would leave this process out of the channel. Puts the probed word back.
bool SharedView(HANDLE mapping, size_t bytes, UpdateChannelBlock* block) {
    auto* other = static_cast<UpdateChannelBlock*>(
        MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, bytes));
    if (!other)
        return false;
    LONG old = block->reserved1;
    LONG probe = old ^ 0x5A5A5A5A;
    InterlockedExchange(&block->reserved1, probe);
    bool shared = other->reserved1 == probe;
    InterlockedExchange(&block->reserved1, old);
    UnmapViewOfFile(other);
    return shared;
}

} // namespace

bool ReaderAlive(DWORD pid, uint64_t start) {
    if (pid == GetCurrentProcessId())
        return start == SelfStart();
    HANDLE p = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!p)
        return false;
    FILETIME c{}, e{}, k{}, u{};
    DWORD code = 0;
    bool alive = GetProcessTimes(p, &c, &e, &k, &u) && FromFiletime(c) == start &&
                 WaitForSingleObject(p, 0) == WAIT_TIMEOUT && GetExitCodeProcess(p, &code) &&
                 code == STILL_ACTIVE;
    CloseHandle(p);
    return alive;
}

bool MapChannel(HANDLE mapping, bool created, ChannelView& view) {
    view = ChannelView{};
    // A mapping made elsewhere may be smaller than ours, read-only, or a private copy; a view
    // larger than the mapping is refused, so the size asked for is the size checked.
    size_t bytes = kChannelBytes;
    void* base = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, bytes);
    if (!base && !created) {
        bytes = sizeof(UpdateChannelBlock);
        base = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, bytes);
    }
    if (!base)
        return false;
    auto* block = static_cast<UpdateChannelBlock*>(base);
    if (!SharedView(mapping, bytes, block)) {
        UnmapViewOfFile(base);
        return false;
    }
    view.base = base;
    view.block = block;
    if (bytes == kChannelBytes) {
        view.slots =
            reinterpret_cast<ReaderSlot*>(static_cast<unsigned char*>(base) + kChannelSlotsOffset);
        view.slotCount = kReaderSlots;
    }
    if (created) {
        InterlockedExchange(&block->users, 0);
        InterlockedExchange(&block->updateFlag, 0);
        InterlockedExchange(&block->reserved0, 0);
    }
    return true;
}

void UnmapChannel(ChannelView& view) {
    if (view.base)
        UnmapViewOfFile(view.base);
    view = ChannelView{};
}

volatile LONG* ClaimSlot(ChannelView& view) {
    LONG self = static_cast<LONG>(GetCurrentProcessId());
    // A slot with this pid belongs to this process or to an ended one that had the same pid.
    for (int i = 0; i < view.slotCount; ++i)
        if (view.slots[i].pid == self)
            return Take(view.slots[i]);
    for (int i = 0; i < view.slotCount; ++i)
        if (InterlockedCompareExchange(&view.slots[i].pid, self, 0) == 0)
            return Take(view.slots[i]);
    for (int i = 0; i < view.slotCount; ++i) {
        ReaderSlot& s = view.slots[i];
        LONG pid = s.pid;
        if (pid != 0 && !ReaderAlive(static_cast<DWORD>(pid), SlotStart(s)) &&
            InterlockedCompareExchange(&s.pid, self, pid) == pid)
            return Take(s);
    }
    return &view.block->users;
}

bool UsersInside(const ChannelView& view) {
    LONG users = view.block->users;
    if (users != 0 && !Implausible(users))
        return true;
    for (int i = 0; i < view.slotCount; ++i) {
        const ReaderSlot& s = view.slots[i];
        LONG pid = s.pid;
        LONG count = s.count;
        if (pid > 0 && count > 0 && !Implausible(count) &&
            ReaderAlive(static_cast<DWORD>(pid), SlotStart(s)))
            return true;
    }
    return false;
}

bool ResetImplausible(ChannelView& view) {
    bool reset = false;
    if (Implausible(view.block->users)) {
        InterlockedExchange(&view.block->users, 0);
        reset = true;
    }
    for (int i = 0; i < view.slotCount; ++i) {
        ReaderSlot& s = view.slots[i];
        LONG pid = s.pid;
        if (pid < 0) {
            InterlockedExchange(&s.count, 0);
            InterlockedCompareExchange(&s.pid, 0, pid);
            reset = true;
        } else if (Implausible(s.count)) {
            InterlockedExchange(&s.count, 0);
            reset = true;
        }
    }
    return reset;
}

} // namespace engineaccess
