/*
 * Takes and releases a Win32 mutex that is created when first needed and shared by all threads
 * using the same object.
 */
#include "loader_lock.h"

namespace common {

bool LoaderLock::Create() {
    if (mutex_.load(std::memory_order_acquire))
        return true;
    HANDLE created = CreateMutexA(nullptr, FALSE, nullptr);
    if (!created)
        return false;
    HANDLE expected = nullptr;
    if (!mutex_.compare_exchange_strong(expected, created, std::memory_order_acq_rel))
        CloseHandle(created); // another thread published first
    return true;
}

bool LoaderLock::Acquire() {
    if (!Create())
        return false;
    // Read again after Create, since the published mutex may be another thread's.
    HANDLE mutex = mutex_.load(std::memory_order_acquire);
    for (;;) {
        DWORD result = WaitForSingleObject(mutex, kLoaderLockSliceMs);
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED)
            return true;
        // A timeout just starts the next slice; other results, such as WAIT_FAILED, give up
        // without the lock.
        if (result != WAIT_TIMEOUT)
            return false;
    }
}

void LoaderLock::Release() {
    ReleaseMutex(mutex_.load(std::memory_order_acquire));
}

} // namespace common
