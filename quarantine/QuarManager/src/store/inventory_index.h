// The inventory index Invent.QCF: a 48-byte header and 28-byte entries (state, previous, next,
// identifier). Used entries are linked in insertion order, free ones in ascending index order.
// The file holds the formatted entries only and is replaced whole on every change.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qstore {

inline constexpr uint32_t kIndexHeaderSize = 48;
inline constexpr uint32_t kIndexEntrySize = 28;
inline constexpr uint32_t kMaxEntries = 0x200000 / kIndexEntrySize; // 74898
inline constexpr uint32_t kGrowth = (0x200000 + 2799) / 2800;       // 749
inline constexpr uint32_t kIndexMappedSize =
    kMaxEntries * kIndexEntrySize + kIndexHeaderSize; // 2097192

// The index as this process sees it: the formatted capacity and the used entries in order.
struct InventoryIndex {
    uint32_t capacity = 0;
    std::vector<uint32_t> used;  // entry numbers, first to last
    std::vector<UUID> ids;       // one per formatted entry
    std::vector<uint8_t> in_use; // one per formatted entry

    // Entry of `id`, or -1.
    int64_t Find(const UUID& id) const;
    // Lowest free entry, formatting kGrowth more when none is free; -1 when full.
    int64_t Allocate();
    bool Full() const { return used.size() >= kMaxEntries; }
    // Links `entry` (already allocated) as `id` at the end, or in place of `replaced`.
    void Link(uint32_t entry, const UUID& id, int64_t replaced = -1);
    void Unlink(uint32_t entry);

    std::string Serialise() const;
    // 0; 0x20000001 a foreign header; 1392 links, counts or states out of bounds.
    static int Parse(const std::string& bytes, InventoryIndex& out);
};

} // namespace qstore
