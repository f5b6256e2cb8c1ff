// The MGC_ exports: each checks the manager and its arguments, calls the manager and turns
// any exception into E_UNEXPECTED; handle-returning exports set the last error on every path.
#include "manager.h"

#include "codes.h"
#include "utilities.h"

#include <cstring>
#include <memory>

#define MGC_API extern "C" __attribute__((visibility("default")))

namespace {

using qmanager::QuarantineManager;

constexpr int kNotInitialised = 0x20000004;
constexpr int kStoreFailed = 0x20000001;
constexpr DWORD kInitWaitMs = 60000;

// The one manager of the process and the count of initialisations it serves.
QuarantineManager* g_manager = nullptr;
uint32_t g_references = 0;
HANDLE g_store_mutex = nullptr;

std::string InitialisationMutexName() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, sizeof(path));
    std::string p = path;
    size_t slash = p.find_last_of("\\/");
    return "QMQ_MGC_INITIALIZATION_MUTEX_" + (slash == std::string::npos ? p : p.substr(slash + 1));
}

// Holds the initialisation mutex: `result` 0, 258 or the system error.
struct InitHold {
    InitHold() {
        mutex = CreateMutexA(nullptr, FALSE, InitialisationMutexName().c_str());
        if (!mutex) {
            result = static_cast<int>(GetLastError());
            return;
        }
        DWORD w = WaitForSingleObject(mutex, kInitWaitMs);
        if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED)
            owned = true;
        else
            result = w == WAIT_TIMEOUT ? 258 : static_cast<int>(GetLastError());
    }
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

template <class F> int Guard(F&& f) {
    try {
        if (!g_manager)
            return kNotInitialised;
        return f(*g_manager);
    } catch (...) {
        return qelement::kUnexpected;
    }
}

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

const intptr_t kNoFind = -1;

} // namespace

MGC_API int MGC_Initialize(int version, const char* storeFolder) {
    try {
        if (version == 1 || version == 2)
            return 1306;
        if (version != 3)
            return 1305;
        InitHold hold;
        if (hold.result)
            return hold.result;
        if (g_manager) {
            ++g_references;
            return 0;
        }
        auto m =
            std::make_unique<QuarantineManager>(qelement::GetManagerModuleFolder(), storeFolder);
        if (m->Open() != 0)
            return kStoreFailed;
        g_store_mutex = CreateMutexA(nullptr, FALSE, "QMQ_MGC_RDWR_SINCHRONIZATION_MUTEX");
        g_manager = m.release();
        g_references = 1;
        return 0;
    } catch (...) {
        return qelement::kUnexpected;
    }
}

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
            delete g_manager;
            g_manager = nullptr;
            if (g_store_mutex)
                CloseHandle(g_store_mutex);
            g_store_mutex = nullptr;
        }
        return 0;
    } catch (...) {
        return qelement::kUnexpected;
    }
}

MGC_API void* MGC_QE_Create() {
    return GuardHandle<void>([](QuarantineManager& m) -> void* { return m.Create(); });
}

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

MGC_API int MGC_QE_CloseComponent(void* component) {
    return Guard([&](QuarantineManager& m) {
        return component ? m.CloseComponent(static_cast<qmanager::ComponentHandleBox*>(component))
                         : qelement::kInvalidParameter;
    });
}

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

MGC_API void* MGC_QE_Open(const UUID* id) {
    return GuardHandle<void>([&](QuarantineManager& m) -> void* {
        if (!id) {
            SetLastError(qelement::kInvalidParameter);
            return nullptr;
        }
        return m.Open(*id);
    });
}

MGC_API int MGC_QE_GetSummaryInfo(void* element, QELEMENT_SUMMARY_INFO* out) {
    return Guard([&](QuarantineManager& m) {
        return m.Summary(static_cast<qmanager::ElementHandle*>(element), out);
    });
}

MGC_API int MGC_QE_Remove(const UUID* id) {
    return Guard(
        [&](QuarantineManager& m) { return id ? m.Remove(*id) : qelement::kInvalidParameter; });
}

MGC_API int MGC_QE_Restore(const UUID* id, char* folder, uint32_t size) {
    return Guard([&](QuarantineManager& m) {
        return id ? m.Restore(*id, folder, size) : qelement::kInvalidParameter;
    });
}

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

MGC_API int MGC_GetConfigString(uint32_t id, char* buffer, uint32_t* size) {
    return Guard([&](QuarantineManager& m) { return m.GetText(id, buffer, size); });
}

MGC_API int MGC_SetConfigString(uint32_t id, const char* text) {
    return Guard([&](QuarantineManager& m) { return m.SetText(id, text); });
}
