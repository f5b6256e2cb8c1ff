/*
 * Implements a re-entrant lock on four shared words that processes use without a kernel object.
 * The exchange on `busy` decides who takes a free lock; the ids written afterwards let the owner
 * enter again and let waiters check whether its process still lives. Waiters poll in a loop that
 * tries the exchange, then re-entry, then a takeover, then the time limit. Calls must be paired:
 * the lock is free only after as many releases as acquisitions.
 */
#include "owner_lock.h"
#include "shared_words.h"

#include "platform/win32.h"

namespace demandscan {
namespace {

// How often a waiter looks at the owner's process, and how long a taken lock may show no owner
// (its taker died between the exchange and writing its ids) before a waiter claims it.
constexpr uint32_t kLivenessPeriodMs = 20;
constexpr uint32_t kOwnerlessLimitMs = 1000;

} // namespace

bool OwnerProcessAlive(uint32_t pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // Being denied access proves that the process exists; other failures to open count as ended. A
    // zero wait that times out means the process has not finished.
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED;
    bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

bool AcquireOwnerLock(OwnerLock* lock, uint32_t timeoutMs) {
    if (!lock)
        return false;
    if (timeoutMs == 0)
        timeoutMs = kOwnerLockDefaultLimitMs;
    const uint32_t self = GetCurrentProcessId(), thread = GetCurrentThreadId();
    const DWORD start = GetTickCount();
    DWORD lastCheck = start, ownerlessSince = 0;
    bool ownerless = false;
    for (unsigned spins = 0;; ++spins) {
        if (__atomic_exchange_n(&lock->busy, 1u, __ATOMIC_ACQ_REL) == 0) {
            StoreWord(&lock->thread, thread);
            StoreWord(&lock->process, self);
            StoreWord(&lock->recursion, 1);
            return true;
        }
        uint32_t owner = LoadWord(&lock->process);
        if (owner == self && LoadWord(&lock->thread) == thread) {
            StoreWord(&lock->recursion, LoadWord(&lock->recursion) + 1);
            return true;
        }
        DWORD now = GetTickCount();
        // Unsigned subtraction survives the wrap of the tick counter: from 0xFFFFFFF0 to 0x10 is
        // 0x20, or 32 ms.
        if (now - lastCheck >= kLivenessPeriodMs) {
            lastCheck = now;
            bool claim = false;
            if (owner == 0) {
                if (!ownerless) {
                    ownerless = true;
                    // The limit runs from the first time this waiter saw no owner. Seeing an owner
                    // at a later check starts it afresh, so a normal handover is not mistaken for
                    // a dead taker.
                    ownerlessSince = now;
                } else if (now - ownerlessSince >= kOwnerlessLimitMs) {
                    claim = true;
                }
            } else {
                ownerless = false;
                claim = owner != self && !OwnerProcessAlive(owner);
            }
            // Only one waiter wins the exchange of the owner id; the lock stays busy.
            if (claim && __atomic_compare_exchange_n(&lock->process, &owner, self, false,
                                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                StoreWord(&lock->thread, thread);
                StoreWord(&lock->recursion, 1);
                StoreWord(&lock->busy, 1);
                return true;
            }
        }
        if (now - start > timeoutMs)
            return false;
        // The first 64 rounds only give up the time slice, for locks held briefly; after that the
        // waiter sleeps a millisecond per round.
        Sleep(spins < 64 ? 0 : 1);
    }
}

bool ReleaseOwnerLock(OwnerLock* lock) {
    if (!lock || LoadWord(&lock->busy) == 0 || LoadWord(&lock->process) != GetCurrentProcessId() ||
        LoadWord(&lock->thread) != GetCurrentThreadId())
        return false;
    uint32_t count = LoadWord(&lock->recursion);
    if (count > 1) {
        StoreWord(&lock->recursion, count - 1);
        return true;
    }
    // `busy` must be cleared last. Were it cleared earlier, a new owner could take the lock and
    // have its ids wiped by the remaining stores.
    StoreWord(&lock->recursion, 0);
    StoreWord(&lock->process, 0);
    StoreWord(&lock->thread, 0);
    StoreWord(&lock->busy, 0);
    return true;
}

} // namespace demandscan
