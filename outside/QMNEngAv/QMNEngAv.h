// Scanning engine QMNEngAv.dll: asynchronous analysis of objects on engine threads of its own,
// with the matching engine over "klt.sig" (required) and "kltexp.sig" (when present) of the
// engine's signature folder.
//
// Results (all functions): 0 success; 9 property absent; the codes below otherwise.
// Engine properties (before QMNENGAV_InitializeEngine; u32 values unless told):
//   3 kept   4 engine threads (0: one per processor)   5 kept
//   6 largest object analysed in MiB (0: 100)   7 signature folder, UTF-16 text (default:
//   the folder of this library)   8 open archives and containers (1, default) or not (0)
// Object properties set by the caller:
//   1 name: a UTF-8 Windows path of the object to read, terminated (copied)
//   2 MD5 digest of the content, 16 bytes (copied), looked up when the name cannot be read
//   3, 5 kept   6 pointer to a QmnEngCallbackBlock (copied)
//   4 what the caller's own detection found nothing with, terminated text (copied):
//     "<main>.<extra>.<further>:<archives>", the numbers of its signature files (0: none) and 1
//     when it opened archives (the antiviral library's text 1020). When that covers the engine's
//     own signature files ("klt.sig" of the same number, "kltexp.sig" of the same number when
//     the engine has one) and archives, the object is not read or matched again: the engine
//     adds nothing to it, and reports nothing found. The test control keeps the name of every
//     object the engine matches under "QMNENGAV_Match".
// Object properties read in the callback (QMNENGAV_GetPropertyObject gives a pointer to the
// value; u32 unless told):
//   6 the kept callback block   7 class bit: 1 found by a signature, 4 found by heuristics,
//   8 nothing found   8 bytes analysed (low 32 bits)   9 1 when the content could be read (or
//   the caller matched it already)
//   10 signatures of the engine   12 detection kind 0..11 (only with a detection)
//   13 identifier of the name   14 malware name, UTF-16 (only with a detection)
//   15 0   16 0 (only with a detection)   19 notice 29 when the object could not be read
#pragma once

#include "platform/win32.h"

#include <cstdint>

enum QmnEngResult : int {
    QMNENG_OK = 0,
    QMNENG_BAD_ARGUMENT = 1, // null pointer or argument out of range
    QMNENG_BAD_HANDLE = 2,   // not a live engine or object
    QMNENG_NOT_READY = 3,    // engine not initialised
    QMNENG_WRONG_STATE = 4,  // initialised twice, property set too late, object accepted twice
    QMNENG_NO_MEMORY = 8,
    QMNENG_ABSENT = 9, // property without a value
    QMNENG_UNKNOWN_ID = 10,
    QMNENG_NO_SIGNATURES = 11 // signature files missing, damaged or refused
};

typedef int(WINAPI* QmnEngCallback)(void* object, uintptr_t reserved1, uintptr_t reserved2);

// Callback block of object property 6: four machine words.
struct QmnEngCallbackBlock {
    uintptr_t reserved0;
    QmnEngCallback callback;
    void* job; // the caller's record, handed back untouched
    uintptr_t reserved3;
};

extern "C" {
int WINAPI QMNENGAV_CreateEngine(void** engine);
int WINAPI QMNENGAV_SetPropertyEngine(void* engine, int id, uintptr_t value);
int WINAPI QMNENGAV_InitializeEngine(void* engine);
int WINAPI QMNENGAV_Flush(void* engine);
int WINAPI QMNENGAV_ReleaseEngine(void* engine);
int WINAPI QMNENGAV_CreateObject(void** object);
int WINAPI QMNENGAV_SetPropertyObject(void* object, int id, uintptr_t value);
int WINAPI QMNENGAV_Analyze(void* engine, void* object);
int WINAPI QMNENGAV_GetPropertyObject(void* object, int id, const void** pointer);
int WINAPI QMNENGAV_ReleaseObject(void* object);
int QMNEngAv_TestControl(int command, const char* name, long long value, char* buffer,
                         unsigned size);
}
