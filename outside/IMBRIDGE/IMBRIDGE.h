// Exports of the interface-manager client stand-in IMBRIDGE.DLL. It shows no local alert: it
// keeps the handles it gave, the configurations and global parameters set on them, and a copy
// of every request packet, which tests read back through IMBRIDGE_TestControl (STANDIN_RECORD
// of "ImDispatchRequest": the packet's bytes); other processes read the packets in
// IMBRIDGE.journal and the session notices in IMBRIDGE.sessions beside the stand-in (text
// lines "new <session>|<user>|<administrator>", "delete <session>"). With a setup file beside
// it, accepted packets also go to the remote-alert plug-in (remote.h).
//
// Results: 0 success; -1 for an unknown handle or a null argument; ImDispatchRequest answers
// 0 for a packet it took (a test sets the answer, e.g. a user's choice, with STANDIN_ANSWER, or
// from another process in IMBRIDGE.answers beside the stand-in: section "Answers", key the
// packet type, value the answer),
// kImBadPacket for a packet whose signature or size is wrong. ImGetGlobalParam answers 1 for a
// parameter never set, and ERROR_MORE_DATA's value 234 with *size set when the buffer is short.
#pragma once

#include "platform/win32.h"

inline constexpr DWORD kImPacketSignature = 0x1ACA64A;
inline constexpr DWORD kImPacketHeaderSize = 12;
inline constexpr int kImBadPacket = 0x65101;

extern "C" {
HANDLE ImInitializeInterfaceManager(void);
int ImTerminateInterfaceManager(HANDLE manager);
int ImDispatchRequest(HANDLE manager, const void* packet);
int ImEmptyByPID(HANDLE manager, DWORD processId);
int ImSetConfig(HANDLE manager, DWORD kind, DWORD version, DWORD size, const void* data);
int ImSetConfigEx(HANDLE manager, DWORD base, DWORD configId, DWORD kind, DWORD size,
                  const void* data);
int ImDeleteConfig(HANDLE manager, DWORD base, DWORD configId);
int ImNewUserSession(HANDLE manager, DWORD sessionId, const char* userName, BOOL administrator);
int ImDeleteUserSession(HANDLE manager, DWORD sessionId);
int ImSetGlobalParam(HANDLE manager, DWORD parameter, const DWORD* size, const void* value);
int ImGetGlobalParam(HANDLE manager, DWORD parameter, DWORD* size, void* value);
int IMBRIDGE_TestControl(int command, const char* name, long long value, char* buffer,
                         unsigned size);
}
