// The detail buffer of an object result (message 128): lengths, kinds, the first chained
// result's words, the object's texts, the mail extra data, the detection record and 16 bytes
// of the object's kind data, laid out to the byte for the caller.
#pragma once

#include "notify/notifier.h"

#include <cstdint>
#include <vector>

namespace scancore {

// Fixed part of the buffer: the header words, the flag byte and the 16 trailing bytes.
inline constexpr size_t kDetailFixedBytes = 53;
// Bytes of the object record (32-bit layout 36..51) copied at the end of the buffer.
inline constexpr size_t kDetailKindDataOffset = 12; // inside the kind data
inline constexpr size_t kDetailKindDataBytes = 16;

// The buffer for one result; empty when it cannot be allocated.
std::vector<uint8_t> BuildResultDetail(const AnalizableInfo* info,
                                       const MalwareDetectionRecord* firstResult,
                                       const ExtraData* extra,
                                       const MalwareInfo* detection) noexcept;

} // namespace scancore
