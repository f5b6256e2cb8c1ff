// Shared areas of a machine root (see sharedarea.h).
#include "sharedarea.h"
#include "root.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace winlayer {

// Maps a file per root and name into the process, and builds a lock with wake-up on the head at
// its start; the caller's table follows at a fixed offset. SharedArea::open creates or reuses the
// mapping, and AreaLock then holds the head's mutex while the table is used. A waiter notes the
// generation word, drops the mutex and sleeps on that word; notify only sets a flag, and the bump
// and wake follow once the mutex is released. An AreaLock keeps a plain reference, so its area
// must outlive it.
struct SharedArea::Head {
    uint64_t magic;
    uint64_t bytes;
    pthread_mutex_t mutex;
    uint32_t generation; // a futex word: bumped and woken by notify
    uint32_t reserved;
    uint8_t pad[64];
};

namespace {

constexpr uint64_t kMagic = 0x61657241'4C58ull;

// Sleepers wait on the generation word with a futex rather than a condition variable: a
// process killed while it sleeps leaves nothing behind that could block the others.
void wake_all(SharedArea::Head* h) {
    __atomic_add_fetch(&h->generation, 1u, __ATOMIC_RELEASE);
    syscall(SYS_futex, &h->generation, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}
constexpr size_t kHeadBytes = 256;
// The table starts at kHeadBytes in every process, so Head may grow only up to that size.
static_assert(sizeof(SharedArea::Head) <= kHeadBytes);

std::mutex& cache_lock() {
    static auto* m = new std::mutex;
    return *m;
}
// An area stays mapped for the life of the process once opened (mapping and unmapping it on
// every call cost more than the work done under its lock); the file's identity is kept so that
// a root removed and made again at the same path is mapped afresh.
struct Cached {
    std::shared_ptr<SharedArea> area;
    dev_t dev = 0;
    ino_t ino = 0;
};
std::map<std::string, Cached>& cache() {
    static auto* c = new std::map<std::string, Cached>;
    return *c;
}

// Runs under the file lock taken in open. The magic is stored last, so a head that shows it has
// its mutex ready.
void init_head(SharedArea::Head* h, size_t bytes) {
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&h->mutex, &ma);
    pthread_mutexattr_destroy(&ma);
    h->bytes = bytes;
    h->generation = 0;
    __atomic_store_n(&h->magic, kMagic, __ATOMIC_RELEASE);
}

} // namespace

std::shared_ptr<SharedArea> SharedArea::open(const std::string& name, size_t bytes) {
    std::string root = machine_root();
    std::string key = root + '\n' + name;
    std::lock_guard<std::mutex> g(cache_lock());
    auto& slot = cache()[key];
    std::string dir = root + "/run";
    std::string path = dir + "/" + name + ".shm";
    // Path and inode must both match: a file deleted and made again has the same path, but the old
    // mapping would no longer be shared with processes that open the new one.
    struct stat seen {};
    if (slot.area && ::stat(path.c_str(), &seen) == 0 && seen.st_dev == slot.dev &&
        seen.st_ino == slot.ino)
        return slot.area;
    if (!make_dirs(dir))
        return nullptr;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    size_t total = kHeadBytes + bytes;
    // Keeps two processes from sizing the file and initialising the mutex at the same time; it is
    // held until the magic is in place.
    flock(fd, LOCK_EX);
    struct stat st {};
    // Only a file that is too short is extended, and the added bytes read as zero. A larger one
    // keeps its size.
    bool fresh = fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) < total;
    if (fresh && ftruncate(fd, static_cast<off_t>(total)) != 0) {
        flock(fd, LOCK_UN);
        ::close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        flock(fd, LOCK_UN);
        ::close(fd);
        return nullptr;
    }
    auto* head = static_cast<Head*>(p);
    if (__atomic_load_n(&head->magic, __ATOMIC_ACQUIRE) != kMagic)
        init_head(head, bytes);
    flock(fd, LOCK_UN);
    ::close(fd);
    std::shared_ptr<SharedArea> area(new SharedArea);
    area->head_ = head;
    area->data_ = static_cast<uint8_t*>(p) + kHeadBytes;
    area->mapped_ = total;
    slot = Cached{area, st.st_dev, st.st_ino};
    return area;
}

SharedArea::~SharedArea() {
    if (head_)
        munmap(head_, mapped_);
}

AreaLock::AreaLock(SharedArea& area) : area_(area) {
    int rc = pthread_mutex_lock(&area_.head_->mutex);
    // The previous owner died holding the mutex. Without this call the next unlock would make it
    // permanently unusable. The table may still hold that owner's half-done change.
    if (rc == EOWNERDEAD)
        pthread_mutex_consistent(&area_.head_->mutex);
}

AreaLock::~AreaLock() {
    // Unlocking comes first so that woken sleepers do not run straight into a held mutex.
    pthread_mutex_unlock(&area_.head_->mutex);
    if (notify_)
        wake_all(area_.head_);
}

void AreaLock::notify() {
    notify_ = true;
}

void AreaLock::wait(int64_t ms) {
    // Read under the lock: with no notify pending, a later bump makes FUTEX_WAIT find another
    // value and return at once instead of sleeping through the change.
    uint32_t seen = __atomic_load_n(&area_.head_->generation, __ATOMIC_ACQUIRE);
    pthread_mutex_unlock(&area_.head_->mutex);
    // A pending notify is sent before sleeping, as the destructor would deliver it only after the
    // wait.
    if (notify_) {
        wake_all(area_.head_);
        notify_ = false;
        seen = __atomic_load_n(&area_.head_->generation, __ATOMIC_ACQUIRE);
    }
    if (ms < 0)
        ms = 0;
    timespec ts{};
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000;
    // The result is ignored, so a wake, a time-out and a signal look alike; callers must check
    // their condition again. The time is relative: 1500 ms is 1 s and 500000000 ns.
    syscall(SYS_futex, &area_.head_->generation, FUTEX_WAIT, seen, &ts, nullptr, 0);
    int rc = pthread_mutex_lock(&area_.head_->mutex);
    if (rc == EOWNERDEAD)
        pthread_mutex_consistent(&area_.head_->mutex);
}

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t test_time(const char* key, int64_t normal_ms) {
    const char* v = std::getenv("WINLAYER_TEST_TIMES");
    if (!v)
        return normal_ms;
    std::string s = v;
    std::string k = std::string(key) + "=";
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find(',', pos);
        if (end == std::string::npos)
            end = s.size();
        // With "a=5,b=7" and key "b", the entry at 0 fails and the one at 4 matches, giving 7 if
        // normal_ms is above 7.
        if (s.compare(pos, k.size(), k) == 0) {
            long long ms = std::strtoll(s.c_str() + pos + k.size(), nullptr, 10);
            if (ms >= 0 && ms < normal_ms)
                return ms;
        }
        pos = end + 1;
    }
    return normal_ms;
}

} // namespace winlayer
