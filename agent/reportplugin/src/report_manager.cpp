/*
 * Hands out the current report file of a type as a collection and deletes its sent copy once the
 * delivery is confirmed. The two steps are linked by the GUID that the move to Sent yields:
 * GetLastReports returns it and ConfirmDelivery takes it back as text. The constructor finds the
 * install folder and binds the store library from it, and the three operations all go through that
 * binding.
 */
#include "report_manager.h"

#include "common/registry_helpers.h"

#include <cstring>
#include <memory>

namespace {
std::string InstallFolder() {
    char folder[MAX_PATH + 1] = {};
    if (!GetProductDir(folder, MAX_PATH) || !*folder)
        throw DllException(ERROR_PATH_NOT_FOUND);
    PathAddBackslashA(folder);
    return folder;
}
} // namespace

CReportManager::CReportManager()
    : folder_(InstallFolder()), binding_(std::make_unique<CLoaderReportStoreDll>(folder_.c_str())) {
}

int CReportManager::GetLastReports(uint32_t type, GUID* guid, VQReportRecordCollection** out) {
    void* file = binding_->ReportStore_ReportFile_OpenLast(type, kReportOpenRead, 0);
    // The error code must be read before another call can overwrite it.
    if (!file)
        return GetLastError() == ERROR_TIMEOUT ? kReportFailed : kReportNoFile;
    int result = kReportFailed;
    VQReportRecordCollection* collection = nullptr;
    try {
        if (binding_->ReportStore_Report_ReadCollection(file, &collection) == 0 && collection) {
            GUID delivery{};
            if (binding_->ReportStore_ReportFile_MoveToSent(file, &delivery) == 0) {
                *guid = delivery;
                *out = collection;
                // The caller owns the collection now and gives it back through FreeReports; the
                // null keeps the clean-up below from freeing it.
                collection = nullptr;
                result = kReportOk;
            }
        }
    } catch (...) {
        result = kReportFailed;
    }
    // A move that failed hands nothing out: the records stay to be read again.
    if (collection)
        binding_->ReportStore_Report_FreeCollection(collection);
    binding_->ReportStore_ReportFile_Close(file);
    return result;
}

int CReportManager::FreeReports(VQReportRecordCollection* collection) {
    binding_->ReportStore_Report_FreeCollection(collection);
    return kReportOk;
}

int CReportManager::ConfirmDelivery(const std::string& text) {
    std::string inner = text;
    // A braced text of 38 characters loses its first and last one, leaving 36; a lone brace
    // becomes empty.
    if (!inner.empty() && inner[0] == '{')
        inner = inner.size() >= 2 ? inner.substr(1, inner.size() - 2) : std::string();
    GUID guid{};
    if (inner.size() != 36 ||
        UuidFromStringA(reinterpret_cast<RPC_CSTR>(inner.data()), &guid) != RPC_S_OK)
        guid = GUID{};
    return binding_->ReportStore_ReportFile_DeleteSent(guid) == 0 ? kReportOk : kReportFailed;
}
