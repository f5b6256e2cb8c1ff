// Mutexes, events, semaphores and waitable timers: slots of the machine root's namespace, so
// named ones are shared by every process of the root (see objects.h).
#include "sync_internal.h"

#include "platform/win32.h"

#include <algorithm>

namespace winlayer {

// Each step that fails returns null before the next one runs, so a handle is made only once its
// slot exists. `kind` picks the sort of slot in the namespace, `okind` the kind that sync_object
// later looks the handle up by; a caller must pass two that belong together, or the handle cannot
// be used with its own functions.
HANDLE create_slot_handle(SlotKind kind, ObjKind okind, const std::string& name,
                          LPSECURITY_ATTRIBUTES sa, ACCESS_MASK access, const AccessMapping& map,
                          const std::function<bool(SlotRecord&)>& init) {
    auto ns = current_namespace();
    if (!ns)
        return nullptr;
    std::vector<uint8_t> sd;
    // Done before the slot is made, so a descriptor that cannot be used fails the call without
    // leaving a new object behind.
    if (!security_descriptor_blob(sa, !name.empty(), sd))
        return nullptr;
    SlotCreate r = create_slot(*ns, kind, name, sd, access, map, init);
    if (r.index < 0)
        return nullptr;
    // The rights go into the object beside the slot, so two handles to one slot can differ in what
    // they allow. The functions below test them through granted() and do not look at the name's
    // security again.
    auto obj = std::make_shared<SlotObject>(okind, SlotRef(ns, r.index), access);
    HANDLE h = handle_insert(std::move(obj));
    // Set on success as well: a valid handle comes back in both cases, and the last error is how a
    // caller tells a new object from an existing one.
    SetLastError(r.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE open_slot_handle(SlotKind kind, ObjKind okind, const std::string& name, ACCESS_MASK access,
                        const AccessMapping& map) {
    // An empty name marks an unnamed object, which can be reached only through its handles, so
    // there is nothing to look up.
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto ns = current_namespace();
    if (!ns)
        return nullptr;
    int32_t i = open_slot(*ns, kind, name, access, map);
    // Slot 0 is a valid index; only negative values mean failure.
    if (i < 0)
        return nullptr;
    return handle_insert(std::make_shared<SlotObject>(okind, SlotRef(ns, i), access));
}

// The caller holds `l` over the whole step and has already checked the handle's rights, since
// nothing here looks at granted(). A false return leaves the slot unchanged.
bool signal_locked(NamespaceLock& l, const SlotObject& obj) {
    int32_t i = obj.wait_slot();
    SlotRecord& s = l.slot(i);
    switch (obj.kind()) {
    case ObjKind::Mutex:
        // Both pid and tid must match, because a mutex belongs to a thread and another thread of
        // the same process may not release it. The recursion test also refuses a mutex that nobody
        // holds.
        if (s.owner_pid != current_pid() || s.owner_tid != current_tid() || s.recursion == 0) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        // A thread that took the mutex three times must release it three times: the count goes 3,
        // 2, 1, 0, and only the last step clears the owner and reports the slot as changed. The
        // earlier ones free nothing that a waiter could take.
        if (--s.recursion == 0) {
            s.owner_pid = 0;
            s.owner_tid = 0;
            s.owner_start = 0;
            l.changed(i);
        }
        return true;
    case ObjKind::Event:
        // A flag and not a count: setting an event that is already set adds nothing.
        s.signaled = 1;
        l.changed(i);
        return true;
    case ObjKind::Semaphore:
        // At the maximum the post is refused and the count stays. With a maximum of 2, a count of
        // 1 becomes 2 and the next call fails.
        if (s.count >= s.max_count) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return false;
        }
        ++s.count;
        l.changed(i);
        return true;
    // Timers end up here too: they become signaled through their due time and have no one-step
    // signal.
    default:
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
}

} // namespace winlayer

using namespace winlayer;

namespace {

// The slot object behind a handle of the given kind that was opened with `right`;
// null with 6 (wrong handle) or 5 (right missing).
std::shared_ptr<SlotObject> sync_object(HANDLE h, ObjKind kind, ACCESS_MASK right) {
    auto obj = handle_get<SlotObject>(h, kind);
    // One matching bit of `right` is enough, and a `right` of 0 skips the test. When the lookup
    // itself failed, its last error is left for the caller.
    if (obj && right && !(obj->granted() & right)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return obj;
}

// Without `owner` the callback leaves the slot's owner fields alone, and the first wait that
// succeeds has to claim the mutex.
HANDLE create_mutex(LPSECURITY_ATTRIBUTES sa, BOOL owner, const std::string& name) {
    return create_slot_handle(SlotKind::Mutex, ObjKind::Mutex, name, sa, MUTEX_ALL_ACCESS,
                              kMutexMapping, [owner](SlotRecord& s) {
                                  if (owner) {
                                      s.owner_pid = current_pid();
                                      s.owner_tid = current_tid();
                                      // Pids are used again after a process ends; the start time
                                      // tells this owner from a later process with the same pid.
                                      s.owner_start = self_start_time();
                                      // Initial ownership counts as one acquisition, so a single
                                      // ReleaseMutex gives it back.
                                      s.recursion = 1;
                                  }
                                  return true;
                              });
}

HANDLE create_event(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, const std::string& name) {
    return create_slot_handle(SlotKind::Event, ObjKind::Event, name, sa, EVENT_ALL_ACCESS,
                              kEventMapping, [manual, initial](SlotRecord& s) {
                                  // Or-ed in, so other flag bits of the slot are kept. PulseEvent
                                  // reads this bit to decide how many waiters one pulse may let
                                  // go.
                                  s.flags |= manual ? kSlotManualReset : 0;
                                  s.signaled = initial ? 1 : 0;
                                  return true;
                              });
}

HANDLE create_semaphore(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum,
                        const std::string& name) {
    // Checked before any slot is made. An initial count of 0 is fine (everyone waits until the
    // first release), and so is one equal to the maximum; a maximum of 0 is not, as such a
    // semaphore could never be taken.
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return create_slot_handle(SlotKind::Semaphore, ObjKind::Semaphore, name, sa,
                              SEMAPHORE_ALL_ACCESS, kSemaphoreMapping,
                              [initial, maximum](SlotRecord& s) {
                                  s.count = initial;
                                  s.max_count = maximum;
                                  return true;
                              });
}

// Sets only the reset mode; due time and period come later from SetWaitableTimer.
HANDLE create_timer(LPSECURITY_ATTRIBUTES sa, BOOL manual, const std::string& name) {
    return create_slot_handle(SlotKind::Timer, ObjKind::Timer, name, sa, TIMER_ALL_ACCESS,
                              kTimerMapping, [manual](SlotRecord& s) {
                                  s.flags |= manual ? kSlotManualReset : 0;
                                  return true;
                              });
}

// Runs `f` with the object's slot under the namespace lock.
template <class F> BOOL with_locked(HANDLE h, ObjKind kind, ACCESS_MASK right, F&& f) {
    auto obj = sync_object(h, kind, right);
    if (!obj)
        return FALSE;
    // Declared after `obj`, so it is destroyed first: the lock is released while the object that
    // leads to its namespace is still held. It covers all of `f`, which makes each read and change
    // of the slot one step for the other processes.
    NamespaceLock l(obj->ns());
    // `f` must set the last error itself before it returns false; nothing is added here.
    return f(l, obj->wait_slot(), l.slot(obj->wait_slot())) ? TRUE : FALSE;
}

} // namespace

// --- mutexes: slot owner = (pid, tid, process start time), recursion count ---

WL_API HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL bInitialOwner, LPCSTR lpName) {
    // The name is converted inside the guard, so an exception there also turns into a null handle
    // with last error 8 and does not leave the export.
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        return object_name_a(lpName, name) ? create_mutex(sa, bInitialOwner, name) : nullptr;
    });
}

WL_API HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL bInitialOwner, LPCWSTR lpName) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        return object_name_w(lpName, name) ? create_mutex(sa, bInitialOwner, name) : nullptr;
    });
}

// The inherit flag has no parameter name because it is ignored. The requested access is what the
// new handle is opened with, unlike CreateMutex, which asks for all rights.
WL_API HANDLE WINAPI OpenMutexA(DWORD dwDesiredAccess, BOOL, LPCSTR lpName) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        if (!object_name_a(lpName, name))
            return nullptr;
        return open_slot_handle(SlotKind::Mutex, ObjKind::Mutex, name, dwDesiredAccess,
                                kMutexMapping);
    });
}

WL_API HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        if (!object_name_w(lpName, name))
            return nullptr;
        return open_slot_handle(SlotKind::Mutex, ObjKind::Mutex, name, dwDesiredAccess,
                                kMutexMapping);
    });
}

WL_API BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    return kguard<BOOL>(FALSE, [&]() -> BOOL {
        // No access right is asked for: what counts is whether the calling thread owns the mutex,
        // and signal_locked tests that under the lock.
        auto obj = sync_object(hMutex, ObjKind::Mutex, 0);
        if (!obj)
            return FALSE;
        NamespaceLock l(obj->ns());
        return signal_locked(l, *obj) ? TRUE : FALSE;
    });
}

// --- events: signaled flag, manual-reset flag, pulse generation and tickets ---

WL_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL bManualReset, BOOL bInitialState,
                                  LPCSTR lpName) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        return object_name_a(lpName, name) ? create_event(sa, bManualReset, bInitialState, name)
                                           : nullptr;
    });
}

WL_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL bManualReset, BOOL bInitialState,
                                  LPCWSTR lpName) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        return object_name_w(lpName, name) ? create_event(sa, bManualReset, bInitialState, name)
                                           : nullptr;
    });
}

WL_API HANDLE WINAPI OpenEventA(DWORD dwDesiredAccess, BOOL, LPCSTR lpName) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        if (!object_name_a(lpName, name))
            return nullptr;
        return open_slot_handle(SlotKind::Event, ObjKind::Event, name, dwDesiredAccess,
                                kEventMapping);
    });
}

WL_API HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        if (!object_name_w(lpName, name))
            return nullptr;
        return open_slot_handle(SlotKind::Event, ObjKind::Event, name, dwDesiredAccess,
                                kEventMapping);
    });
}

WL_API BOOL WINAPI SetEvent(HANDLE hEvent) {
    return kguard<BOOL>(FALSE, [&] {
        return with_locked(hEvent, ObjKind::Event, EVENT_MODIFY_STATE,
                           [](NamespaceLock& l, int32_t i, SlotRecord& s) {
                               s.signaled = 1;
                               l.changed(i);
                               return true;
                           });
    });
}

WL_API BOOL WINAPI ResetEvent(HANDLE hEvent) {
    return kguard<BOOL>(FALSE, [&] {
        return with_locked(hEvent, ObjKind::Event, EVENT_MODIFY_STATE,
                           [](NamespaceLock&, int32_t, SlotRecord& s) {
                               // No l.changed here: clearing the flag cannot let a waiter go, so
                               // there is nothing to report.
                               s.signaled = 0;
                               return true;
                           });
    });
}

WL_API BOOL WINAPI PulseEvent(HANDLE hEvent) {
    return kguard<BOOL>(FALSE, [&] {
        return with_locked(hEvent, ObjKind::Event, EVENT_MODIFY_STATE,
                           [](NamespaceLock& l, int32_t i, SlotRecord& s) {
                               // Waiters that started before this pulse may take it: all of
                               // them for a manual-reset event, one for an auto-reset event.
                               if (s.waiters > 0) {
                                   // The new generation marks this pulse, so that a wait which
                                   // begins later can be told from those the pulse was meant for.
                                   ++s.pulse_gen;
                                   // With three waiters a manual-reset event gets 3 tickets at
                                   // once. An auto-reset event gets one more per pulse, so pulses
                                   // that come before the waiters have run add up: 1, 2, 3, and
                                   // then stay at 3, since more tickets than waiters would be left
                                   // over.
                                   s.pulse_tickets = (s.flags & kSlotManualReset)
                                                         ? s.waiters
                                                         : std::min(s.pulse_tickets + 1, s.waiters);
                                   l.changed(i);
                               }
                               // Outside the test for waiters: a pulse that nobody waits for is
                               // lost, and an event that was set before is reset by it.
                               s.signaled = 0;
                               return true;
                           });
    });
}

// --- semaphores: count and maximum ---

WL_API HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG lInitialCount,
                                      LONG lMaximumCount, LPCSTR lpName) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        return object_name_a(lpName, name)
                   ? create_semaphore(sa, lInitialCount, lMaximumCount, name)
                   : nullptr;
    });
}

WL_API HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG lInitialCount,
                                      LONG lMaximumCount, LPCWSTR lpName) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        return object_name_w(lpName, name)
                   ? create_semaphore(sa, lInitialCount, lMaximumCount, name)
                   : nullptr;
    });
}

WL_API HANDLE WINAPI OpenSemaphoreA(DWORD dwDesiredAccess, BOOL, LPCSTR lpName) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        if (!object_name_a(lpName, name))
            return nullptr;
        return open_slot_handle(SlotKind::Semaphore, ObjKind::Semaphore, name, dwDesiredAccess,
                                kSemaphoreMapping);
    });
}

WL_API HANDLE WINAPI OpenSemaphoreW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        if (!object_name_w(lpName, name))
            return nullptr;
        return open_slot_handle(SlotKind::Semaphore, ObjKind::Semaphore, name, dwDesiredAccess,
                                kSemaphoreMapping);
    });
}

WL_API BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPrevious) {
    return kguard<BOOL>(FALSE, [&] {
        return with_locked(hSemaphore, ObjKind::Semaphore, SEMAPHORE_MODIFY_STATE,
                           [&](NamespaceLock& l, int32_t i, SlotRecord& s) {
                               if (lReleaseCount <= 0) {
                                   SetLastError(ERROR_INVALID_PARAMETER);
                                   return false;
                               }
                               // Added in 64 bits, as a count of 5 plus a release of 2147483647
                               // would overflow a LONG and could pass the test. The release is all
                               // or nothing: with a maximum of 10 and a count of 8, releasing 3
                               // fails and the count stays 8.
                               if (int64_t(s.count) + lReleaseCount > s.max_count) {
                                   SetLastError(ERROR_TOO_MANY_POSTS);
                                   return false;
                               }
                               // Written only once the release is sure to succeed, and before the
                               // addition: a count of 8 with a release of 2 reports 8 and leaves
                               // 10.
                               if (lpPrevious)
                                   *lpPrevious = s.count;
                               s.count += lReleaseCount;
                               l.changed(i);
                               return true;
                           });
    });
}

// --- waitable timers: absolute due time in FILETIME units, checked by the waits ---

WL_API HANDLE WINAPI CreateWaitableTimerA(LPSECURITY_ATTRIBUTES sa, BOOL bManualReset,
                                          LPCSTR lpName) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        return object_name_a(lpName, name) ? create_timer(sa, bManualReset, name) : nullptr;
    });
}

WL_API HANDLE WINAPI CreateWaitableTimerW(LPSECURITY_ATTRIBUTES sa, BOOL bManualReset,
                                          LPCWSTR lpName) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        return object_name_w(lpName, name) ? create_timer(sa, bManualReset, name) : nullptr;
    });
}

WL_API HANDLE WINAPI OpenWaitableTimerA(DWORD dwDesiredAccess, BOOL, LPCSTR lpName) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        if (!object_name_a(lpName, name))
            return nullptr;
        return open_slot_handle(SlotKind::Timer, ObjKind::Timer, name, dwDesiredAccess,
                                kTimerMapping);
    });
}

WL_API HANDLE WINAPI OpenWaitableTimerW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        if (!object_name_w(lpName, name))
            return nullptr;
        return open_slot_handle(SlotKind::Timer, ObjKind::Timer, name, dwDesiredAccess,
                                kTimerMapping);
    });
}

// The completion routine, its argument and the resume flag are unnamed and ignored, so a program
// learns of the timer only by waiting on it.
WL_API BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                                    PTIMERAPCROUTINE, LPVOID, BOOL) {
    return kguard<BOOL>(FALSE, [&] {
        return with_locked(hTimer, ObjKind::Timer, TIMER_MODIFY_STATE,
                           [&](NamespaceLock& l, int32_t i, SlotRecord& s) {
                               if (!lpDueTime || lPeriod < 0) {
                                   SetLastError(ERROR_INVALID_PARAMETER);
                                   return false;
                               }
                               int64_t due = lpDueTime->QuadPart;
                               int64_t now = filetime_now();
                               // A negative value is relative, in units of 100 ns: -10000000
                               // becomes now + 10000000, one second ahead. Others are absolute
                               // times. A value of 0 is raised to 1, a time long past, because a
                               // due_time of 0 is what CancelWaitableTimer writes for a timer that
                               // is off.
                               s.due_time = due < 0 ? now - due : std::max<int64_t>(due, 1);
                               s.period_ms = lPeriod;
                               // Setting a timer again takes back a signal left from its previous
                               // run.
                               s.signaled = 0;
                               // Reported though nothing is signaled yet, because waits check the
                               // due time and may be going by the old one.
                               l.changed(i);
                               return true;
                           });
    });
}

WL_API BOOL WINAPI CancelWaitableTimer(HANDLE hTimer) {
    return kguard<BOOL>(FALSE, [&] {
        return with_locked(hTimer, ObjKind::Timer, TIMER_MODIFY_STATE,
                           [](NamespaceLock&, int32_t, SlotRecord& s) {
                               // Only the schedule is cleared. `signaled` is not touched, so a
                               // timer that has already fired stays signaled after the cancel.
                               s.due_time = 0;
                               s.period_ms = 0;
                               return true;
                           });
    });
}
