// Stand-in for the message-filtering library vrxmfs.dll that the engine access layer loads by name.
// Handles are checked against the live ones (3 for any other pointer); every call is
// recorded for the test control. Messages are never classed as malicious or suspicious: the
// detections answer 0 and write 0 into a given result word. The first part of a message opens a
// filtering message (a token of the handle), later parts add to it (0). Update calls read the
// virtual file they are given (0, or 5 when it cannot be read).
#pragma once

#include <cstdint>

extern "C" {
void* MFSInitializeMsgFilteringSystem(int value);
int MFSFreeMsgFilteringSystem(void* handle);
int MFSUpdateSubsystem(void* handle, void* file, int type);
int MFSSetConfigInt(void* handle, int item, int value);
int MFSSetConfigString(void* handle, int item, const char* text, int length);
int MFSGetConfigInt(void* handle, int item, int* value);
int MFSGetInfoInt(void* handle, int item, int* value);
int MFSGetLastError(void* handle);
int MFSClassifyMsgAs(void* handle, void* message, int kind);
int MFSDetectMaliciousMsg(void* handle, void* message, void* result);
int MFSDetectSuspiciousMsg(void* handle, void* message, void* result);
int MFSFilterMsgContentFirst(void* handle, void* file, intptr_t* message);
int MFSFilterMsgContentNext(void* handle, void* file, intptr_t message);
int MFSFilterMsgContentClose(void* handle, void* filter);
int MFSFilterMsgContentFull(void* handle, void* message, void* result);
int vrxmfs_TestControl(int command, const char* name, long long value, char* buffer, unsigned size);
}
