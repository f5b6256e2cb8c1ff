// A scanning library that refuses every interface version: ScanCore_InitializeAPI answers 7.
#include "platform/win32.h"

// The exports return fixed numbers, keep no state and read no arguments, so a caller can look up
// each of these names and still gets 7 from ScanCore_InitializeAPI, whatever version it passes.
#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int ScanCore_InitializeAPI(unsigned) {
    return 7;
}
EXPORT int ScanCore_GetCurrentVersion() {
    return 1;
}
EXPORT int ScanCore_CreateAnalizableItemsList() {
    return 0;
}
EXPORT int ScanCore_FreeAnalizableItemsList() {
    return 0;
}
EXPORT int ScanCore_AddAnalizableItem() {
    return 0;
}
EXPORT int ScanCore_InitializeAnalysisSystem() {
    return 0;
}
EXPORT int ScanCore_FreeAnalysisSystem() {
    return 0;
}
EXPORT int ScanCore_Analyse() {
    return 0;
}
EXPORT int ScanCore_GetLastError() {
    return 0;
}
EXPORT int ScanCore_ConfigureAnalysis() {
    return 0;
}
