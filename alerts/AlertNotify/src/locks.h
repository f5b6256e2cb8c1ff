// The plug-in's two per-process named mutexes: the initialisation lock of the formatter
// tables and the access lock of the sender binding.
#pragma once

#include "platform/win32.h"

#include <cstddef>

namespace alertnotify {

inline constexpr const char kInitLockBase[] = "IM.AlertsInit.AccessMutex";
inline constexpr const char kAccessLockBase[] = "IM.Alerts.AccessMutex";
inline constexpr DWORD kInitLockWaitMs = 2000;
inline constexpr DWORD kAccessLockWaitMs = 5000;
inline constexpr size_t kObjectNameCapacity = 32;

// `base` followed by the process id in base 36, at most capacity - 1 characters (the end of
// the base is cut so that every digit fits). Nothing happens for a null pointer or capacity 0.
void MakeProcessObjectName(const char* base, char* out, size_t capacity);

// Holds the named mutex of this process for `base` while it lives. Owned only when the wait
// ended with the mutex owned in time; an abandoned mutex counts as not obtained.
class ProcessLock {
public:
    ProcessLock(const char* base, DWORD waitMs);
    ~ProcessLock();
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;
    bool owned() const { return owned_; }

private:
    HANDLE mutex_ = nullptr;
    bool owned_ = false;
};

} // namespace alertnotify
