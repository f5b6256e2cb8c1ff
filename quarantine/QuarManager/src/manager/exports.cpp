// The MGC_ exports: each checks the manager and its arguments, calls the manager and turns
// any exception into E_UNEXPECTED; handle-returning exports set the last error on every path.
#include "manager.h"

#include "codes.h"
#include "utilities.h"

#include <cstring>
#include <memory>

// C linkage keeps the exported names unmangled, so a caller can look them up by plain name;
// default visibility exports them even from a build that hides its symbols.
#define MGC_API extern "C" __attribute__((visibility("default")))

namespace {

using qmanager::QuarantineManager;

// Result of any export that goes through Guard while g_manager is null; the handle exports put it
// in the last error instead.
constexpr int kNotInitialised = 0x20000004;
// Stands in for whatever code the manager's Open gave, so a caller of MGC_Initialize learns that
// the store failed to open but not why.
constexpr int kStoreFailed = 0x20000001;
// Bounds the wait in InitHold to one minute, for MGC_Initialize and MGC_Finalize alike.
constexpr DWORD kInitWaitMs = 60000;

// The one manager of the process and the count of initialisations it serves.
QuarantineManager* g_manager = nullptr;
// Changed only while InitHold is held. It is 1 when the manager is created, and the manager is
// deleted when it falls back to 0.
uint32_t g_references = 0;

// Builds the name from the executable's file name without its folder: C:\Apps\scan.exe gives
// QMQ_MGC_INITIALIZATION_MUTEX_scan.exe. Dropping the folder matters because Windows does not
// accept ordinary backslashes in a mutex name. Processes started from executables of the same name
// share the mutex.
std::string InitialisationMutexName() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, sizeof(path));
    std::string p = path;
    size_t slash = p.find_last_of("\\/");
    return "QMQ_MGC_INITIALIZATION_MUTEX_" + (slash == std::string::npos ? p : p.substr(slash + 1));
}

// Holds the initialisation mutex: `result` 0, 258 or the system error.
struct InitHold {
    // `result` stays 0 when the wait obtains the mutex, so callers test it before they touch
    // g_manager or g_references.
    InitHold() {
        mutex = CreateMutexA(nullptr, FALSE, InitialisationMutexName().c_str());
        if (!mutex) {
            result = static_cast<int>(GetLastError());
            return;
        }
        DWORD w = WaitForSingleObject(mutex, kInitWaitMs);
        // An abandoned mutex, whose owning thread ended without releasing it, still passes to this
        // thread. It counts as owned and has to be released like any other.
        if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED)
            owned = true;
        else
            result = w == WAIT_TIMEOUT ? 258 : static_cast<int>(GetLastError());
    }
    // Windows lets only the owning thread release a mutex, so a hold must end on the thread that
    // began it. After a timeout the handle is closed without a release.
    ~InitHold() {
        if (owned)
            ReleaseMutex(mutex);
        if (mutex)
            CloseHandle(mutex);
    }
    HANDLE mutex = nullptr;
    bool owned = false;
    int result = 0;
};

// Runs `f` on the manager and passes its int back unchanged. The catch keeps C++ exceptions from
// crossing the C interface into a caller that may not be able to handle them.
template <class F> int Guard(F&& f) {
    try {
        if (!g_manager)
            return kNotInitialised;
        return f(*g_manager);
    } catch (...) {
        return qelement::kUnexpected;
    }
}

// Counterpart of Guard for exports that return a handle: failure is null plus the last error. When
// `f` returns normally the last error is left as `f` set it, so the manager's methods are
// responsible for it on that path.
template <class T, class F> T* GuardHandle(F&& f) {
    try {
        if (!g_manager) {
            SetLastError(kNotInitialised);
            return nullptr;
        }
        return f(*g_manager);
    } catch (...) {
        SetLastError(static_cast<DWORD>(qelement::kUnexpected));
        return nullptr;
    }
}

// The find exports return -1 for failure, as FindFirstFile does with INVALID_HANDLE_VALUE. The
// next and close exports turn it back into null before they call the manager.
const intptr_t kNoFind = -1;
// Refusal code of the two management service exports on Windows 9x.
constexpr int kWindows9x = 0x20000005;

// The cast checks nothing. It is for the manager to look the pointer up among its live handles
// before using it, as Close does for elements.
template <class T> T* As(void* p) {
    return static_cast<T*>(p);
}

} // namespace

// Only interface version 3 is accepted: 1 and 2 give 1306, anything else, such as 0 or 4, gives
// 1305. Each call that returns 0 adds one reference and needs one MGC_Finalize.
MGC_API int MGC_Initialize(int version, const char* storeFolder) {
    try {
        if (version == 1 || version == 2)
            return 1306;
        if (version != 3)
            return 1305;
        // Must come before the test of g_manager, otherwise two threads could both find it null
        // and create two managers.
        InitHold hold;
        if (hold.result)
            return hold.result;
        // A later call joins the existing manager, and its storeFolder is ignored.
        if (g_manager) {
            ++g_references;
            return 0;
        }
        // The unique_ptr owns the manager until Open has succeeded. On failure it is destroyed and
        // g_manager stays null, so a later call can start afresh.
        auto m =
            std::make_unique<QuarantineManager>(qelement::GetManagerModuleFolder(), storeFolder);
        if (m->Open() != 0)
            return kStoreFailed;
        g_manager = m.release();
        g_references = 1;
        return 0;
    } catch (...) {
        return qelement::kUnexpected;
    }
}

// Gives back one reference. After two initialisations the first call lowers the count to 1 and the
// second deletes the manager. With no manager the call succeeds and leaves the count at 0.
MGC_API int MGC_Finalize() {
    try {
        InitHold hold;
        if (hold.result)
            return hold.result;
        if (!g_manager) {
            g_references = 0;
            return 0;
        }
        if (--g_references == 0) {
            // The destructor also frees element, component, find, file, pack and merge handles
            // that are still open, so no handle may be used after the last finalise.
            delete g_manager;
            g_manager = nullptr;
        }
        return 0;
    } catch (...) {
        return qelement::kUnexpected;
    }
}

// The returned handle belongs to the manager's tables and is given back with MGC_QE_Close, which
// discards the element if it was not saved.
MGC_API void* MGC_QE_Create() {
    return GuardHandle<void>([](QuarantineManager& m) -> void* { return m.Create(); });
}

// Null arguments are refused here; whether the element handle is still open is checked by the
// manager. A successful call returns a component handle for MGC_QE_CommitComponent and
// MGC_QE_CloseComponent.
MGC_API void* MGC_QE_AddComponent(void* element, const QELEMENT_COMPONENT_INFO* info) {
    return GuardHandle<void>([&](QuarantineManager& m) -> void* {
        if (!element || !info) {
            SetLastError(qelement::kInvalidParameter);
            return nullptr;
        }
        return m.AddComponent(static_cast<qmanager::ElementHandle*>(element), info);
    });
}

MGC_API int MGC_QE_CommitComponent(void* component) {
    return Guard([&](QuarantineManager& m) {
        return component ? m.CommitComponent(static_cast<qmanager::ComponentHandleBox*>(component))
                         : qelement::kInvalidParameter;
    });
}

// The handle is spent after this call even if closing the component in the element reports an
// error, so it must not be closed again.
MGC_API int MGC_QE_CloseComponent(void* component) {
    return Guard([&](QuarantineManager& m) {
        return component ? m.CloseComponent(static_cast<qmanager::ComponentHandleBox*>(component))
                         : qelement::kInvalidParameter;
    });
}

// Null arguments go through as they are, since the manager's Save checks the handle, `info`, `id`
// and the size field of `info` itself.
MGC_API int MGC_QE_Save(void* element, const QELEMENT_INFO* info, UUID* id) {
    return Guard([&](QuarantineManager& m) {
        return m.Save(static_cast<qmanager::ElementHandle*>(element), info, id);
    });
}

MGC_API int MGC_QE_Close(void* element) {
    return Guard([&](QuarantineManager& m) {
        return element ? m.Close(static_cast<qmanager::ElementHandle*>(element))
                       : qelement::kInvalidParameter;
    });
}

// The null test belongs here because the manager takes the identifier by reference. An element
// that cannot be opened gives null with kNotFound as the last error.
MGC_API void* MGC_QE_Open(const UUID* id) {
    return GuardHandle<void>([&](QuarantineManager& m) -> void* {
        if (!id) {
            SetLastError(qelement::kInvalidParameter);
            return nullptr;
        }
        return m.Open(*id);
    });
}

// The caller has to fill in out->size before the call; a size that differs from the expected one
// gives kInvalidData.
MGC_API int MGC_QE_GetSummaryInfo(void* element, QELEMENT_SUMMARY_INFO* out) {
    return Guard([&](QuarantineManager& m) {
        return m.Summary(static_cast<qmanager::ElementHandle*>(element), out);
    });
}

MGC_API int MGC_QE_Remove(const UUID* id) {
    return Guard(
        [&](QuarantineManager& m) { return id ? m.Remove(*id) : qelement::kInvalidParameter; });
}

// `folder` may be null or `size` 0: the element is restored all the same, and the place it went to
// is just not reported.
MGC_API int MGC_QE_Restore(const UUID* id, char* folder, uint32_t size) {
    return Guard([&](QuarantineManager& m) {
        return id ? m.Restore(*id, folder, size) : qelement::kInvalidParameter;
    });
}

// The search has its own try block because its failure value is -1, which neither Guard nor
// GuardHandle returns. When nothing matches, the result is also -1, with kNoMoreItems as the last
// error.
MGC_API intptr_t MGC_FindFirstQE(const qmanager::ElementFilter* filter, UUID* id) {
    try {
        if (!g_manager) {
            SetLastError(kNotInitialised);
            return kNoFind;
        }
        qmanager::FindHandle* f = g_manager->FindFirst(filter, id);
        return f ? reinterpret_cast<intptr_t>(f) : kNoFind;
    } catch (...) {
        SetLastError(static_cast<DWORD>(qelement::kUnexpected));
        return kNoFind;
    }
}

MGC_API int MGC_FindNextQE(intptr_t find, UUID* id) {
    return Guard([&](QuarantineManager& m) {
        if (!id)
            return qelement::kInvalidParameter;
        return m.FindNext(find == kNoFind ? nullptr : reinterpret_cast<qmanager::FindHandle*>(find),
                          id);
    });
}

// Closing -1 reaches the manager as null and returns 6.
MGC_API int MGC_FindQEClose(intptr_t find) {
    return Guard([&](QuarantineManager& m) {
        return m.FindClose(find == kNoFind ? nullptr
                                           : reinterpret_cast<qmanager::FindHandle*>(find));
    });
}

MGC_API int MGC_GetConfigInt(uint32_t id, uint32_t* out) {
    return Guard([&](QuarantineManager& m) { return m.GetInt(id, out); });
}

MGC_API int MGC_SetConfigInt(uint32_t id, uint32_t value) {
    return Guard([&](QuarantineManager& m) { return m.SetInt(id, value); });
}

// `size` carries the buffer's size in and the needed size out, terminator included. Passing a null
// buffer is the way to ask for the size: the text "abc" gives 4 and kInsufficientBuffer.
MGC_API int MGC_GetConfigString(uint32_t id, char* buffer, uint32_t* size) {
    return Guard([&](QuarantineManager& m) { return m.GetText(id, buffer, size); });
}

MGC_API int MGC_SetConfigString(uint32_t id, const char* text) {
    return Guard([&](QuarantineManager& m) { return m.SetText(id, text); });
}

// ---- management services and notifications ----

MGC_API int MGC_StartManagementServices() {
    // The platform test lies inside Guard, so a missing manager is reported before an unsupported
    // system.
    return Guard([](QuarantineManager& m) {
        if (qelement::IsWindows9x())
            return kWindows9x;
        return m.Start(1);
    });
}

MGC_API int MGC_StopManagementServices() {
    return Guard([](QuarantineManager& m) {
        if (qelement::IsWindows9x())
            return kWindows9x;
        return m.Stop();
    });
}

MGC_API int MGC_RegisterNotificationCallback(uint32_t mask, qnotify::Callback callback,
                                             void* context) {
    // A null callback is refused here, whereas MGC_UnregisterNotificationCallback hands it on to
    // the manager.
    return Guard([&](QuarantineManager& m) {
        return callback ? m.Register(mask, callback, context) : qelement::kInvalidParameter;
    });
}

MGC_API int MGC_UnregisterNotificationCallback(uint32_t mask, qnotify::Callback callback,
                                               void* context) {
    return Guard([&](QuarantineManager& m) { return m.Unregister(mask, callback, context); });
}

// ---- updates ----

MGC_API void* MGC_QE_InitUpdate(const UUID* id, int copy) {
    // Any nonzero `copy` counts as true. The handle returned is an element handle, which
    // MGC_QE_CommitUpdate and MGC_QE_CancelUpdate take back.
    return GuardHandle<void>([&](QuarantineManager& m) -> void* {
        if (!id) {
            SetLastError(qelement::kInvalidParameter);
            return nullptr;
        }
        return m.InitUpdate(*id, copy != 0);
    });
}

MGC_API int MGC_QE_CommitUpdate(void* update, const QELEMENT_INFO* info) {
    return Guard([&](QuarantineManager& m) {
        return m.CommitUpdate(As<qmanager::ElementHandle>(update), info);
    });
}

MGC_API int MGC_QE_CancelUpdate(void* update) {
    return Guard(
        [&](QuarantineManager& m) { return m.CancelUpdate(As<qmanager::ElementHandle>(update)); });
}

// ---- element files ----

MGC_API intptr_t MGC_QE_FindFirstFile(void* element, const qmanager::FileFilter* filter,
                                      void** file) {
    try {
        if (!g_manager) {
            SetLastError(kNotInitialised);
            return kNoFind;
        }
        // The manager writes its own handle type straight into the caller's void* slot, which
        // saves a temporary; a null `file` is passed on unchanged.
        auto** out = reinterpret_cast<qmanager::ElementFileHandle**>(file);
        qmanager::FileFind* f =
            g_manager->FindFirstFile(As<qmanager::ElementHandle>(element), filter, out);
        return f ? reinterpret_cast<intptr_t>(f) : kNoFind;
    } catch (...) {
        SetLastError(static_cast<DWORD>(qelement::kUnexpected));
        return kNoFind;
    }
}

MGC_API int MGC_QE_FindNextFile(intptr_t find, void** file) {
    return Guard([&](QuarantineManager& m) {
        return m.FindNextFile(find == kNoFind ? nullptr
                                              : reinterpret_cast<qmanager::FileFind*>(find),
                              reinterpret_cast<qmanager::ElementFileHandle**>(file));
    });
}

MGC_API int MGC_QE_FindFileClose(intptr_t find) {
    return Guard([&](QuarantineManager& m) {
        return m.FindFileClose(find == kNoFind ? nullptr
                                               : reinterpret_cast<qmanager::FileFind*>(find));
    });
}

MGC_API void* MGC_QE_GetElementFile(void* file) {
    return GuardHandle<void>([&](QuarantineManager& m) -> void* {
        return m.GetElementFile(As<qmanager::ElementFileHandle>(file));
    });
}

MGC_API int MGC_QE_GetElementFileInfo(void* file, QELEMENT_FILE_INFO** info) {
    return Guard([&](QuarantineManager& m) {
        return m.GetElementFileInfo(As<qmanager::ElementFileHandle>(file), info);
    });
}

MGC_API int MGC_QE_CloseFile(void* file) {
    return Guard(
        [&](QuarantineManager& m) { return m.CloseFile(As<qmanager::ElementFileHandle>(file)); });
}

// ---- reports and packs ----

MGC_API int MGC_QE_GenerateQERDump(void* element, const char* path, int kind) {
    return Guard([&](QuarantineManager& m) {
        return m.Dump(As<qmanager::ElementHandle>(element), path, kind);
    });
}

MGC_API int MGC_QE_MergeQERInfo(const char* path, const qmanager::ReportKeysRecord* keys,
                                UUID* id) {
    return Guard([&](QuarantineManager& m) { return m.MergeReportFile(path, keys, id); });
}

// Packing runs as first, next and close on one iterator handle. If the close is left out, the
// iterator lives until the manager is destroyed.
MGC_API void* MGC_QERPACK_PackFirst(int kind, uint32_t count, const char* path) {
    return GuardHandle<void>(
        [&](QuarantineManager& m) -> void* { return m.PackFirst(kind, count, path); });
}

MGC_API int MGC_QERPACK_PackNext(void* pack, const char* path) {
    return Guard(
        [&](QuarantineManager& m) { return m.PackNext(As<qmanager::PackIterator>(pack), path); });
}

MGC_API int MGC_QERPACK_PackClose(void* pack) {
    return Guard(
        [&](QuarantineManager& m) { return m.PackClose(As<qmanager::PackIterator>(pack)); });
}

MGC_API void* MGC_QERPACK_MergeFirst(const char* path, const qmanager::ReportKeysRecord* keys,
                                     UUID* id) {
    return GuardHandle<void>(
        [&](QuarantineManager& m) -> void* { return m.MergeFirst(path, keys, id); });
}

MGC_API int MGC_QERPACK_MergeNext(void* merge, UUID* id) {
    return Guard(
        [&](QuarantineManager& m) { return m.MergeNext(As<qmanager::MergeIterator>(merge), id); });
}

MGC_API int MGC_QERPACK_MergeClose(void* merge) {
    return Guard(
        [&](QuarantineManager& m) { return m.MergeClose(As<qmanager::MergeIterator>(merge)); });
}
