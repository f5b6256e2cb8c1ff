// Stand-in for the malware-report library vrxmas.dll that the engine access layer loads by name.
// Handles are checked against the live ones (3 for any other pointer); every call is
// recorded for the test control. Reports keep nothing: an open report has no elements to read back
// (3, "no more entries"). Update calls read the virtual file they are given (0, or 5 when it cannot
// be read).
#pragma once

extern "C" {
void* MASInitializeMalwareAdministrationSystem(int flags);
int MASFreeMalwareAdministrationSystem(void* handle);
int MASGetLastError(void* handle);
int MASOpenReport(void* handle, const char* name, int mode, void** report);
int MASCloseReport(void* handle, void* report);
int MASAddToReport(void* handle, void* report, void* element);
int MASGetNextReportElementInfo(void* handle, void* report, void* info);
int MASGetNextReportElement(void* handle, void* report, void* element);
int vrxmas_TestControl(int command, const char* name, long long value, char* buffer, unsigned size);
}
