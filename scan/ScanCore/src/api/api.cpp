#include "api/api.h"

extern "C" {
int WINAPI ScanCore_GetCurrentVersion() {
    return 104733;
}
int WINAPI ScanCore_InitializeAPI(unsigned) {
    return 0;
}
void* WINAPI ScanCore_InitializeAnalysisSystem(const void*) {
    return nullptr;
}
int WINAPI ScanCore_FreeAnalysisSystem(void*) {
    return 0x2000000d;
}
int WINAPI ScanCore_ConfigureAnalysis(void*, unsigned, intptr_t) {
    return 0x2000000d;
}
void* WINAPI ScanCore_CreateAnalizableItemsList(const unsigned*) {
    return nullptr;
}
int WINAPI ScanCore_FreeAnalizableItemsList(void*) {
    return 0x2000000d;
}
int WINAPI ScanCore_AddAnalizableItem(void*, unsigned, const void*) {
    return 0x2000000d;
}
int WINAPI ScanCore_Analyse(void*, void*) {
    return 0x2000000d;
}
int WINAPI ScanCore_GetLastError(void*) {
    return 0;
}
}
