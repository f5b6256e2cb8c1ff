// The signature-file record exchanged by AgentUpdate, AgentDiag and SigUpdate.dll: 1072 bytes,
// little-endian, no pointers.
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct SignatureFileInfo {
    uint32_t cbSize;  // 1072
    uint32_t type;    // signature-file type
    uint32_t subtype; // signature-file subtype
    SYSTEMTIME date;  // of the contents; 1900-01-01 00:00:00 when the file gives none
    uint32_t version; // of the contents; 0 when the file gives none
    char path[1040];  // NUL-terminated; UTF-8 on input, see each call for output
};
#pragma pack(pop)
static_assert(sizeof(SYSTEMTIME) == 16);
static_assert(sizeof(SignatureFileInfo) == 1072);
static_assert(offsetof(SignatureFileInfo, type) == 4);
static_assert(offsetof(SignatureFileInfo, subtype) == 8);
static_assert(offsetof(SignatureFileInfo, date) == 12);
static_assert(offsetof(SignatureFileInfo, version) == 28);
static_assert(offsetof(SignatureFileInfo, path) == 32);

inline constexpr size_t kSignaturePathSize = sizeof(SignatureFileInfo::path);

// Result codes of SigUpdate.dll beyond the shared ones.
inline constexpr int kSigNotAKind = 3000;
inline constexpr int kSigInstalledMissing = 3001;
inline constexpr int kSigInvalidFile = 3002;
inline constexpr int kSigUpdateRefused = 3003;
