// Descriptor checks of the item constructors.
#include "items/descriptor.h"

namespace scancore {
namespace {

// Checks a caller's descriptor before an item uses it, with Refuse as the single way out for bad
// input and the drive check built on the descriptor and path checks.
[[noreturn]] void Refuse() {
    throw AnalizableFactories::InvalidParameter{};
}

} // namespace

bool IsReadable(const void* p, size_t n) {
    return p && !IsBadReadPtr(p, n);
}

const AnalizableItemData* ReadableDescriptor(const AnalizableItemData* d) {
    return IsReadable(d, sizeof(*d)) ? d : nullptr;
}

const AnalizableItemData& CheckDescriptor(const AnalizableItemData* d) {
    // The order matters: size is read only once the memory is known to be readable.
    if (!ReadableDescriptor(d) || d->size < kItemDataSize)
        Refuse();
    return *d;
}

Text CheckPath(const AnalizableItemData& d) {
    if (!d.szPath || !IsTextValid(d.szPath, kItemPathLimit))
        Refuse();
    return d.szPath;
}

int CheckDriveLetter(const AnalizableItemData* d) {
    Text path = CheckPath(CheckDescriptor(d));
    // "C" alone is refused, while "c:" gives 2. Only the first character is examined; the second
    // may be anything.
    if (path.size() < 2)
        Refuse();
    char c = path[0];
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    Refuse();
}

bool CheckRecursiveFlag(const AnalizableItemData& d) {
    if (d.flags > 1)
        Refuse();
    return d.flags == 1;
}

int32_t CheckStoreKind(const AnalizableItemData& d) {
    switch (d.oeVersion) {
    case 1:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
        return d.oeVersion;
    default:
        Refuse();
    }
}

Text OptionalName(const AnalizableItemData& d) {
    if (!d.szName)
        return Text();
    // A null name is allowed and means empty, but a bad pointer is refused.
    if (!IsTextValid(d.szName, kItemNameLimit))
        Refuse();
    return d.szName;
}

} // namespace scancore
