/*
 * Holds the inventory index in memory and converts it to and from its file form, a header followed
 * by fixed-size entries. `used` keeps the occupied slots in insertion order, while `ids` and
 * `in_use` are addressed by slot; Link and Unlink must keep the three in step. Adding takes two
 * calls, Allocate for a slot and Link to occupy it. On disk the order becomes a doubly linked
 * chain, which Serialise writes and Parse follows and checks.
 */
#include "inventory_index.h"

#include "byte_reader.h"

#include <algorithm>
#include <cstring>

namespace qstore {
namespace {

constexpr uint32_t kMagic1 = 0xFE0DEAD;
constexpr uint32_t kMagic2 = 0xFE0FE0FE;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kFree = 1;
constexpr uint32_t kUsed = 3;
constexpr int kForeign = 0x20000001;
constexpr int kInconsistent = 1392;

void Put(std::string& b, size_t at, uint32_t v) {
    memcpy(b.data() + at, &v, 4);
}

} // namespace

int64_t InventoryIndex::Find(const UUID& id) const {
    for (uint32_t e : used)
        if (memcmp(&ids[e], &id, sizeof(UUID)) == 0)
            return e;
    return -1;
}

// Gives the lowest free slot but does not mark it, so a second call before Link returns the same
// one. When all are taken, the arrays grow and the first new slot is the old capacity: an empty
// index gives 0. Returns -1 at kMaxEntries.
int64_t InventoryIndex::Allocate() {
    for (uint32_t i = 0; i < capacity; ++i)
        if (!in_use[i])
            return i;
    if (capacity >= kMaxEntries)
        return -1;
    uint32_t first = capacity;
    capacity = std::min(kMaxEntries, capacity + kGrowth);
    ids.resize(capacity, UUID{});
    in_use.resize(capacity, 0);
    return first;
}

// A replacement keeps its place in the order: with `used` 4, 7, 2, putting 5 in for 7 gives 4, 5,
// 2. `entry` must be below the capacity and differ from `replaced`, whose slot is cleared last.
void InventoryIndex::Link(uint32_t entry, const UUID& id, int64_t replaced) {
    ids[entry] = id;
    in_use[entry] = 1;
    auto it = replaced < 0 ? used.end() : std::find(used.begin(), used.end(), uint32_t(replaced));
    if (it == used.end()) {
        used.push_back(entry);
        return;
    }
    *it = entry;
    in_use[static_cast<uint32_t>(replaced)] = 0;
    ids[static_cast<uint32_t>(replaced)] = UUID{};
}

void InventoryIndex::Unlink(uint32_t entry) {
    used.erase(std::remove(used.begin(), used.end(), entry), used.end());
    if (entry < capacity) {
        in_use[entry] = 0;
        ids[entry] = UUID{};
    }
    if (used.empty()) { // the last element gone: back to a new index
        capacity = 0;
        ids.clear();
        in_use.clear();
    }
}

std::string InventoryIndex::Serialise() const {
    // An empty index still carries entry 0 as free, without successor.
    uint32_t entries = std::max<uint32_t>(capacity, 1);
    std::string b(kIndexHeaderSize + size_t(entries) * kIndexEntrySize, '\0');
    Put(b, 0, kMagic1);
    Put(b, 4, kMagic2);
    Put(b, 8, 3);
    Put(b, 12, kIndexHeaderSize);
    Put(b, 16, kIndexEntrySize);
    Put(b, 20, sizeof(UUID));
    Put(b, 24, capacity);
    Put(b, 28, static_cast<uint32_t>(used.size()));
    Put(b, 32, used.empty() ? kNone : used.front());
    Put(b, 36, used.empty() ? kNone : used.back());
    Put(b, 40, used.empty() ? kNone : *std::max_element(used.begin(), used.end()));
    auto entry = [&](uint32_t i) { return kIndexHeaderSize + size_t(i) * kIndexEntrySize; };
    // Neighbours follow insertion order, not slot numbers: for `used` 4, 7, 2, entry 7 gets 4 as
    // its predecessor and 2 as its successor.
    for (size_t k = 0; k < used.size(); ++k) {
        size_t at = entry(used[k]);
        Put(b, at, kUsed);
        Put(b, at + 4, k ? used[k - 1] : kNone);
        Put(b, at + 8, k + 1 < used.size() ? used[k + 1] : kNone);
        memcpy(b.data() + at + 12, &ids[used[k]], sizeof(UUID));
    }
    uint32_t prev = kNone, firstFree = kNone;
    // Free entries are chained in slot order. Each is written without a successor, and the link is
    // filled in once the next free one is found.
    for (uint32_t i = 0; i < entries; ++i) {
        if (i < capacity && in_use[i])
            continue;
        size_t at = entry(i);
        Put(b, at, kFree);
        Put(b, at + 4, prev);
        Put(b, at + 8, kNone);
        if (prev != kNone)
            Put(b, entry(prev) + 8, i);
        else
            firstFree = i;
        prev = i;
    }
    Put(b, 44, capacity ? firstFree : kNone);
    return b;
}

// `out` is reset first and may be partly filled on failure, so it counts only when 0 is returned.
// The free chain is not read: slots the used chain does not visit stay free.
int InventoryIndex::Parse(const std::string& bytes, InventoryIndex& out) {
    out = InventoryIndex{};
    quarhandler::ByteReader r(bytes);
    uint32_t h[12];
    for (uint32_t& w : h)
        if (!r.u32(w))
            return kForeign;
    if (h[0] != kMagic1 || h[1] != kMagic2 || h[2] != 3 || h[3] != kIndexHeaderSize ||
        h[4] != kIndexEntrySize || h[5] != sizeof(UUID))
        return kForeign;
    uint32_t cap = h[6], count = h[7], first = h[8], last = h[9];
    // Checked before the arrays are sized and the chain is walked, so the count cannot ask for
    // more memory or entries than the limit and the file allow.
    if (cap > kMaxEntries || count > cap ||
        bytes.size() < kIndexHeaderSize + size_t(cap) * kIndexEntrySize)
        return kInconsistent;
    out.capacity = cap;
    out.ids.assign(cap, UUID{});
    out.in_use.assign(cap, 0);
    uint32_t at = first, prev = kNone;
    for (uint32_t k = 0; k < count; ++k) {
        // A slot met twice means that the chain loops; a chain that ends too early arrives here as
        // kNone, which is beyond any capacity.
        if (at >= cap || out.in_use[at])
            return kInconsistent;
        uint32_t state = 0, back = 0, next = 0;
        std::string_view id;
        size_t base = kIndexHeaderSize + size_t(at) * kIndexEntrySize;
        if (!r.u32_at(base, state) || !r.u32_at(base + 4, back) || !r.u32_at(base + 8, next) ||
            !r.at(base + 12, sizeof(UUID), id) || state != kUsed || back != prev)
            return kInconsistent;
        memcpy(&out.ids[at], id.data(), sizeof(UUID));
        out.in_use[at] = 1;
        out.used.push_back(at);
        prev = at;
        at = next;
    }
    // After `count` steps the chain must end exactly at the header's last entry. With a count of
    // 0, both first and last must be kNone.
    if (at != kNone || last != prev)
        return kInconsistent;
    return 0;
}

} // namespace qstore
