/*
 * Keeps deep copies of scan items in a vector of plain structs. Copying such a struct copies just
 * the path pointer, so ownership is handled by hand: CloneItem allocates the path, Add hands it to
 * the list, and Clear releases it through FreeItem before dropping the elements.
 */
#include "item_list.h"

#include <cstdlib>
#include <cstring>

namespace demandscan {

bool CloneItem(const DEMANDSCAN_ITEM& item, DEMANDSCAN_ITEM* out) {
    DEMANDSCAN_ITEM clone{};
    clone.type = item.type;
    bool mail = item.type == kItemMailStore || item.type == kItemMailFolder;
    clone.mailKind = mail ? item.mailKind : 0xFFFFFFFFu;
    clone.mailDetail = mail ? item.mailDetail : 0;
    if (item.path) {
        clone.path = strdup(item.path);
        if (!clone.path)
            return false;
    }
    *out = clone;
    return true;
}

void FreeItem(DEMANDSCAN_ITEM* item) {
    std::free(item->path);
    item->path = nullptr;
}

bool SameItem(const DEMANDSCAN_ITEM& a, const DEMANDSCAN_ITEM& b) {
    if (a.type != b.type || a.mailDetail != b.mailDetail)
        return false;
    if (!a.path || !b.path)
        return !a.path && !b.path;
    return std::strcmp(a.path, b.path) == 0;
}

bool ItemList::Add(const DEMANDSCAN_ITEM& item) {
    DEMANDSCAN_ITEM clone;
    if (!CloneItem(item, &clone))
        return false;
    try {
        items_.push_back(clone);
    } catch (...) {
        // Growing the vector can throw, and at that point the list does not yet own the clone, so
        // its path must be released here.
        FreeItem(&clone);
        return false;
    }
    return true;
}

bool ItemList::Contains(const DEMANDSCAN_ITEM& item) const {
    for (const auto& held : items_)
        if (SameItem(held, item))
            return true;
    return false;
}

void ItemList::Clear() {
    for (auto& item : items_)
        FreeItem(&item);
    items_.clear();
}

} // namespace demandscan
