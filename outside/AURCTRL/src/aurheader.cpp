// Column headers.
#include "aurctrl/Aurheader.h"

#include <algorithm>

namespace aurctrl {

// Keeps header columns in two lists: items_ owns them in index order, and order_ holds plain
// pointers in display order. Add and Delete change both, while Move touches only the display
// order, so a column's Index survives being moved. Changes are announced through changed() on the
// owner.
void TAurHeaderItem::SetCaption(const std::string& caption) {
    caption_ = caption;
    owner_->changed();
}

void TAurHeaderItem::SetWidth(int width) {
    width_ = std::max(MinWidth, width);
    owner_->changed();
}

int TAurHeaderItem::Index() const {
    for (int i = 0; i < owner_->Count(); ++i)
        if (owner_->Items(i) == this)
            return i;
    return -1;
}

int TAurHeaderItem::Position() const {
    const auto& o = owner_->order_;
    return static_cast<int>(std::find(o.begin(), o.end(), this) - o.begin());
}

TAurHeaderItem* TAurHeaderItems::Add() {
    items_.push_back(std::make_unique<TAurHeaderItem>(this));
    order_.push_back(items_.back().get());
    changed();
    return items_.back().get();
}

TAurHeaderItem* TAurHeaderItems::Items(int index) const {
    if (index < 0 || index >= Count())
        return nullptr;
    return items_[static_cast<size_t>(index)].get();
}

TAurHeaderItem* TAurHeaderItems::AtPosition(int position) const {
    if (position < 0 || position >= Count())
        return nullptr;
    return order_[static_cast<size_t>(position)];
}

void TAurHeaderItems::Delete(int index) {
    TAurHeaderItem* item = Items(index);
    if (!item)
        return;
    // The display pointer goes first, while the item still exists; the next erase destroys it.
    order_.erase(std::find(order_.begin(), order_.end(), item));
    items_.erase(items_.begin() + index);
    changed();
}

void TAurHeaderItems::Clear() {
    order_.clear();
    items_.clear();
    changed();
}

void TAurHeaderItems::Move(int from, int to) {
    if (from < 0 || from >= Count() || to < 0 || to >= Count() || from == to)
        return;
    TAurHeaderItem* item = order_[static_cast<size_t>(from)];
    // The target is the final position: in A B C D, moving 0 to 2 leaves B C D and inserts at 2,
    // giving B C A D.
    order_.erase(order_.begin() + from);
    order_.insert(order_.begin() + to, item);
    changed();
}

int TAurHeaderItems::TotalWidth() const {
    int w = 0;
    for (const auto& i : items_)
        w += i->Width();
    return w;
}

} // namespace aurctrl
