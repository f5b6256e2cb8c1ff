// The machine root's table of open files, shared by its processes through flock.
#include "sharing.h"

#include "proclist.h"
#include "root.h"

#include <atomic>
#include <climits>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace winlayer {
namespace {

// Enforces Windows share modes between processes through a table file under the machine root.
// share_acquire maps the wanted access, drops records of dead processes, tests the rest for the
// same device and inode, and appends its own record; share_release rewrites the table without it.
// Each change reads, filters and rewrites under one LockedTable, so two processes cannot both pass
// the test before either is recorded. The id from share_acquire is what links an open to its later
// release, and 0 means nothing was recorded.
constexpr DWORD kReadBits = FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD kWriteBits = FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr DWORD kSharedBits = kReadBits | kWriteBits | DELETE;

// An entry counts while its process does, by the root's one liveness rule: a zombie that
// nobody has reaped yet holds nothing.
bool alive(const ShareRecord& r) {
    // The range test must precede the cast, which could turn a large stored pid negative. The
    // start time tells a reused pid from the process that made the record.
    return r.pid <= uint32_t(INT32_MAX) && process_alive(int32_t(r.pid), r.start_time);
}

uint64_t new_id() {
    static std::atomic<uint64_t> counter{0};
    thread_local std::mt19937_64 rng(std::random_device{}());
    // Random upper 44 bits and a 20-bit counter; the final OR with 1 keeps the id from being 0,
    // which means no record.
    return (rng() & ~0xFFFFFULL) | ((++counter) & 0xFFFFF) | 1;
}

// Sharing must hold both ways: the existing open has to permit the new access, and the new open
// has to permit the existing one. With a reader that shares only FILE_SHARE_READ, a new writer
// fails the first test whatever it shares itself.
bool conflicts(const ShareRecord& e, DWORD access, DWORD share) {
    if (((access & kReadBits) && !(e.share & FILE_SHARE_READ)) ||
        ((access & kWriteBits) && !(e.share & FILE_SHARE_WRITE)) ||
        ((access & DELETE) && !(e.share & FILE_SHARE_DELETE)))
        return true;
    return ((e.access & kReadBits) && !(share & FILE_SHARE_READ)) ||
           ((e.access & kWriteBits) && !(share & FILE_SHARE_WRITE)) ||
           ((e.access & DELETE) && !(share & FILE_SHARE_DELETE));
}

// The locked table file for the duration of one change.
class LockedTable {
public:
    LockedTable() {
        std::string path = machine_root() + "/openfiles";
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~LockedTable() {
        if (fd_ >= 0)
            close(fd_); // releases the lock
    }
    bool ok() const { return fd_ >= 0; }
    std::vector<ShareRecord> read() {
        std::vector<ShareRecord> out;
        off_t size = lseek(fd_, 0, SEEK_END);
        if (size <= 0)
            return out;
        // The division drops an incomplete record at the end of the file.
        out.resize(static_cast<size_t>(size) / sizeof(ShareRecord));
        ssize_t n = pread(fd_, out.data(), out.size() * sizeof(ShareRecord), 0);
        out.resize(n > 0 ? static_cast<size_t>(n) / sizeof(ShareRecord) : 0);
        return out;
    }
    bool write(const std::vector<ShareRecord>& records) {
        size_t bytes = records.size() * sizeof(ShareRecord);
        if (bytes && pwrite(fd_, records.data(), bytes, 0) != static_cast<ssize_t>(bytes))
            return false;
        // Pruning can shorten the table, so the old tail is cut; otherwise its records would be
        // read again.
        return ftruncate(fd_, static_cast<off_t>(bytes)) == 0;
    }

private:
    int fd_ = -1;
};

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
    // Generic bits are expanded first, since the mask would discard them: GENERIC_READ becomes
    // FILE_GENERIC_READ, of which FILE_READ_DATA remains.
    access = map_file_access(access) & kSharedBits;
    if (!access)
        return 0;
    try {
        LockedTable table;
        if (!table.ok()) // no machine root to share through: the open goes unrecorded
            return 0;
        std::vector<ShareRecord> records = table.read(), kept;
        kept.reserve(records.size() + 1);
        for (const ShareRecord& r : records) {
            if (r.id == 0 || !alive(r))
                continue;
            // The pid is not compared, so an earlier open by this same process can conflict too.
            if (r.dev == static_cast<uint64_t>(dev) && r.ino == static_cast<uint64_t>(ino) &&
                conflicts(r, access, share))
                return ERROR_SHARING_VIOLATION;
            kept.push_back(r);
        }
        ShareRecord mine{};
        mine.dev = static_cast<uint64_t>(dev);
        mine.ino = static_cast<uint64_t>(ino);
        mine.id = new_id();
        mine.start_time = self_start_time();
        mine.pid = static_cast<uint32_t>(getpid());
        mine.access = access;
        mine.share = share & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        kept.push_back(mine);
        if (!table.write(kept))
            return ERROR_WRITE_FAULT;
        id = mine.id;
        return 0;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

void share_release(uint64_t id) {
    if (!id)
        return;
    try {
        LockedTable table;
        if (!table.ok())
            return;
        std::vector<ShareRecord> records = table.read(), kept;
        // Also prunes dead processes' records, as share_acquire does.
        for (const ShareRecord& r : records)
            if (r.id != 0 && r.id != id && alive(r))
                kept.push_back(r);
        table.write(kept);
    } catch (...) {
    }
}

} // namespace winlayer
