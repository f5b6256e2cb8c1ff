// The lock of one module loader: serialises loading and unloading of its library between the
// threads of a process. Every loader of the common library (the outside-library loaders and
// the trace front end) uses this one mechanism.
#pragma once

#include "platform/win32.h"

#include <atomic>

namespace common {

// Length of one wait slice; a waiter waits slice after slice without limit.
inline constexpr DWORD kLoaderLockSliceMs = 1000;

// An unnamed mutex created on first use and published with one compare-and-exchange (a
// thread that loses the race closes its own mutex). It is kept for the life of the process:
// a loader's last release frees only its library, never the lock, so a thread that is still
// waiting never wakes on a closed or reused handle.
class LoaderLock {
public:
    constexpr LoaderLock() = default;
    LoaderLock(const LoaderLock&) = delete;
    LoaderLock& operator=(const LoaderLock&) = delete;

    // Creates and publishes the mutex unless one is published; false when the system refuses.
    bool Create();
    // Takes the lock (creating it when needed); false only when no mutex can be had or the wait
    // fails. A mutex left abandoned by a dead thread counts as taken.
    bool Acquire();
    void Release();

private:
    std::atomic<HANDLE> mutex_{nullptr};
};

// Holds a LoaderLock for a scope when it could be taken.
class LoaderLockGuard {
public:
    explicit LoaderLockGuard(LoaderLock& lock) : lock_(lock), held_(lock.Acquire()) {}
    ~LoaderLockGuard() {
        if (held_)
            lock_.Release();
    }
    LoaderLockGuard(const LoaderLockGuard&) = delete;
    LoaderLockGuard& operator=(const LoaderLockGuard&) = delete;
    bool held() const { return held_; }

private:
    LoaderLock& lock_;
    bool held_;
};

} // namespace common
