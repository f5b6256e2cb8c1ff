// The item base and the process-wide registry of item creators by type code.
#include "items/items.h"

namespace scancore {

// Implements the item base and the map from type code to creator function. A code must be
// registered before Create is asked for it; Create runs the creator and gives the raw pointer it
// returns to a shared pointer, which then owns the item.
AnalizableItem::AnalizableItem(const AnalizableItemData* descriptor) {
    if (descriptor && !IsBadReadPtr(descriptor, sizeof(*descriptor)))
        resume_ = static_cast<ResumeRecord*>(descriptor->pResume);
}

AnalizableItem::~AnalizableItem() = default;

AnalizableFactories& AnalizableFactories::Instance() {
    static AnalizableFactories instance;
    return instance;
}

bool AnalizableFactories::Register(uint32_t type, AnalizableCreator creator) {
    // emplace keeps an existing entry, so the first creator stays in force when a duplicate
    // throws.
    if (!creators_.emplace(type, creator).second)
        throw AlreadyRegistered{};
    return true;
}

AnalizableItemPtr AnalizableFactories::Create(uint32_t type, const AnalizableItemData* descriptor) {
    auto found = creators_.find(type);
    if (found == creators_.end())
        throw NotRegistered{};
    return AnalizableItemPtr(found->second(descriptor));
}

} // namespace scancore
