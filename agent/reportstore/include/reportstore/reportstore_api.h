// The thirteen exports of ReportStore.dll. A file handle is the library's; end it with
// ReportStore_ReportFile_Close. Records and collections handed out are the library's
// allocations: free them with ReportStore_Report_Free / ReportStore_Report_FreeCollection.
// Results: 0 or E_UNEXPECTED; DeleteSent answers a Win32 error code. An open whose wait for a
// report mutex ran out (registry value ReportLockWaitMs of the product key, default 30 s)
// answers null with last error ERROR_TIMEOUT (1460).
#pragma once

#include "reportstore/report_records.h"

extern "C" {
// Flags of the two open functions.
inline constexpr uint32_t kReportOpenRead = 1;
inline constexpr uint32_t kReportOpenAppend = 2;

uint32_t ReportStore_Initialize();
void ReportStore_Finalize();
void* ReportStore_ReportFile_OpenLast(uint32_t type, uint32_t flags, int32_t create);
void* ReportStore_ReportFile_Open(GUID guid, uint32_t flags);
void ReportStore_ReportFile_Close(void* file);
GUID ReportStore_ReportFile_GetLast();
uint32_t ReportStore_ReportFile_MoveToSent(void* file, GUID* out);
uint32_t ReportStore_ReportFile_DeleteSent(GUID guid);
uint32_t ReportStore_Report_Write(void* file, const VQ_REPORTRECORD_HEADER* record);
uint32_t ReportStore_Report_Read(void* file, VQ_REPORTRECORD_HEADER** out);
void ReportStore_Report_Free(VQ_REPORTRECORD_HEADER** record);
uint32_t ReportStore_Report_ReadCollection(void* file, VQReportRecordCollection** out);
void ReportStore_Report_FreeCollection(VQReportRecordCollection* collection);
}
