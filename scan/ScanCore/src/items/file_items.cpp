// Items of the file system and of the whole computer.
#include "items/item_types.h"

#include "config/config.h"
#include "enumerators/fs_enumerators.h"
#include "items/descriptor.h"
#include "session/session.h"

namespace scancore {
namespace {

// Option 1027: after a removable drive, ask whether another disk is to be analysed.
constexpr uint32_t kOptionRepeatRemovable = 1027;

} // namespace

// The resume record goes to the walker as the base kept it, so it may be null.
std::unique_ptr<ItemEnumerator> ComputerItem::CreateEnumerator(AnalysisSystem& session,
                                                               AnalysisNotifier& notifier,
                                                               CpuLimiterClient* cpu) {
    return std::make_unique<ComputerEnumerator>(session, notifier, cpu, resume_);
}

std::unique_ptr<ItemEnumerator> DriveSetItem::CreateEnumerator(AnalysisSystem& session,
                                                               AnalysisNotifier& notifier,
                                                               CpuLimiterClient* cpu) {
    return std::make_unique<DrivesByTypeEnumerator>(session, notifier, cpu, driveType_,
                                                    bootSectorsOnly_, 0, resume_);
}

// The descriptor is optional here: when ReadableDescriptor returns null, value_ keeps its default
// of 0 and the item is still built.
DesktopItem::DesktopItem(const AnalizableItemData* d) : AnalizableItem(d) {
    if (const AnalizableItemData* readable = ReadableDescriptor(d))
        value_ = ValueOf(*readable);
}

std::unique_ptr<ItemEnumerator> DesktopItem::CreateEnumerator(AnalysisSystem& session,
                                                              AnalysisNotifier& notifier,
                                                              CpuLimiterClient* cpu) {
    // The folder is looked up at the start of each run, so the result follows the session passed
    // in. The literal true stands where FolderItem passes its recursive flag.
    return std::make_unique<FolderEnumerator>(session, notifier, cpu, DesktopFolder(session), true,
                                              value_, resume_);
}

// CheckDriveLetter runs in the initialiser list, so a descriptor it rejects by throwing does not
// reach the dereference in the body.
DriveItem::DriveItem(const AnalizableItemData* d, bool bootSectorOnly)
    : AnalizableItem(d), drive_(CheckDriveLetter(d)), bootSectorOnly_(bootSectorOnly) {
    value_ = ValueOf(*d);
}

std::unique_ptr<ItemEnumerator> DriveItem::CreateEnumerator(AnalysisSystem& session,
                                                            AnalysisNotifier& notifier,
                                                            CpuLimiterClient* cpu) {
    // Read for each new walker, so a changed option counts from the next run on; both kinds of
    // drive walker receive it.
    bool repeat = session.OptionInt(kOptionRepeatRemovable) != 0;
    if (bootSectorOnly_)
        return std::make_unique<BootSectorEnumerator>(session, notifier, cpu, drive_, repeat,
                                                      value_);
    return std::make_unique<DriveEnumerator>(session, notifier, cpu, drive_, repeat, value_);
}

// The checks come before the members are filled; one that throws leaves no item behind.
FolderItem::FolderItem(const AnalizableItemData* d) : AnalizableItem(d) {
    const AnalizableItemData& checked = CheckDescriptor(d);
    Text ansi = CheckPath(checked);
    recursive_ = CheckRecursiveFlag(checked);
    // Removes every trailing backslash, so "C:\Temp\\" becomes "C:\Temp" and "C:\" becomes "C:".
    // The empty test ends the loop for a path made of backslashes alone.
    while (!ansi.empty() && ansi.back() == '\\')
        ansi.pop_back();
    path_ = ToUtf8(ansi);
    value_ = ValueOf(checked);
}

std::unique_ptr<ItemEnumerator> FolderItem::CreateEnumerator(AnalysisSystem& session,
                                                             AnalysisNotifier& notifier,
                                                             CpuLimiterClient* cpu) {
    return std::make_unique<FolderEnumerator>(session, notifier, cpu, path_, recursive_, value_,
                                              resume_);
}

// The name is stored as given apart from the conversion, with no trimming of backslashes as in
// FolderItem.
ObjectItem::ObjectItem(const AnalizableItemData* d) : AnalizableItem(d) {
    const AnalizableItemData& checked = CheckDescriptor(d);
    name_ = ToUtf8(CheckPath(checked));
    secondName_ = OptionalName(checked);
    value_ = ValueOf(checked);
}

std::unique_ptr<ItemEnumerator> ObjectItem::CreateEnumerator(AnalysisSystem& session,
                                                             AnalysisNotifier& notifier,
                                                             CpuLimiterClient* cpu) {
    // An empty second name is passed as null. Otherwise the pointer refers to this item's own
    // string and stays valid as long as the item lives.
    return std::make_unique<ObjectEnumerator>(session, notifier, cpu, name_, value_,
                                              secondName_.empty() ? nullptr : secondName_.c_str());
}

} // namespace scancore
