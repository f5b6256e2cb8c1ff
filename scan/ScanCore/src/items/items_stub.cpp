// Placeholder bodies of the items module until the real ones land.
#include "items/items.h"

namespace scancore {

// Gives the items interface inert bodies that keep no state: registering and adding return false,
// lookups return empty pointers, and no handle counts as valid. The item constructor ignores its
// descriptor, leaving value_ at 0 and resume_ null. The same functions are defined in
// factories.cpp and items_list.cpp, so a program can link one set or the other, not both.
AnalizableItem::AnalizableItem(const AnalizableItemData*) {}
AnalizableItem::~AnalizableItem() = default;

AnalizableFactories& AnalizableFactories::Instance() {
    static AnalizableFactories instance;
    return instance;
}
bool AnalizableFactories::Register(uint32_t, AnalizableCreator) {
    return false;
}
AnalizableItemPtr AnalizableFactories::Create(uint32_t, const AnalizableItemData*) {
    return nullptr;
}

void RegisterAllFactories() {}

AnalizableItemsList::AnalizableItemsList() : size_(48) {}
AnalizableItemsList::~AnalizableItemsList() = default;
bool AnalizableItemsList::IsValidHandle(const void*) {
    return false;
}
bool AnalizableItemsList::IsBusy() {
    return false;
}
void AnalizableItemsList::BeginUse() {}
void AnalizableItemsList::EndUse() {}
bool AnalizableItemsList::AddUnlessBusy(const AnalizableItemPtr&) {
    return false;
}
size_t AnalizableItemsList::Count() {
    return 0;
}
AnalizableItemPtr AnalizableItemsList::At(size_t) {
    return nullptr;
}

} // namespace scancore
