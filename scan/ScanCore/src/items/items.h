// Items of an analysis: the caller's descriptors turned into immutable item objects by the
// process-wide AnalizableFactories, and the list that holds them for ScanCore_Analyse.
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

// The caller's item descriptor (natural layout, size first).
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

// Where an interrupted walk resumes.
struct ResumeRecord {
    uint32_t present;
    uint32_t kind; // 2: a file-system position
    uint32_t unused;
    char path[MAX_PATH];
};

class AnalizableItem {
public:
    explicit AnalizableItem(const AnalizableItemData* descriptor);
    virtual ~AnalizableItem();
    // The walker of this item for one run; null when it cannot be allocated.
    virtual std::unique_ptr<ItemEnumerator> CreateEnumerator(AnalysisSystem& session,
                                                             AnalysisNotifier& notifier,
                                                             CpuLimiterClient* cpu) = 0;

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

// Registers the 22 item types and then the malware kinds, in the library's start-up order.
void RegisterAllFactories();

class AnalizableItemsList {
public:
    AnalizableItemsList();
    ~AnalizableItemsList();
    static bool IsValidHandle(const void* handle);
    bool IsBusy();
    void BeginUse();
    void EndUse();
    // Appends unless busy (one hold of the lock); false when busy.
    bool AddUnlessBusy(const AnalizableItemPtr& item);
    size_t Count();
    AnalizableItemPtr At(size_t index);

private:
    uint32_t size_;
    std::mutex lock_;
    std::vector<AnalizableItemPtr> items_;
    int32_t busy_ = 0;
};

} // namespace scancore
