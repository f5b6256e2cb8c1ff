// Spin locks: a busy wait on the lock word; a thread holding any counts as running at
// DISPATCH_LEVEL, so routines that may block stop the process when called then.
#include "internal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kshim {

namespace {
thread_local int held_locks = 0;
}

void bug_check(const char* what) {
    std::fprintf(stderr, "kernel shim: bug check: %s\n", what);
    std::abort();
}

void assert_may_block(const char* routine) {
    if (held_locks > 0)
        bug_check(routine);
}

} // namespace kshim

KS_API void KeInitializeSpinLock(PKSPIN_LOCK lock) {
    *lock = 0;
}

KS_API KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
    KIRQL old = kshim::held_locks > 0 ? DISPATCH_LEVEL : PASSIVE_LEVEL;
    auto* word = reinterpret_cast<std::atomic<ULONG_PTR>*>(lock);
    for (;;) {
        ULONG_PTR expected = 0;
        if (word->compare_exchange_weak(expected, 1, std::memory_order_acquire))
            break;
        while (word->load(std::memory_order_relaxed) != 0) {
        }
    }
    ++kshim::held_locks;
    return old;
}

KS_API void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL) {
    if (kshim::held_locks <= 0)
        kshim::bug_check("KeReleaseSpinLock without a held lock");
    --kshim::held_locks;
    reinterpret_cast<std::atomic<ULONG_PTR>*>(lock)->store(0, std::memory_order_release);
}

KS_API KIRQL KeGetCurrentIrql(void) {
    return kshim::held_locks > 0 ? DISPATCH_LEVEL : PASSIVE_LEVEL;
}
