// The scan manager's item lists: owned clones of DEMANDSCAN_ITEM. A clone copies the path to
// the heap and, for types other than the mail types 4 and 5, resets the mail kind to -1 and the
// mail detail to 0.
#pragma once

#include "common/demandscan_api.h"

#include <cstddef>
#include <vector>

namespace demandscan {

// A clone of `item` (the path copied); false when the copy cannot be made.
bool CloneItem(const DEMANDSCAN_ITEM& item, DEMANDSCAN_ITEM* out);
void FreeItem(DEMANDSCAN_ITEM* item);
// Same type, same mail detail and the same path compared case-sensitively (two null paths are
// equal; a null path never equals a set one).
bool SameItem(const DEMANDSCAN_ITEM& a, const DEMANDSCAN_ITEM& b);

class ItemList {
public:
    ItemList() = default;
    ~ItemList() { Clear(); }
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;

    // Appends a clone; false when it cannot be made.
    bool Add(const DEMANDSCAN_ITEM& item);
    bool Contains(const DEMANDSCAN_ITEM& item) const;
    void Clear();
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const DEMANDSCAN_ITEM& operator[](size_t i) const { return items_[i]; }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<DEMANDSCAN_ITEM> items_;
};

} // namespace demandscan
