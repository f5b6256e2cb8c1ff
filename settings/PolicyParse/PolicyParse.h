// PolicyParse.dll: reads the quarantine data files (behavioural-protection event files, the
// quarantine products configuration, the exclusions list) into one process-wide parsed object
// and hands out flat copies of its lists and records. Results are S_OK or E_FAIL.
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

// File kinds.
inline constexpr int kPolicyParseEvents = 0;
inline constexpr int kPolicyParseProductsConfig = 1;
inline constexpr int kPolicyParseExclusions = 2;
// Evidence entries a kind-9 object holds.
inline constexpr int kPolicyParseMaxEvidences = 213;

// An opaque handle of the current parsed object; a handle of an earlier parse never matches.
typedef struct PolicyParseObject_* POLICYPARSE_OBJECT;

// Array handed out; free with PolicyParse_DeleteObject.
struct PolicyParseItemArray {
    void* items;
    uint32_t count;
};

struct PolicyParseExclusionEntry {
    char text[100];
};
static_assert(sizeof(PolicyParseExclusionEntry) == 100);

struct PolicyParseEvidence {
    char evidence[25];
    char value[25];
};

// Element of PolicyParse_GetObject: kind 9 (an evidence) or kind 7 (a group).
struct PolicyParseDataFileObject {
    uint32_t kind;
    uint32_t crc; // kind 9: the CRC; kind 7: 1
    char group[520];
    uint32_t action; // kind 9: 1 blocked, 2 otherwise; kind 7: 1
    uint32_t count;  // kind 9: evidence entries; kind 7: the CRC
    union {
        PolicyParseEvidence entries[kPolicyParseMaxEvidences];
        struct {
            char fileName[520];
            uint32_t source; // 0 FACTORY, 1 EXPANSION, 3 LOCAL, 2 other
            uint32_t action; // 1 BLOCKED, 2 KILLED, 0 other
        } groupInfo;
        unsigned char raw[10676];
    } u;
};
static_assert(sizeof(PolicyParseDataFileObject) == 11212);
static_assert(offsetof(PolicyParseDataFileObject, crc) == 4);
static_assert(offsetof(PolicyParseDataFileObject, group) == 8);
static_assert(offsetof(PolicyParseDataFileObject, action) == 528);
static_assert(offsetof(PolicyParseDataFileObject, count) == 532);
static_assert(offsetof(PolicyParseDataFileObject, u.entries) == 536);
static_assert(offsetof(PolicyParseDataFileObject, u.groupInfo.fileName) == 536);
static_assert(offsetof(PolicyParseDataFileObject, u.groupInfo.source) == 1056);
static_assert(offsetof(PolicyParseDataFileObject, u.groupInfo.action) == 1060);

// Output of PolicyParse_GetLocalConfiguration; bytes without a field are left as the caller
// set them.
struct PolicyParseProductConfig {
    uint8_t reserved0[4];
    uint8_t active;
    char alternativePath[1039];
    uint8_t reserved1[4];
    uint8_t isDistributed;
    uint8_t reserved2[3];
    uint32_t maxFileSize;
    char sosServer[256];
    char sosUrl[4096];
    char userQimra[20];
    uint32_t size;
    uint32_t percentSizeWarning;
    uint8_t launchWarning;
    uint8_t reserved3[3];
    uint32_t expiration;
};
static_assert(sizeof(PolicyParseProductConfig) == 5444);
static_assert(offsetof(PolicyParseProductConfig, active) == 4);
static_assert(offsetof(PolicyParseProductConfig, alternativePath) == 5);
static_assert(offsetof(PolicyParseProductConfig, isDistributed) == 1048);
static_assert(offsetof(PolicyParseProductConfig, maxFileSize) == 1052);
static_assert(offsetof(PolicyParseProductConfig, sosServer) == 1056);
static_assert(offsetof(PolicyParseProductConfig, sosUrl) == 1312);
static_assert(offsetof(PolicyParseProductConfig, userQimra) == 5408);
static_assert(offsetof(PolicyParseProductConfig, size) == 5428);
static_assert(offsetof(PolicyParseProductConfig, percentSizeWarning) == 5432);
static_assert(offsetof(PolicyParseProductConfig, launchWarning) == 5436);
static_assert(offsetof(PolicyParseProductConfig, expiration) == 5440);

extern "C" {
// Parses a file (kind 0: its event lists are then emptied in the file) or a buffer into the
// process-wide parsed object, replacing the previous one; null on failure.
POLICYPARSE_OBJECT PolicyParse_ParseFile(int kind, const char* path);
POLICYPARSE_OBJECT PolicyParse_ParseMappedFile(int kind, const void* buffer, DWORD length);
// The DateFile of a kind-0 or kind-1 file, parsed privately.
HRESULT PolicyParse_GetFileDate(int kind, const char* path, SYSTEMTIME* date);
HRESULT PolicyParse_GetMappedFileDate(int kind, const void* buffer, DWORD length, SYSTEMTIME* date);
// Selectors 3, 4, 5 (kind 1) and 6, 7, 8 (kind 2): CRC, MD5 and malware-name exclusions.
HRESULT PolicyParse_GetExclusionList(POLICYPARSE_OBJECT object, int selector,
                                     PolicyParseItemArray* out);
// Kind 0 only: type 1 the evidences (kind 9), type 2 the groups (kind 7).
HRESULT PolicyParse_GetObject(POLICYPARSE_OBJECT object, int type, PolicyParseItemArray* out);
// Kind 1 only: the Config item whose AVName equals name (same case).
HRESULT PolicyParse_GetLocalConfiguration(POLICYPARSE_OBJECT object, const char* name,
                                          PolicyParseProductConfig* out);
HRESULT PolicyParse_DeleteObject(PolicyParseItemArray* array);
HRESULT PolicyParse_ReleaseExclusionList(PolicyParseItemArray* array);
HRESULT PolicyParse_Finalize();
}
