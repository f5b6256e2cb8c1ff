// The kernel-object namespace of one machine root: a POSIX shared-memory segment
// ("/winlayer-<hash of the root path>") holding a fixed table of object slots, a holder table
// (which process holds which slot), one process-shared robust mutex and one process-shared
// condition variable. Every waitable object of the layer (mutexes, events, semaphores, timers,
// threads, processes) and every file mapping has a slot, named or not, so one wait can mix
// them and so every process of the root sees the same state.
//
// Named objects share one model: name, kind, holders, waiters, security descriptor. Creating
// an existing name opens it (ERROR_ALREADY_EXISTS), opening checks the stored descriptor with
// check_access (access.h), a slot dies when the last process holding it closes it or dies.
//
// Every process of the root can write the segment, so a crashed or buggy one may leave any
// bytes in it: indexes, lengths, names and kind data read from it are checked before they are
// followed, and a slot that fails the checks is taken out of the namespace (objects_layout.h).
//
// Locking: all shared state is read and written under the namespace lock (NamespaceLock).
// Code that changes a slot's signal state calls NamespaceLock::changed() so that waiters wake.
#pragma once

#include "platform/win32.h"
// The one cycle between the layer's families starts here: opening a named slot checks its
// descriptor with check_access (advapi/access.h), which reads the caller's token; the token
// family (advapi/token.cpp) opens another process's token through that process's slot here,
// and reads the accounts store (advapi/accounts.cpp), which asks for tokens in turn.
#include "advapi/access.h"
#include "handles.h"
#include "kernel/proclist.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace winlayer {

// Limits of the namespace.
constexpr uint32_t kMaxObjects = 4096;            // slots per root; when full a create fails with 8
constexpr uint32_t kMaxHolderEntries = 16384;     // (slot, process) pairs; when full: error 8
constexpr uint32_t kMaxNamespaceProcesses = 1024; // processes holding slots; when full: error 8
constexpr uint32_t kMaxObjectNameChars = 260;     // longer names fail with 123
constexpr uint32_t kMaxSecurityBytes = 2048;      // a longer descriptor fails with 87
constexpr uint32_t kSlotNameBytes = 896;          // stored UTF-8 form, "Session\<n>\" included
constexpr uint32_t kSlotKindDataBytes = 1024;     // per-kind data (mapping backing, process info)
constexpr uint32_t kWaitSliceMs = 20;             // waits re-check dead owners this often
constexpr uint32_t kMaxWaitHandles = 64;          // more in one wait fails with 87

enum class SlotKind : uint32_t {
    Free = 0,
    Mutex = 1,
    Event = 2,
    Semaphore = 3,
    Timer = 4,
    Mapping = 5,
    Process = 6,
    Thread = 7,
};

// Slot flags.
constexpr uint32_t kSlotManualReset = 1u << 0; // events and timers: waits do not reset
constexpr uint32_t kSlotWatchPid = 1u << 1;    // processes/threads: signaled when pid (+tid) dies
constexpr uint32_t kSlotNamed = 1u << 2;

// One object in shared memory. Fixed-width fields, one page per slot. Which fields mean
// something depends on the kind:
//   Mutex:     owner_pid/owner_tid/owner_start (0 = free), recursion
//   Event:     signaled, pulse_gen/pulse_tickets (PulseEvent), kSlotManualReset
//   Semaphore: count, max_count
//   Timer:     signaled, due_time (absolute FILETIME units, 0 = not armed), period_ms
//   Process/Thread: signaled, exit_code, pid, tid, start_time; kSlotWatchPid makes waits
//              signal the slot when the process (and thread, when tid != 0) is gone
//   Mapping:   size, kind_data = backing description (mapping.cpp)
struct SlotRecord {
    uint32_t kind;       // SlotKind
    uint32_t flags;      // kSlot*
    uint32_t refs;       // number of processes holding the slot
    uint32_t waiters;    // threads currently sleeping on the slot
    uint64_t generation; // bumped by changed()
    uint64_t serial;     // unique per incarnation of the slot in this namespace
    int32_t signaled;
    int32_t count;
    int32_t max_count;
    uint32_t recursion;
    int32_t owner_pid;
    int32_t owner_tid;
    uint64_t owner_start;
    int64_t due_time;
    int32_t period_ms;
    uint32_t exit_code;
    int32_t pid;
    int32_t tid;
    uint64_t start_time;
    uint64_t size;
    uint64_t pulse_gen;
    uint32_t pulse_tickets;
    uint32_t sd_len;
    uint32_t name_len;
    uint32_t reserved;
    char name[kSlotNameBytes]; // "Global\x" or "Session\<n>\x", zero-terminated; empty = unnamed
    uint8_t sd[kMaxSecurityBytes];         // self-relative security descriptor, sd_len bytes
    uint8_t kind_data[kSlotKindDataBytes]; // owned by the kind's family
};
static_assert(sizeof(SlotRecord) == 4096);
static_assert(offsetof(SlotRecord, generation) == 16);
static_assert(offsetof(SlotRecord, signaled) == 32);
static_assert(offsetof(SlotRecord, owner_start) == 56);
static_assert(offsetof(SlotRecord, due_time) == 64);
static_assert(offsetof(SlotRecord, pid) == 80);
static_assert(offsetof(SlotRecord, size) == 96);
static_assert(offsetof(SlotRecord, sd_len) == 116);
static_assert(offsetof(SlotRecord, name) == 128);
static_assert(offsetof(SlotRecord, sd) == 1024);
static_assert(offsetof(SlotRecord, kind_data) == 3072);

class Namespace;

// The namespace of the current machine root (reopened when $WINLAYER_ROOT changes or after
// fork). Null with last error 8 when the segment cannot be created or mapped.
std::shared_ptr<Namespace> current_namespace();

// Removes the shared-memory segment of a root (tests call it when their root goes away).
// Objects still open in some process keep their mapping of it.
void remove_namespace(const std::string& root);

// Holds the namespace lock (robust: a holder that died is recovered) for its lifetime.
class NamespaceLock {
public:
    explicit NamespaceLock(Namespace& ns);
    ~NamespaceLock();
    NamespaceLock(const NamespaceLock&) = delete;
    NamespaceLock& operator=(const NamespaceLock&) = delete;

    SlotRecord& slot(int32_t index);
    // Marks that a signal state changed: waiters of every process wake when the lock drops.
    void changed(int32_t index);
    // Drops the lock, sleeps until some slot changes or `ms` pass, and takes it again. Changes
    // made so far are published first.
    void sleep(int64_t ms);

private:
    void publish();

    Namespace& ns_;
    bool notify_ = false;
};

// Name of an object as the API gets it, turned into the stored form: "Global\x" stays,
// "Local\x" and "x" become "Session\<session id>\x". A null or empty name is unnamed (true,
// empty out). False with 123 for more than kMaxObjectNameChars characters, 161 for a
// backslash after the prefix.
bool object_name_a(LPCSTR name, std::string& out);
bool object_name_w(LPCWSTR name, std::string& out);

// The descriptor blob kept for a new object: the self-relative form of the one in `sa`, or
// default_object_sd() for a named object created without one (unnamed objects keep none).
// False with 1338 for a descriptor that is not valid.
bool security_descriptor_blob(const SECURITY_ATTRIBUTES* sa, bool named, std::vector<uint8_t>& out);

// One reference of this process on a slot; dropping the last one of the process removes the
// process's holder entry, and the slot dies with the last holder of any process.
class SlotRef {
public:
    SlotRef() = default;
    SlotRef(std::shared_ptr<Namespace> ns, int32_t index); // adopts one reference
    SlotRef(const SlotRef& other);                         // takes another reference
    SlotRef& operator=(const SlotRef&) = delete;
    SlotRef& operator=(SlotRef&& other) noexcept; // drops the reference held before
    ~SlotRef();

    Namespace* ns() const { return ns_.get(); }
    const std::shared_ptr<Namespace>& ns_ptr() const { return ns_; }
    int32_t index() const { return index_; }
    explicit operator bool() const { return ns_ != nullptr && index_ >= 0; }

private:
    std::shared_ptr<Namespace> ns_;
    int32_t index_ = -1;
};

// Result of create_slot.
struct SlotCreate {
    int32_t index = -1;   // -1 on failure (last error set)
    bool existed = false; // the name was there: opened (the API sets ERROR_ALREADY_EXISTS)
};

// Creates a slot of `kind` (unnamed when `name` is empty), or opens the existing slot of that
// name after check_access(stored descriptor, desired, map) (5 when denied; 6 when the name
// belongs to another kind). `init` fills a new slot's kind fields under the lock (it may fail
// by returning false with the last error set; the slot is then freed). The caller gets one
// reference (wrap it in a SlotRef). Dead holders are collected first.
SlotCreate create_slot(Namespace& ns, SlotKind kind, const std::string& name,
                       const std::vector<uint8_t>& sd, ACCESS_MASK desired,
                       const AccessMapping& map, const std::function<bool(SlotRecord&)>& init);

// Opens an existing named slot: 2 when there is none, 6 when it has another kind, 5 when the
// descriptor denies `desired`. Returns the index with one reference, or -1.
int32_t open_slot(Namespace& ns, SlotKind kind, const std::string& name, ACCESS_MASK desired,
                  const AccessMapping& map);

// Finds a slot of `kind` for which `pred` holds (under the lock) and takes a reference on it;
// -1 when none (last error untouched). Used to open process and thread objects by id.
int32_t find_slot(Namespace& ns, SlotKind kind, const std::function<bool(const SlotRecord&)>& pred);

// Calls `fn` for every slot of `kind`, under the lock (the process list, object listings).
void for_each_slot(Namespace& ns, SlotKind kind, const std::function<void(const SlotRecord&)>& fn);

// Called (under the lock, in whichever process frees it) when a slot of `kind` dies, before
// it is cleared. The mapping family unlinks its backing here. One hook per kind.
void set_slot_cleanup(SlotKind kind, void (*hook)(const SlotRecord&));

// Checks the kind data of a slot that another process wrote (under the lock, before the slot
// is found by name or by find_slot). A slot that fails it is taken out of the namespace, never
// followed. One check per kind.
void set_slot_check(SlotKind kind, bool (*check)(const SlotRecord&));

// Copies a slot's stored descriptor / replaces it (GetKernelObjectSecurity and friends).
std::vector<uint8_t> slot_security(Namespace& ns, int32_t index);
bool set_slot_security(Namespace& ns, int32_t index, const std::vector<uint8_t>& sd);

// Marks a process or thread slot finished with `exit_code` and wakes its waiters.
void signal_slot(Namespace& ns, int32_t index, DWORD exit_code);

// The wait of the layer: WAIT_OBJECT_0 + n (for wait-all: 0), WAIT_ABANDONED_0 + n,
// WAIT_TIMEOUT, or WAIT_FAILED with the last error set. Takes what it waits for (mutex
// ownership, semaphore count, auto-reset state). `before` (optional) runs under the lock
// first, once (SignalObjectAndWait: false from it fails the wait with its last error).
// Sleeps on the condition variable in slices of kWaitSliceMs, re-checking dead mutex owners,
// dead processes and timer due times on every wake.
DWORD wait_slots(Namespace& ns, const int32_t* slots, DWORD count, bool wait_all, DWORD timeout_ms,
                 const std::function<bool(NamespaceLock&)>& before = nullptr);

// A KObject whose state lives in a slot. Every KObject with wait_slot() >= 0 derives from it.
class SlotObject : public KObject {
public:
    SlotObject(ObjKind kind, SlotRef ref, ACCESS_MASK granted)
        : kind_(kind), ref_(std::move(ref)), granted_(granted) {}
    ObjKind kind() const override { return kind_; }
    int32_t wait_slot() const override { return ref_.index(); }
    const SlotRef& ref() const { return ref_; }
    Namespace& ns() const { return *ref_.ns(); }
    ACCESS_MASK granted() const { return granted_; }

private:
    ObjKind kind_;
    SlotRef ref_;
    ACCESS_MASK granted_;
};

// The object behind a handle, pseudo handles included: (HANDLE)-2 is the calling thread
// (threads.cpp), (HANDLE)-1 the current process (current_process_object()). Null with
// last error 6 when there is none.
std::shared_ptr<KObject> resolve_handle(HANDLE h);
// The current process as a waitable object; provided by the process family (process.cpp).
// The weak default in objects.cpp answers null.
std::shared_ptr<KObject> current_process_object();
// True when `h` names the calling process: the pseudo handle, or a process object of ours.
bool is_current_process(HANDLE h);
// The calling thread as an object (threads.cpp).
std::shared_ptr<KObject> current_thread_object();

// Identity of processes and threads. Start times and the liveness rule (process_alive) are
// those of proclist.h.
int32_t current_tid(); // gettid(), cached per thread
int32_t current_pid(); // getpid(), cached (reset in a forked child)

// FILETIME units (100 ns since 1601) of the real-time clock.
int64_t filetime_now();

} // namespace winlayer
