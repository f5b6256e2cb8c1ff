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

} // namespace scancore

// Detection data of an element.
struct QELEMENT_INFO {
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
static_assert(sizeof(QELEMENT_INFO) == 6764);
static_assert(offsetof(QELEMENT_INFO, sessionId) == 1052);
static_assert(offsetof(QELEMENT_INFO, quarantineType) == 5660);
static_assert(offsetof(QELEMENT_INFO, malwareName) == 5668);
static_assert(offsetof(QELEMENT_INFO, moved) == 6744);
static_assert(offsetof(QELEMENT_INFO, created) == 6748);

// Summary of a stored element; only the fields read here are named.
struct QELEMENT_SUMMARY_INFO {
    uint32_t size; // 7976
    char identifier[40];
    uint8_t info[5744 - 44];
    SYSTEMTIME date;
    uint64_t elementSize;
    char label[64];
    char digest[33]; // 32 hexadecimal digits
    char fileName[1040];
    char folder[1040];
    uint8_t unused[3];
    uint32_t archiveMember; // the element's archive-member flag (1 or 0)
    uint8_t rest[7976 - 7952];
};
static_assert(sizeof(QELEMENT_SUMMARY_INFO) == 7976);
static_assert(offsetof(QELEMENT_SUMMARY_INFO, date) == 5744);
static_assert(offsetof(QELEMENT_SUMMARY_INFO, elementSize) == 5760);
static_assert(offsetof(QELEMENT_SUMMARY_INFO, digest) == 5832);
static_assert(offsetof(QELEMENT_SUMMARY_INFO, fileName) == 5865);
static_assert(offsetof(QELEMENT_SUMMARY_INFO, folder) == 6905);
static_assert(offsetof(QELEMENT_SUMMARY_INFO, archiveMember) == 7948);

namespace scancore {

using QuarantineElementInfo = ::QELEMENT_INFO;
using QuarantineSummary = ::QELEMENT_SUMMARY_INFO;

// A (code, flag) entry of a file component.
struct QuarantineStateEntry {
    uint32_t code;
    uint32_t flag;
};

// Component types.
namespace component {
inline constexpr uint32_t kFile = 1, kFolder = 2, kKey = 3, kValue = 4, kValue2 = 5;
}

// The parts of a component by its type.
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

} // namespace scancore

// One component of an element; the part in use follows the type.
struct QELEMENT_COMPONENT_INFO {
    uint32_t type;
    union {
        scancore::QuarantineFileComponent file;
        scancore::QuarantineFolderComponent folder;
        scancore::QuarantineKeyComponent key;
        scancore::QuarantineValueComponent value;
    };
};
