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
    // The owned components go first, the last made first; each leaves the list as it goes.
    while (!components_.empty()) {
        TComponent* c = components_.back();
        components_.pop_back();
        c->owner_ = nullptr;
        delete c;
    }
    if (owner_) {
        auto& list = owner_->components_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
}

TComponent* TComponent::Components(int index) const {
    if (index < 0 || index >= ComponentCount())
        return nullptr;
    return components_[static_cast<size_t>(index)];
}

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
