// Items of an analysis: the caller's descriptors turned into immutable item objects by the
// process-wide AnalizableFactories, and the list that holds them for ScanCore_Analyse.
// The item classes of the type codes are in items/item_types.h.
#pragma once

#include "core/text.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace scancore {

class AnalysisSystem;
class AnalysisNotifier;
class CpuLimiterClient;
class ItemEnumerator;

// Item type codes.
namespace itemcode {
inline constexpr uint32_t kComputer = 1;
inline constexpr uint32_t kSystemAreas = 2;
inline constexpr uint32_t kMapiProfiles = 3;
inline constexpr uint32_t kMailClientStore = 4;
inline constexpr uint32_t kNotes = 5;
inline constexpr uint32_t kDesktop = 6;
inline constexpr uint32_t kFixedDrives = 7;
inline constexpr uint32_t kRemovableBootSectors = 8;
inline constexpr uint32_t kAllDrives = 9;
inline constexpr uint32_t kNewMailClientStore = 10;
inline constexpr uint32_t kDrive = 0x10000;
inline constexpr uint32_t kBootSector = 0x11001;
inline constexpr uint32_t kFolder = 0x11002;
inline constexpr uint32_t kObject = 0x11003;
inline constexpr uint32_t kMapiFolder = 0x30000;
inline constexpr uint32_t kMapiMessage = 0x30001;
inline constexpr uint32_t kMailClientFolder = 0x40000;
inline constexpr uint32_t kMailClientMessage = 0x40001;
inline constexpr uint32_t kNotesDatabase = 0x50001;
inline constexpr uint32_t kNotesFolder = 0x50002;
inline constexpr uint32_t kSuspiciousProcesses = 0x60002;
inline constexpr uint32_t kQuarantine = 0x70001;
} // namespace itemcode

// The caller's item descriptor (natural layout, size first). Items that validate it require
// its size to be at least kItemDataSize.
struct AnalizableItemData {
    uint32_t size;
    const char* szPath;
    const char* szName;
    uint32_t reserved;
    int32_t oeVersion;
    void* pResume; // ResumeRecord
    uint32_t flags;
    void* pData;
};
inline constexpr uint32_t kItemDataSize = sizeof(AnalizableItemData);

// Where an interrupted walk resumes.
struct ResumeRecord {
    uint32_t present;
    uint32_t kind; // 2: a file-system position
    uint32_t unused;
    char path[MAX_PATH];
};
inline constexpr uint32_t kResumeFileSystem = 2;

class AnalizableItem {
public:
    // Keeps the resume record of a readable descriptor (null otherwise); the object value is
    // the derived class's to set.
    explicit AnalizableItem(const AnalizableItemData* descriptor);
    virtual ~AnalizableItem();
    // The walker of this item for one run; null when it cannot be allocated.
    virtual std::unique_ptr<ItemEnumerator> CreateEnumerator(AnalysisSystem& session,
                                                             AnalysisNotifier& notifier,
                                                             CpuLimiterClient* cpu) = 0;

    uint32_t Value() const { return value_; }
    ResumeRecord* Resume() const { return resume_; }

protected:
    uint32_t value_ = 0;             // the item's object value
    ResumeRecord* resume_ = nullptr; // the caller's record, or null
};

using AnalizableItemPtr = std::shared_ptr<AnalizableItem>;
typedef AnalizableItem* (*AnalizableCreator)(const AnalizableItemData* descriptor);

class AnalizableFactories {
public:
    struct AlreadyRegistered {};
    struct NotRegistered {};
    struct InvalidParameter {};
    static AnalizableFactories& Instance();
    bool Register(uint32_t type, AnalizableCreator creator); // throws AlreadyRegistered
    // Throws NotRegistered; creators may throw InvalidParameter; empty when none was made.
    AnalizableItemPtr Create(uint32_t type, const AnalizableItemData* descriptor);

private:
    std::map<uint32_t, AnalizableCreator> creators_;
};

// Registers the 22 item types and then the malware kinds, in the library's start-up order;
// the registries are process-wide, so later calls do nothing.
void RegisterAllFactories();

// The list behind a list handle. Every live list is recorded in a process-wide set, so that a
// handle is validated by lookup, never by reading the memory it points at.
class AnalizableItemsList {
public:
    static constexpr uint32_t kSizeTag = 48; // the size field of a live list

    AnalizableItemsList();
    ~AnalizableItemsList();
    AnalizableItemsList(const AnalizableItemsList&) = delete;
    AnalizableItemsList& operator=(const AnalizableItemsList&) = delete;
    // A list of this process that is alive and carries the size tag.
    static bool IsValidHandle(const void* handle);
    bool IsBusy();
    void BeginUse();
    void EndUse();
    // Appends unless busy (one hold of the lock); false when busy.
    bool AddUnlessBusy(const AnalizableItemPtr& item);
    size_t Count();
    AnalizableItemPtr At(size_t index); // empty past the end

private:
    uint32_t size_;
    std::mutex lock_;
    std::vector<AnalizableItemPtr> items_;
    int32_t busy_ = 0;
};

} // namespace scancore
