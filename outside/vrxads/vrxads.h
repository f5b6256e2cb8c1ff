// Stand-in for the anomaly-detection library vrxads.dll that the engine access layer loads by name.
// Handles are checked against the live ones (3 for any other pointer); every call is
// recorded for the test control. An anomaly scan finds nothing: ADSDetectAnomaly and ADSURLCheck
// answer 0 and write 0 into a given result word. Update calls read the virtual file they are given
// (0, or 5 when it cannot be read).
#pragma once

extern "C" {
void* ADSInitializeAnomalyDetectionSystem(void* reserved, int flags);
int ADSFreeAnomalyDetectionSystem(void* handle);
int ADSUpdateSystem(void* handle, void* file, int type);
int ADSSetConfigInt(void* handle, int item, int value);
int ADSSetConfigString(void* handle, int item, const char* text, int length);
int ADSGetConfigPtr(void* handle, int item, void** value);
int ADSDetectAnomaly(void* handle, void* file, void* result);
int ADSURLCheck(void* handle, const char* url, void* result);
int vrxads_TestControl(int command, const char* name, long long value, char* buffer, unsigned size);
}
