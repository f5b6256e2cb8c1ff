// Components and their owners.
#include "vcl/Classes.h"

#include <algorithm>
#include <cctype>

namespace vcl {

TComponent::TComponent(TComponent* owner) : owner_(owner) {
    if (owner_)
        owner_->components_.push_back(this);
}

TComponent::~TComponent() {
    // A copy is walked, since Notification may change the list. The link back to this object is
    // cut before c hears of the removal.
    for (TComponent* c : std::vector<TComponent*>(free_notifies_)) {
        auto& back = c->free_notifies_;
        back.erase(std::remove(back.begin(), back.end(), this), back.end());
        c->Notification(this, opRemove);
    }
    free_notifies_.clear();
    // The owned components go first, the last made first; each leaves the list as it goes.
    while (!components_.empty()) {
        TComponent* c = components_.back();
        // The child leaves the list and loses its owner before the delete, so its destructor skips
        // the owner_ branch and sends no Notification to the owner that is going.
        components_.pop_back();
        c->owner_ = nullptr;
        delete c;
    }
    if (owner_) {
        auto& list = owner_->components_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        owner_->Notification(this, opRemove);
    }
}

// The link is stored on both sides, so whichever component goes first tells the other. Null, the
// component itself and a repeated request are ignored.
void TComponent::FreeNotification(TComponent* other) {
    if (!other || other == this)
        return;
    if (std::find(free_notifies_.begin(), free_notifies_.end(), other) == free_notifies_.end()) {
        free_notifies_.push_back(other);
        other->free_notifies_.push_back(this);
    }
}

void TComponent::RemoveFreeNotification(TComponent* other) {
    if (!other)
        return;
    free_notifies_.erase(std::remove(free_notifies_.begin(), free_notifies_.end(), other),
                         free_notifies_.end());
    auto& back = other->free_notifies_;
    back.erase(std::remove(back.begin(), back.end(), this), back.end());
}

TComponent* TComponent::Components(int index) const {
    if (index < 0 || index >= ComponentCount())
        return nullptr;
    return components_[static_cast<size_t>(index)];
}

// Looks only at directly owned components and ignores case. The four-iterator equal also compares
// lengths, so "Edit1" doesn't match "Edit10". An empty name finds nothing, though unnamed
// components may exist.
TComponent* TComponent::FindComponent(const std::string& name) const {
    auto same = [&](const TComponent* c) {
        return std::equal(c->Name.begin(), c->Name.end(), name.begin(), name.end(),
                          [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    };
    for (TComponent* c : components_)
        if (!name.empty() && same(c))
            return c;
    return nullptr;
}

} // namespace vcl
