// The item tables as data: one table per block and per section.
#include "item_tables.h"

#include <algorithm>
#include <iterator>

namespace cfgstore {
namespace {

using K = Kind;
using L = ListKind;

// Job block, defaults by column: 0x1001, 0x2001, ..., 0x200C.
constexpr SharedItemDef kJobItems[] = {
    {0x1, K::Byte, 0, 1, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    {0x2, K::Byte, 1, 1, {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    {0x3, K::Byte, 2, 1, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
    {0x4, K::Byte, 3, 1, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 2}},
    {0x8001, K::String, 4, 262, {}},
    {0x5, K::Byte, 266, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    {0x8002, K::String, 267, 262, {}},
    {0x6, K::Byte, 529, 1, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
    {0x7, K::Byte, 530, 1, {}},
    {0x8, K::Byte, 531, 1, {}},
    {0x9,
     K::U32,
     532,
     4,
     {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}},
    {0xA, K::U32, 536, 4, {90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90}},
    {0xB, K::U32, 540, 4, {60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60}},
    {0xC, K::U32, 544, 4, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    {0xD, K::Byte, 548, 1, {2, 2, 2, 6, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
    {0x8003, K::String, 549, 262, {}},
    {0xE, K::Byte, 811, 1, {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
    {0xF, K::Byte, 812, 1, {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
    {0x10, K::Byte, 813, 1, {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
    {0x11, K::Byte, 814, 1, {}},
    {0x12, K::Byte, 815, 1, {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
    {0x13, K::Byte, 816, 1, {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
    {0x14, K::Byte, 817, 1, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {0x15, K::Byte, 818, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    {0x8004, K::ReadOnlyString, 819, 262, {}},
    {0x16, K::Byte, 1081, 1, {}},
    {0x17, K::Byte, 1082, 1, {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {0x18, K::Byte, 1083, 1, {}},
    {0x19, K::Byte, 1084, 1, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    {0x1A, K::Byte, 1085, 1, {}},
    {0x8005, K::String, 1086, 258, {}},
    {0x8006, K::String, 1344, 258, {}},
    {0x1C, K::Byte, 1602, 1, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {0x1D, K::Byte, 1603, 1, {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}},
    {0x1E, K::Byte, 1604, 1, {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {0x1F, K::Byte, 1605, 1, {}},
    {0x8007, K::String, 1606, 258, {}},
    {0x20, K::Byte, 1864, 1, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {0x21, K::Byte, 1865, 1, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
};

// Uses the same 13 default columns as the job block: 0x30001 is 0 for 0x1001 and 0x2002 and 1 for
// the others. Rows follow the offsets, not the ids, so 0x38009 to 0x3800B stand before 0x38005.
// There are no gaps: 0x38001 starts at 3 with 258 bytes and 0x38002 follows at 261. The last item
// ends at 2685.
constexpr SharedItemDef kItemArrayItems[] = {
    {0x30001, K::Byte, 0, 1, {0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    {0x30002, K::Byte, 1, 1, {}},
    {0x30003, K::Byte, 2, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
    {0x38001, K::String, 3, 258, {}},
    {0x38002, K::String, 261, 256, {}},
    {0x30004, K::Byte, 517, 1, {}},
    {0x30005, K::Byte, 518, 1, {}},
    {0x38003, K::String, 519, 258, {}},
    {0x38004, K::String, 777, 258, {}},
    {0x38009, K::String, 1035, 258, {}},
    {0x3800A, K::String, 1293, 258, {}},
    {0x3800B, K::String, 1551, 102, {}},
    {0x30006, K::Byte, 1653, 1, {}},
    {0x38005, K::String, 1654, 256, {}},
    {0x38006, K::String, 1910, 258, {}},
    {0x30007, K::Byte, 2168, 1, {}},
    {0x38007, K::String, 2169, 256, {}},
    {0x38008, K::String, 2425, 258, {}},
    {0x30008, K::Byte, 2683, 1, {}},
    {0x30009, K::Byte, 2684, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
};

// Not every byte has an item: 795 to 799, 1189 and 1453 to 1455 have none. Blocks are read and
// written whole, so such bytes survive a load and save. Offsets are part of the file format;
// moving one would misread existing files.
constexpr ItemDef kGeneralItems[] = {
    {0x40009, K::Byte, 0, 1, 0, nullptr},        {0x48001, K::String, 1, 130, 0, nullptr},
    {0x48002, K::String, 131, 130, 0, nullptr},  {0x40001, K::Byte, 261, 1, 0, nullptr},
    {0x48003, K::String, 262, 258, 0, nullptr},  {0x40002, K::U16, 520, 2, 80, nullptr},
    {0x40003, K::Byte, 522, 1, 0, nullptr},      {0x48004, K::String, 523, 130, 0, nullptr},
    {0x48005, K::String, 653, 130, 0, nullptr},  {0x40004, K::Byte, 783, 1, 1, nullptr},
    {0x40005, K::Byte, 784, 1, 1, nullptr},      {0x40006, K::Byte, 785, 1, 1, nullptr},
    {0x40007, K::Byte, 786, 1, 0, nullptr},      {0x40008, K::Byte, 787, 1, 1, nullptr},
    {0x4000A, K::Byte, 788, 1, 0, nullptr},      {0x4000B, K::Byte, 789, 1, 1, nullptr},
    {0x4000C, K::Byte, 790, 1, 1, nullptr},      {0x4000D, K::Byte, 791, 1, 1, nullptr},
    {0x4000E, K::Byte, 792, 1, 0, nullptr},      {0x4000F, K::Byte, 793, 1, 1, nullptr},
    {0x40010, K::Byte, 794, 1, 0, nullptr},      {0x48006, K::String, 800, 130, 0, nullptr},
    {0x40011, K::Byte, 930, 1, 0, nullptr},      {0x48007, K::String, 931, 258, 0, nullptr},
    {0x40012, K::U16, 1190, 2, 80, nullptr},     {0x40013, K::Byte, 1192, 1, 0, nullptr},
    {0x48008, K::String, 1193, 130, 0, nullptr}, {0x48009, K::String, 1323, 130, 0, nullptr},
    {0x44001, K::Record, 1456, 8, 0, nullptr},   {0x40014, K::Byte, 1464, 1, 1, nullptr},
    {0x40015, K::Byte, 1465, 1, 1, nullptr},
};

// The order is the order in the file. A version 6 job record ends after the fourth array, since
// the flagged list starts at version 7.
constexpr ListSlot kJobLists[] = {
    {L::Array, 0x10001, 1}, {L::Array, 0x10002, 1},   {L::Array, 0x10003, 1},
    {L::Array, 0x10004, 1}, {L::Flagged, 0x17001, 7},
};

// Each list was added behind the earlier ones, so an older file simply stops sooner. Version 14
// holds the first two, version 21 the first three, and 0x4E001 then keeps its preset value.
constexpr ListSlot kGeneralLists[] = {
    {L::Array, 0x4B001, 13},
    {L::Array, 0x4B002, 14},
    {L::Array, 0x4B003, 15},
    {L::Records, 0x4E001, 22},
};

// ParseStoreFile sets byte 3 of this block directly for version 1 files, so the offset of 0x50004
// must stay in step with it.
constexpr ItemDef kOwn2001[] = {
    {0x50001, K::Byte, 0, 1, 1, nullptr}, {0x50002, K::Byte, 1, 1, 0, nullptr},
    {0x50003, K::Byte, 2, 1, 0, nullptr}, {0x50004, K::Byte, 3, 1, 0, nullptr},
    {0x50005, K::Byte, 4, 1, 0, nullptr},
};
// 0x6000D sits at 276, after 0x6000E and 0x6000F, so an offset cannot be worked out from an id.
// The second string ends at 278 + 262 = 540, the block size given in kModules.
constexpr ItemDef kOwn2002[] = {
    {0x60001, K::Byte, 0, 1, 1, nullptr},      {0x60002, K::Byte, 1, 1, 1, nullptr},
    {0x60003, K::Byte, 2, 1, 1, nullptr},      {0x60004, K::Byte, 3, 1, 1, nullptr},
    {0x60005, K::Byte, 4, 1, 1, nullptr},      {0x60006, K::Byte, 5, 1, 1, nullptr},
    {0x60007, K::Byte, 6, 1, 0, nullptr},      {0x60008, K::Byte, 7, 1, 1, nullptr},
    {0x60009, K::Byte, 8, 1, 1, nullptr},      {0x6000A, K::Byte, 9, 1, 1, nullptr},
    {0x6000B, K::Byte, 10, 1, 1, nullptr},     {0x6000C, K::Byte, 11, 1, 0, nullptr},
    {0x65001, K::String, 12, 262, 0, nullptr}, {0x6000E, K::Byte, 274, 1, 2, nullptr},
    {0x6000F, K::Byte, 275, 1, 2, nullptr},    {0x6000D, K::Byte, 276, 1, 2, nullptr},
    {0x60010, K::Byte, 277, 1, 0, nullptr},    {0x65002, K::String, 278, 262, 0, nullptr},
};
constexpr ItemDef kOwn2003[] = {{0x70001, K::Byte, 0, 1, 1, nullptr}};
// The missing id 0x80002 leaves no hole in the block: 0x80003 follows directly at offset 1.
constexpr ItemDef kOwn2004[] = {{0x80001, K::Byte, 0, 1, 1, nullptr},
                                {0x80003, K::Byte, 1, 1, 1, nullptr}};
constexpr ItemDef kOwn2005[] = {{0x90001, K::Byte, 0, 1, 1, nullptr},
                                {0x98002, K::String, 1, 262, 0, nullptr}};
// The ids jump from 0xA0009 to 0xA0010 while the offsets run on from 532 to 533. The last byte
// makes the block 534 bytes long, as kModules has it.
constexpr ItemDef kOwn2006[] = {
    {0xA0001, K::Byte, 0, 1, 1, nullptr},   {0xA8003, K::String, 1, 262, 0, nullptr},
    {0xA0002, K::Byte, 263, 1, 0, nullptr}, {0xA8004, K::String, 264, 262, 0, nullptr},
    {0xA0003, K::Byte, 526, 1, 1, nullptr}, {0xA0004, K::Byte, 527, 1, 0, nullptr},
    {0xA0005, K::Byte, 528, 1, 1, nullptr}, {0xA0006, K::Byte, 529, 1, 2, nullptr},
    {0xA0007, K::Byte, 530, 1, 0, nullptr}, {0xA0008, K::Byte, 531, 1, 1, nullptr},
    {0xA0009, K::Byte, 532, 1, 1, nullptr}, {0xA0010, K::Byte, 533, 1, 1, nullptr},
};
constexpr ItemDef kOwn2007[] = {{0xB0001, K::Byte, 0, 1, 1, nullptr},
                                {0xB8002, K::String, 1, 262, 0, nullptr},
                                {0xB8003, K::String, 263, 262, 0, nullptr}};
constexpr ItemDef kOwn2008[] = {{0xC0001, K::Byte, 0, 1, 0, nullptr},
                                {0xC0002, K::Byte, 1, 1, 0, nullptr},
                                {0xC0003, K::Byte, 2, 1, 0, nullptr}};
constexpr ItemDef kOwn2009[] = {{0xD0001, K::Byte, 0, 1, 0, nullptr}};
// The U32 items stand on multiples of 4, which leaves bytes without an item: 0xE0007 takes byte 16
// and 0xE0008 starts at 20. The last item ends at 90, but the block is 92 bytes, the next multiple
// of 4. 0xE0019 and 0xE001A are missing here because they are record arrays, listed in
// kRecords200A.
constexpr ItemDef kOwn200A[] = {
    {0xE0001, K::Byte, 0, 1, 1, nullptr},  {0xE0002, K::Byte, 1, 1, 0, nullptr},
    {0xE0003, K::Byte, 2, 1, 1, nullptr},  {0xE0004, K::U32, 4, 4, 0, nullptr},
    {0xE0005, K::U32, 8, 4, 0, nullptr},   {0xE0006, K::U32, 12, 4, 2, nullptr},
    {0xE0007, K::Byte, 16, 1, 0, nullptr}, {0xE0008, K::U32, 20, 4, 0, nullptr},
    {0xE0009, K::U32, 24, 4, 2, nullptr},  {0xE000A, K::Byte, 28, 1, 1, nullptr},
    {0xE000B, K::U32, 32, 4, 1, nullptr},  {0xE000C, K::U32, 36, 4, 0, nullptr},
    {0xE000D, K::Byte, 40, 1, 1, nullptr}, {0xE000E, K::U32, 44, 4, 1, nullptr},
    {0xE000F, K::U32, 48, 4, 0, nullptr},  {0xE0010, K::Byte, 52, 1, 1, nullptr},
    {0xE0011, K::U32, 56, 4, 1, nullptr},  {0xE0012, K::U32, 60, 4, 2, nullptr},
    {0xE0013, K::Byte, 64, 1, 1, nullptr}, {0xE0014, K::U32, 68, 4, 1, nullptr},
    {0xE0015, K::U32, 72, 4, 0, nullptr},  {0xE0016, K::Byte, 76, 1, 1, nullptr},
    {0xE0017, K::U32, 80, 4, 1, nullptr},  {0xE0018, K::U32, 84, 4, 0, nullptr},
    {0xE001B, K::Byte, 88, 1, 1, nullptr}, {0xE001C, K::Byte, 89, 1, 0, nullptr},
};
constexpr ItemDef kOwn200B[] = {{0xF0001, K::Byte, 0, 1, 1, nullptr}};
// Four single bytes fill 0 to 3, so the U32 starts at 4 without a gap and the block is 8 bytes.
constexpr ItemDef kOwn200C[] = {
    {0x100001, K::Byte, 0, 1, 0, nullptr}, {0x100002, K::Byte, 1, 1, 1, nullptr},
    {0x100003, K::Byte, 2, 1, 1, nullptr}, {0x100004, K::Byte, 3, 1, 1, nullptr},
    {0x100005, K::U32, 4, 4, 0, nullptr},
};
// Bytes 5 to 7 have no item, as 0x110004 starts at 8. 0x118001 is the one item in the ItemDef
// tables with a text default; it must fit the 262 bytes of its field. The block ends at 274 + 262
// = 536.
constexpr ItemDef kOwn200D[] = {
    {0x110001, K::U32, 0, 4, 200, nullptr},
    {0x110002, K::Byte, 4, 1, 90, nullptr},
    {0x110004, K::U32, 8, 4, 30, nullptr},
    {0x118001, K::String, 12, 262, 0, "%ProgramFiles%\\Qimra Security\\VQC\\Restore\\"},
    {0x118002, K::String, 274, 262, 0, nullptr},
};

// The same ids and versions as kJobLists. They do not clash, because each section keeps its lists
// in its own SectionData.
constexpr ListSlot kLists2001[] = {
    {L::Array, 0x10001, 1}, {L::Array, 0x10002, 1},   {L::Array, 0x10003, 1},
    {L::Array, 0x10004, 1}, {L::Flagged, 0x17001, 7},
};
// A version 6 file has the first two arrays, versions 7 to 13 add the flagged lists, and 0x69003
// comes last from 14 on. Sorting the rows by id would break the reading of all of them.
constexpr ListSlot kLists2002[] = {
    {L::Array, 0x69001, 1},   {L::Array, 0x69002, 1},  {L::Flagged, 0x6C001, 7},
    {L::Flagged, 0x6C002, 7}, {L::Array, 0x69003, 14},
};
// The section itself starts at version 8, so the first three lists are there whenever it is;
// versions 8 to 13 end after 0x7C001.
constexpr ListSlot kLists2003[] = {
    {L::Array, 0x79001, 8},
    {L::Array, 0x79002, 8},
    {L::Flagged, 0x7C001, 8},
    {L::Array, 0x79003, 14},
};
// The array is kept under this id so that a load and save carries it along. Without the slot, the
// reader would take its bytes for the start of the next section.
constexpr ListSlot kLists2008[] = {{L::Array, kUnaddressedArray, 11}};
// File order again, with 0x10002 last. The section exists from version 11 but these arrays from
// 12, so in a version 11 file it ends after the item array.
constexpr ListSlot kLists200A[] = {
    {L::Array, 0x10003, 12},
    {L::Array, 0x10004, 12},
    {L::Array, 0x10002, 12},
};
// Read by ReadModule itself, not by ReadLists, because before version 22 the element size depends
// on the id. 0xE8001 has 8-byte elements there, the other two 284.
constexpr ListSlot kRecords200A[] = {
    {L::Records, 0xE0019, 11},
    {L::Records, 0xE001A, 11},
    {L::Records, 0xE8001, 17},
};
// The section came with version 13 and the lists with 16, so versions 13 to 15 hold its blocks
// alone.
constexpr ListSlot kLists200C[] = {{L::Array, 0x109003, 16}, {L::Flagged, 0x10C001, 16}};
// Not among the lists of 0x200A above, so ReadModule and SerializeStore pass it by: it is neither
// loaded nor saved for this section.
constexpr uint32_t kExtra200A[] = {0x10001};

// ModuleLayout indexes this by section number, so the rows must be in order and without gaps. The
// fourth value is the first file version with the section, and it never falls from row to row: an
// older file ends after some row. Version 10 ends after 0x2004, which is why MoveEndOffset looks
// in slot 48, the later place of 0x2005. Changing these versions means changing that function as
// well.
const SectionLayout kModules[kModuleCount] = {
    {0x2001, 4624, 5, 1, true, kOwn2001, {}, kLists2001, {}},
    {0x2002, 5152, 540, 1, true, kOwn2002, {}, kLists2002, {}},
    {0x2003, 4608, 1, 8, true, kOwn2003, {}, kLists2003, {}},
    {0x2004, 4576, 2, 10, true, kOwn2004, {}, {}, {}},
    {0x2005, 4836, 263, 11, true, kOwn2005, {}, {}, {}},
    {0x2006, 5108, 534, 11, true, kOwn2006, {}, {}, {}},
    {0x2007, 5100, 525, 11, true, kOwn2007, {}, {}, {}},
    {0x2008, 4584, 3, 11, true, kOwn2008, {}, kLists2008, {}},
    {0x2009, 4576, 1, 11, true, kOwn2009, {}, {}, {}},
    {0x200A, 4760, 92, 11, true, kOwn200A, kRecords200A, kLists200A, kExtra200A},
    {0x200B, 4576, 1, 11, true, kOwn200B, {}, {}, {}},
    {0x200C, 4600, 8, 13, true, kOwn200C, {}, kLists200C, {}},
    {0x200D, 540, 536, 21, false, kOwn200D, {}, {}, {}},
};

// Every id must be in kGeneralItems, since Descramble and Scrambled use the result of FindItem
// without a null test. 0x48003 and 0x48007 are the strings of that block stored plain. Adding an
// id needs a version condition in Descramble, as the password has, or files already written would
// be read garbled.
constexpr uint32_t kScrambled[] = {0x48001, 0x48002, 0x48004, 0x48005, 0x48006, 0x48008, 0x48009};

} // namespace

// Like the getters below, a view of a constant table, valid for the whole run of the program.
std::span<const SharedItemDef> JobItems() {
    return kJobItems;
}
std::span<const SharedItemDef> ItemArrayItems() {
    return kItemArrayItems;
}
std::span<const ItemDef> GeneralItems() {
    return kGeneralItems;
}
std::span<const ListSlot> JobLists() {
    return kJobLists;
}
std::span<const ListSlot> GeneralLists() {
    return kGeneralLists;
}
std::span<const uint32_t> ScrambledGeneralStrings() {
    return kScrambled;
}

// 0x2004 gives row 3. The range test comes before the subtraction, which would wrap for a smaller
// number. The loops from kFirstModule to kLastModule may therefore use the result without a null
// test.
const SectionLayout* ModuleLayout(uint32_t section) {
    if (section < kFirstModule || section > kLastModule)
        return nullptr;
    return &kModules[section - kFirstModule];
}

// A linear search, null for an unknown id. The pointer leads into the caller's table and lives as
// long as that does.
const SharedItemDef* FindShared(std::span<const SharedItemDef> table, uint32_t id) {
    auto it = std::find_if(table.begin(), table.end(), [id](const auto& d) { return d.id == id; });
    return it == table.end() ? nullptr : &*it;
}

// The same search over the tables with a single default. The id has to belong to the table passed
// in: a general id looked up in a section's own table gives null.
const ItemDef* FindItem(std::span<const ItemDef> table, uint32_t id) {
    auto it = std::find_if(table.begin(), table.end(), [id](const auto& d) { return d.id == id; });
    return it == table.end() ? nullptr : &*it;
}

} // namespace cfgstore
