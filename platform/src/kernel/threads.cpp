// Threads of the layer: a pthread plus a Thread slot in the namespace (signaled with the exit
// code when the start routine returns or ExitThread is called), critical sections, TLS.
#include "sync_internal.h"

#include "procobj.h"

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <cxxabi.h>
#include <dirent.h>
#include <limits.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>

namespace winlayer {

// Primary-thread objects of child processes belong to the process family (procobj.h).

namespace {

// What a thread of this process shares with its handles.
struct ThreadRec {
    std::mutex lock;
    std::condition_variable cv;
    // Zero until the new thread stores its own id under lock; CreateThread waits for a nonzero
    // value before it goes on.
    int32_t tid = 0;
    // Suspend count, guarded by lock. The start gate in thread_main opens only when it is 0, and
    // once the thread is past the gate the count no longer has any effect on it.
    DWORD suspend = 0;
    bool running = false; // past the start gate
    // Set once under lock, so a second call to finish_thread returns before it signals again.
    bool finished = false;
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID arg = nullptr;
    SlotRef self; // the thread's own reference: the slot lives while the thread runs
};

// A handle's view of a thread: its own slot reference and access mask, plus the shared record. The
// record is null for threads this layer did not start, so users of rec have to test it first.
class ThreadObject : public SlotObject {
public:
    ThreadObject(SlotRef ref, ACCESS_MASK granted, std::shared_ptr<ThreadRec> rec)
        : SlotObject(ObjKind::Thread, std::move(ref), granted), rec(std::move(rec)) {}
    std::shared_ptr<ThreadRec> rec;
};

// Lets OpenThread get from a thread id to the live record. The entries are weak, so the table
// never keeps a record alive and a lookup has to cope with lock() giving null.
struct Registry {
    std::mutex lock;
    std::unordered_map<int32_t, std::weak_ptr<ThreadRec>> by_tid;
};
Registry& registry() {
    static Registry* r = new Registry; // process-wide, survives static destruction
    return *r;
}

thread_local std::shared_ptr<ThreadRec> t_self;            // threads made by CreateThread
thread_local std::shared_ptr<ThreadObject> t_foreign_self; // other threads, made on demand

// Ends a thread in a fixed order: claim the finished flag, signal the slot with the exit code,
// leave the registry, and only then give up the thread's own slot reference. The slot has to be
// signaled while that reference still holds it, because all handles may already be closed.
void finish_thread(ThreadRec& rec, DWORD code) {
    {
        std::lock_guard<std::mutex> g(rec.lock);
        if (rec.finished)
            return;
        rec.finished = true;
    }
    if (rec.self)
        signal_slot(*rec.self.ns(), rec.self.index(), code);
    {
        std::lock_guard<std::mutex> g(registry().lock);
        registry().by_tid.erase(rec.tid);
    }
    SlotRef drop(std::move(rec.self));
}

// Entry point of threads made by CreateThread. The argument is a heap-allocated shared_ptr that
// this function takes over and deletes.
void* thread_main(void* p) {
    std::shared_ptr<ThreadRec> rec(std::move(*static_cast<std::shared_ptr<ThreadRec>*>(p)));
    delete static_cast<std::shared_ptr<ThreadRec>*>(p);
    t_self = rec;
    {
        std::unique_lock<std::mutex> g(rec->lock);
        // The id is published before the wait at the gate, so CreateThread gets it even for a
        // thread created suspended. Both sides use the same condition variable, hence notify_all
        // and a predicate on each wait.
        rec->tid = current_tid();
        rec->cv.notify_all();
        rec->cv.wait(g, [&] { return rec->suspend == 0; });
        // From here on SuspendThread refuses, since this gate is the only place where the thread
        // can be held.
        rec->running = true;
    }
    DWORD code = rec->start(rec->arg);
    finish_thread(*rec, code);
    t_self.reset();
    return nullptr;
}

// Makes the slot of a new thread and returns an empty record for it; null means failure. The slot
// has no thread id yet, as the pthread does not exist; CreateThread writes it in later.
std::shared_ptr<ThreadRec> make_thread_slot(const SECURITY_ATTRIBUTES* sa, SlotRef& ref) {
    auto ns = current_namespace();
    if (!ns)
        return nullptr;
    std::vector<uint8_t> sd;
    if (!security_descriptor_blob(sa, false, sd))
        return nullptr;
    SlotCreate r = create_slot(*ns, SlotKind::Thread, "", sd, THREAD_ALL_ACCESS, kThreadMapping,
                               [](SlotRecord& s) {
                                   s.pid = current_pid();
                                   s.start_time = self_start_time();
                                   s.exit_code = STILL_ACTIVE;
                                   return true;
                               });
    if (r.index < 0)
        return nullptr;
    ref = SlotRef(ns, r.index);
    return std::make_shared<ThreadRec>();
}

// A slot that stands for a thread this layer did not start (the main thread, std::thread):
// waits see it end through the kSlotWatchPid check.
std::shared_ptr<ThreadObject> foreign_thread(int32_t tid, ACCESS_MASK access) {
    auto ns = current_namespace();
    if (!ns)
        return nullptr;
    std::vector<uint8_t> sd;
    SlotCreate r = create_slot(*ns, SlotKind::Thread, "", sd, THREAD_ALL_ACCESS, kThreadMapping,
                               [tid](SlotRecord& s) {
                                   s.pid = current_pid();
                                   s.tid = tid;
                                   s.start_time = self_start_time();
                                   s.exit_code = STILL_ACTIVE;
                                   s.flags |= kSlotWatchPid;
                                   return true;
                               });
    if (r.index < 0)
        return nullptr;
    // There is no start gate to control here, so the record is null: ResumeThread then returns 0
    // and SuspendThread reports ERROR_NOT_SUPPORTED.
    return std::make_shared<ThreadObject>(SlotRef(ns, r.index), access, nullptr);
}

// Sets the last error for a bad handle or one of another kind, so callers only have to return
// their own failure value.
std::shared_ptr<KObject> thread_handle_object(HANDLE h) {
    auto obj = resolve_handle(h);
    if (!obj || obj->kind() != ObjKind::Thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return obj;
}

} // namespace

// A thread made by CreateThread gets a new object on its existing slot. Any other thread gets one
// cached object, which is made again when the current namespace is no longer the one its slot
// lives in.
std::shared_ptr<KObject> current_thread_object() {
    if (t_self && t_self->self) {
        SlotRef ref(t_self->self);
        return std::make_shared<ThreadObject>(std::move(ref), THREAD_ALL_ACCESS, t_self);
    }
    if (!t_foreign_self || t_foreign_self->ref().ns_ptr() != current_namespace())
        t_foreign_self = foreign_thread(current_tid(), THREAD_ALL_ACCESS);
    return t_foreign_self;
}

} // namespace winlayer

using namespace winlayer;

WL_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T dwStackSize,
                                  LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                  DWORD dwCreationFlags, LPDWORD lpThreadId) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        if (!lpStartAddress) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        SlotRef ref;
        auto rec = make_thread_slot(sa, ref);
        if (!rec)
            return nullptr;
        rec->start = lpStartAddress;
        rec->arg = lpParameter;
        rec->suspend = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
        // A second reference to the same slot, owned by the thread. The caller may close the
        // handle at once and the slot still lasts until finish_thread.
        rec->self = SlotRef(ref);
        auto obj = std::make_shared<ThreadObject>(std::move(ref), THREAD_ALL_ACCESS, rec);

        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // Nobody joins these threads: waiters watch the slot, and a detached pthread gives back
        // its resources by itself.
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (dwStackSize > 0) {
            // Windows commits a small size and still reserves the program's default (1 MiB);
            // only a reservation request sets the reserved size itself.
            constexpr size_t kDefaultReserve = 1024 * 1024;
            size_t page = size_t(sysconf(_SC_PAGESIZE));
            // With 4096-byte pages and no reservation flag, a request of 65536 becomes 1048576,
            // and 1050000 is rounded up to 257 pages, 1052672 bytes. With the flag the request
            // itself counts, but never less than the pthread minimum plus 64 KiB. A size of 0
            // skips this block and keeps the pthread default.
            size_t size = (dwCreationFlags & STACK_SIZE_PARAM_IS_A_RESERVATION)
                              ? std::max<size_t>(dwStackSize, PTHREAD_STACK_MIN + 64 * 1024)
                              : std::max<size_t>(dwStackSize, kDefaultReserve);
            pthread_attr_setstacksize(&attr, (size + page - 1) / page * page);
        }
        // The new thread gets its own counted copy, as this function may return before the thread
        // has read it. Ownership passes only if pthread_create succeeds; on failure it is deleted
        // here.
        auto* arg = new std::shared_ptr<ThreadRec>(rec);
        pthread_t th;
        int rc = pthread_create(&th, &attr, thread_main, arg);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            delete arg;
            SlotRef drop(std::move(rec->self));
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        int32_t tid;
        {
            std::unique_lock<std::mutex> g(rec->lock);
            rec->cv.wait(g, [&] { return rec->tid != 0; });
            tid = rec->tid;
        }
        {
            // GetThreadId and the liveness check read the id from the slot, not from the record.
            // obj still holds a reference, so the slot is there even if the thread has already
            // ended.
            NamespaceLock l(obj->ns());
            l.slot(obj->wait_slot()).tid = tid;
        }
        {
            std::lock_guard<std::mutex> g(registry().lock);
            registry().by_tid[tid] = rec;
        }
        if (lpThreadId)
            *lpThreadId = DWORD(tid);
        return handle_insert(std::move(obj));
    });
}

// Returns the count from before the call. With a count of 2 it returns 2, leaves 1 and the gate
// stays shut; the next call returns 1, reaches 0 and wakes the thread.
WL_API DWORD WINAPI ResumeThread(HANDLE hThread) {
    return kguard<DWORD>(DWORD(-1), [&]() -> DWORD {
        auto obj = thread_handle_object(hThread);
        if (!obj)
            return DWORD(-1);
        DWORD prev = 0;
        // Primary threads of child processes are tried first, since they are not ThreadObjects and
        // keep their state in the process family.
        if (primary_thread_resume(*obj, prev))
            return prev;
        auto* t = dynamic_cast<ThreadObject*>(obj.get());
        if (!t || !t->rec)
            return 0;
        std::lock_guard<std::mutex> g(t->rec->lock);
        prev = t->rec->suspend;
        if (t->rec->suspend > 0 && --t->rec->suspend == 0)
            t->rec->cv.notify_all();
        return prev;
    });
}

WL_API DWORD WINAPI SuspendThread(HANDLE hThread) {
    return kguard<DWORD>(DWORD(-1), [&]() -> DWORD {
        auto obj = thread_handle_object(hThread);
        if (!obj)
            return DWORD(-1);
        DWORD prev = 0;
        if (primary_thread_suspend(*obj, prev))
            return prev;
        auto* t = dynamic_cast<ThreadObject*>(obj.get());
        if (t && t->rec) {
            std::lock_guard<std::mutex> g(t->rec->lock);
            // Only a thread still held at its gate can be suspended further. One created suspended
            // has a count of 1: this returns 1 and leaves 2, so two ResumeThread calls are then
            // needed to start it.
            if (!t->rec->running && t->rec->suspend > 0)
                return t->rec->suspend++;
        }
        SetLastError(ERROR_NOT_SUPPORTED);
        return DWORD(-1);
    });
}

WL_API BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    return kguard<BOOL>(FALSE, [&]() -> BOOL {
        auto obj = thread_handle_object(hThread);
        if (!obj)
            return FALSE;
        if (!lpExitCode) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        DWORD code = 0;
        if (primary_thread_exit_code(*obj, code)) {
            *lpExitCode = code;
            return TRUE;
        }
        auto* so = static_cast<SlotObject*>(obj.get());
        NamespaceLock l(so->ns());
        SlotRecord& s = l.slot(so->wait_slot());
        // A thread this layer did not start may end without signaling its slot. Its liveness is
        // therefore checked here, and the result is stored in the slot under the namespace lock.
        if (!s.signaled && (s.flags & kSlotWatchPid) && !process_alive(s.pid, s.start_time, s.tid))
            s.signaled = 1;
        *lpExitCode = s.signaled ? s.exit_code : STILL_ACTIVE;
        return TRUE;
    });
}

namespace {

// A thread that lets a library go as it ends (FreeLibraryAndExitThread): its own frames may lie
// in that library, and pthread_exit unwinds them, reading their unwind tables. So the
// reference is dropped by this thread-local's destructor, which runs once the stack is
// unwound; the thread reads as ended after the free, as a waiter expects.
struct FreeAtThreadEnd {
    // Stays false in threads that end in another way, so their destructor does nothing.
    bool armed = false;
    HMODULE module = nullptr;
    DWORD code = 0;
    // Copies of the thread's own pointers, so the destructor does not depend on t_self or
    // t_foreign_self still existing at that point.
    std::shared_ptr<ThreadRec> rec;
    std::shared_ptr<ThreadObject> foreign;
    ~FreeAtThreadEnd() {
        if (!armed)
            return;
        FreeLibrary(module);
        if (rec)
            finish_thread(*rec, code);
        else if (foreign)
            signal_slot(foreign->ns(), foreign->wait_slot(), code);
    }
};
thread_local FreeAtThreadEnd t_free_at_end;

} // namespace

// Only notes what is to be done and starts the unwinding; the free and the signal happen in the
// destructor of t_free_at_end. Does not return.
WL_API void WINAPI FreeLibraryAndExitThread(HMODULE module, DWORD exitCode) {
    FreeAtThreadEnd& f = t_free_at_end;
    f.module = module;
    f.code = exitCode;
    f.rec = t_self;
    f.foreign = t_foreign_self;
    f.armed = true;
    pthread_exit(nullptr);
}

// Signals the exit code before the stack is unwound, so a waiter may wake while destructors of
// this thread still run. pthread_exit does not return, so the code after the start routine in
// thread_main is not reached. A thread with neither pointer set has no slot here to signal.
WL_API void WINAPI ExitThread(DWORD dwExitCode) {
    if (t_self) {
        finish_thread(*t_self, dwExitCode);
    } else if (t_foreign_self) {
        signal_slot(t_foreign_self->ns(), t_foreign_self->wait_slot(), dwExitCode);
    }
    pthread_exit(nullptr);
}

WL_API HANDLE WINAPI OpenThread(DWORD dwDesiredAccess, BOOL, DWORD dwThreadId) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::shared_ptr<ThreadRec> rec;
        {
            std::lock_guard<std::mutex> g(registry().lock);
            auto it = registry().by_tid.find(int32_t(dwThreadId));
            // A handle opened this way shares the record with the one from CreateThread, so both
            // act on the same suspend count.
            if (it != registry().by_tid.end())
                rec = it->second.lock();
        }
        std::shared_ptr<ThreadObject> obj;
        if (rec) {
            std::lock_guard<std::mutex> g(rec->lock);
            if (rec->self)
                obj = std::make_shared<ThreadObject>(SlotRef(rec->self), dwDesiredAccess, rec);
        }
        if (!obj) {
            char path[64];
            // Ids without a record are accepted only if they name a live thread of this process,
            // which Linux lists under /proc/self/task.
            std::snprintf(path, sizeof path, "/proc/self/task/%u", dwThreadId);
            struct stat st;
            if (dwThreadId == 0 || stat(path, &st) != 0) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            obj = foreign_thread(int32_t(dwThreadId), dwDesiredAccess);
            if (!obj)
                return nullptr;
        }
        return handle_insert(std::move(obj));
    });
}

// Returns 0 on failure, which SetThreadPriority and GetThreadPriority take as an invalid handle.
WL_API DWORD WINAPI GetThreadId(HANDLE hThread) {
    return kguard<DWORD>(0, [&]() -> DWORD {
        auto obj = thread_handle_object(hThread);
        if (!obj)
            return 0;
        DWORD tid = 0;
        if (primary_thread_id(*obj, tid))
            return tid;
        auto* so = static_cast<SlotObject*>(obj.get());
        NamespaceLock l(so->ns());
        return DWORD(l.slot(so->wait_slot()).tid);
    });
}

// A constant pseudo handle: no object is made, and the value means whichever thread uses it.
WL_API HANDLE WINAPI GetCurrentThread(void) {
    return (HANDLE)(LONG_PTR)-2;
}

WL_API DWORD WINAPI GetCurrentThreadId(void) {
    return DWORD(current_tid());
}
WL_API DWORD WINAPI GetCurrentProcessId(void) {
    return DWORD(current_pid());
}

WL_API void WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == INFINITE) {
        // pause returns after each handled signal, so it has to be called again for the sleep
        // never to end.
        for (;;)
            pause();
    }
    // 1500 ms becomes 1 s and 500000000 ns, which keeps the nanoseconds below the limit of one
    // second that nanosleep demands.
    timespec ts{time_t(dwMilliseconds / 1000), long(dwMilliseconds % 1000) * 1000000L};
    // On a signal nanosleep writes the time left back into ts, so the loop sleeps only the
    // remainder instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The alertable flag is ignored, so the result is always 0, the value for a full interval.
WL_API DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL) {
    Sleep(dwMilliseconds);
    return 0;
}

WL_API BOOL WINAPI SwitchToThread(void) {
    sched_yield();
    return TRUE;
}

// --- critical sections ---

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::Impl));

namespace {
// The mutex lives inside the caller's structure, so an initialized section must not be copied or
// moved.
pthread_mutex_t* cs_mutex(LPCRITICAL_SECTION cs) {
    return reinterpret_cast<pthread_mutex_t*>(cs->Impl);
}
} // namespace

WL_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs)
        return;
    std::memset(cs, 0, sizeof *cs);
    cs->LockCount = -1;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Windows lets the owner enter a section again; a default mutex could deadlock there.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(cs_mutex(cs), &a);
    pthread_mutexattr_destroy(&a);
}

WL_API BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin) {
    if (!cs) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    InitializeCriticalSection(cs);
    // Stored for the caller only; the mutex does not use it.
    cs->SpinCount = spin;
    return TRUE;
}

WL_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs)
        return;
    pthread_mutex_lock(cs_mutex(cs));
    // RecursionCount and OwningThread are written only while the mutex is held. After two enters
    // the count is 2; the first leave makes it 1 and keeps the owner, the second makes it 0 and
    // clears the owner.
    ++cs->RecursionCount;
    cs->OwningThread = (HANDLE)(uintptr_t)current_tid();
}

WL_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    // A thread that already owns the section succeeds here too, because the mutex is recursive.
    if (!cs || pthread_mutex_trylock(cs_mutex(cs)) != 0)
        return FALSE;
    ++cs->RecursionCount;
    cs->OwningThread = (HANDLE)(uintptr_t)current_tid();
    return TRUE;
}

WL_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs || cs->OwningThread != (HANDLE)(uintptr_t)current_tid())
        return; // leaving a section one does not own is a caller error; ignored
    // Both fields have to be updated before the unlock, as another thread may take the section and
    // write them right after it.
    if (--cs->RecursionCount == 0)
        cs->OwningThread = nullptr;
    pthread_mutex_unlock(cs_mutex(cs));
}

WL_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs)
        return;
    pthread_mutex_destroy(cs_mutex(cs));
    std::memset(cs, 0, sizeof *cs);
}

// --- thread-local storage: pthread keys, with a table of the ones TlsAlloc handed out ---

namespace {
// Sized to the pthread key limit, because the key itself serves as the TLS index and as the
// position in the table.
constexpr DWORD kMaxTls = PTHREAD_KEYS_MAX;
struct TlsTable {
    std::mutex lock;
    bool used[kMaxTls] = {};
};
TlsTable& tls_table() {
    static TlsTable* t = new TlsTable;
    return *t;
}
// Refuses keys that TlsAlloc did not hand out, so a wrong index cannot reach values that other
// libraries keep under their own pthread keys.
bool tls_valid(DWORD i) {
    if (i >= kMaxTls)
        return false;
    std::lock_guard<std::mutex> g(tls_table().lock);
    return tls_table().used[i];
}
} // namespace

WL_API DWORD WINAPI TlsAlloc(void) {
    pthread_key_t k;
    // No destructor is registered, so whatever a slot points to is not freed when a thread ends;
    // that is up to the caller.
    if (pthread_key_create(&k, nullptr) != 0 || k >= kMaxTls) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return TLS_OUT_OF_INDEXES;
    }
    std::lock_guard<std::mutex> g(tls_table().lock);
    tls_table().used[k] = true;
    return DWORD(k);
}

WL_API LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex) {
    if (!tls_valid(dwTlsIndex)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A stored value may itself be null, so the last error is cleared to let callers tell it from
    // a failed call.
    SetLastError(ERROR_SUCCESS);
    return pthread_getspecific(pthread_key_t(dwTlsIndex));
}

WL_API BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue) {
    if (!tls_valid(dwTlsIndex) || pthread_setspecific(pthread_key_t(dwTlsIndex), lpTlsValue) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

WL_API BOOL WINAPI TlsFree(DWORD dwTlsIndex) {
    if (!tls_valid(dwTlsIndex)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> g(tls_table().lock);
        // Cleared before the key is deleted. Once deleted, the same key may be given to another
        // TlsAlloc at once, and clearing afterwards would wipe out that call's mark.
        tls_table().used[dwTlsIndex] = false;
    }
    pthread_key_delete(pthread_key_t(dwTlsIndex));
    return TRUE;
}
