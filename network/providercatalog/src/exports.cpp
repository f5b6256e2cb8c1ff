// The exports: each stores its result code for the calling thread and never throws.
#include "providercatalog/providercatalog.h"

#include "find.h"
#include "remove.h"
#include "runtime.h"

namespace pc = providercatalog;

namespace {
// Runs one export's body and hands its code to pc::Result. A body answering 9 makes the export
// return 1, and WSPGetLastError then gives 9. An exception becomes code -1, as it must not cross
// the C interface.
template <class F> int Guard(F&& body) noexcept {
    try {
        return pc::Result(body());
    } catch (...) {
        return pc::Result(-1);
    }
}
} // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason,
                                                           LPVOID) {
    try {
        if (reason == DLL_PROCESS_ATTACH)
            return pc::Attach(instance) ? TRUE : FALSE;
        if (reason == DLL_PROCESS_DETACH)
            pc::Detach();
        // Thread notifications need no work and report success.
        return TRUE;
    } catch (...) {
        // On process attach, FALSE makes the load of the DLL fail.
        return FALSE;
    }
}

int WSPFindFirstLsp(int catalog, void** handle, DWORD flags) {
    return Guard([&] { return pc::FindFirstLsp(catalog, handle, flags); });
}
int WSPFindNextLsp(void* handle) {
    return Guard([&] { return pc::FindNextLsp(handle); });
}
int WSPFindCloseLsp(void* handle) {
    // Both close exports share FindClose; the kind makes it refuse a handle from the other sort of
    // search with code 4.
    return Guard([&] { return pc::FindClose(handle, pc::kKindLsp); });
}
int WSPDeleteLspByName(int catalog, const char* dll_name) {
    return Guard([&] { return pc::DeleteLspByName(catalog, dll_name); });
}
int WSPFindFirstNsp(int catalog, void** handle, DWORD flags) {
    return Guard([&] { return pc::FindFirstNsp(catalog, handle, flags); });
}
int WSPFindNextNsp(void* handle) {
    return Guard([&] { return pc::FindNextNsp(handle); });
}
int WSPFindCloseNsp(void* handle) {
    return Guard([&] { return pc::FindClose(handle, pc::kKindNsp); });
}
int WSPDeleteNspById(int catalog, const char* identifier) {
    return Guard([&] { return pc::DeleteNspById(catalog, identifier); });
}
int WSPGetInfoString(void* handle, int id, char* buffer, DWORD* size) {
    return Guard([&] { return pc::GetInfoString(handle, id, buffer, size); });
}
int WSPGetInfoInt(void*, int, int*) {
    // No integer value is offered, so the arguments are ignored and the answer is code 5.
    return Guard([] { return 5; });
}
int WSPGetLastError(void) {
    // Guard is not used here because it would overwrite the stored code that is being asked for.
    try {
        return pc::GetCode();
    } catch (...) {
        return 7;
    }
}
}
