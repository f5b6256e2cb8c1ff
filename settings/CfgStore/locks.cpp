// The object's lock and the machine-wide store mutex.
#include "locks.h"

namespace cfgstore {

// Takes mutexes for a scope and records in held_ whether the wait succeeded, so that callers can
// check held() and the destructors release only what was taken.
MutexHold::MutexHold(HANDLE mutex, DWORD timeoutMs) : mutex_(mutex) {
    if (mutex_) {
        DWORD w = WaitForSingleObject(mutex_, timeoutMs);
        held_ = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
    }
}

MutexHold::~MutexHold() {
    if (held_)
        ReleaseMutex(mutex_);
}

StoreMutex::StoreMutex() {
    handle_ = CreateMutexA(nullptr, FALSE, kStoreMutexName);
    // Creating asks for full access, which an existing mutex may refuse; waiting and releasing
    // need just these two rights.
    if (!handle_)
        handle_ = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kStoreMutexName);
    if (!handle_)
        handle_ = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kStoreMutexFallbackName);
    if (handle_) {
        DWORD w = WaitForSingleObject(handle_, kStoreMutexMs);
        held_ = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
    }
}

StoreMutex::~StoreMutex() {
    if (held_)
        ReleaseMutex(handle_);
    if (handle_)
        CloseHandle(handle_);
}

} // namespace cfgstore
