// Byte layout of a root's namespace segment (objects.h): a header page set, then kMaxObjects
// SlotRecords. Every process of the root maps the same bytes, so nothing read from them is
// trusted: the namespace checks each index, length and name before following it.
#pragma once

#include "objects.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace winlayer {

constexpr uint64_t kNamespaceMagic = 0x31534a424f4c57ull; // "WLOBJS1"
constexpr uint32_t kNamespaceVersion = 1;

// A process that holds slots.
struct ProcEntry {
    int32_t pid; // 0 = free
    uint32_t holders;
    uint64_t start; // start time as process_alive takes it
};
static_assert(sizeof(ProcEntry) == 16);

// One (slot, process) pair.
struct HolderEntry {
    int32_t slot_plus1; // 0 = free
    int32_t proc;       // index into procs
};
static_assert(sizeof(HolderEntry) == 8);

struct NamespaceHeader {
    uint64_t magic;
    uint32_t version;
    uint32_t slot_count;
    uint64_t next_serial;
    uint32_t waiters; // threads sleeping on `seq`
    uint32_t seq;     // futex word: bumped on every change
    uint32_t holder_hint;
    uint32_t slot_hint;
    uint8_t reserved[24];
    alignas(64) uint8_t lock[64]; // pthread_mutex_t, process-shared and robust
    uint32_t name_hash[kMaxObjects];
    uint8_t kinds[kMaxObjects]; // SlotKind of each slot, 0 = free
    ProcEntry procs[kMaxNamespaceProcesses];
    HolderEntry holders[kMaxHolderEntries];
};
static_assert(offsetof(NamespaceHeader, lock) == 64);
static_assert(offsetof(NamespaceHeader, name_hash) == 128);

constexpr size_t kNamespaceHeaderBytes = (sizeof(NamespaceHeader) + 4095) / 4096 * 4096;
constexpr size_t kNamespaceSegmentBytes =
    kNamespaceHeaderBytes + size_t(kMaxObjects) * sizeof(SlotRecord);

// Name of the POSIX shared-memory segment of a root (the path as given is made canonical).
std::string namespace_segment_name(const std::string& root);

} // namespace winlayer
