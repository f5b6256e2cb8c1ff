// A quarantine element: one stored incident (files, directories, registry entries and the
// facts of the detection) kept in one container file of the store plus one inventory record.
// The object behind every element handle of the manager; the manager checks arguments, holds
// its own lists and sends the notifications, and calls these operations.
//
// Locks: the element's named mutex "Global\QE_<id>" (60 s, else 1460), then the inventory
// lock, then the configuration lock, always in this order.
#pragma once

#include "component.h"
#include "container.h"
#include "container_store.h"
#include "host.h"
#include "inventory_record.h"
#include "utilities.h"

#include "quarantine/element_records.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qelement {

// What AddComponent returns: the type, and the file component or the related entry number.
struct ComponentHandle {
    uint32_t type = 0;
    ElementComponent* component = nullptr; // type 1
    uint32_t entry = 0;                    // types 2 to 4
};

// The mark an update's working copy carries in the store folder (`folder` ends in a
// backslash) while it has its own name: "<working>.upd", holding the identifier of the element
// it replaces; written and flushed before the copy's first close, deleted after the commit.
std::string UpdateMarkerPath(const std::string& folder, const std::string& working);
int WriteUpdateMarker(const std::string& folder, const std::string& working,
                      const std::string& stored);
// The identifier the mark holds, empty without one.
std::string ReadUpdateMarker(const std::string& folder, const std::string& working);

class QuarantineElement {
public:
    enum Flags : uint32_t { kValid = 1, kWritable = 2, kRemoved = 4 };

    // A fresh identifier and a new, empty, writable container (flags 0 on failure).
    static std::unique_ptr<QuarantineElement> CreateNew(ElementHost& host, ContainerStore& store);
    // The object of a stored element: its inventory record read, the container not opened.
    static std::unique_ptr<QuarantineElement> OpenExisting(ElementHost& host, ContainerStore& store,
                                                           const UUID& id);
    // Enters a stored container that has no inventory record again, from the element
    // information its save kept: 0 entered (or recorded already), 2 no container, 13 no kept
    // information, 1460 while another process works on the element (left to it).
    static int Readmit(ElementHost& host, ContainerStore& store, const UUID& id);
    ~QuarantineElement();
    QuarantineElement(const QuarantineElement&) = delete;
    QuarantineElement& operator=(const QuarantineElement&) = delete;

    bool IsUsable() const { return flags_ != 0 && !(flags_ & kRemoved); }
    bool IsSaved() const { return saved_; }
    uint32_t AddReference();
    uint32_t DropReference(); // the count left
    const UUID& GetIdentifier() const { return uuid_; }
    const std::string& IdText() const { return id_; }

    // ---- lifecycle (element.cpp) ----
    // Null with the thread's last error, or the handle (last error 0, or the file
    // component's own failure when the component was added nonetheless).
    ComponentHandle* AddComponent(const QELEMENT_COMPONENT_INFO* info);
    int CommitComponent(ComponentHandle* handle);
    int CloseComponent(ComponentHandle* handle);
    int Save(const QELEMENT_INFO* info, const QELEMENT_ENVIRONMENT* env, UUID* out);
    // The close of an element that was never saved: discarded when every original is still
    // in its place with the same digest, else kept as a recovered element. 0, or the failure.
    int Discard();
    int Remove();
    int OpenContainer();
    int CloseContainer(bool force);
    uint32_t GetComponentCount();
    ElementComponent* GetComponent(uint32_t index);
    ElementComponent* GetMainComponent();
    uint32_t ComponentRelation(ElementComponent* c);
    int ReadInventory(InventoryRecord* out = nullptr);
    int WriteInventory(const InventoryRecord& r);
    int AddInventory(const InventoryRecord& r);
    uint64_t ElementSize();
    FILETIME DetectionTime();
    ElementContainer* Container() { return container_; }
    // The QELEMENT_INFO the save kept in the container (field 48): 0, 2 when absent, 13 damaged.
    int ReadElementInformation(QELEMENT_INFO& out);
    const InventoryRecord& InventoryCopy() const { return inventory_; }

    // ---- element files (element_files.cpp): references "<component id>:<position>" ----
    intptr_t FindFirstFile(std::string& reference);
    int FindNextFile(intptr_t cursor, std::string& reference);
    int CloseFind(intptr_t cursor);
    ElementComponent* ResolveFileReference(const char* reference);
    void* OpenFileContent(const char* reference);
    int CloseFileContent(const char* reference);
    int GetElementFileInfo(const char* reference, QELEMENT_FILE_INFO** out);
    static int FreeElementFileInfo(QELEMENT_FILE_INFO** info);

    // ---- updates, summary, reports (element_update.cpp) ----
    int CopyElement(QuarantineElement* stored);
    int CommitUpdate(QuarantineElement* working, const QELEMENT_INFO* info,
                     const QELEMENT_ENVIRONMENT* env);
    int FillSummary(QELEMENT_SUMMARY_INFO* out);
    struct ReportKeys {
        std::string keyA;
        uint32_t bitsA = 0;
        std::string keyB;
        uint32_t bitsB = 0;
    };
    int GenerateReport(const std::string& path, uint32_t type, const ReportKeys& keys, bool flag);
    int GenerateReportInto(void* vfile, uint32_t type, const ReportKeys& keys, bool flag);
    int MergeAnalysisAnswer(void* answer, const ReportKeys* keys);

    // ---- restore (element_restore.cpp) ----
    // The element's files (bytes, attributes, owner and DACL), directories and registry
    // entries back; then the element is removed. `out` receives the place it went to.
    int Restore(const std::string& restoreFolder, char* out, size_t outSize, bool forced);
    bool HasRestoreConflict();
    int RestoreFolderPath(const std::string& base, std::string& out);

private:
    QuarantineElement(ElementHost& host, ContainerStore& store);
    int AddFileComponent(const QELEMENT_FILE_DATA& f, ComponentHandle*& out);
    int WriteElementInformation(const QELEMENT_INFO& info, const QELEMENT_ENVIRONMENT& env);
    int BuildInventory(const QELEMENT_INFO& info, InventoryRecord& out);
    int RefuseEarly(uint64_t contentSize);
    bool OriginalsInPlace();
    int KeepRecovered(const QELEMENT_INFO* info, int error);
    int SaveBody(const QELEMENT_INFO* info, const QELEMENT_ENVIRONMENT* env);
    int RestoreAttempt(const std::string& restoreFolder, std::string& place, bool forced,
                       bool& inPlaceSessionFailed, bool& openFailed);
    NamedMutex& Lock();

    ElementHost& host_;
    ContainerStore& store_;
    uint32_t references_ = 1;
    UUID uuid_{};
    std::string id_;
    ElementContainer* container_ = nullptr;
    uint32_t open_count_ = 0;
    ElementComponent* main_ = nullptr;
    uint32_t flags_ = 0;
    bool saved_ = false;
    std::vector<std::unique_ptr<ComponentHandle>> pending_;
    InventoryRecord inventory_{};
    std::unique_ptr<NamedMutex> lock_;
};

// Process-wide lock of reference counts, open counts and pending handle lists.
std::recursive_mutex& ElementSection();

} // namespace qelement
