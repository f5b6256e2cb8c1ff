// Collections and their items.
#include "vcl/Classes.h"

#include <algorithm>

namespace vcl {

TCollectionItem::TCollectionItem(TCollection* collection) {
    SetCollection(collection);
}

TCollectionItem::~TCollectionItem() {
    SetCollection(nullptr);
}

// Leaves the old collection completely, change event included, before it joins the new one at the
// end of its list. Null only detaches, which is how the destructor takes the item out.
void TCollectionItem::SetCollection(TCollection* collection) {
    if (collection == collection_)
        return;
    if (TCollection* old = collection_) {
        auto& items = old->items_;
        items.erase(std::remove(items.begin(), items.end(), this), items.end());
        collection_ = nullptr;
        old->changed();
    }
    if (!collection)
        return;
    collection_ = collection;
    // The new collection gives a new id on each join; SetIndex later moves the item without
    // changing it.
    id_ = collection->next_id_++;
    collection->items_.push_back(this);
    collection->changed();
}

int TCollectionItem::Index() const {
    if (!collection_)
        return -1;
    const auto& items = collection_->items_;
    return static_cast<int>(std::find(items.begin(), items.end(), this) - items.begin());
}

void TCollectionItem::SetIndex(int index) {
    const int now = Index();
    if (now < 0)
        return;
    auto& items = collection_->items_;
    // An index outside the list goes to the nearest end: with three items, 9 becomes 2 and -1
    // becomes 0.
    index = std::clamp(index, 0, static_cast<int>(items.size()) - 1);
    if (index == now)
        return;
    // The target counts after the erase, so moving A from 0 to 2 in A B C gives B C A.
    items.erase(items.begin() + now);
    items.insert(items.begin() + index, this);
    collection_->changed();
}

void TCollectionItem::Changed() {
    if (collection_)
        collection_->changed();
}

TCollection::TCollection(TItemMaker maker) : maker_(std::move(maker)) {}

TCollection::~TCollection() {
    updating_ = 1; // no change events while going
    // Each item's destructor erases it from items_, which is what ends this loop.
    while (!items_.empty())
        delete items_.back();
}

TCollectionItem* TCollection::Add() {
    // A maker may return an item that hasn't joined yet; the check below joins it. Null goes back
    // to the caller.
    TCollectionItem* item = maker_ ? maker_(this) : new TCollectionItem(this);
    if (item && item->Collection() != this)
        item->SetCollection(this);
    return item;
}

TCollectionItem* TCollection::Insert(int index) {
    // Add and SetIndex each report a change; the bracket merges them into one OnChange.
    BeginUpdate();
    TCollectionItem* item = Add();
    if (item)
        item->SetIndex(index);
    EndUpdate();
    return item;
}

TCollectionItem* TCollection::Items(int index) const {
    return index >= 0 && index < Count() ? items_[static_cast<size_t>(index)] : nullptr;
}

void TCollection::Delete(int index) {
    delete Items(index);
}

void TCollection::Clear() {
    BeginUpdate();
    while (!items_.empty())
        delete items_.back();
    EndUpdate();
}

void TCollection::EndUpdate() {
    // Only the outermost EndUpdate sends the held event, and only if something changed. A call
    // without a BeginUpdate does nothing.
    if (updating_ > 0 && --updating_ == 0 && pending_) {
        pending_ = false;
        changed();
    }
}

TCollectionItem* TCollection::FindItemID(int id) const {
    for (TCollectionItem* i : items_)
        if (i->ID() == id)
            return i;
    return nullptr;
}

void TCollection::changed() {
    if (updating_) {
        pending_ = true;
        return;
    }
    if (OnChange)
        OnChange(this);
}

} // namespace vcl
