// The shared block of one update channel and its reader slots, as every process of the machine
// sees them in the channel's mapping. Whatever another process left there is checked before it
// is believed: the mapping's size and sharing when it is mapped, a reader's process by pid and
// start time, and counts against what a real process can hold.
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

namespace engineaccess {

// The 16-byte block of a channel (little-endian), the first bytes of the mapping.
struct UpdateChannelBlock {
    volatile LONG users;      // readers of processes without a slot
    volatile LONG updateFlag; // 1 while an updater replaces the file
    LONG reserved0;           // 0 at creation
    volatile LONG reserved1;  // never changed for good (the sharing probe puts it back)
};
static_assert(sizeof(UpdateChannelBlock) == 16);
static_assert(offsetof(UpdateChannelBlock, updateFlag) == 4);

// One reader slot, after the block and 16 reserved bytes: the owning process by pid and start
// time (its creation time as GetProcessTimes gives it), and its readers inside the channel.
struct ReaderSlot {
    volatile LONG pid;      // 0 when free
    volatile LONG count;    // readers of that process inside the channel
    volatile LONG startLow; // creation time of the process, low and high words
    volatile LONG startHigh;
};
static_assert(sizeof(ReaderSlot) == 16);

inline constexpr size_t kChannelSlotsOffset = 32;
inline constexpr int kReaderSlots = 254;
// The whole mapping of a channel: one page.
inline constexpr size_t kChannelBytes = kChannelSlotsOffset + kReaderSlots * sizeof(ReaderSlot);
static_assert(kChannelBytes == 4096);

// More readers than this in one count is no real state of the machine: the count is corrupt.
inline constexpr LONG kMaxReaders = 0x10000;

// A mapped channel: the block, and the slots when the mapping holds them (a mapping of the
// bare 16-byte block made elsewhere has none; its readers all count in the users word).
struct ChannelView {
    UpdateChannelBlock* block = nullptr;
    ReaderSlot* slots = nullptr;
    int slotCount = 0;
    void* base = nullptr; // what UnmapViewOfFile takes
};

// Maps a channel from its mapping handle, with the objects mutex held: the whole layout, or
// the bare block when the mapping is smaller; false when not even the block maps writable and
// shared with the other processes. `created`: this call made the mapping, its block is zeroed.
bool MapChannel(HANDLE mapping, bool created, ChannelView& view);
void UnmapChannel(ChannelView& view);

// Claims this process's slot (objects mutex held): its own, a free one, or one of a process
// that has ended; its count word, or the users word when no slot is left.
volatile LONG* ClaimSlot(ChannelView& view);

// True while a reader of a live process is inside the channel.
bool UsersInside(const ChannelView& view);

// Puts right what no process could have written (objects mutex held): a users word or a slot
// count below 0 or above kMaxReaders goes back to 0, a slot with an impossible pid is freed.
// True when something was reset.
bool ResetImplausible(ChannelView& view);

// The reader of a slot is alive: the process of that pid is running and was started at that
// time (a process that reuses a dead reader's pid is not it). Ended processes, zombies
// included, are dead.
bool ReaderAlive(DWORD pid, uint64_t start);

} // namespace engineaccess
