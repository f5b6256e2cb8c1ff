// Records of the quarantine copies: the 869-byte header of a quarantine file (engine access
// layer, mode 0) and the element, component and summary records of the quarantine manager
// (mode 2). The header and the element and summary records are byte layouts; the component
// record carries pointers and keeps its field order with natural layout.
#pragma once

#include "engine_access/engine_access.h"
#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

namespace scancore {

// Record types of the quarantine file header.
inline constexpr uint32_t kQuarantineFileType = 47873;
inline constexpr uint32_t kBackupFileType = 47888;

#pragma pack(push, 1)
struct QuarantineFileHeader {
    uint32_t type;
    uint16_t version1;   // 6
    SYSTEMTIME copyTime; // local time
    uint8_t zero1[16];
    char fileName[260];
    char folder[260];
    uint32_t flags; // 0x80000000
    uint32_t signatureFileNumber;
    uint16_t version2; // 6
    char userName[257];
    char engineVersion[20];
    uint8_t digest[4]; // first bytes of the content digest (quarantine only)
    uint32_t one;      // 1
    uint32_t suspicionLevel;
    uint8_t zero2[12];
};
#pragma pack(pop)
static_assert(sizeof(QuarantineFileHeader) == 869);
static_assert(offsetof(QuarantineFileHeader, fileName) == 38);
static_assert(offsetof(QuarantineFileHeader, folder) == 298);
static_assert(offsetof(QuarantineFileHeader, signatureFileNumber) == 562);
static_assert(offsetof(QuarantineFileHeader, userName) == 568);
static_assert(offsetof(QuarantineFileHeader, engineVersion) == 825);
static_assert(offsetof(QuarantineFileHeader, digest) == 845);
static_assert(offsetof(QuarantineFileHeader, suspicionLevel) == 853);

// Detection data of an element (QELEMENT_INFO).
struct QuarantineElementInfo {
    uint32_t size; // 6764
    char name[1040];
    uint32_t archiveMember;
    uint32_t scanKindMask;
    GUID sessionId;
    uint8_t reserved1[5660 - 1068];
    uint32_t quarantineType;
    uint32_t engineId;
    char malwareName[64];
    uint8_t reserved2[6744 - 5732];
    int32_t moved;      // 1 the source is removed, -2 a copy
    SYSTEMTIME created; // UTC
};
static_assert(sizeof(QuarantineElementInfo) == 6764);
static_assert(offsetof(QuarantineElementInfo, sessionId) == 1052);
static_assert(offsetof(QuarantineElementInfo, quarantineType) == 5660);
static_assert(offsetof(QuarantineElementInfo, malwareName) == 5668);
static_assert(offsetof(QuarantineElementInfo, moved) == 6744);
static_assert(offsetof(QuarantineElementInfo, created) == 6748);

// Summary of a stored element (QELEMENT_SUMMARY_INFO); only the fields read here are named.
struct QuarantineSummary {
    uint32_t size; // 7976
    char identifier[40];
    uint8_t info[5744 - 44];
    SYSTEMTIME date;
    uint64_t elementSize;
    char label[64];
    char digest[33]; // 32 hexadecimal digits
    char fileName[1040];
    char folder[1040];
    uint8_t rest[7976 - 7945];
};
static_assert(sizeof(QuarantineSummary) == 7976);
static_assert(offsetof(QuarantineSummary, date) == 5744);
static_assert(offsetof(QuarantineSummary, elementSize) == 5760);
static_assert(offsetof(QuarantineSummary, digest) == 5832);
static_assert(offsetof(QuarantineSummary, fileName) == 5865);
static_assert(offsetof(QuarantineSummary, folder) == 6905);

// Identifier record that saving an element returns (the element's 16-byte identifier).
struct QuarantineSaveRecord {
    uint32_t words[4];
};

// A (code, flag) entry of a file component.
struct QuarantineStateEntry {
    uint32_t code;
    uint32_t flag;
};

// Component types.
namespace component {
inline constexpr uint32_t kFile = 1, kFolder = 2, kKey = 3, kValue = 4, kValue2 = 5;
}

// One component of an element (QELEMENT_COMPONENT_INFO); the part in use follows the type.
struct QuarantineFileComponent {
    EA_WORD content;
    const char* path;
    const void* security;
    uint32_t relation; // 1 the element's first file, 2 a later one
    uint32_t unused;
    uint32_t engine;
    const char* engineVersion;
    const char* heuristicVersion;
    uint32_t heuristicMode;
    uint32_t heuristicLevel;
    uint32_t stateCount;
    QuarantineStateEntry state[3];
    uint32_t hiddenCount;
    QuarantineStateEntry hidden[4];
};
struct QuarantineFolderComponent {
    EA_WORD path;
    const void* security;
};
struct QuarantineKeyComponent {
    uint32_t type;
    EA_WORD path;
    const void* security;
};
struct QuarantineValueComponent {
    uint32_t type;
    EA_WORD key;
    EA_WORD first;
    EA_WORD name;
    EA_WORD content;
};
struct QuarantineComponent {
    uint32_t type;
    union {
        QuarantineFileComponent file;
        QuarantineFolderComponent folder;
        QuarantineKeyComponent key;
        QuarantineValueComponent value;
    };
};

} // namespace scancore
