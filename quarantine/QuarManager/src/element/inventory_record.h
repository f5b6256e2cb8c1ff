// The element's inventory record: a 7936-byte file layout, little-endian, every offset fixed.
#pragma once

#include "quarantine/element_records.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qelement {

#pragma pack(push, 1)
struct InventoryRecord {
    uint32_t size;    // 7936
    uint32_t version; // 3
    // Zero for an element saved whole; 1 in `recovered` for an element kept because its
    // originals were gone when its save failed (`recovered_error` then holds that failure).
    uint32_t recovered;
    uint32_t recovered_error;
    uint8_t reserved1[8];
    uint32_t source_bits;
    FILETIME save_time;
    uint32_t zero1;
    uint64_t container_size;
    char file_name[1040];
    char folder[1040];
    uint8_t digest[16];
    char label[64];
    QELEMENT_DETAILS details;
    uint32_t source;
    uint8_t origin[1080];
    uint32_t before_detection;
    SYSTEMTIME detected_at;
    uint32_t user_flag;
    uint32_t analysis_status;
    uint8_t zero2[4];
};
#pragma pack(pop)
static_assert(sizeof(InventoryRecord) == 7936);
static_assert(offsetof(InventoryRecord, recovered) == 8);
static_assert(offsetof(InventoryRecord, source_bits) == 24);
static_assert(offsetof(InventoryRecord, save_time) == 28);
static_assert(offsetof(InventoryRecord, zero1) == 36);
static_assert(offsetof(InventoryRecord, container_size) == 40);
static_assert(offsetof(InventoryRecord, file_name) == 48);
static_assert(offsetof(InventoryRecord, folder) == 1088);
static_assert(offsetof(InventoryRecord, digest) == 2128);
static_assert(offsetof(InventoryRecord, label) == 2144);
static_assert(offsetof(InventoryRecord, details) == 2208);
static_assert(offsetof(InventoryRecord, source) == 6820);
static_assert(offsetof(InventoryRecord, origin) == 6824);
static_assert(offsetof(InventoryRecord, before_detection) == 7904);
static_assert(offsetof(InventoryRecord, detected_at) == 7908);
static_assert(offsetof(InventoryRecord, user_flag) == 7924);
static_assert(offsetof(InventoryRecord, analysis_status) == 7928);

// Source bits of a QELEMENT_INFO source number; 0 for 4, 0 and above 9 (not saveable).
uint32_t SourceBits(uint32_t source);

// The parts of a record that come from the element information alone (the caller adds the
// container size, digest and label).
void FillFromInfo(const QELEMENT_INFO& info, InventoryRecord& out);

// The mail values, source code and names of a record's origin block.
uint32_t MailValue(const InventoryRecord& r, int index);

// The element information as the container keeps it (information field 48): its 6764 bytes in
// hexadecimal, so that a container whose record was lost can be entered again exactly.
std::string ElementInfoText(const QELEMENT_INFO& info);
// Reads that text back: exactly 13528 hexadecimal digits whose size field is 6764.
bool ParseElementInfoText(std::string_view text, QELEMENT_INFO& out);

} // namespace qelement
