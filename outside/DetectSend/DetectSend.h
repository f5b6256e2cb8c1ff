// The confidential-data detector library DetectSend.dll as this stand-in gives it: the elements
// of one destination of a destination file of ours. The element record holds no pointers
// (exact layout, shared by the stand-in and its callers).
//
// Destination file: text lines (CR LF or LF); "[name]" starts the destination `name`; in it
// every line "pattern<TAB>word<TAB>block" is one element: the pattern text (at most 255
// bytes), a 16-bit word in decimal and a 16-byte block as 32 hex digits. Empty lines and lines
// starting with ";" are skipped; a malformed line is skipped. At most kMaxElements elements
// and kMaxFileBytes bytes are read.
//
// Exports (plain calls):
//   void* DETECTOR_CreateDetector(): a new detector, null when out of memory.
//   int DETECTOR_DestroyDetector(void* detector): 0.
//   int DETECTOR_GetElementCount(void* detector): the elements of the chosen destination.
//   int DETECTOR_SetDestinationSettings(void* detector, const char* file, const char* name,
//       uint32_t* count out): reads the destination `name` of the file; 0 done (count set), 2 the
//       file cannot be read, 3 no such destination, 87 a null argument.
//   int DETECTOR_GetElementFromFile(void* detector, DetectorElement* out): the next element,
//       0; 1 when none is left.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct DetectorElement {
    char pattern[256]; // NUL-terminated
    uint16_t word;
    uint8_t block[16];
};
#pragma pack(pop)
static_assert(sizeof(DetectorElement) == 274);
static_assert(offsetof(DetectorElement, word) == 256);
static_assert(offsetof(DetectorElement, block) == 258);

inline constexpr size_t kDetectorMaxElements = 1000;
inline constexpr size_t kDetectorMaxFileBytes = 1u << 20;
