// Kernel handles (directories, registry keys) and referenced objects (file objects, events).
#include "handles.h"
#include "internal.h"

#include <mutex>
#include <new>
#include <set>

namespace kshim {

namespace {
// Hands out kernel-style handles and referenced bodies. Handles are addresses of heap records kept
// in a mutex-guarded set; a lookup tests membership before it reads the record, so a stale or
// foreign value gives null. Closing takes the record out of the set first, then undoes what its
// kind stands for. Referenced objects are not in the set: the caller holds a pointer to the body,
// and dereferencing steps back to the header to learn what to delete.
std::mutex& handles_mutex() {
    static std::mutex m;
    return m;
}
// The handle table lives as long as the process: directories whose handles stay open keep
// their records to the end.
std::set<KsHandle*>& live() {
    static auto* s = new std::set<KsHandle*>;
    return *s;
}

// ObDereferenceObject finds the header by subtracting sizeof(ObjectHeader) from the body's
// address, so the body must follow the header without padding. A body type aligned to more than 8
// bytes would break that step.
template <class T> struct Referenced {
    ObjectHeader header;
    T body;
};
} // namespace

HANDLE new_handle(HandleKind kind, std::u16string name, HKEY key) {
    auto* h = new KsHandle{kind, std::move(name), key};
    std::lock_guard<std::mutex> hold(handles_mutex());
    live().insert(h);
    return h;
}

// The lock covers the lookup only; the record returned stays valid until the handle is closed.
KsHandle* handle_of(HANDLE h, HandleKind kind) {
    std::lock_guard<std::mutex> hold(handles_mutex());
    auto* p = static_cast<KsHandle*>(h);
    return live().count(p) && p->kind == kind ? p : nullptr;
}

void close_handle(HANDLE h) {
    auto* p = static_cast<KsHandle*>(h);
    {
        std::lock_guard<std::mutex> hold(handles_mutex());
        // Only the caller whose erase succeeds goes on, so a second close of the same handle ends
        // here without reading the record. The lock is dropped before forget_directory takes the
        // name table's mutex.
        if (!live().erase(p))
            return;
    }
    if (p->kind == HandleKind::Directory)
        forget_directory(p->name);
    if (p->kind == HandleKind::Key && p->key)
        RegCloseKey(p->key);
    delete p;
}

PFILE_OBJECT new_file_object(PDEVICE_OBJECT device) {
    auto* r = new Referenced<FILE_OBJECT>{{ObjectKind::File, 0}, {device}};
    return &r->body;
}

// Takes ownership of `duplicate`; ObDereferenceObject closes it.
PRKEVENT new_event_object(HANDLE duplicate) {
    auto* r = new Referenced<_KEVENT>{{ObjectKind::Event, 0}, {duplicate}};
    return &r->body;
}

} // namespace kshim

using namespace kshim;

KS_API NTSTATUS ZwClose(HANDLE handle) {
    if (!handle_of(handle, HandleKind::Directory) && !handle_of(handle, HandleKind::Key))
        return STATUS_INVALID_HANDLE;
    close_handle(handle);
    return STATUS_SUCCESS;
}

namespace {
_KS_OBJECT_TYPE* event_type_marker() {
    // The address of this static is the type's identity; nothing reads through it.
    static char marker;
    return reinterpret_cast<_KS_OBJECT_TYPE*>(&marker);
}
POBJECT_TYPE event_type = event_type_marker();
} // namespace
extern "C" {
__attribute__((visibility("default"))) POBJECT_TYPE* ExEventObjectType = &event_type;
}

KS_API NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type,
                                          KPROCESSOR_MODE, PVOID* object, PVOID) {
    assert_may_block("ObReferenceObjectByHandle");
    if (!object)
        return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    if (type != event_type)
        return STATUS_OBJECT_TYPE_MISMATCH;
    HANDLE dup = nullptr;
    // The duplicate lets the event object outlive the caller's own handle. EVENT_MODIFY_STATE is
    // added to the requested access because KeSetEvent and KeClearEvent need it.
    if (!handle || !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &dup,
                                    access | EVENT_MODIFY_STATE, FALSE, 0))
        return STATUS_INVALID_HANDLE;
    *object = new_event_object(dup);
    return STATUS_SUCCESS;
}

KS_API void ObDereferenceObject(PVOID object) {
    if (!object)
        bug_check("ObDereferenceObject of a null object");
    auto* header =
        reinterpret_cast<ObjectHeader*>(static_cast<char*>(object) - sizeof(ObjectHeader));
    // No count is kept: a single dereference deletes the object, whatever its kind.
    if (header->kind == ObjectKind::File) {
        delete reinterpret_cast<Referenced<FILE_OBJECT>*>(header);
    } else if (header->kind == ObjectKind::Event) {
        auto* r = reinterpret_cast<Referenced<_KEVENT>*>(header);
        CloseHandle(r->body.event);
        delete r;
    } else {
        bug_check("ObDereferenceObject of an unknown object");
    }
}

KS_API LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
    SetEvent(event->event);
    return 0;
}

KS_API void KeClearEvent(PRKEVENT event) {
    ResetEvent(event->event);
}
