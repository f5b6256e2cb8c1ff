// Records of the resident-protection library LiveGuardApi.dll (stand-in), for every client:
// natural layout, the size field holds sizeof. Calls take pointer-sized words (KltResWord,
// common/liveguard_exports.h); results are 0 on success, a Win32 code otherwise.
#pragma once

#include "common/liveguard_exports.h"

#include <cstdint>

// Residents and services KltRes_Open serves.
#define KLTRES_RESIDENT_FILES 9
#define KLTRES_SERVICE_SUSPICIOUS 5
#define KLTRES_SERVICE_ATTACKS 11
// API versions KltRes_IsCompatibleAPI accepts: this client and the manager.
#define KLTRES_API_CLIENT 19
#define KLTRES_API_MANAGER 28
// A buffer or array too small: the count or size needed was written.
#define KLTRES_MORE_DATA 6

// A suspicious process (field mask 0xFF on a read; 2: state, 4: value on a write).
struct KltResSuspiciousProcess {
    uint32_t size;
    uint32_t mask;
    uint32_t value1;
    char path[256];
    char shortText[64];
    uint32_t state;
    uint32_t value2[2];
    uint32_t value3;
    uint32_t value4;
    char secondText[256];
    uint32_t moduleCount;
    char (*modules)[256]; // caller's array of moduleCount paths
};

// An attack (field mask 63 on a read; 16: value on a write).
struct KltResAttack {
    uint32_t size;
    uint32_t mask;
    char text1[256];
    char text2[256];
    char text3[256];
    uint32_t value1;
    uint32_t value2[2];
    uint32_t value3;
    uint32_t value4;
};

// What KltRes_GetStatus fills (size set by the caller, at least 8).
struct KltResStatus {
    uint32_t size;
    uint32_t active;   // the resident's switch
    uint32_t scanned;  // objects scanned since the last reset
    uint32_t detected; // detections since the last reset
};

extern "C" int LiveGuardApi_TestControl(int command, const char* name, long long value,
                                        char* buffer, unsigned size);
