// Exports of AgentReport.dll: the plug-in interface (revisions 1, 1; an Administrators check;
// a critical section; 0 for an unmatched finalisation) and the three report functions. The
// manager is shared: each report call holds a reference, so a finalisation on another thread
// never destroys it under a running call.
#include "report_manager.h"

#include "common/security_helpers.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// Process-wide plug-in state, guarded by the lock (created when the library loads).
struct PluginState {
    PluginState() { InitializeCriticalSection(&lock); }
    ~PluginState() { DeleteCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    unsigned count = 0;
    std::shared_ptr<CReportManager> manager;
};
PluginState g_plugin;

std::shared_ptr<CReportManager> Manager() {
    EnterCriticalSection(&g_plugin.lock);
    std::shared_ptr<CReportManager> m = g_plugin.manager;
    LeaveCriticalSection(&g_plugin.lock);
    return m;
}

void WriteGuidText(char* buffer, const GUID& guid) {
    RPC_CSTR text = nullptr;
    const char* out = "00000000-0000-0000-0000-000000000000";
    if (UuidToStringA(&guid, &text) == RPC_S_OK && text)
        out = reinterpret_cast<const char*>(text);
    std::memcpy(buffer, out, 36);
    buffer[36] = 0;
    if (text)
        RpcStringFreeA(&text);
}

} // namespace

extern "C" {

int VQ_GetPluginRevisions(int* first, int* second) {
    if (!first || !second)
        return 3;
    *first = 1;
    *second = 1;
    return 0;
}

int VQ_Initialize(int revision) {
    if (revision < 1)
        return 3;
    try {
        if (!IsUserAdmin())
            return 6;
    } catch (...) {
        return 6;
    }
    int result = 0;
    EnterCriticalSection(&g_plugin.lock);
    try {
        if (g_plugin.manager) {
            ++g_plugin.count;
        } else {
            g_plugin.manager = std::make_shared<CReportManager>();
            g_plugin.count = 1;
        }
    } catch (const std::bad_alloc&) {
        g_plugin.manager.reset();
        result = 2;
    } catch (...) {
        g_plugin.manager.reset();
        result = 10;
    }
    LeaveCriticalSection(&g_plugin.lock);
    return result;
}

int VQ_Finalize() {
    std::shared_ptr<CReportManager> last;
    EnterCriticalSection(&g_plugin.lock);
    if (g_plugin.count > 0 && --g_plugin.count == 0)
        last.swap(g_plugin.manager);
    LeaveCriticalSection(&g_plugin.lock);
    try {
        last.reset(); // outside the lock; a running report call may still hold it
    } catch (...) {
    }
    return 0;
}

int VQREPORT_GetLastReports(uint32_t type, char* guidText, VQReportRecordCollection** out) {
    std::shared_ptr<CReportManager> m = Manager();
    if (!m)
        return kReportNotInitialised;
    int result = kReportFailed;
    GUID guid{};
    try {
        UuidCreate(&guid);
        if (!out)
            result = kReportFailed;
        else
            result = m->GetLastReports(type, &guid, out);
    } catch (...) {
        result = kReportFailed;
    }
    if (guidText)
        WriteGuidText(guidText, guid);
    return result;
}

int VQREPORT_FreeReports(VQReportRecordCollection* collection) {
    std::shared_ptr<CReportManager> m = Manager();
    if (!m)
        return kReportNotInitialised;
    try {
        return m->FreeReports(collection);
    } catch (...) {
        return kReportFailed;
    }
}

int VQREPORT_ConfirmReportsDelivery(const char* guidText) {
    std::shared_ptr<CReportManager> m = Manager();
    if (!m)
        return kReportNotInitialised;
    try {
        return m->ConfirmDelivery(guidText ? guidText : "");
    } catch (...) {
        return kReportFailed;
    }
}

} // extern "C"
