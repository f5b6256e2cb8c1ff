// The library's start-up registrations: the 22 item creators in their fixed order, then the
// malware kinds.
#include "items/item_types.h"
#include "malware/malware.h"

#include <iterator>
#include <mutex>
#include <new>

namespace scancore {
namespace {

// A creator: the item, or null when it cannot be allocated; a refused descriptor throws from
// the constructor (the allocation is freed first).
template <class Item> AnalizableItem* Create(const AnalizableItemData* d) {
    // The nothrow form covers the allocation only: it yields null without running the constructor,
    // while anything the constructor throws still reaches the caller.
    return new (std::nothrow) Item(d);
}

// Type and BootOnly are template arguments because a creator receives nothing but the descriptor;
// each instantiation is a distinct plain function that the table can point to.
template <UINT Type, bool BootOnly> AnalizableItem* CreateDriveSet(const AnalizableItemData* d) {
    return new (std::nothrow) DriveSetItem(d, Type, BootOnly);
}

template <bool BootOnly> AnalizableItem* CreateDrive(const AnalizableItemData* d) {
    return new (std::nothrow) DriveItem(d, BootOnly);
}

// Walker is stored in the item and picks its enumerator later, so a new code also needs a branch
// in StoreSetItem::CreateEnumerator, which otherwise refuses it.
template <uint32_t Walker> AnalizableItem* CreateStoreSet(const AnalizableItemData* d) {
    return new (std::nothrow) StoreSetItem(d, Walker);
}

template <uint32_t Walker> AnalizableItem* CreateNotesRecord(const AnalizableItemData* d) {
    return new (std::nothrow) NotesRecordItem(d, Walker);
}

// Pairs each item code with its creator; registration walks the rows from top to bottom.
const struct {
    uint32_t type;
    AnalizableCreator creator;
} kItemCreators[] = {
    {itemcode::kFixedDrives, CreateDriveSet<DRIVE_FIXED, false>},
    {itemcode::kRemovableBootSectors, CreateDriveSet<DRIVE_REMOVABLE, true>},
    {itemcode::kAllDrives, CreateDriveSet<0, false>},
    {itemcode::kComputer, Create<ComputerItem>},
    {itemcode::kSuspiciousProcesses, Create<SuspiciousProcessesItem>},
    {itemcode::kQuarantine, Create<QuarantineItem>},
    {itemcode::kBootSector, CreateDrive<true>},
    {itemcode::kDesktop, Create<DesktopItem>},
    {itemcode::kFolder, Create<FolderItem>},
    {itemcode::kDrive, CreateDrive<false>},
    {itemcode::kMapiFolder, Create<MapiFolderItem>},
    {itemcode::kMapiMessage, Create<MapiMessageItem>},
    {itemcode::kMapiProfiles, CreateStoreSet<itemcode::kMapiProfiles>},
    {itemcode::kMailClientFolder, Create<MailClientFolderItem>},
    {itemcode::kMailClientMessage, Create<MailClientMessageItem>},
    {itemcode::kMailClientStore, CreateStoreSet<itemcode::kMailClientStore>},
    // The newer client's store walker reports the mail-client store code.
    {itemcode::kNewMailClientStore, CreateStoreSet<itemcode::kNewMailClientStore>},
    {itemcode::kObject, Create<ObjectItem>},
    {itemcode::kSystemAreas, Create<SystemAreasItem>},
    {itemcode::kNotes, CreateStoreSet<itemcode::kNotes>},
    {itemcode::kNotesFolder, CreateNotesRecord<itemcode::kNotesFolder>},
    {itemcode::kNotesDatabase, CreateNotesRecord<itemcode::kNotesDatabase>},
};
// Stops the build when a row is added or dropped without updating the count.
static_assert(std::size(kItemCreators) == 22);

} // namespace

// May be called repeatedly and from several threads: one caller registers while the others wait.
// If a registration throws, the flag stays unset and the next call starts again at the first row.
void RegisterAllFactories() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const auto& entry : kItemCreators)
            AnalizableFactories::Instance().Register(entry.type, entry.creator);
        RegisterMalwareKinds();
    });
}

} // namespace scancore
