// The item list behind a list handle: items in the order of addition and the busy count of the
// analyses that walk it, both under the list's lock.
#include "items/items.h"

#include <set>

namespace scancore {
namespace {

// Lists alive in this process; a handle is valid only while its list is in here.
std::mutex& LiveLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::set<const void*>& LiveLists() {
    static auto* lists = new std::set<const void*>;
    return *lists;
}

} // namespace

AnalizableItemsList::AnalizableItemsList() : size_(kSizeTag) {
    std::lock_guard<std::mutex> hold(LiveLock());
    LiveLists().insert(this);
}

AnalizableItemsList::~AnalizableItemsList() {
    {
        std::lock_guard<std::mutex> hold(LiveLock());
        LiveLists().erase(this);
    }
    size_ = 0;
}

bool AnalizableItemsList::IsValidHandle(const void* handle) {
    if (!handle)
        return false;
    std::lock_guard<std::mutex> hold(LiveLock());
    if (!LiveLists().count(handle))
        return false;
    return static_cast<const AnalizableItemsList*>(handle)->size_ == kSizeTag;
}

bool AnalizableItemsList::IsBusy() {
    std::lock_guard<std::mutex> hold(lock_);
    return busy_ > 0;
}

void AnalizableItemsList::BeginUse() {
    std::lock_guard<std::mutex> hold(lock_);
    ++busy_;
}

void AnalizableItemsList::EndUse() {
    std::lock_guard<std::mutex> hold(lock_);
    --busy_;
}

bool AnalizableItemsList::AddUnlessBusy(const AnalizableItemPtr& item) {
    std::lock_guard<std::mutex> hold(lock_);
    if (busy_ > 0)
        return false;
    items_.push_back(item);
    return true;
}

size_t AnalizableItemsList::Count() {
    std::lock_guard<std::mutex> hold(lock_);
    return items_.size();
}

AnalizableItemPtr AnalizableItemsList::At(size_t index) {
    std::lock_guard<std::mutex> hold(lock_);
    return index < items_.size() ? items_[index] : AnalizableItemPtr();
}

} // namespace scancore
