// The report manager of AgentReport.dll: ReportStore.dll bound from the install folder with
// its thirteen exports (all required), and the three report operations over it.
#pragma once

#include "agent/plugin_interface.h"
#include "common/dll_loaders.h"
#include "reportstore/reportstore_api.h"

#include <memory>
#include <string>

#define REPORTSTORE_EXPORTS(X)                                                                     \
    X(ReportStore_Initialize)                                                                      \
    X(ReportStore_Finalize)                                                                        \
    X(ReportStore_ReportFile_OpenLast)                                                             \
    X(ReportStore_ReportFile_Open)                                                                 \
    X(ReportStore_ReportFile_Close)                                                                \
    X(ReportStore_ReportFile_GetLast)                                                              \
    X(ReportStore_ReportFile_MoveToSent)                                                           \
    X(ReportStore_ReportFile_DeleteSent)                                                           \
    X(ReportStore_Report_Write)                                                                    \
    X(ReportStore_Report_Read)                                                                     \
    X(ReportStore_Report_Free)                                                                     \
    X(ReportStore_Report_ReadCollection)                                                           \
    X(ReportStore_Report_FreeCollection)

#define REPORTSTORE_NAME(name)                                                                     \
    struct name##Name {                                                                            \
        static const char* Get() { return #name; }                                                 \
    };                                                                                             \
    using name##Fn = decltype(name);
REPORTSTORE_EXPORTS(REPORTSTORE_NAME)
#undef REPORTSTORE_NAME

struct CLoaderReportStoreDllNameA {
    static const char* Get() { return "ReportStore.dll"; }
};

class CLoaderReportStoreDll
    : public DllHolder<InitialLoader<CLoaderReportStoreDllNameA, 1, DllException>> {
public:
    explicit CLoaderReportStoreDll(const char* folder) : DllHolder(folder) {}
#define REPORTSTORE_FUNCTOR(name) InitialFunctor<name##Fn, name##Name> name{this};
    REPORTSTORE_EXPORTS(REPORTSTORE_FUNCTOR)
#undef REPORTSTORE_FUNCTOR
};

// Results of the report exports.
inline constexpr int kReportOk = 0;
inline constexpr int kReportNotInitialised = 5;
inline constexpr int kReportNoFile = 8;
inline constexpr int kReportFailed = -1;

class CReportManager : public agent::PluginManager {
public:
    // Throws DllException when the install folder is unknown (ERROR_PATH_NOT_FOUND) or the
    // library or one of its exports is missing.
    CReportManager();

    // The current records of the type with their delivery GUID: 0 (collection handed out, file
    // in Sent, *guid recorded), 8 (no current file; a time-out waiting for a writer is -1),
    // -1 (nothing handed out).
    int GetLastReports(uint32_t type, GUID* guid, VQReportRecordCollection** out);
    int FreeReports(VQReportRecordCollection* collection);
    // 0 when the sent file of the delivery was deleted, else -1.
    int ConfirmDelivery(const std::string& text);

private:
    std::string folder_;
    std::unique_ptr<CLoaderReportStoreDll> binding_;
};
