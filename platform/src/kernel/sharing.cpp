// The machine root's table of open files, shared by its processes through a shared area.
#include "sharing.h"

#include "proclist.h"
#include "core/root.h"
#include "core/sharedarea.h"

#include <atomic>
#include <climits>
#include <mutex>
#include <random>
#include <string>
#include <unistd.h>

namespace winlayer {
namespace {

constexpr DWORD kReadBits = FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD kWriteBits = FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr DWORD kSharedBits = kReadBits | kWriteBits | DELETE;

// The opens of a file live in its home shard; when that is full they go to another one, and
// the home shard counts them so that a check looks everywhere while any are away.
constexpr uint32_t kShareShards = 512;
constexpr uint32_t kShareSlotsPerShard = 64;
constexpr uint32_t kShareSlots = kShareShards * kShareSlotsPerShard;
constexpr uint64_t kShareIdBits = 0xFFFFF; // the low bits of an id: its slot + 1
static_assert(kShareSlots < kShareIdBits);

struct ShareShard {
    uint32_t spilled; // opens homed here that sit in another shard
    uint32_t reserved[3];
    ShareRecord slot[kShareSlotsPerShard];
};
struct ShareTable {
    ShareShard shard[kShareShards];
};

uint32_t share_home_of(uint64_t dev, uint64_t ino) {
    uint64_t h = (ino ^ (dev * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    return static_cast<uint32_t>(h >> 40) % kShareShards;
}

ShareRecord& share_slot_at(ShareTable& t, uint32_t index) {
    return t.shard[index / kShareSlotsPerShard].slot[index % kShareSlotsPerShard];
}

// An entry counts while its process does, by the root's one liveness rule: a zombie that
// nobody has reaped yet holds nothing.
bool alive(const ShareRecord& r) {
    return r.pid <= uint32_t(INT32_MAX) && process_alive(int32_t(r.pid), r.start_time);
}

uint64_t new_id(uint32_t index) {
    thread_local std::mt19937_64 rng(std::random_device{}());
    return (rng() & ~kShareIdBits) | (index + 1);
}

bool conflicts(const ShareRecord& e, DWORD access, DWORD share) {
    if (((access & kReadBits) && !(e.share & FILE_SHARE_READ)) ||
        ((access & kWriteBits) && !(e.share & FILE_SHARE_WRITE)) ||
        ((access & DELETE) && !(e.share & FILE_SHARE_DELETE)))
        return true;
    return ((e.access & kReadBits) && !(share & FILE_SHARE_READ)) ||
           ((e.access & kWriteBits) && !(share & FILE_SHARE_WRITE)) ||
           ((e.access & DELETE) && !(share & FILE_SHARE_DELETE));
}

// Empties a used slot, keeping its home shard's count of opens away from home.
void share_free_slot(ShareTable& t, uint32_t index) {
    // The count drops after the slot is empty: an owner of the lock that dies between the two
    // leaves a count too high (checks look further than needed), never one too low.
    ShareRecord& r = share_slot_at(t, index);
    uint32_t home = share_home_of(r.dev, r.ino);
    r = ShareRecord{};
    if (index / kShareSlotsPerShard != home && t.shard[home].spilled > 0)
        --t.shard[home].spilled;
}

// True when an open of (dev, ino) by someone alive conflicts; the dead ones met are dropped.
bool share_held_against(ShareTable& t, uint64_t dev, uint64_t ino, DWORD access, DWORD share) {
    uint32_t home = share_home_of(dev, ino);
    bool everywhere = t.shard[home].spilled > 0;
    for (uint32_t s = everywhere ? 0 : home; s < (everywhere ? kShareShards : home + 1); ++s) {
        for (uint32_t i = 0; i < kShareSlotsPerShard; ++i) {
            ShareRecord& r = t.shard[s].slot[i];
            if (r.id == 0 || r.dev != dev || r.ino != ino || !conflicts(r, access, share))
                continue;
            if (alive(r))
                return true;
            share_free_slot(t, s * kShareSlotsPerShard + i);
        }
    }
    return false;
}

// A slot for an open of (dev, ino): a free one of its home shard, else one of the home shard
// whose owner is gone, else a free one elsewhere, else any whose owner is gone. kShareSlots when
// the table is full. Opens away from home make every check of their file look everywhere, so
// the home shard's dead entries go first.
uint32_t share_find_slot(ShareTable& t, uint64_t dev, uint64_t ino) {
    uint32_t home = share_home_of(dev, ino);
    uint32_t first = home * kShareSlotsPerShard;
    for (uint32_t i = first; i < first + kShareSlotsPerShard; ++i)
        if (share_slot_at(t, i).id == 0)
            return i;
    for (uint32_t i = first; i < first + kShareSlotsPerShard; ++i)
        if (!alive(share_slot_at(t, i))) {
            share_free_slot(t, i);
            return i;
        }
    for (uint32_t n = 1; n < kShareShards; ++n) {
        uint32_t s = (home + n) % kShareShards;
        for (uint32_t i = 0; i < kShareSlotsPerShard; ++i)
            if (t.shard[s].slot[i].id == 0)
                return s * kShareSlotsPerShard + i;
    }
    for (uint32_t index = 0; index < kShareSlots; ++index)
        if (!alive(share_slot_at(t, index))) {
            share_free_slot(t, index);
            return index;
        }
    return kShareSlots;
}

void share_fill_slot(ShareTable& t, uint32_t index, const ShareRecord& r) {
    uint32_t home = share_home_of(r.dev, r.ino);
    if (index / kShareSlotsPerShard != home)
        ++t.shard[home].spilled;
    share_slot_at(t, index) = r;
}

// The table of the root an open was last recorded in, kept for the closes: a close that goes to
// a table its open is not in (the root was made again at the same path) finds no slot with its
// id and changes nothing, so it needs no look at the file the table lives in.
struct ShareLastTable {
    std::mutex lock;
    std::string root;
    std::shared_ptr<SharedArea> area;
};
ShareLastTable& share_last_table() {
    static auto* t = new ShareLastTable; // kept past exit: handles close in other destructors
    return *t;
}

std::shared_ptr<SharedArea> share_table_area() {
    auto area = SharedArea::open("openfiles", sizeof(ShareTable));
    if (area) {
        ShareLastTable& last = share_last_table();
        std::lock_guard<std::mutex> g(last.lock);
        if (last.area != area) {
            last.root = machine_root();
            last.area = area;
        }
    }
    return area;
}

std::shared_ptr<SharedArea> share_table_for_close() {
    std::string root = machine_root();
    {
        ShareLastTable& last = share_last_table();
        std::lock_guard<std::mutex> g(last.lock);
        if (last.area && last.root == root)
            return last.area;
    }
    return share_table_area();
}

} // namespace

DWORD map_file_access(DWORD access) {
    if (access & GENERIC_READ)
        access |= FILE_GENERIC_READ;
    if (access & GENERIC_WRITE)
        access |= FILE_GENERIC_WRITE;
    if (access & GENERIC_EXECUTE)
        access |= FILE_GENERIC_EXECUTE;
    if (access & GENERIC_ALL)
        access |= FILE_ALL_ACCESS;
    return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

DWORD share_acquire(dev_t dev, ino_t ino, DWORD access, DWORD share, uint64_t& id) {
    id = 0;
    access = map_file_access(access) & kSharedBits;
    if (!access)
        return 0;
    try {
        auto area = share_table_area();
        if (!area) // no machine root to share through: the open goes unrecorded
            return 0;
        AreaLock lock(*area);
        ShareTable& t = *static_cast<ShareTable*>(area->data());
        uint64_t d = static_cast<uint64_t>(dev), i = static_cast<uint64_t>(ino);
        if (share_held_against(t, d, i, access, share))
            return ERROR_SHARING_VIOLATION;
        uint32_t index = share_find_slot(t, d, i);
        if (index == kShareSlots)
            return ERROR_TOO_MANY_OPEN_FILES;
        ShareRecord mine{};
        mine.dev = d;
        mine.ino = i;
        mine.id = new_id(index);
        mine.start_time = self_start_time();
        mine.pid = static_cast<uint32_t>(getpid());
        mine.access = access;
        mine.share = share & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        share_fill_slot(t, index, mine);
        id = mine.id;
        return 0;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

void share_release(uint64_t id) {
    uint64_t low = id & kShareIdBits;
    if (!id || low == 0 || low > kShareSlots)
        return;
    try {
        auto area = share_table_for_close();
        if (!area)
            return;
        AreaLock lock(*area);
        ShareTable& t = *static_cast<ShareTable*>(area->data());
        uint32_t index = static_cast<uint32_t>(low - 1);
        if (share_slot_at(t, index).id == id)
            share_free_slot(t, index);
    } catch (...) {
    }
}

uint64_t share_plant(const ShareRecord& record) {
    try {
        auto area = share_table_area();
        if (!area)
            return 0;
        AreaLock lock(*area);
        ShareTable& t = *static_cast<ShareTable*>(area->data());
        uint32_t index = share_find_slot(t, record.dev, record.ino);
        if (index == kShareSlots)
            return 0;
        ShareRecord r = record;
        r.id = new_id(index);
        share_fill_slot(t, index, r);
        return r.id;
    } catch (...) {
        return 0;
    }
}

} // namespace winlayer
