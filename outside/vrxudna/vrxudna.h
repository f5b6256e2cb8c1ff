// Stand-in for the goodware-families library vrxudna.dll that the engine access layer loads by
// name. Handles are checked against the live ones (3 for any other pointer); every call is recorded
// for the test control. No file is known as goodware: UDNAVerifyGoodwareFamilies answers 0 and
// writes 0 into a given result word. Update calls read the virtual file they are given (0, or 5
// when it cannot be read).
#pragma once

extern "C" {
void* UDNAInitializeUdnaSystem(int flags);
int UDNAFreeUdnaSystem(void* handle);
int UDNAUpdateSystem(void* handle, void* file, int type);
int UDNASetConfigInt(void* handle, int item, int value);
int UDNASetConfigString(void* handle, int item, const char* text, int length);
int UDNAVerifyGoodwareFamilies(void* handle, void* file, void* result);
int vrxudna_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size);
}
