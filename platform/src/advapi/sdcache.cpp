// A small direct-mapped table of file descriptors per process (see sdcache.h).
#include "sdcache.h"

#include <array>
#include <mutex>

namespace winlayer {
namespace {

// Both tables have this many slots. A file has exactly one possible slot, so two files that hash
// alike displace each other and nothing needs evicting.
constexpr size_t kSdEntries = 4096;
// A change this close before the read could be followed by another inside the same tick.
constexpr int64_t kSdSettledNs = 20'000'000;

struct SdEntry {
    bool used = false;
    uint64_t dev = 0, ino = 0;
    struct timespec ctime {};
    KeptSd sd;
};

struct SdCache {
    std::mutex lock;
    std::array<SdEntry, kSdEntries> entries;
};

SdCache& sd_cache() {
    static auto* c = new SdCache; // kept past exit: handles may close in other destructors
    return *c;
}

size_t sd_slot_of(const struct stat& st) {
    uint64_t h = (uint64_t(st.st_ino) ^ (uint64_t(st.st_dev) * 0x9E3779B97F4A7C15ull)) *
                 0xBF58476D1CE4E5B9ull;
    // The upper half of the product picks the slot, because multiplication carries the influence
    // of low input bits upward, while the low bits of a product depend on the low input bits
    // alone.
    return static_cast<size_t>(h >> 32) % kSdEntries;
}

int64_t sd_ns_of(const struct timespec& t) {
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct AttrEntry {
    bool used = false;
    FileStamp file;
    std::optional<uint32_t> attrs;
};
struct AttrCache {
    std::mutex lock;
    std::array<AttrEntry, kSdEntries> entries;
};
AttrCache& attr_cache() {
    static auto* c = new AttrCache;
    return *c;
}

size_t attr_slot_of(const FileStamp& f) {
    uint64_t h = (f.ino ^ (f.dev * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(h >> 32) % kSdEntries;
}

bool attr_same_file(const FileStamp& a, const FileStamp& b) {
    return a.dev == b.dev && a.ino == b.ino && a.ctime_sec == b.ctime_sec &&
           a.ctime_nsec == b.ctime_nsec;
}

} // namespace

bool attr_cache_find(const FileStamp& file, std::optional<uint32_t>& out) {
    AttrCache& c = attr_cache();
    std::lock_guard<std::mutex> g(c.lock);
    const AttrEntry& e = c.entries[attr_slot_of(file)];
    // The slot may hold another file with the same hash, so identity and change time are compared
    // before the answer is used. An entry holding nullopt is still a hit: it returns true with
    // `out` empty.
    if (!e.used || !attr_same_file(e.file, file))
        return false;
    out = e.attrs;
    return true;
}

void attr_cache_keep(const FileStamp& file, const struct timespec& read_at,
                     std::optional<uint32_t> attrs) {
    // With a change at 5.000 s, a read at 5.010 s gives 10 ms and is dropped, while a read at
    // 5.500 s gives 500 ms and is kept. A change time ahead of the clock gives a negative age and
    // is dropped too.
    int64_t age = sd_ns_of(read_at) - (file.ctime_sec * 1'000'000'000 + file.ctime_nsec);
    if (age < kSdSettledNs)
        return;
    AttrCache& c = attr_cache();
    std::lock_guard<std::mutex> g(c.lock);
    AttrEntry& e = c.entries[attr_slot_of(file)];
    e.used = true;
    e.file = file;
    e.attrs = attrs;
}

struct timespec sd_cache_clock() {
    struct timespec t {};
    clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return t;
}

bool sd_cache_find(const struct stat& st, KeptSd& out) {
    // Copying the vector out can run out of memory. The exception becomes a miss, and the caller
    // then reads the attribute itself.
    try {
        SdCache& c = sd_cache();
        std::lock_guard<std::mutex> g(c.lock);
        const SdEntry& e = c.entries[sd_slot_of(st)];
        if (!e.used || e.dev != uint64_t(st.st_dev) || e.ino != uint64_t(st.st_ino) ||
            e.ctime.tv_sec != st.st_ctim.tv_sec || e.ctime.tv_nsec != st.st_ctim.tv_nsec)
            return false;
        out = e.sd;
        return true;
    } catch (...) {
        return false;
    }
}

void sd_cache_keep(const struct stat& st, const struct timespec& read_at, const KeptSd& sd) {
    int64_t age = sd_ns_of(read_at) - sd_ns_of(st.st_ctim);
    if (age < kSdSettledNs) // changed just now, or a change time in the future
        return;
    try {
        SdCache& c = sd_cache();
        std::lock_guard<std::mutex> g(c.lock);
        SdEntry& e = c.entries[sd_slot_of(st)];
        e.used = true;
        e.dev = uint64_t(st.st_dev);
        e.ino = uint64_t(st.st_ino);
        e.ctime = st.st_ctim;
        e.sd = sd;
    } catch (...) {
    }
}

} // namespace winlayer
