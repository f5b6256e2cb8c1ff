// The re-entrant cross-process lock kept in shared memory (16 bytes: owner thread id, owner
// process id, recursion count, busy flag). A waiter yields while the lock is taken, takes over
// a lock whose owning process has ended, and gives up after its limit: no acquisition waits
// for ever.
#pragma once

#include <cstdint>

namespace demandscan {

struct OwnerLock {
    uint32_t thread;
    uint32_t process;
    uint32_t recursion;
    uint32_t busy; // 0 free, 1 taken
};
static_assert(sizeof(OwnerLock) == 16);

// The limit of an acquisition its caller did not bound.
inline constexpr uint32_t kOwnerLockDefaultLimitMs = 5000;

// Takes the lock for the calling thread within `timeoutMs` (0: kOwnerLockDefaultLimitMs).
bool AcquireOwnerLock(OwnerLock* lock, uint32_t timeoutMs = 0);
// False when the caller is not the owner.
bool ReleaseOwnerLock(OwnerLock* lock);
// Whether a process with that id runs (an id the caller may not open counts as running).
bool OwnerProcessAlive(uint32_t pid);

} // namespace demandscan
