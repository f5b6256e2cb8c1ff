// The item tables of the settings store: for every section, which item ids exist, their kind,
// their place and width inside their block and their built-in default. Kept as data: the
// typed get/set code, the built-in images and the file reader all walk these tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace cfgstore {

// Sizes of the fixed blocks, in data bytes after their u32 size.
inline constexpr uint32_t kJobBlockBytes = 1868;
inline constexpr uint32_t kItemArrayBytes = 2685;
inline constexpr uint32_t kGeneralBytes = 1468;
// Record size written for the job record (not used when read).
inline constexpr uint32_t kJobRecordSize = 1928;

// Sections.
inline constexpr uint32_t kGeneral = 1;
inline constexpr uint32_t kDefaultLists = 2;
inline constexpr uint32_t kJob = 0x1001;
inline constexpr uint32_t kFirstModule = 0x2001;
inline constexpr uint32_t kLastModule = 0x200D;
inline constexpr uint32_t kModuleCount = kLastModule - kFirstModule + 1;
inline constexpr uint32_t kFirstCopy = 0x2701;
inline constexpr uint32_t kLastCopy = 0x270D;
// Columns of the per-section default tables: 0 the job record, 1.. 0x2001..0x200C.
inline constexpr size_t kJobColumns = 13;

enum class Kind : uint8_t {
    Byte,
    U16,
    U32,
    String,
    ReadOnlyString, // job item 0x8004: stored and read, never written by a set
    Record,         // fixed record (general 0x44001)
};

// One item of a fixed block with a single default.
struct ItemDef {
    uint32_t id;
    Kind kind;
    uint16_t offset;
    uint16_t bytes;
    uint32_t def;
    const char* text; // default of a string item, null for empty
};

// One item of a block embedded in several sections, with one default per section column.
struct SharedItemDef {
    uint32_t id;
    Kind kind;
    uint16_t offset;
    uint16_t bytes;
    uint16_t def[kJobColumns];
};

// List items of a record in file order.
enum class ListKind : uint8_t { Array, Flagged, Records };
struct ListSlot {
    ListKind kind;
    uint32_t id;
    uint8_t fromVersion; // first file version that carries it
};

// Id under which section 0x2008 keeps the string array that no item id addresses, and section
// 2 keeps its copy of the defaults file's 0x69003 list. Outside every group of item ids.
inline constexpr uint32_t kUnaddressedArray = 0xFFFF0001;

// One module section 0x2001..0x200D: what its record holds and from which version.
struct SectionLayout {
    uint32_t section;
    uint32_t recordSize; // written, not used when read
    uint32_t ownBytes;   // size of the own block
    uint8_t fromVersion; // first file version that carries the section
    bool embedsJob;      // job block and item array follow the own block (all but 0x200D)
    std::span<const ItemDef> own;
    std::span<const ListSlot> records;     // record arrays after the own block (0x200A)
    std::span<const ListSlot> lists;       // lists after the item array
    std::span<const uint32_t> extraArrays; // addressable arrays never written (0x10001 of 0x200A)
};

std::span<const SharedItemDef> JobItems();
std::span<const SharedItemDef> ItemArrayItems();
std::span<const ItemDef> GeneralItems();
std::span<const ListSlot> JobLists();     // job record lists, also of further jobs
std::span<const ListSlot> GeneralLists(); // arrays and the record array of section 1
// Layout of 0x2001..0x200D; null for any other section.
const SectionLayout* ModuleLayout(uint32_t section);

// Look-ups by id inside one table; null when the table does not list the id.
const SharedItemDef* FindShared(std::span<const SharedItemDef> table, uint32_t id);
const ItemDef* FindItem(std::span<const ItemDef> table, uint32_t id);

// The general strings that stand scrambled in the file.
std::span<const uint32_t> ScrambledGeneralStrings();
// The uninstall password is scrambled only from this version on (the others from version 9).
inline constexpr uint32_t kScrambledPassword = 0x48006;
inline constexpr uint16_t kScrambleFromVersion = 9;
inline constexpr uint16_t kScramblePasswordFromVersion = 22;

} // namespace cfgstore

namespace cfgstore {
// The byte the scrambled general strings are XORed with in the file. Every reader and writer of
// these files uses the same value; a text that holds it cannot be stored scrambled.
inline constexpr uint8_t kScrambleByte = 0xA5;
} // namespace cfgstore
