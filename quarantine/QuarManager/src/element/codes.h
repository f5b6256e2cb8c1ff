// Result codes of the element core: Windows codes and the manager's own 0x2000xxxx codes.
#pragma once

#include <cstdint>

namespace qelement {

inline constexpr int kOk = 0;
inline constexpr int kNotFound = 2;     // ERROR_FILE_NOT_FOUND
inline constexpr int kAccessDenied = 5; // not writable
inline constexpr int kNoMemory = 8;
inline constexpr int kInvalidData = 13;
inline constexpr int kInvalidParameter = 87;
inline constexpr int kInsufficientBuffer = 122;
inline constexpr int kAlreadyExists = 183;
inline constexpr int kNoMoreItems = 259;
inline constexpr int kInvalidIndex = 1413;
inline constexpr int kTimeout = 1460;
inline constexpr int kUnknownSignatureKind = 1630;
inline constexpr int kUnexpected = static_cast<int>(0x8000FFFFu);

inline constexpr int kNotInitialised = 0x20000004;
inline constexpr int kCopyFailed = 0x20000008;
inline constexpr int kNoSignatureInfo = 0x2000000C;
inline constexpr int kContainerClosed = 0x20000803;
inline constexpr int kContainerNotOpen = 0x20000804;
inline constexpr int kContainerMissing = 0x20000805;
inline constexpr int kContainerRefused = 0x20000806;
inline constexpr int kRestoreFailed = 0x20000C01;
inline constexpr int kUnknownComponentType = 0x20000C03;
inline constexpr int kTooLarge = 0x20000C06;
inline constexpr int kNoTrigger = 0x20000C07;
inline constexpr int kNoDetectionData = 0x20000C09;
inline constexpr int kInventoryFull = 0x20001401;
inline constexpr int kNoVerdict = 0x20001801;

// The sample ids of one element's components: 32 hex digits of the content's MD5 digest.
inline constexpr uint32_t kInventoryRecordSize = 7936;
inline constexpr uint32_t kElementInfoSize = 6764;
inline constexpr uint32_t kSummarySize = 7976;
// Element information field that keeps the saved QELEMENT_INFO.
inline constexpr int kElementInfoField = 48;

} // namespace qelement
