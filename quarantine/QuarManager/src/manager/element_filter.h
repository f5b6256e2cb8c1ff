// The 136-byte element filter of the listing and its match against an inventory record.
#pragma once

#include "inventory_record.h"

#include "platform/win32.h"

#include <cstdint>

namespace qmanager {

struct ElementFilter {
    uint32_t size; // 136
    uint32_t flags;
    uint32_t kind_mask;
    uint32_t reserved;
    uint64_t size_low;  // 0: none
    uint64_t size_high; // 0: none
    SYSTEMTIME date_from;
    SYSTEMTIME date_to;
    char name[64];
    uint32_t attribute_mask;
    uint32_t reserved2;
};
static_assert(sizeof(ElementFilter) == 136);
static_assert(offsetof(ElementFilter, size_low) == 16);
static_assert(offsetof(ElementFilter, date_from) == 32);
static_assert(offsetof(ElementFilter, name) == 64);
static_assert(offsetof(ElementFilter, attribute_mask) == 128);

enum FilterFlags : uint32_t {
    kBySize = 0x1,
    kByDate = 0x2,
    kByKind = 0x4,
    kByName = 0x10,
    kByAttributes = 0x20,
};

// A record of kind 0 matches nothing; date and size bounds are exclusive.
bool Matches(const ElementFilter& f, const qelement::InventoryRecord& r);

} // namespace qmanager
