// The machine root's kernel-object namespace in POSIX shared memory (see objects.h).
//
// Wake-ups use one futex word in the segment (a sequence number bumped under the lock on every
// change) rather than a process-shared pthread condition variable: a waiter killed inside
// pthread_cond_wait can leave the condition variable's group counters so that later
// broadcasts block, while a killed futex waiter leaves nothing behind.
#include "objects.h"

#include "advapi/identity.h"
#include "objects_layout.h"
#include "kernel/proclist.h"
#include "textconv.h"
#include "root.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

namespace winlayer {
namespace {

constexpr uint64_t kMagic = kNamespaceMagic;
constexpr uint32_t kVersion = kNamespaceVersion;
constexpr uint32_t kSlotAbandoned = 1u << 8; // mutex: the owner died; the next taker is told
using Header = NamespaceHeader;
constexpr size_t kHeaderBytes = kNamespaceHeaderBytes;
constexpr size_t kSegmentBytes = kNamespaceSegmentBytes;
// Header::lock is raw storage that mutex() reinterprets as a pthread_mutex_t, so the build must
// stop if the library's type would not fit in it.
static_assert(sizeof(pthread_mutex_t) <= sizeof(Header::lock));

// Xors in each byte and multiplies, wrapping modulo 2^64. The result names the shared segment, so
// every process must compute it identically: changing a constant would send new processes to a
// different segment.
uint64_t fnv64(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

uint32_t name_hash(const std::string& s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s)
        h = (h ^ c) * 16777619u;
    // Setting the low bit keeps the result from ever being 0, the value stored for free and
    // unnamed slots. It can make two hashes equal (0x10 and 0x11 both give 0x11), which find_named
    // settles by comparing the names themselves.
    return h | 1u;
}

std::string segment_name(const std::string& root) { // of a canonical root
    char buf[64];
    // The prefix is 10 characters and the hash is padded to 16 hex digits, so the name is 26
    // characters long and fits the buffer.
    std::snprintf(buf, sizeof buf, "/winlayer-%016llx", (unsigned long long)fnv64(root));
    return buf;
}

// Resolves symbolic links and relative parts so that different spellings of one directory lead to
// one segment. When realpath fails, for example because the directory does not exist, the spelling
// given is used unchanged.
std::string canonical_root(const std::string& root) {
    char* real = ::realpath(root.c_str(), nullptr);
    if (!real)
        return root;
    std::string s = real;
    std::free(real);
    return s;
}

// Milliseconds on the monotonic clock, used for wait deadlines so that setting the wall clock
// neither shortens nor prolongs a timeout.
int64_t mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The kernel sleeps only if the word still equals seen, so a change made after the caller read it
// returns at once. The private flag is left out because waiters are in different processes. The
// result is ignored: wake, timeout and signal all lead the caller to check again. 1500 ms becomes
// 1 s and 500000000 ns.
void futex_wait(uint32_t* word, uint32_t seen, int64_t ms) {
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000};
    syscall(SYS_futex, word, FUTEX_WAIT, seen, &ts, nullptr, 0);
}

void futex_wake_all(uint32_t* word) {
    // Wakes everyone, since one word serves every slot: waking a single thread could pick one that
    // waits for a different object.
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Both tables are indexed by SlotKind and live in each process's own memory, because a function
// pointer from one process means nothing in another. A null entry means the kind has no hook.
void (*g_cleanup[8])(const SlotRecord&) = {};
bool (*g_check[8])(const SlotRecord&) = {};

} // namespace

// One process's mapping of the segment plus its private bookkeeping. Whatever is reached through
// base is shared with other processes, while holds and proc_index describe only this one.
class Namespace {
public:
    std::string root;
    std::string shm_name;
    // The process that opened this mapping. Comparing it with current_pid() shows whether the
    // object was merely inherited through fork.
    int32_t pid = 0;
    uint8_t* base = nullptr;
    int32_t proc_index = -1; // our entry in procs, under the lock
    // This process's claim on a slot: holder is the index of its single entry in the shared holder
    // table, count the number of local references that share that entry.
    struct Hold {
        uint32_t holder;
        uint32_t count;
    };
    std::unordered_map<int32_t, Hold> holds; // under the lock

    ~Namespace() {
        if (base)
            munmap(base, kSegmentBytes);
    }
    Header& hdr() { return *reinterpret_cast<Header*>(base); }
    SlotRecord& slot(int32_t i) { return reinterpret_cast<SlotRecord*>(base + kHeaderBytes)[i]; }
    pthread_mutex_t* mutex() { return reinterpret_cast<pthread_mutex_t*>(hdr().lock); }

    void lock() {
        int rc = pthread_mutex_lock(mutex());
        // EOWNERDEAD still means the lock was acquired. Unlocking without marking the mutex
        // consistent would make it permanently unusable for every process.
        if (rc == EOWNERDEAD)
            pthread_mutex_consistent(mutex()); // a holder died mid-update; keep going
    }
    void unlock() { pthread_mutex_unlock(mutex()); }

    // --- under the lock ---
    void free_slot(int32_t i);
    bool ensure_proc();
    bool add_hold(int32_t i);
    void drop_hold(int32_t i);
    void collect_dead();
    // True when slot i holds what its kind says (kind, descriptor length, a terminated name,
    // the kind's own check); drop_inconsistent takes its name away and frees it when no
    // process holds it.
    bool consistent(int32_t i);
    void drop_inconsistent(int32_t i);
    int32_t find_named(const std::string& name);
    int32_t alloc_slot();
};

namespace {

struct NsCache {
    std::mutex lock;
    std::shared_ptr<Namespace> ns;
    // The machine root as spelled by machine_root(), whereas ns->root is the canonical form.
    // Keeping the spelling lets a cache hit skip realpath.
    std::string root;
};
NsCache& ns_cache() {
    static NsCache* c = new NsCache; // process-wide, outlives static destructors
    return *c;
}

// Must run under the file lock taken by open_namespace. The magic is stored last, so if a process
// dies partway through, the next opener finds no magic and initializes again.
bool init_segment(uint8_t* base) {
    Header& h = *reinterpret_cast<Header*>(base);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    // With a robust mutex, the next locker gets EOWNERDEAD when the holder dies, instead of
    // blocking forever.
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(h.lock), &a);
    pthread_mutexattr_destroy(&a);
    if (rc != 0)
        return false;
    h.version = kVersion;
    h.slot_count = kMaxObjects;
    h.next_serial = 1;
    __atomic_store_n(&h.magic, kMagic, __ATOMIC_RELEASE);
    return true;
}

// Maps the segment, creating and initializing it if needed. Returns null on any failure or version
// mismatch; a mapping already made is then undone by the Namespace destructor.
std::shared_ptr<Namespace> open_namespace(const std::string& root) {
    auto ns = std::make_shared<Namespace>();
    ns->root = root;
    ns->shm_name = segment_name(root);
    ns->pid = current_pid();
    int fd = shm_open(ns->shm_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    bool ok = false;
    // The file lock lets one process at a time size and initialize the segment. Without it, two
    // openers could both see it empty, and one could reinitialize a mutex the other had already
    // locked.
    if (flock(fd, LOCK_EX) == 0) {
        struct stat st;
        // Only an empty segment, which is extended here, or one of exactly the expected size is
        // accepted. Touching a mapping beyond the end of a shorter object would raise SIGBUS.
        if (fstat(fd, &st) == 0 &&
            (st.st_size == off_t(kSegmentBytes) ||
             (st.st_size == 0 && ftruncate(fd, off_t(kSegmentBytes)) == 0))) {
            void* p = mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) {
                ns->base = static_cast<uint8_t*>(p);
                Header& h = ns->hdr();
                if (__atomic_load_n(&h.magic, __ATOMIC_ACQUIRE) == kMagic)
                    ok = h.version == kVersion;
                else
                    ok = init_segment(ns->base);
            }
        }
        flock(fd, LOCK_UN);
    }
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    return ok ? ns : nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Process identity

namespace {
// Cached process id; 0 means not read yet. The fork handler resets it in the child.
std::atomic<int32_t> g_pid{0};
void forget_pid() {
    g_pid.store(0, std::memory_order_relaxed);
}
} // namespace

int32_t current_pid() {
    int32_t p = g_pid.load(std::memory_order_relaxed);
    if (p == 0) {
        // The handler is registered before the first id is cached, so a forked child cannot keep
        // its parent's id.
        static const bool hooked = [] {
            pthread_atfork(nullptr, nullptr, forget_pid);
            return true;
        }();
        (void)hooked;
        p = getpid();
        g_pid.store(p, std::memory_order_relaxed);
    }
    return p;
}

int32_t current_tid() {
    static thread_local int32_t tid = 0;
    // The process in which tid was read. After a fork the child's thread-local copy still has the
    // parent's values, and the mismatch forces a new read.
    static thread_local int32_t tid_pid = 0;
    int32_t me = current_pid();
    if (tid_pid != me) { // a forked child's thread gets its own id
        tid = int32_t(syscall(SYS_gettid));
        tid_pid = me;
    }
    return tid;
}

namespace {
// This process's start time as a mutex owner records it, read once per process (a forked child
// reads its own): taking a mutex makes no system call for it.
uint64_t owner_start_time() {
    static std::atomic<int32_t> for_pid{0};
    static std::atomic<uint64_t> start{0};
    const int32_t me = current_pid();
    // The acquire load pairs with the release store below: a thread that sees its own pid here
    // also sees the start time stored before it. Threads that race through the branch store the
    // same value.
    if (for_pid.load(std::memory_order_acquire) != me) {
        start.store(self_start_time(), std::memory_order_relaxed);
        for_pid.store(me, std::memory_order_release);
    }
    return start.load(std::memory_order_relaxed);
}
} // namespace

int64_t filetime_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Counts 100 ns units since 1601; 11644473600 is the number of seconds from 1601 to 1970. Unix
    // time 0 therefore gives 116444736000000000.
    return (int64_t(ts.tv_sec) + 11644473600ll) * 10000000ll + ts.tv_nsec / 100;
}

// ---------------------------------------------------------------------------------------------
// Namespace internals (all under the lock)

void Namespace::free_slot(int32_t i) {
    // The cleanup hook runs first because it needs the record's contents. Setting kinds[i] to 0 is
    // what makes the slot available to alloc_slot.
    SlotRecord& s = slot(i);
    uint32_t k = s.kind;
    if (k < 8 && g_cleanup[k])
        g_cleanup[k](s);
    hdr().kinds[i] = 0;
    hdr().name_hash[i] = 0;
    // Clears the fields that precede name and the first 8 bytes of name, which leaves it empty,
    // without wiping the whole record.
    std::memset(&s, 0, offsetof(SlotRecord, name) + 8);
    s.sd_len = 0;
}

// Registers this process in the shared table so that others can tell whose holds are whose. The
// remembered index counts only while that entry still has our pid; a full table fails with
// ERROR_NOT_ENOUGH_MEMORY.
bool Namespace::ensure_proc() {
    Header& h = hdr();
    if (proc_index >= 0 && h.procs[proc_index].pid == pid)
        return true;
    // The start time tells this process apart from a later one that is given the same pid.
    uint64_t start = self_start_time();
    for (uint32_t i = 0; i < kMaxNamespaceProcesses; ++i) {
        if (h.procs[i].pid == 0) {
            h.procs[i] = ProcEntry{pid, 0, start};
            proc_index = int32_t(i);
            return true;
        }
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
}

// Only the first hold on a slot takes a shared holder entry and raises refs; further ones raise a
// local count. Three references in one process give refs 1 and count 3, and collect_dead can
// release them all through the one entry.
bool Namespace::add_hold(int32_t i) {
    auto it = holds.find(i);
    if (it != holds.end()) {
        ++it->second.count;
        return true;
    }
    if (!ensure_proc())
        return false;
    Header& h = hdr();
    for (uint32_t n = 0; n < kMaxHolderEntries; ++n) {
        // The search starts after the entry taken last and wraps round. Entries store the slot
        // index plus one, so a zeroed entry is free and slot 0 is recorded as 1.
        uint32_t e = (h.holder_hint + n) % kMaxHolderEntries;
        if (h.holders[e].slot_plus1 == 0) {
            h.holders[e] = HolderEntry{i + 1, proc_index};
            h.holder_hint = e + 1;
            ++h.procs[proc_index].holders;
            ++slot(i).refs;
            holds.emplace(i, Hold{e, 1});
            return true;
        }
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
}

// Reverses add_hold. Only the last local reference gives the shared entry back, and the slot is
// freed when no process refers to it any more. Dropping a slot that is not held does nothing.
void Namespace::drop_hold(int32_t i) {
    auto it = holds.find(i);
    if (it == holds.end())
        return;
    if (--it->second.count > 0)
        return;
    Header& h = hdr();
    HolderEntry& e = h.holders[it->second.holder];
    // refs is lowered only if the entry still names this slot and this process, so an entry that
    // has since passed to another holder is not released by mistake.
    if (e.slot_plus1 == i + 1 && e.proc == proc_index) {
        e = HolderEntry{0, 0};
        if (proc_index >= 0 && h.procs[proc_index].holders > 0)
            --h.procs[proc_index].holders;
        SlotRecord& s = slot(i);
        if (s.refs > 0 && --s.refs == 0)
            free_slot(i);
    }
    holds.erase(it);
}

// Releases what dead processes held. Lookup, creation and enumeration call it first, so an object
// whose last holder was killed is gone before its name is searched for.
void Namespace::collect_dead() {
    Header& h = hdr();
    bool dead[kMaxNamespaceProcesses] = {};
    bool any = false;
    for (uint32_t p = 0; p < kMaxNamespaceProcesses; ++p) {
        const ProcEntry& pe = h.procs[p];
        if (pe.pid == 0 || int32_t(p) == proc_index || process_alive(pe.pid, pe.start))
            continue;
        dead[p] = true;
        any = true;
    }
    if (!any)
        return;
    // One pass over every holder entry, whatever the dead entries' counts say: entries of dead
    // processes go, and so do entries that name no process at all.
    for (uint32_t e = 0; e < kMaxHolderEntries; ++e) {
        HolderEntry& he = h.holders[e];
        if (he.slot_plus1 == 0 || he.proc == proc_index)
            continue;
        int32_t p = he.proc;
        if (p >= 0 && uint32_t(p) < kMaxNamespaceProcesses && !dead[p] && h.procs[p].pid != 0)
            continue;
        int32_t slot_plus1 = he.slot_plus1;
        he = HolderEntry{0, 0};
        // The index comes from shared memory, so it is checked before it is used to address a
        // slot.
        if (slot_plus1 < 1 || uint32_t(slot_plus1) > kMaxObjects)
            continue; // names no slot: nothing to release
        SlotRecord& s = slot(slot_plus1 - 1);
        if (s.refs > 0 && --s.refs == 0)
            free_slot(slot_plus1 - 1);
    }
    // Process entries are cleared last. If they were freed first and this process died during the
    // sweep, a new process could take an entry that a dead one's holders still pointed to.
    for (uint32_t p = 0; p < kMaxNamespaceProcesses; ++p)
        if (dead[p])
            h.procs[p] = ProcEntry{0, 0, 0};
}

// The kind is kept in both the header array and the record, and the two must agree. For the
// descriptor, 20 bytes is the size of the fixed self-relative header, and sd[3] is the high byte
// of its little-endian control word.
bool Namespace::consistent(int32_t i) {
    const SlotRecord& s = slot(i);
    uint8_t k = hdr().kinds[i];
    if (k == 0 || k > uint8_t(SlotKind::Thread) || s.kind != k || s.sd_len > kMaxSecurityBytes)
        return false;
    // A stored descriptor is self-relative (revision 1, SE_SELF_RELATIVE): anything else would
    // be read as pointers.
    if (s.sd_len != 0 && (s.sd_len < 20 || s.sd[0] != 1 || !(s.sd[3] & 0x80)))
        return false;
    // The stored length must equal the distance to the first terminator. find_named relies on this
    // when it compares name_len bytes.
    if (s.flags & kSlotNamed) {
        const void* nul = std::memchr(s.name, 0, kSlotNameBytes);
        if (!nul || s.name_len == 0 || s.name_len != size_t(static_cast<const char*>(nul) - s.name))
            return false;
    }
    return !g_check[k] || g_check[k](s);
}

void Namespace::drop_inconsistent(int32_t i) {
    SlotRecord& s = slot(i);
    Header& h = hdr();
    // No longer found by name; the processes holding it keep it until they close it.
    s.flags &= ~kSlotNamed;
    s.name[0] = 0;
    s.name_len = 0;
    h.name_hash[i] = 0;
    // The holder table is searched instead of reading s.refs, because the record has just been
    // found inconsistent.
    for (uint32_t e = 0; e < kMaxHolderEntries; ++e)
        if (h.holders[e].slot_plus1 == i + 1)
            return;
    // Held by nobody: the slot is free again, its contents are not followed.
    h.kinds[i] = 0;
    // Cleared directly and not through free_slot, whose cleanup hook would act on the bad
    // contents.
    std::memset(&s, 0, offsetof(SlotRecord, name) + 8);
}

// Filters on the kind and hash arrays in the header before looking at a slot, and checks the
// record before reading its name. Bad records met on the way are dropped. Returns -1 without
// setting an error; that is left to the callers.
int32_t Namespace::find_named(const std::string& name) {
    Header& h = hdr();
    uint32_t hash = name_hash(name);
    for (uint32_t i = 0; i < kMaxObjects; ++i) {
        if (h.kinds[i] == 0 || h.name_hash[i] != hash || !(slot(int32_t(i)).flags & kSlotNamed))
            continue;
        if (!consistent(int32_t(i))) {
            drop_inconsistent(int32_t(i));
            continue;
        }
        const SlotRecord& s = slot(int32_t(i));
        if (s.name_len == name.size() && std::memcmp(s.name, name.data(), name.size()) == 0)
            return int32_t(i);
    }
    return -1;
}

// Searches from the slot after the last one given out, wrapping round. The slot is not marked as
// used here: the caller must set kinds[i] before releasing the lock, or another process could be
// given the same one.
int32_t Namespace::alloc_slot() {
    Header& h = hdr();
    for (uint32_t n = 0; n < kMaxObjects; ++n) {
        uint32_t i = (h.slot_hint + n) % kMaxObjects;
        if (h.kinds[i] == 0) {
            h.slot_hint = i + 1;
            return int32_t(i);
        }
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Public interface

std::string namespace_segment_name(const std::string& root) {
    return segment_name(canonical_root(root));
}

std::shared_ptr<Namespace> current_namespace() {
    NsCache& c = ns_cache();
    std::string root = machine_root();
    std::lock_guard<std::mutex> g(c.lock);
    // The pid test makes a forked child open a Namespace of its own, with an empty hold table,
    // instead of using its parent's.
    if (c.ns && c.root == root && c.ns->pid == current_pid())
        return c.ns;
    auto ns = open_namespace(canonical_root(root));
    if (!ns) {
        // Every reason for failing to open, a version mismatch included, is reported as this one
        // error.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    c.ns = ns;
    c.root = root;
    return ns;
}

void remove_namespace(const std::string& root) {
    std::string name = segment_name(canonical_root(root));
    // Opened without O_CREAT, so removing a namespace that does not exist creates nothing.
    int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size == off_t(kSegmentBytes)) {
            void* p = mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) {
                // Backings of mappings still open somewhere go with the namespace.
                auto* h = static_cast<Header*>(p);
                auto* slots =
                    reinterpret_cast<SlotRecord*>(static_cast<uint8_t*>(p) + kHeaderBytes);
                if (h->magic == kMagic)
                    for (uint32_t i = 0; i < kMaxObjects; ++i)
                        if (h->kinds[i] == uint8_t(SlotKind::Mapping) &&
                            g_cleanup[uint32_t(SlotKind::Mapping)])
                            g_cleanup[uint32_t(SlotKind::Mapping)](slots[i]);
                munmap(p, kSegmentBytes);
            }
        }
        close(fd);
    }
    // Only the name goes away. Processes that have the segment mapped keep using it, while the
    // next opener creates a new one.
    shm_unlink(name.c_str());
    NsCache& c = ns_cache();
    std::lock_guard<std::mutex> g(c.lock);
    // The cached namespace is dropped as well, or this process would go on using the unlinked
    // segment.
    if (c.ns && c.ns->root == canonical_root(root)) {
        c.ns.reset();
        c.root.clear();
    }
}

NamespaceLock::NamespaceLock(Namespace& ns) : ns_(ns) {
    ns_.lock();
}

// The sequence number is raised before unlocking, so a waiter that read the old value does not
// fall asleep. The wake-up comes after unlocking, so that the woken threads do not immediately
// block on the mutex.
NamespaceLock::~NamespaceLock() {
    Header& h = ns_.hdr();
    bool wake = notify_ && h.waiters > 0;
    if (notify_)
        __atomic_add_fetch(&h.seq, 1, __ATOMIC_SEQ_CST);
    ns_.unlock();
    if (wake)
        futex_wake_all(&h.seq);
}

// Announces pending changes early, for sleep(), which gives up the lock without running the
// destructor. Clearing notify_ keeps the destructor from announcing them again.
void NamespaceLock::publish() {
    if (!notify_)
        return;
    Header& h = ns_.hdr();
    __atomic_add_fetch(&h.seq, 1, __ATOMIC_SEQ_CST);
    if (h.waiters > 0)
        futex_wake_all(&h.seq); // waking under the lock is rare: only before a sleep
    notify_ = false;
}

// Publishing comes first so that our own increment is already included in seen. seen is read under
// the lock, so any later change makes the futex call return at once. The lock is held again on
// return, but slot state may have changed and must be checked afresh.
void NamespaceLock::sleep(int64_t ms) {
    publish();
    Header& h = ns_.hdr();
    uint32_t seen = __atomic_load_n(&h.seq, __ATOMIC_SEQ_CST);
    ns_.unlock();
    futex_wait(&h.seq, seen, ms);
    ns_.lock();
}

SlotRecord& NamespaceLock::slot(int32_t index) {
    return ns_.slot(index);
}

// Records a change to be announced when the lock is released. An index outside the table touches
// no slot but still wakes the waiters.
void NamespaceLock::changed(int32_t index) {
    if (index >= 0 && uint32_t(index) < kMaxObjects)
        ++ns_.slot(index).generation;
    notify_ = true;
}

// Takes over a hold the caller already has, such as one from create_slot or open_slot; it adds
// none itself.
SlotRef::SlotRef(std::shared_ptr<Namespace> ns, int32_t index)
    : ns_(std::move(ns)), index_(index) {}

// Each copy needs a hold of its own because each destructor drops one.
SlotRef::SlotRef(const SlotRef& other) : ns_(other.ns_), index_(other.index_) {
    if (ns_ && index_ >= 0 && ns_->pid == current_pid()) {
        NamespaceLock l(*ns_);
        ns_->add_hold(index_);
    }
}

SlotRef& SlotRef::operator=(SlotRef&& other) noexcept {
    if (this != &other) {
        // Hands the present slot to a temporary, whose destructor drops that hold at the end of
        // the block, once the members refer to the new slot.
        SlotRef old(std::move(*this));
        ns_ = std::move(other.ns_);
        index_ = other.index_;
        other.index_ = -1;
    }
    return *this;
}

// Takes the namespace lock, which is not recursive, so a SlotRef must not be destroyed by a thread
// that already holds a NamespaceLock on the same namespace.
SlotRef::~SlotRef() {
    if (ns_ && index_ >= 0 && ns_->pid == current_pid()) { // a forked child holds nothing
        NamespaceLock l(*ns_);
        ns_->drop_hold(index_);
    }
}

// free_slot calls the hook with the namespace lock held, so a hook must not take that lock itself.
void set_slot_cleanup(SlotKind kind, void (*hook)(const SlotRecord&)) {
    if (uint32_t(kind) < 8)
        g_cleanup[uint32_t(kind)] = hook;
}

// The check also runs under the lock. It is called after the generic tests have passed, and
// returning false makes lookups skip the slot.
void set_slot_check(SlotKind kind, bool (*check)(const SlotRecord&)) {
    if (uint32_t(kind) < 8)
        g_check[uint32_t(kind)] = check;
}

static bool access_granted(SlotRecord& s, ACCESS_MASK desired, const AccessMapping& map) {
    if (s.sd_len > kMaxSecurityBytes) { // find_named drops such slots; never read past sd
        SetLastError(1338);             // ERROR_INVALID_SECURITY_DESCR
        return false;
    }
    // A length of 0 means that the object has no descriptor, which is passed on as null.
    return check_access(s.sd_len ? s.sd : nullptr, s.sd_len, desired, map);
}

SlotCreate create_slot(Namespace& ns, SlotKind kind, const std::string& name,
                       const std::vector<uint8_t>& sd, ACCESS_MASK desired,
                       const AccessMapping& map, const std::function<bool(SlotRecord&)>& init) {
    SlotCreate r;
    // The name limit uses >= because the terminator also needs a byte in the slot.
    if (sd.size() > kMaxSecurityBytes || name.size() >= kSlotNameBytes) {
        SetLastError(sd.size() > kMaxSecurityBytes ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
        return r;
    }
    NamespaceLock l(ns);
    ns.collect_dead();
    if (!name.empty()) {
        int32_t i = ns.find_named(name);
        if (i >= 0) {
            SlotRecord& s = ns.slot(i);
            // Names are shared by all kinds, so an event cannot be created under a name that a
            // mutex already has.
            if (s.kind != uint32_t(kind)) {
                SetLastError(ERROR_INVALID_HANDLE);
                return r;
            }
            if (!access_granted(s, desired, map))
                return r; // 5 from check_access
            if (!ns.add_hold(i))
                return r;
            r.index = i;
            // For an existing object sd and init are ignored; the caller gets a hold on it as it
            // stands.
            r.existed = true;
            return r;
        }
    }
    int32_t i = ns.alloc_slot();
    if (i < 0)
        return r;
    SlotRecord& s = ns.slot(i);
    std::memset(&s, 0, offsetof(SlotRecord, name));
    s.kind = uint32_t(kind);
    // Serials keep counting up, so an object that reuses a slot index still differs from the one
    // before it.
    s.serial = ns.hdr().next_serial++;
    std::memcpy(s.name, name.c_str(), name.size() + 1);
    s.name_len = uint32_t(name.size());
    if (!name.empty())
        s.flags |= kSlotNamed;
    if (!sd.empty())
        std::memcpy(s.sd, sd.data(), sd.size());
    s.sd_len = uint32_t(sd.size());
    ns.hdr().kinds[i] = uint8_t(kind);
    ns.hdr().name_hash[i] = name.empty() ? 0 : name_hash(name);
    if (!ns.add_hold(i)) {
        ns.free_slot(i);
        return r;
    }
    if (init && !init(s)) {
        // Saved because freeing the slot can overwrite the error that init set.
        DWORD e = GetLastError();
        s.kind = 0; // init undid its own work: no cleanup hook
        // Drops the only hold, which takes refs from 1 to 0 and frees the slot.
        ns.drop_hold(i);
        SetLastError(e);
        return r;
    }
    r.index = i;
    return r;
}

// On success the caller owns one hold on the returned slot. Access is checked before the hold is
// taken, so a refused open leaves nothing to undo. An empty name is reported as not found.
int32_t open_slot(Namespace& ns, SlotKind kind, const std::string& name, ACCESS_MASK desired,
                  const AccessMapping& map) {
    NamespaceLock l(ns);
    ns.collect_dead();
    int32_t i = name.empty() ? -1 : ns.find_named(name);
    if (i < 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return -1;
    }
    SlotRecord& s = ns.slot(i);
    if (s.kind != uint32_t(kind)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    if (!access_granted(s, desired, map))
        return -1;
    return ns.add_hold(i) ? i : -1;
}

// Returns the first match with a hold that the caller must release, or -1. pred runs under the
// namespace lock and must not take it. When nothing matches, no error is set.
int32_t find_slot(Namespace& ns, SlotKind kind,
                  const std::function<bool(const SlotRecord&)>& pred) {
    NamespaceLock l(ns);
    ns.collect_dead();
    for (uint32_t i = 0; i < kMaxObjects; ++i) {
        if (ns.hdr().kinds[i] == uint8_t(kind) && ns.consistent(int32_t(i)) &&
            pred(ns.slot(int32_t(i))))
            return ns.add_hold(int32_t(i)) ? int32_t(i) : -1;
    }
    return -1;
}

// fn runs under the lock and no hold is taken, so the record may be used only during the call.
void for_each_slot(Namespace& ns, SlotKind kind, const std::function<void(const SlotRecord&)>& fn) {
    NamespaceLock l(ns);
    ns.collect_dead();
    for (uint32_t i = 0; i < kMaxObjects; ++i)
        if (ns.hdr().kinds[i] == uint8_t(kind) && ns.consistent(int32_t(i)))
            fn(ns.slot(int32_t(i)));
}

std::vector<uint8_t> slot_security(Namespace& ns, int32_t index) {
    NamespaceLock l(ns);
    SlotRecord& s = ns.slot(index);
    // The length is read from shared memory, so it is capped to the size of the array before
    // copying.
    return std::vector<uint8_t>(s.sd, s.sd + std::min<uint32_t>(s.sd_len, kMaxSecurityBytes));
}

// Replaces the descriptor; an empty one sets the length to 0, which means none. The caller must
// hold the slot so that it cannot be reused meanwhile.
bool set_slot_security(Namespace& ns, int32_t index, const std::vector<uint8_t>& sd) {
    if (sd.size() > kMaxSecurityBytes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    NamespaceLock l(ns);
    SlotRecord& s = ns.slot(index);
    if (!sd.empty())
        std::memcpy(s.sd, sd.data(), sd.size());
    s.sd_len = uint32_t(sd.size());
    return true;
}

void signal_slot(Namespace& ns, int32_t index, DWORD exit_code) {
    NamespaceLock l(ns);
    SlotRecord& s = ns.slot(index);
    // The exit code and the signaled state are set under one lock, so a waiter that sees the
    // signal also sees the code. Waiters are woken when l is destroyed.
    s.exit_code = exit_code;
    s.signaled = 1;
    l.changed(index);
}

// ---------------------------------------------------------------------------------------------
// Waits

namespace {

enum class Ready { No, Yes, Abandoned };

// State of one slot for a waiter that started at pulse generation `gen`. Brings timers and
// watched processes up to date and finds dead mutex owners.
Ready check_slot(NamespaceLock& l, SlotRecord& s, int32_t index, uint64_t gen, int64_t& next_due) {
    switch (SlotKind(s.kind)) {
    case SlotKind::Mutex:
        // An unowned mutex is ready. The abandoned flag stays set until take_slot clears it, so
        // the check alone does not use it up.
        if (s.owner_pid == 0)
            return (s.flags & kSlotAbandoned) ? Ready::Abandoned : Ready::Yes;
        if (s.owner_pid == current_pid() && s.owner_tid == current_tid())
            return Ready::Yes;
        // Passing the start time and thread id catches a reused pid as well as an owner thread
        // that ended while its process lives on.
        if (!process_alive(s.owner_pid, s.owner_start, s.owner_tid)) {
            s.owner_pid = 0;
            s.owner_tid = 0;
            s.owner_start = 0;
            s.recursion = 0;
            s.flags |= kSlotAbandoned;
            l.changed(index);
            return Ready::Abandoned;
        }
        return Ready::No;
    case SlotKind::Event:
        // A pulse leaves signaled at 0, so a waiter recognizes one by a generation newer than the
        // start of its wait, with a ticket still left.
        if (s.signaled || (s.pulse_gen > gen && s.pulse_tickets > 0))
            return Ready::Yes;
        return Ready::No;
    case SlotKind::Semaphore:
        return s.count > 0 ? Ready::Yes : Ready::No;
    case SlotKind::Timer:
        if (s.due_time < 0 || s.period_ms < 0) { // never written so: disarm, do not follow
            s.due_time = 0;
            s.period_ms = 0;
        }
        if (s.due_time != 0) {
            int64_t now = filetime_now();
            if (now >= s.due_time) {
                s.signaled = 1;
                if (s.period_ms > 0) {
                    int64_t step = int64_t(s.period_ms) * 10000;
                    // Skips missed periods and keeps the original rhythm. With a 100 ms period
                    // (1000000 units) and a timer 250 ms late, 2500000 / 1000000 + 1 = 3 periods
                    // are added, so the next due time is 50 ms ahead.
                    s.due_time += ((now - s.due_time) / step + 1) * step;
                } else {
                    s.due_time = 0;
                }
                l.changed(index);
            }
            if (s.due_time != 0) {
                int64_t ahead = s.due_time - now;
                // Rounded up so that the sleeper does not wake before the timer is due: 15000
                // units, or 1.5 ms, become 2 ms.
                int64_t ms = ahead / 10000 + (ahead % 10000 != 0);
                if (next_due < 0 || ms < next_due)
                    next_due = ms;
            }
        }
        return s.signaled ? Ready::Yes : Ready::No;
    case SlotKind::Process:
    case SlotKind::Thread:
        // Only slots flagged kSlotWatchPid are signaled by noticing that the process or thread has
        // ended; the others become signaled through signal_slot.
        if (!s.signaled && (s.flags & kSlotWatchPid) &&
            !process_alive(s.pid, s.start_time, s.tid)) {
            s.signaled = 1;
            l.changed(index);
        }
        return s.signaled ? Ready::Yes : Ready::No;
    default:
        return Ready::No;
    }
}

// Applies the effect of a successful wait. Must follow a check_slot that found the slot ready,
// under the same uninterrupted lock; the semaphore case, for one, lowers the count without testing
// it.
void take_slot(NamespaceLock& l, SlotRecord& s, int32_t index, uint64_t gen) {
    switch (SlotKind(s.kind)) {
    case SlotKind::Mutex:
        if (s.owner_pid == current_pid() && s.owner_tid == current_tid()) {
            ++s.recursion;
        } else {
            s.owner_pid = current_pid();
            s.owner_tid = current_tid();
            s.owner_start = owner_start_time();
            s.recursion = 1;
        }
        // Cleared on taking, so only one taker is told that the previous owner died.
        s.flags &= ~kSlotAbandoned;
        break;
    case SlotKind::Event:
        if (s.signaled) {
            // A manual-reset event stays signaled for other waiters; an auto-reset one is consumed
            // by this wait.
            if (!(s.flags & kSlotManualReset)) {
                s.signaled = 0;
                l.changed(index);
            }
        } else if (s.pulse_gen > gen && !(s.flags & kSlotManualReset) && s.pulse_tickets > 0) {
            // Uses up one ticket, so a pulse of an auto-reset event releases no more waiters than
            // it has tickets.
            --s.pulse_tickets;
        }
        break;
    case SlotKind::Semaphore:
        --s.count;
        break;
    case SlotKind::Timer:
        if (!(s.flags & kSlotManualReset))
            s.signaled = 0;
        break;
    default:
        break;
    }
}

} // namespace

DWORD wait_slots(Namespace& ns, const int32_t* slots, DWORD count, bool wait_all, DWORD timeout_ms,
                 const std::function<bool(NamespaceLock&)>& before) {
    if (count == 0 || count > kMaxWaitHandles || !slots) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Each slot is checked once per entry before any is taken, so a duplicate would be counted
    // twice: a semaphore with count 1 listed twice would look ready both times and then be lowered
    // to -1.
    if (wait_all)
        for (DWORD i = 0; i < count; ++i)
            for (DWORD j = i + 1; j < count; ++j)
                if (slots[i] == slots[j]) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
    // -1 stands for no deadline.
    int64_t deadline = timeout_ms == INFINITE ? -1 : mono_ms() + int64_t(timeout_ms);
    uint64_t gens[kMaxWaitHandles];
    Ready state[kMaxWaitHandles];
    Header& h = ns.hdr();

    NamespaceLock l(ns);
    // Runs under the same lock as the first check, so no other process can act between what it
    // changes and the start of the wait.
    if (before && !before(l))
        return WAIT_FAILED;
    // Recorded after before() has run, so only pulses sent from now on can satisfy this wait.
    for (DWORD i = 0; i < count; ++i)
        gens[i] = ns.slot(slots[i]).pulse_gen;
    bool registered = false;
    // Undoes the registration, under the lock. Tickets are capped at the waiters that remain, so
    // that a later waiter cannot use one left behind: with 3 tickets and waiters falling from 3 to
    // 2, the tickets become 2.
    auto unregister = [&] {
        if (!registered)
            return;
        for (DWORD i = 0; i < count; ++i) {
            SlotRecord& s = ns.slot(slots[i]);
            if (s.waiters > 0)
                --s.waiters;
            if (s.pulse_tickets > s.waiters)
                s.pulse_tickets = s.waiters;
        }
        if (h.waiters > 0)
            --h.waiters;
        registered = false;
    };
    for (;;) {
        int64_t next_due = -1;
        DWORD first_ready = count;
        bool all_ready = true;
        for (DWORD i = 0; i < count; ++i) {
            state[i] = check_slot(l, ns.slot(slots[i]), slots[i], gens[i], next_due);
            if (state[i] == Ready::No)
                all_ready = false;
            else if (first_ready == count)
                first_ready = i;
            // Waiting for any slot stops at the first ready one, so the lowest index wins and
            // later slots are not examined in this pass.
            if (!wait_all && state[i] != Ready::No)
                break;
        }
        if (!wait_all && first_ready < count) {
            take_slot(l, ns.slot(slots[first_ready]), slots[first_ready], gens[first_ready]);
            unregister();
            return (state[first_ready] == Ready::Abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) +
                   first_ready;
        }
        // Nothing is taken until one pass under the lock finds every slot ready, so a partial set
        // is never acquired.
        if (wait_all && all_ready) {
            DWORD abandoned = count;
            for (DWORD i = 0; i < count; ++i) {
                // The result can name just one slot, so the first abandoned mutex is reported.
                if (state[i] == Ready::Abandoned && abandoned == count)
                    abandoned = i;
                take_slot(l, ns.slot(slots[i]), slots[i], gens[i]);
            }
            unregister();
            return abandoned < count ? WAIT_ABANDONED_0 + abandoned : WAIT_OBJECT_0;
        }
        // Tested after the readiness checks, so a timeout of 0 still polls once and can succeed.
        int64_t remaining = deadline < 0 ? INT64_MAX : deadline - mono_ms();
        if (remaining <= 0) {
            unregister();
            return WAIT_TIMEOUT;
        }
        // Done once, just before the first sleep; a wait that is satisfied at once does not touch
        // the counts. A nonzero h.waiters is what makes other processes issue the futex wake.
        if (!registered) {
            for (DWORD i = 0; i < count; ++i)
                ++ns.slot(slots[i]).waiters;
            ++h.waiters;
            registered = true;
        }
        // Sleeps are kept short because a killed mutex owner or an ended process raises no
        // sequence number; only another pass through check_slot notices it.
        int64_t sleep_ms = std::min<int64_t>(kWaitSliceMs, remaining);
        // Wakes in time for the nearest timer, but sleeps at least 1 ms so that the loop does not
        // spin.
        if (next_due >= 0)
            sleep_ms = std::max<int64_t>(1, std::min(sleep_ms, next_due));
        l.sleep(sleep_ms);
    }
}

// ---------------------------------------------------------------------------------------------
// Hooks other families provide.

// The security family's conversions, bound weakly so the namespace works without it.
std::vector<uint8_t> to_self_relative(const void* sd) __attribute__((weak));
// An undefined weak function has a null address, which the callers test before calling.
std::vector<uint8_t> default_object_sd() __attribute__((weak));

// Returning true with an empty out means that the object gets no descriptor. An explicit
// descriptor is converted, a named object without one gets the default, and an unnamed object gets
// none.
bool security_descriptor_blob(const SECURITY_ATTRIBUTES* sa, bool named,
                              std::vector<uint8_t>& out) {
    out.clear();
    if (sa && sa->lpSecurityDescriptor) {
        if (!to_self_relative)
            return true;
        out = to_self_relative(sa->lpSecurityDescriptor);
        if (out.empty()) {
            SetLastError(1338); // ERROR_INVALID_SECURITY_DESCR
            return false;
        }
    } else if (named && default_object_sd) {
        out = default_object_sd();
    }
    return true;
}

std::shared_ptr<KObject> resolve_handle(HANDLE h) {
    // The pseudo-handles -2 (current thread) and -1 (current process) have fixed values and are
    // resolved before the handle table is consulted.
    if (h == (HANDLE)(LONG_PTR)-2)
        return current_thread_object();
    if (h == (HANDLE)(LONG_PTR)-1) {
        auto p = current_process_object();
        if (!p)
            SetLastError(ERROR_INVALID_HANDLE);
        return p;
    }
    return handle_lookup(h);
}

// ---------------------------------------------------------------------------------------------
// Names

namespace {

// Turns a caller's name into the key stored in the namespace. In session 1 both foo and Local\foo
// become Session\1\foo, while Global\foo is the same in every session. chars is the length in the
// caller's own encoding, prefix included.
bool normalize_name(const std::string& utf8, size_t chars, std::string& out) {
    out.clear();
    if (utf8.empty())
        return true;
    if (chars > kMaxObjectNameChars) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    std::string rest;
    bool global = false;
    if (utf8.rfind("Global\\", 0) == 0) {
        rest = utf8.substr(7);
        global = true;
    } else if (utf8.rfind("Local\\", 0) == 0) {
        rest = utf8.substr(6);
    } else {
        rest = utf8;
    }
    if (rest.find('\\') != std::string::npos) {
        SetLastError(ERROR_BAD_PATHNAME);
        return false;
    }
    out = global ? "Global\\" + rest
                 : "Session\\" + std::to_string(current_session_id()) + "\\" + rest;
    return true;
}

} // namespace

bool object_name_a(LPCSTR name, std::string& out) {
    // A null or empty name succeeds with an empty out, which create_slot treats as an unnamed
    // object.
    if (!name || !*name) {
        out.clear();
        return true;
    }
    size_t n = std::strlen(name);
    if (n > kMaxObjectNameChars) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    return normalize_name(acp_to_utf8(std::string_view(name, n)), n, out);
}

bool object_name_w(LPCWSTR name, std::string& out) {
    if (!name || !*name) {
        out.clear();
        return true;
    }
    size_t n = 0;
    // Counts at most one character past the limit, enough to detect a name that is too long
    // without reading the rest of it.
    while (name[n] && n <= kMaxObjectNameChars)
        ++n;
    if (n > kMaxObjectNameChars) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    return normalize_name(utf16_to_utf8(name, ptrdiff_t(n)), n, out);
}

} // namespace winlayer
