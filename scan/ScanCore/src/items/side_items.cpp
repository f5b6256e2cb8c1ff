// The side-road items (mail stores, Notes, system areas, suspicious processes, quarantine
// contents). They validate and keep their descriptors in full; a walker whose outside library
// is missing reports it when it first binds the library (0x20000000 | 126).
#include "items/item_types.h"

#include "config/config.h"
#include "enumerators/list_enumerators.h"
#include "enumerators/mail_client.h"
#include "enumerators/mapi_walk.h"
#include "enumerators/notes_walk.h"
#include "enumerators/system_areas.h"
#include "items/descriptor.h"
#include "session/session.h"

#include <cstring>

namespace scancore {
namespace {

constexpr int32_t kScopeSystemAreas = 2;

// Marked noreturn, so callers can go on to use the checked value without a return after the call.
[[noreturn]] void Refuse() {
    throw AnalizableFactories::InvalidParameter{};
}

// The {count, bytes} pair that pData points to, with its bytes readable.
const SerializedIds& CheckSerialized(const AnalizableItemData& d) {
    const auto* pair = static_cast<const SerializedIds*>(d.pData);
    // The order matters: the pair itself is probed before count and bytes are read from it. A
    // count of 0 passes without looking at bytes, which may then be null.
    if (!IsReadable(pair, sizeof(*pair)) || (pair->count && !IsReadable(pair->bytes, pair->count)))
        Refuse();
    // The result refers to the caller's memory and is not a copy, so the constructors take what
    // they need from it before they return.
    return *pair;
}

} // namespace

// Chooses the enumerator by the code given at registration. Of the four, just the MAPI profile
// walker is handed resume_.
std::unique_ptr<ItemEnumerator> StoreSetItem::CreateEnumerator(AnalysisSystem& session,
                                                               AnalysisNotifier& notifier,
                                                               CpuLimiterClient* cpu) {
    if (walkerCode_ == itemcode::kMapiProfiles)
        return std::make_unique<MapiProfileEnumerator>(session, notifier, cpu, resume_);
    if (walkerCode_ == itemcode::kMailClientStore)
        return std::make_unique<MailClientStoreEnumerator>(session, notifier, cpu);
    if (walkerCode_ == itemcode::kNewMailClientStore)
        return std::make_unique<MailClientNewStoreEnumerator>(session, notifier, cpu);
    if (walkerCode_ == itemcode::kNotes)
        return std::make_unique<NotesEnumerator>(session, notifier, cpu);
    Refuse(); // the registrations make store sets of these four walkers only
}

// Narrows the configured scan scope before the walk, unless the scope is already the whole
// computer. The change is made in the session's configuration and is not undone here.
std::unique_ptr<ItemEnumerator> SystemAreasItem::CreateEnumerator(AnalysisSystem& session,
                                                                  AnalysisNotifier& notifier,
                                                                  CpuLimiterClient* cpu) {
    {
        // The inner block ends this access before the enumerator is constructed, so that
        // constructor does not run while the configuration is held.
        ConfigAccess config = session.LockConfiguration();
        if (config->ScanScope() != kScopeComputer)
            config->SetScanScope(kScopeSystemAreas);
    }
    return std::make_unique<SystemAreasEnumerator>(session, notifier, cpu, resume_);
}

// Checks and copies everything while the descriptor is at hand, since CreateEnumerator later works
// from the members alone. CheckDescriptor comes first because the other checks read through its
// result.
MapiFolderItem::MapiFolderItem(const AnalizableItemData* d) : AnalizableItem(d) {
    const AnalizableItemData& checked = CheckDescriptor(d);
    storePath_ = ToUtf8(CheckPath(checked));
    recursive_ = CheckRecursiveFlag(checked);
    // A false answer refuses the descriptor, so an item that finishes construction has had its
    // entry ids copied into folder_.
    if (!CopyMapiEntryIds(static_cast<const MapiEntryIds*>(checked.pData), folder_))
        Refuse();
}

std::unique_ptr<ItemEnumerator> MapiFolderItem::CreateEnumerator(AnalysisSystem& session,
                                                                 AnalysisNotifier& notifier,
                                                                 CpuLimiterClient* cpu) {
    return std::make_unique<MapiFolderEnumerator>(session, notifier, cpu, itemcode::kMapiFolder,
                                                  storePath_, nullptr, nullptr, folder_, recursive_,
                                                  Text());
}

// Reads pData as a {count, bytes} pair, unlike the folder item, which takes it as MapiEntryIds.
MapiMessageItem::MapiMessageItem(const AnalizableItemData* d) : AnalizableItem(d) {
    const AnalizableItemData& checked = CheckDescriptor(d);
    storePath_ = ToUtf8(CheckPath(checked));
    recursive_ = CheckRecursiveFlag(checked);
    const SerializedIds& pair = CheckSerialized(checked);
    // The try block covers the identity alone; a bad_alloc from the path or the name leaves the
    // constructor unchanged.
    try {
        if (!ReadMapiMessageIdentity(pair.bytes, pair.count, identity_))
            Refuse();
    } catch (const std::bad_alloc&) {
        Refuse(); // an identity that cannot be copied is refused like an invalid one
    }
    messageId_ = OptionalName(checked);
}

std::unique_ptr<ItemEnumerator> MapiMessageItem::CreateEnumerator(AnalysisSystem& session,
                                                                  AnalysisNotifier& notifier,
                                                                  CpuLimiterClient* cpu) {
    // Uses another constructor of the folder enumerator, one that takes an identity and a message
    // id, so a single class serves both folders and single messages.
    return std::make_unique<MapiFolderEnumerator>(session, notifier, cpu, identity_, messageId_);
}

// Here pData points straight to a fixed-size record, so its readability is tested for exactly that
// size and no count is involved.
MailClientFolderItem::MailClientFolderItem(const AnalizableItemData* d) : AnalizableItem(d) {
    const AnalizableItemData& checked = CheckDescriptor(d);
    path_ = ToUtf8(CheckPath(checked));
    storeKind_ = CheckStoreKind(checked);
    recursive_ = CheckRecursiveFlag(checked);
    const auto* record = static_cast<const MailClientFolderRecord*>(checked.pData);
    if (!IsReadable(record, sizeof(*record)))
        Refuse();
    // Copied by value, so the item no longer depends on the caller's record once it is built.
    record_ = *record;
}

std::unique_ptr<ItemEnumerator> MailClientFolderItem::CreateEnumerator(AnalysisSystem& session,
                                                                       AnalysisNotifier& notifier,
                                                                       CpuLimiterClient* cpu) {
    OE_ID_CARPETA data{};
    // Carries the stored bytes over into the structure the enumerator expects. The length is that
    // of the target, so record_ must be at least as large, and a change to either layout must keep
    // the two matching.
    std::memcpy(&data, &record_, sizeof data);
    return std::make_unique<MailClientFolderEnumerator>(session, notifier, cpu, path_, data,
                                                        recursive_, storeKind_);
}

// Takes path and flags from the descriptor but the message record from the serialized pair, which
// must pass CheckSerialized before it is parsed.
MailClientMessageItem::MailClientMessageItem(const AnalizableItemData* d) : AnalizableItem(d) {
    const AnalizableItemData& checked = CheckDescriptor(d);
    path_ = ToUtf8(CheckPath(checked));
    // Called for its check only and its result is dropped; storeKind_ is instead handed to the
    // identity reader below together with record_.
    CheckStoreKind(checked);
    recursive_ = CheckRecursiveFlag(checked);
    const SerializedIds& pair = CheckSerialized(checked);
    // An identity that the reader rejects refuses the whole descriptor, so no item is left with a
    // partly read record.
    if (!ReadMailClientMessageIdentity(pair.bytes, pair.count, record_, storeKind_))
        Refuse();
    messagePath_ = OptionalName(checked);
}

std::unique_ptr<ItemEnumerator> MailClientMessageItem::CreateEnumerator(AnalysisSystem& session,
                                                                        AnalysisNotifier& notifier,
                                                                        CpuLimiterClient* cpu) {
    return std::make_unique<MailClientFolderEnumerator>(session, notifier, cpu, path_, messagePath_,
                                                        record_, recursive_, storeKind_);
}

// Serves both Notes folders and Notes databases; the two have the same record and differ only in
// walkerCode_, which is looked at when the enumerator is made.
NotesRecordItem::NotesRecordItem(const AnalizableItemData* d, uint32_t walkerCode)
    : AnalizableItem(d), walkerCode_(walkerCode) {
    const AnalizableItemData& checked = CheckDescriptor(d);
    // This test must cover the copy below: kNotesObjectRecordSize may not be smaller than sizeof
    // record_, or bytes that were not probed would be read.
    if (!IsReadable(checked.pData, kNotesObjectRecordSize))
        Refuse();
    std::memcpy(&record_, checked.pData, sizeof record_);
}

std::unique_ptr<ItemEnumerator> NotesRecordItem::CreateEnumerator(AnalysisSystem& session,
                                                                  AnalysisNotifier& notifier,
                                                                  CpuLimiterClient* cpu) {
    // Only the database code is compared; any other code gets the folder walker, so a third kind
    // of record would need its own branch.
    if (walkerCode_ == itemcode::kNotesDatabase)
        return std::make_unique<NotesDatabaseEnumerator>(session, notifier, cpu, record_);
    return std::make_unique<NotesFolderEnumerator>(session, notifier, cpu, record_);
}

// Does not refuse a descriptor that cannot be read: the item is still created and value_ keeps its
// initial value.
SuspiciousProcessesItem::SuspiciousProcessesItem(const AnalizableItemData* d) : AnalizableItem(d) {
    if (const AnalizableItemData* readable = ReadableDescriptor(d))
        value_ = ValueOf(*readable);
}

std::unique_ptr<ItemEnumerator>
SuspiciousProcessesItem::CreateEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                                          CpuLimiterClient* cpu) {
    return std::make_unique<SuspiciousProcessEnumerator>(session, notifier, cpu, value_);
}

// Needs a valid descriptor, unlike the suspicious-processes item, because the mask is taken from
// its flags.
QuarantineItem::QuarantineItem(const AnalizableItemData* d) : AnalizableItem(d) {
    const AnalizableItemData& checked = CheckDescriptor(d);
    mask_ = checked.flags;
    value_ = ValueOf(checked);
}

std::unique_ptr<ItemEnumerator> QuarantineItem::CreateEnumerator(AnalysisSystem& session,
                                                                 AnalysisNotifier& notifier,
                                                                 CpuLimiterClient* cpu) {
    // Mask and value are passed on as they came; this item does not check their ranges.
    return std::make_unique<QuarantineEnumerator>(session, notifier, cpu, mask_, value_);
}

} // namespace scancore
