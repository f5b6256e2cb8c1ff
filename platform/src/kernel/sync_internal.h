// Shared pieces of the kernel-object family (sync.cpp, wait.cpp, mapping.cpp, threads.cpp):
// the export guard and the signal operations that
// SignalObjectAndWait runs under the namespace lock.
#pragma once

#include "core/objects.h"

#include <new>

namespace winlayer {

// Runs an export's body; anything thrown becomes `fail` with last error 8.
template <class R, class F> R kguard(R fail, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return fail;
    }
}

// Creates (or opens an existing name of) a slot and returns a new handle to a SlotObject of
// `okind` with `access`; sets last error 0 or 183 on success, null with the error otherwise.
HANDLE create_slot_handle(SlotKind kind, ObjKind okind, const std::string& name,
                          LPSECURITY_ATTRIBUTES sa, ACCESS_MASK access, const AccessMapping& map,
                          const std::function<bool(SlotRecord&)>& init);
// Opens an existing name into a new handle.
HANDLE open_slot_handle(SlotKind kind, ObjKind okind, const std::string& name, ACCESS_MASK access,
                        const AccessMapping& map);

// Under the lock: the one-step signal of a mutex (release), event (set) or semaphore (+1).
// False with 288 / 298 / 6 as the API functions answer.
bool signal_locked(NamespaceLock& l, const SlotObject& obj);

} // namespace winlayer
