// The descriptors kept in files' extended attributes, remembered per process by (device,
// inode) with the file's change time: a change of the attribute (or a new file on a reused
// inode) moves the change time, so a remembered answer is taken only while it is unchanged.
// Answers read within a few clock ticks of the change time are not remembered, since a second
// change inside the same tick would keep the time.
#pragma once

#include <cstdint>
#include <optional>
#include <sys/stat.h>
#include <time.h>
#include <vector>

namespace winlayer {

// What the attribute of a file held: a descriptor, or nothing (nullopt).
using KeptSd = std::optional<std::vector<uint8_t>>;

// The clock the file system stamps change times with, taken before an attribute is read.
struct timespec sd_cache_clock();
// True with `out` set when the attribute of the file `st` describes was remembered unchanged.
bool sd_cache_find(const struct stat& st, KeptSd& out);
// Remembers what the attribute held when read after `read_at` (sd_cache_clock).
void sd_cache_keep(const struct stat& st, const struct timespec& read_at, const KeptSd& sd);

// The same for the stored attribute bits of a file (nullopt: it has none), by the identity and
// change time of a stat or statx of it.
struct FileStamp {
    uint64_t dev = 0, ino = 0;
    int64_t ctime_sec = 0;
    uint32_t ctime_nsec = 0;
};
bool attr_cache_find(const FileStamp& file, std::optional<uint32_t>& out);
void attr_cache_keep(const FileStamp& file, const struct timespec& read_at,
                     std::optional<uint32_t> attrs);

} // namespace winlayer
