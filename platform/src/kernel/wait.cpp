// Waits and handle duplication over the namespace's slots (see objects.h).
#include "sync_internal.h"

#include <time.h>

using namespace winlayer;

namespace {

// The slot objects of `handles`, all of one namespace; null entries never returned. False
// with 6 for a closed or unwaitable handle, 5 for a handle without SYNCHRONIZE.
bool wait_targets(DWORD n, const HANDLE* handles, std::shared_ptr<KObject>* keep, int32_t* slots,
                  std::shared_ptr<Namespace>& ns) {
    // The first handle fixes the namespace unless the caller has already set one; every later
    // handle must match it. On failure, the entries filled so far stay with the caller's arrays.
    for (DWORD i = 0; i < n; ++i) {
        auto obj = resolve_handle(handles[i]);
        auto* so = dynamic_cast<SlotObject*>(obj.get());
        // A handle that did not resolve gives a null pointer, and dynamic_cast passes null
        // through, so one test covers both closed handles and objects of another type.
        if (!so || so->wait_slot() < 0 || (ns && so->ref().ns_ptr() != ns)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        if (!(so->granted() & SYNCHRONIZE)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        ns = so->ref().ns_ptr();
        slots[i] = so->wait_slot();
        // Moved last, because so points into the object. Ownership passes to keep, which the
        // caller holds until its wait is over.
        keep[i] = std::move(obj);
    }
    return true;
}

DWORD wait_many(DWORD n, const HANDLE* handles, bool all, DWORD ms) {
    // The upper bound also protects the two fixed arrays below, which wait_targets fills without
    // knowing their size.
    if (n == 0 || n > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::shared_ptr<KObject> keep[MAXIMUM_WAIT_OBJECTS]; // the objects stay open during the wait
    int32_t slots[MAXIMUM_WAIT_OBJECTS];
    std::shared_ptr<Namespace> ns;
    if (!wait_targets(n, handles, keep, slots, ns))
        return WAIT_FAILED;
    // All slots belong to one namespace, so a single call can wait on them together; its result
    // goes back unchanged.
    return wait_slots(*ns, slots, n, all, ms);
}

} // namespace

WL_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return kguard<DWORD>(WAIT_FAILED,
                         [&] { return wait_many(1, &hHandle, false, dwMilliseconds); });
}

WL_API DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL) {
    // The unnamed last parameter is ignored, so an alertable wait behaves like an ordinary one.
    return WaitForSingleObject(hHandle, dwMilliseconds);
}

WL_API DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                           DWORD dwMilliseconds) {
    return kguard<DWORD>(WAIT_FAILED,
                         [&] { return wait_many(nCount, lpHandles, bWaitAll, dwMilliseconds); });
}

WL_API DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                             DWORD dwMilliseconds, BOOL) {
    // As in the single-handle version, the alertable flag has no effect.
    return WaitForMultipleObjects(nCount, lpHandles, bWaitAll, dwMilliseconds);
}

WL_API DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                              DWORD dwMilliseconds, DWORD wakeMask) {
    // A message on the thread's queue ends the wait too (msgqueue.cpp).
    return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, wakeMask,
                                       fWaitAll ? MWMO_WAITALL : 0);
}

WL_API DWORD WINAPI SignalObjectAndWait(HANDLE hObjectToSignal, HANDLE hObjectToWaitOn,
                                        DWORD dwMilliseconds, BOOL) {
    return kguard<DWORD>(WAIT_FAILED, [&]() -> DWORD {
        auto sig = handle_lookup(hObjectToSignal);
        auto* so = dynamic_cast<SlotObject*>(sig.get());
        // Mutexes, events and semaphores are the kinds that can be signalled here; any other
        // object counts as an invalid handle.
        if (!so || (so->kind() != ObjKind::Mutex && so->kind() != ObjKind::Event &&
                    so->kind() != ObjKind::Semaphore)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // Mutexes need no modify right at this point. Events and semaphores use the same bit for
        // it, so one constant serves both.
        if (so->kind() != ObjKind::Mutex && !(so->granted() & EVENT_MODIFY_STATE)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return WAIT_FAILED;
        }
        std::shared_ptr<KObject> keep[1];
        int32_t slot;
        // Seeding ns with the signalled object's namespace makes wait_targets refuse a target from
        // another one, since signal and wait share one NamespaceLock.
        std::shared_ptr<Namespace> ns = so->ref().ns_ptr();
        if (!wait_targets(1, &hObjectToWaitOn, keep, &slot, ns))
            return WAIT_FAILED;
        // The signal is handed over as a callback that takes the lock, not sent beforehand. As the
        // target was checked first, a bad wait handle leaves the first object unsignalled. The
        // local sig keeps so valid throughout the call.
        return wait_slots(*ns, &slot, 1, false, dwMilliseconds,
                          [so](NamespaceLock& l) { return signal_locked(l, *so); });
    });
}

namespace winlayer {

// True when `h` names the calling process: the pseudo handle, or a process object of ours.
bool is_current_process(HANDLE h) {
    // The pseudo handle is the constant -1 and is recognised before any handle lookup.
    if (h == (HANDLE)(LONG_PTR)-1)
        return true;
    auto obj = handle_lookup(h);
    auto* so = dynamic_cast<SlotObject*>(obj.get());
    if (!so || so->kind() != ObjKind::Process)
        return false;
    // The slot's pid is read under the namespace lock. The kind test above must come first, since
    // the pid is compared as that of a process.
    NamespaceLock l(so->ns());
    return l.slot(so->wait_slot()).pid == current_pid();
}

} // namespace winlayer

// The new handle shares the source's object (and its slot reference). Other processes are
// not reachable: duplicating into or out of another process fails with 50.
WL_API BOOL WINAPI DuplicateHandle(HANDLE hSourceProcess, HANDLE hSource, HANDLE hTargetProcess,
                                   LPHANDLE lpTarget, DWORD, BOOL, DWORD dwOptions) {
    // The access and inherit parameters are unnamed and have no effect: the target handle refers
    // to the very same object.
    return kguard<BOOL>(FALSE, [&]() -> BOOL {
        if (!is_current_process(hSourceProcess) || !is_current_process(hTargetProcess)) {
            // The error depends on the source process handle: one that resolves or is the pseudo
            // handle gives ERROR_NOT_SUPPORTED, an unknown one ERROR_INVALID_HANDLE.
            SetLastError(handle_lookup(hSourceProcess) || hSourceProcess == (HANDLE)(LONG_PTR)-1
                             ? ERROR_NOT_SUPPORTED
                             : ERROR_INVALID_HANDLE);
            return FALSE;
        }
        auto obj = resolve_handle(hSource);
        BOOL ok = FALSE;
        if (!obj) {
            SetLastError(ERROR_INVALID_HANDLE);
        } else if (!lpTarget) {
            SetLastError(ERROR_INVALID_PARAMETER);
        } else {
            *lpTarget = handle_insert(obj);
            ok = TRUE;
        }
        // The source is closed even when duplication failed, so callers must not use it again
        // after passing this flag. It comes after the insert, and obj still holds the object
        // meanwhile.
        if (dwOptions & DUPLICATE_CLOSE_SOURCE)
            CloseHandle(hSource);
        return ok;
    });
}
