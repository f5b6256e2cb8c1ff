// Exports of AgentReport.dll: the plug-in interface of its row (revisions 1, 1; an
// Administrators check; a critical section; 0 for an unmatched finalisation) and the three
// report functions. Each report call holds a reference on the manager, so a finalisation on
// another thread never destroys it under a running call.
#include "report_manager.h"

#include "agent/plugin_interface.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

agent::PluginInterface& Plugin() {
    static agent::PluginInterface plugin(agent::kAgentReportRow, []() -> agent::PluginManager* {
        try {
            return new CReportManager;
        } catch (const std::bad_alloc&) {
            return nullptr; // answered 2
        }
    });
    return plugin;
}

std::shared_ptr<CReportManager> Manager() {
    return Plugin().HoldAs<CReportManager>();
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
    return Plugin().GetPluginRevisions(first, second);
}

int VQ_Initialize(int revision) {
    return Plugin().Initialize(revision);
}

int VQ_Finalize() {
    Plugin().Finalize();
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
