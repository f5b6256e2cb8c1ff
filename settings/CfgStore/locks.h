// The two locks of a file operation: the object's own lock and the machine-wide store mutex.
#pragma once

#include "platform/win32.h"

namespace cfgstore {

// Wait for the machine-wide store mutex.
inline constexpr DWORD kStoreMutexMs = 15000;
inline constexpr const char kStoreMutexName[] = "Global\\_CFGSTORE_";
inline constexpr const char kStoreMutexFallbackName[] = "Local\\_CFGSTORE_";

// Holds a mutex for a scope when its wait succeeded within the time (an abandoned mutex counts
// as taken).
class MutexHold {
public:
    MutexHold(HANDLE mutex, DWORD timeoutMs);
    ~MutexHold();
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;
    bool held() const { return held_; }

private:
    HANDLE mutex_;
    bool held_ = false;
};

// The machine-wide store mutex: created (not owned), else opened under its name, else under
// the fallback name; then waited for. Not held when no handle was had or the wait timed out:
// the file operation must then not run.
class StoreMutex {
public:
    StoreMutex();
    ~StoreMutex();
    StoreMutex(const StoreMutex&) = delete;
    StoreMutex& operator=(const StoreMutex&) = delete;
    bool held() const { return held_; }

private:
    HANDLE handle_ = nullptr;
    bool held_ = false;
};

} // namespace cfgstore
