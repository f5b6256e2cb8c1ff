// The item classes of the 22 type codes. Each validates and copies what it needs from the
// caller's descriptor when it is built (a failed check throws
// AnalizableFactories::InvalidParameter) and creates the walker of its type for every run.
#pragma once

#include "Nkltaur.h"
#include "items/items.h"
#include "items/mail_ids.h"

namespace scancore {

// ---- file system and whole computer ----

class ComputerItem : public AnalizableItem { // 1
public:
    // Takes nothing from the descriptor beyond the resume record the base keeps, so a null
    // descriptor is accepted and value_ stays 0.
    explicit ComputerItem(const AnalizableItemData* d) : AnalizableItem(d) {}
    std::unique_ptr<ItemEnumerator> CreateEnumerator(AnalysisSystem& session,
                                                     AnalysisNotifier& notifier,
                                                     CpuLimiterClient* cpu) override;
};

// One class serves three type codes; the drive type and the boot sector flag given at construction
// make the difference. The descriptor supplies just the resume record, and value_ stays 0.
class DriveSetItem : public AnalizableItem { // 7 fixed, 8 removable boot sectors, 9 all
public:
    DriveSetItem(const AnalizableItemData* d, UINT driveType, bool bootSectorsOnly)
        : AnalizableItem(d), driveType_(driveType), bootSectorsOnly_(bootSectorsOnly) {}
    std::unique_ptr<ItemEnumerator> CreateEnumerator(AnalysisSystem& session,
                                                     AnalysisNotifier& notifier,
                                                     CpuLimiterClient* cpu) override;
    UINT DriveType() const { return driveType_; }
    bool BootSectorsOnly() const { return bootSectorsOnly_; }

private:
    // Passed unchanged, together with bootSectorsOnly_, to the DrivesByTypeEnumerator of each run.
    UINT driveType_;
    bool bootSectorsOnly_;
};

// Stores no path: CreateEnumerator asks DesktopFolder for it on each run, because the answer can
// depend on the session. The item itself carries the object value and the resume record.
class DesktopItem : public AnalizableItem { // 6
public:
    explicit DesktopItem(const AnalizableItemData* d);
    std::unique_ptr<ItemEnumerator> CreateEnumerator(AnalysisSystem& session,
                                                     AnalysisNotifier& notifier,
                                                     CpuLimiterClient* cpu) override;
};

// One class for two type codes. CreateEnumerator picks a BootSectorEnumerator or a DriveEnumerator
// by the flag, and hands both the same drive, repeat setting and object value.
class DriveItem : public AnalizableItem { // 0x10000 whole drive, 0x11001 its boot sector
public:
    DriveItem(const AnalizableItemData* d, bool bootSectorOnly);
    std::unique_ptr<ItemEnumerator> CreateEnumerator(AnalysisSystem& session,
                                                     AnalysisNotifier& notifier,
                                                     CpuLimiterClient* cpu) override;
    int Drive() const { return drive_; }

private:
    // The result of CheckDriveLetter, set before the constructor body reads the descriptor.
    int drive_;
    bool bootSectorOnly_;
};

// Path, flag and object value are copied at construction, so the caller's strings may go away
// afterwards. The resume record is different: the base keeps a bare pointer to it, so it must
// outlive its use by the walkers.
class FolderItem : public AnalizableItem { // 0x11002
public:
    explicit FolderItem(const AnalizableItemData* d);
    std::unique_ptr<ItemEnumerator> CreateEnumerator(AnalysisSystem& session,
                                                     AnalysisNotifier& notifier,
                                                     CpuLimiterClient* cpu) override;
    const Text& Path() const { return path_; } // UTF-8, without trailing backslashes
    bool Recursive() const { return recursive_; }

private:
    Text path_;
    // Has no initialiser; the constructor sets it from CheckRecursiveFlag, and an item whose
    // checks throw does not come into being.
    bool recursive_;
};

// Needs a path that passes CheckPath; the second name may be missing. Both are copied, so each run
// works from the item's own texts.
class ObjectItem : public AnalizableItem { // 0x11003
public:
    explicit ObjectItem(const AnalizableItemData* d);
    std::unique_ptr<ItemEnumerator> CreateEnumerator(AnalysisSystem& session,
                                                     AnalysisNotifier& notifier,
                                                     CpuLimiterClient* cpu) override;
    const Text& Name() const { return name_; } // UTF-8
    // Empty when the descriptor gave none; CreateEnumerator turns that into a null pointer for the
    // walker.
    const Text& SecondName() const { return secondName_; }

private:
    Text name_;
    Text secondName_;
};

// ---- items whose walkers need outside libraries not built here ----

// 3 MAPI profiles, 4 and 10 the mail-client stores, 5 the Notes databases: no descriptor.
class StoreSetItem : public AnalizableItem {
public:
    // The descriptor goes no further than the base, which accepts null; the walker code is what
    // the creator adds.
    StoreSetItem(const AnalizableItemData* d, uint32_t walkerCode)
        : AnalizableItem(d), walkerCode_(walkerCode) {}
    std::unique_ptr<ItemEnumerator> CreateEnumerator(AnalysisSystem& session,
                                                     AnalysisNotifier& notifier,
                                                     CpuLimiterClient* cpu) override;

private:
    // The one field this class adds, and so the one thing of its own by which items of its four
    // type codes can differ.
    uint32_t walkerCode_;
};

class SystemAreasItem : public AnalizableItem { // 2
public:
    // Keeps nothing but the base's resume record, so value_ stays 0.
    explicit SystemAreasItem(const AnalizableItemData* d) : AnalizableItem(d) {}
    // Marks the configuration's scan scope as system areas (2) unless it is the whole computer.
    std::unique_ptr<ItemEnumerator> CreateEnumerator(AnalysisSystem& session,
                                                     AnalysisNotifier& notifier,
                                                     CpuLimiterClient* cpu) override;
};

// The ids are held as a MapiIdsCopy, whose vectors own the entry and store bytes, so they do not
// depend on the caller's buffers once copied.
class MapiFolderItem : public AnalizableItem { // 0x30000
public:
    explicit MapiFolderItem(const AnalizableItemData* d);
    std::unique_ptr<ItemEnumerator> CreateEnumerator(AnalysisSystem& session,
                                                     AnalysisNotifier& notifier,
                                                     CpuLimiterClient* cpu) override;
    // Returns a reference into the item; keep the item's shared pointer for as long as the ids are
    // in use.
    const MapiIdsCopy& FolderIds() const { return folder_; }

private:
    Text storePath_;
    bool recursive_;
    MapiIdsCopy folder_;
};

// Holds a message identity in its parsed form, the one ReadMapiMessageIdentity fills: profile,
// message path, folder ids and perhaps message ids.
class MapiMessageItem : public AnalizableItem { // 0x30001
public:
    explicit MapiMessageItem(const AnalizableItemData* d);
    std::unique_ptr<ItemEnumerator> CreateEnumerator(AnalysisSystem& session,
                                                     AnalysisNotifier& notifier,
                                                     CpuLimiterClient* cpu) override;
    // Test hasMessage before using the message ids: an identity without a second record is valid,
    // and its message part then has empty vectors and attach 0.
    const MapiMessageIdentity& Identity() const { return identity_; }

private:
    Text storePath_;
    bool recursive_;
    MapiMessageIdentity identity_;
    Text messageId_;
};

// Keeps the folder record by value. The record is a fixed 268 bytes with its name inside, so a
// copy of it holds no pointer to the caller's memory.
class MailClientFolderItem : public AnalizableItem { // 0x40000
public:
    explicit MailClientFolderItem(const AnalizableItemData* d);
    std::unique_ptr<ItemEnumerator> CreateEnumerator(AnalysisSystem& session,
                                                     AnalysisNotifier& notifier,
                                                     CpuLimiterClient* cpu) override;
    int32_t StoreKind() const { return storeKind_; }

private:
    Text path_;
    bool recursive_;
    int32_t storeKind_;
    // The braces zero the whole record, so no field is indeterminate before the constructor fills
    // it.
    MailClientFolderRecord record_{};
};

// Pairs a 276-byte message record with a store kind. ReadMailClientMessageIdentity yields both
// from one serialised identity, so the two belong together and should not be changed separately.
class MailClientMessageItem : public AnalizableItem { // 0x40001
public:
    explicit MailClientMessageItem(const AnalizableItemData* d);
    std::unique_ptr<ItemEnumerator> CreateEnumerator(AnalysisSystem& session,
                                                     AnalysisNotifier& notifier,
                                                     CpuLimiterClient* cpu) override;
    int32_t StoreKind() const { return storeKind_; }
    const MailClientMessageRecord& Record() const { return record_; }

private:
    Text path_;
    bool recursive_;
    int32_t storeKind_;
    // Zeroed at first; the identity reader sets bytes 0 to 7 and 268 to 271 and leaves the others
    // zero.
    MailClientMessageRecord record_{};
    Text messagePath_;
};

// 0x50001 a Notes database, 0x50002 a Notes folder: a copy of the caller's object record, taken
// when the item is made (the caller's record need not outlive the call).
inline constexpr size_t kNotesObjectRecordSize = 4368;
// Since record_ copies memory laid out by the caller, a change to the struct that alters its size
// must stop the build here.
static_assert(sizeof(NotesObjectRecord) == kNotesObjectRecordSize);
class NotesRecordItem : public AnalizableItem {
public:
    // The walker code is kept beside the record because the two type codes share this class.
    NotesRecordItem(const AnalizableItemData* d, uint32_t walkerCode);
    std::unique_ptr<ItemEnumerator> CreateEnumerator(AnalysisSystem& session,
                                                     AnalysisNotifier& notifier,
                                                     CpuLimiterClient* cpu) override;
    const NotesObjectRecord& Record() const { return record_; }

private:
    uint32_t walkerCode_;
    NotesObjectRecord record_{};
};

// Adds no fields, so whatever its constructor keeps from the descriptor has to fit in the base's
// value_ and resume_.
class SuspiciousProcessesItem : public AnalizableItem { // 0x60002
public:
    explicit SuspiciousProcessesItem(const AnalizableItemData* d);
    std::unique_ptr<ItemEnumerator> CreateEnumerator(AnalysisSystem& session,
                                                     AnalysisNotifier& notifier,
                                                     CpuLimiterClient* cpu) override;
};

class QuarantineItem : public AnalizableItem { // 0x70001
public:
    explicit QuarantineItem(const AnalizableItemData* d);
    std::unique_ptr<ItemEnumerator> CreateEnumerator(AnalysisSystem& session,
                                                     AnalysisNotifier& notifier,
                                                     CpuLimiterClient* cpu) override;
    uint32_t ElementMask() const { return mask_; }

private:
    // Has no default, so the constructor must set it before ElementMask can be read.
    uint32_t mask_;
};

// The user's desktop folder (UTF-8; empty when neither the shell nor the user's registry
// names one).
Text DesktopFolder(AnalysisSystem& session);

} // namespace scancore
