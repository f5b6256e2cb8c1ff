// Records that the converters write into the settings file, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace policyconf {

// Structure-array items 0xE0019 and 0xE001A.
struct ComputerRecord {
    int32_t platform;
    char name[260];
    char mac[18];
    uint8_t zero[2];
};
static_assert(sizeof(ComputerRecord) == 284);
static_assert(offsetof(ComputerRecord, name) == 4 && offsetof(ComputerRecord, mac) == 264);

// Structure-array item 0xE8001: IPv4 addresses in host byte order.
struct IpRangeRecord {
    uint32_t first;
    uint32_t last;
};
static_assert(sizeof(IpRangeRecord) == 8);

// Network adapter of the firewall rule parser; the rest belongs to the parser.
inline constexpr size_t kAdapterRecordSize = 904;
inline constexpr size_t kAdapterRecommendedOffset = 524; // byte: 0 without recommended data
inline constexpr size_t kAdapterNetworkKindOffset = 896; // int

} // namespace policyconf
