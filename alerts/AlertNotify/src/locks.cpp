#include "locks.h"

#include "common/module_paths.h"

namespace alertnotify {

void MakeProcessObjectName(const char* base, char* out, size_t capacity) {
    if (!base || !out || capacity == 0)
        return;
    if (!AppendProcessIdToName(base, out, capacity))
        out[0] = '\0';
}

ProcessLock::ProcessLock(const char* base, DWORD waitMs) {
    char name[kObjectNameCapacity];
    MakeProcessObjectName(base, name, sizeof name);
    mutex_ = CreateMutexA(nullptr, FALSE, name);
    if (!mutex_)
        return;
    if (WaitForSingleObject(mutex_, waitMs) == WAIT_OBJECT_0) {
        owned_ = true;
        return;
    }
    // An abandoned wait leaves this thread the owner: give it back before closing.
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
    mutex_ = nullptr;
}

ProcessLock::~ProcessLock() {
    if (owned_)
        ReleaseMutex(mutex_);
    if (mutex_)
        CloseHandle(mutex_);
}

} // namespace alertnotify
