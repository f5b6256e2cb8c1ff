// The process's handle table: every closable object of the layer (files, find handles,
// threads, processes, kernel objects, tokens, ...) is a KObject reached through a HANDLE.
#pragma once

#include "platform/win32.h"

#include <memory>

namespace winlayer {

enum class ObjKind : int {
    File,
    Find,
    Thread,
    Process,
    Mutex,
    Event,
    Semaphore,
    Timer,
    Mapping,
    Token,
    Snapshot,
    EventSource,
    CryptProv,
    CryptHash,
    Other,
};

class KObject {
public:
    virtual ~KObject() = default;
    virtual ObjKind kind() const = 0;
    // Index of the object's slot in the machine root's shared wait namespace, or -1 when the
    // object cannot be waited on.
    virtual int32_t wait_slot() const { return -1; }
};

// Adds an object and returns its new handle (a multiple of 4, never null or -1).
HANDLE handle_insert(std::shared_ptr<KObject> obj);
// The object behind a handle, or null (last error 6) when the handle is not open.
std::shared_ptr<KObject> handle_lookup(HANDLE h);
// Removes a handle; the object dies with its last reference. False when not open.
bool handle_remove(HANDLE h);
// Number of open handles of the process (tests check for leaks).
size_t handle_count();

// The object behind a handle when it has the expected kind; otherwise null, last error 6.
template <class T> std::shared_ptr<T> handle_get(HANDLE h, ObjKind kind) {
    auto obj = handle_lookup(h);
    if (!obj || obj->kind() != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(obj);
}

} // namespace winlayer
