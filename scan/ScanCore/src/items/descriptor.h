// Checks of the caller's item descriptor made by the item constructors. Each failed check
// throws AnalizableFactories::InvalidParameter.
#pragma once

#include "items/items.h"

namespace scancore {

// Longest path text of a descriptor, terminator included.
inline constexpr size_t kItemPathLimit = MAX_PATH;
// Longest second text (szName) read, terminator included; a longer or unreadable one is refused.
inline constexpr size_t kItemNameLimit = 32768;

// The caller's memory can be read for n bytes (null never can).
bool IsReadable(const void* p, size_t n);
// The descriptor when it is readable, else null (items that take a descriptor without
// validating it).
const AnalizableItemData* ReadableDescriptor(const AnalizableItemData* d);

// Non-null, readable and its size at least kItemDataSize.
const AnalizableItemData& CheckDescriptor(const AnalizableItemData* d);
// szPath is readable text of at most 259 characters; returns it (ANSI).
Text CheckPath(const AnalizableItemData& d);
// Descriptor and path checks, a path longer than one character beginning with a letter;
// returns the drive index (0 for A).
int CheckDriveLetter(const AnalizableItemData* d);
// flags 1 (recursive) or 0.
bool CheckRecursiveFlag(const AnalizableItemData& d);
// A mail client store kind: 1, 4, 5, 6, 7 or 8.
int32_t CheckStoreKind(const AnalizableItemData& d);
// szName (empty for null); refused when it cannot be read.
Text OptionalName(const AnalizableItemData& d);
// The number some items carry in pData instead of a pointer.
inline uint32_t ValueOf(const AnalizableItemData& d) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d.pData));
}

} // namespace scancore
