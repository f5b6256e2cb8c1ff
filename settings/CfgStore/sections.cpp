// Numbers, strings and the fixed record of every section, located through the item tables.
#include "store.h"

#include <algorithm>
#include <cstring>

namespace cfgstore {
namespace {

// Where one item lives: its bytes inside a block and how they are read.
struct Place {
    // Points into the block's own vector, so a Place is valid only until that vector is resized or
    // replaced.
    uint8_t* at = nullptr;
    Kind kind = Kind::Byte;
    uint16_t bytes = 0;
};

// Refuses an item that would end past the bytes the block holds now. On false, out is untouched,
// so callers use the place only after true.
bool InBlock(Block& block, uint16_t offset, uint16_t bytes, Kind kind, Place& out) {
    if (size_t(offset) + bytes > block.bytes.size())
        return false;
    out = {block.bytes.data() + offset, kind, bytes};
    return true;
}

bool LocateShared(Block& block, std::span<const SharedItemDef> table, uint32_t item, Place& out) {
    const SharedItemDef* d = FindShared(table, item);
    return d && InBlock(block, d->offset, d->bytes, d->kind, out);
}

// An item missing from the table and one outside the block give the same false.
bool LocateOwn(Block& block, std::span<const ItemDef> table, uint32_t item, Place& out) {
    const ItemDef* d = FindItem(table, item);
    return d && InBlock(block, d->offset, d->bytes, d->kind, out);
}

// A module section's or defaults copy's record: job items, item-array items, own items.
bool LocateModule(SectionData& s, uint32_t section, uint32_t item, Place& out) {
    const SectionLayout* layout = ModuleLayout(section);
    if (!layout)
        return false;
    // The high 16 bits of an item id are its group: 0x30001 is group 3, the item array, while
    // 0x50001 is group 5 and goes to the own table.
    uint32_t group = item >> 16;
    if (layout->embedsJob && group == 0)
        return LocateShared(s.job, JobItems(), item, out);
    if (layout->embedsJob && group == 3)
        return LocateShared(s.items, ItemArrayItems(), item, out);
    // Without an embedded job, groups 0 and 3 also end up here and are looked up in the module's
    // own table.
    return LocateOwn(s.own, layout->own, item, out);
}

// Locates (section, item); copies (0x2701..0x270D) only when readOnly access is asked.
bool Locate(const SettingsStore& store, uint32_t section, uint32_t item, bool forWrite,
            Place& out) {
    // One lookup serves getters and setters, hence the cast; the const getters must only read
    // through the returned place.
    auto& self = const_cast<SettingsStore&>(store);
    Config& c = self.config();
    if (section == kGeneral)
        return (item >> 16) == 4 && LocateOwn(c.general.own, GeneralItems(), item, out);
    if (section == kJob) {
        uint32_t group = item >> 16;
        if (group == 0)
            return LocateShared(c.job.job, JobItems(), item, out);
        if (group == 3)
            return LocateShared(c.job.items, ItemArrayItems(), item, out);
        return false;
    }
    if (SectionData* s = c.Module(section))
        return LocateModule(*s, section, item, out);
    // A copy uses the layout of its module: 0x2704 becomes module 0x2004 and index 3 of the
    // copies. With forWrite set the section is not found, so the setters return false for copies.
    if (!forWrite && section >= kFirstCopy && section <= kLastCopy) {
        uint32_t module = section - kFirstCopy + kFirstModule;
        return LocateModule(self.copies()[module - kFirstModule], module, item, out);
    }
    return false;
}

bool IsScrambled(uint32_t section, uint32_t item) {
    if (section != kGeneral)
        return false;
    auto list = ScrambledGeneralStrings();
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

// On false, value is left as it was; strings and records are no numbers and end in the default
// case.
bool SettingsStore::GetNumber(uint32_t section, uint32_t item, uint32_t& value) const {
    Place p;
    if (!Locate(*this, section, item, false, p))
        return false;
    switch (p.kind) {
    case Kind::Byte:
        value = p.at[0];
        return true;
    case Kind::U16:
        // Assembled lowest byte first, so neither alignment nor host byte order matters: bytes
        // 0x39, 0x30 give 0x3039, that is 12345.
        value = uint32_t(p.at[0]) | uint32_t(p.at[1]) << 8;
        return true;
    case Kind::U32:
        value = uint32_t(p.at[0]) | uint32_t(p.at[1]) << 8 | uint32_t(p.at[2]) << 16 |
                uint32_t(p.at[3]) << 24;
        return true;
    default:
        return false;
    }
}

bool SettingsStore::SetNumber(uint32_t section, uint32_t item, uint32_t value) {
    Place p;
    if (!Locate(*this, section, item, true, p))
        return false;
    // Width 0 marks a kind that is not a number and is refused before anything is written.
    size_t width = p.kind == Kind::Byte ? 1 : p.kind == Kind::U16 ? 2 : p.kind == Kind::U32 ? 4 : 0;
    if (!width)
        return false;
    // Same byte order as GetNumber. Bits above the width are dropped: 300 set in a Byte item reads
    // back as 44.
    for (size_t i = 0; i < width; ++i)
        p.at[i] = uint8_t(value >> (8 * i));
    return true;
}

std::optional<std::string> SettingsStore::GetString(uint32_t section, uint32_t item) const {
    Place p;
    if (!Locate(*this, section, item, false, p) ||
        (p.kind != Kind::String && p.kind != Kind::ReadOnlyString))
        return std::nullopt;
    // Text that fills the whole field has no terminating zero; its length is then the field size.
    const void* end = std::memchr(p.at, 0, p.bytes);
    size_t length = end ? static_cast<const uint8_t*>(end) - p.at : p.bytes;
    return std::string(reinterpret_cast<const char*>(p.at), length);
}

bool SettingsStore::SetString(uint32_t section, uint32_t item, const char* text) {
    Place p;
    if (!Locate(*this, section, item, true, p) || p.kind != Kind::String)
        return false;
    // Longer text is cut so that a final zero remains: a 32-byte field takes 31 characters. Null
    // text empties the item.
    size_t length = text ? strnlen(text, p.bytes - 1) : 0;
    // A scrambled string holding the scramble byte would come back cut at that character.
    if (IsScrambled(section, item) && std::memchr(text ? text : "", kScrambleByte, length))
        return false;
    // Clearing the whole field first leaves no tail of a longer earlier value in the block.
    std::memset(p.at, 0, p.bytes);
    if (length)
        std::memcpy(p.at, text, length);
    return true;
}

bool SettingsStore::GetStruct(uint32_t section, uint32_t item, uint8_t out[8]) const {
    Place p;
    if (!Locate(*this, section, item, false, p) || p.kind != Kind::Record)
        return false;
    // The table's width decides the copy, so a Record item may be at most 8 bytes wide.
    std::memcpy(out, p.at, p.bytes);
    return true;
}

bool SettingsStore::SetStruct(uint32_t section, uint32_t item, const uint8_t in[8]) {
    Place p;
    if (!Locate(*this, section, item, true, p) || p.kind != Kind::Record)
        return false;
    std::memcpy(p.at, in, p.bytes);
    return true;
}

} // namespace cfgstore
