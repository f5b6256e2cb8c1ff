// Share modes between every process of one machine root: a table of open files in the shared
// area "openfiles" (sharedarea.h), hashed by (device, inode) into shards, read and changed
// under the area's lock, so an open and a close cost no file-system call when nobody else
// holds the file. Entries of processes that are gone by process_alive (proclist.h) are dropped
// where they are met.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <sys/types.h>

namespace winlayer {

// One open of a file as the table keeps it (48 bytes, little-endian host order).
struct ShareRecord {
    uint64_t dev;
    uint64_t ino;
    uint64_t id;         // unique per open, its slot in the low bits; 0 marks a free slot
    uint64_t start_time; // the owner's start time (clock ticks since boot, /proc/<pid>/stat)
    uint32_t pid;
    uint32_t access; // FILE_READ_DATA / FILE_WRITE_DATA / FILE_APPEND_DATA / DELETE bits
    uint32_t share;  // FILE_SHARE_* bits
    uint32_t reserved;
};
static_assert(sizeof(ShareRecord) == 48);
static_assert(offsetof(ShareRecord, id) == 16 && offsetof(ShareRecord, pid) == 32 &&
              offsetof(ShareRecord, share) == 40);

// Generic rights mapped to the file-specific ones.
DWORD map_file_access(DWORD access);

// Records an open of (dev, ino) with the given access and share mode after checking it against
// the other opens. 0 with `id` set (0 when the access takes no part in sharing), or
// ERROR_SHARING_VIOLATION, ERROR_TOO_MANY_OPEN_FILES when the table is full, or another error
// code when the table cannot be used.
DWORD share_acquire(dev_t dev, ino_t ino, DWORD access, DWORD share, uint64_t& id);
// Forgets an open recorded by share_acquire (no-op for id 0).
void share_release(uint64_t id);

// Puts a record as another process may have left it into the table and returns the id it was
// given (0 when the table is full or cannot be used); for the tests of the liveness rule.
uint64_t share_plant(const ShareRecord& record);

} // namespace winlayer
