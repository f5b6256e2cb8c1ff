// The process-wide quarantine manager behind the MGC_ exports: the store (StoreHost), the
// engine object of its containers, the live sets of the handles given to callers (so that a
// closed, foreign or twice-closed handle is refused without touching memory), the change
// notifications it sends and, in the process that runs the management services, the
// housekeeping of the store (size index, size and age purges, the size warning).
#pragma once

#include "bindings.h"
#include "container_store.h"
#include "element.h"
#include "element_filter.h"
#include "notifier.h"
#include "pack_archive.h"
#include "size_index.h"
#include "store_host.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qmanager {

struct ElementHandle {
    std::unique_ptr<qelement::QuarantineElement> element;
};
struct ComponentHandleBox {
    ElementHandle* owner;
    qelement::ComponentHandle* component;
};
struct FindHandle {
    ElementFilter filter;
    std::vector<UUID> ids; // the identifiers listed when the walk began
    size_t next = 0;
};
// The 32-byte file filter of the element-file listing.
struct FileFilter {
    uint32_t size;  // 32
    uint32_t flags; // 0x1 value range, 0x2 kind mask
    uint32_t kind_mask;
    uint32_t reserved;
    uint64_t low;  // exclusive
    uint64_t high; // exclusive
};
static_assert(sizeof(FileFilter) == 32);
// One file of a stored element, named "<component id>:<position>".
struct ElementFileHandle {
    UUID id{};
    std::string reference;
    void* content = nullptr; // the in-memory copy, made on first use
    QELEMENT_FILE_INFO* info = nullptr;
};
struct FileFind {
    ElementHandle* element;
    intptr_t cursor;
    FileFilter filter;
};
struct PackIterator {
    int kind;
    uint32_t count;
    FindHandle* find;
};
struct MergeIterator;

// Report keys record of the merges: key text, key size in bits.
struct ReportKeysRecord {
    const char* key;
    uint32_t bits;
};

class QuarantineManager : public qnotify::QuarantineNotifier {
public:
    QuarantineManager(const std::string& moduleFolder, const char* storeFolder);
    ~QuarantineManager() override;
    // 0, or 0x20000001.
    int Open();

    // Each sets the thread's last error on every path when it returns a handle.
    ElementHandle* Create();
    ComponentHandleBox* AddComponent(ElementHandle* h, const QELEMENT_COMPONENT_INFO* info);
    int CommitComponent(ComponentHandleBox* c);
    int CloseComponent(ComponentHandleBox* c);
    int Save(ElementHandle* h, const QELEMENT_INFO* info, UUID* out);
    int Close(ElementHandle* h);
    ElementHandle* Open(const UUID& id);
    int Summary(ElementHandle* h, QELEMENT_SUMMARY_INFO* out);
    int Remove(const UUID& id);
    int Restore(const UUID& id, char* folder, uint32_t size);
    FindHandle* FindFirst(const ElementFilter* filter, UUID* out);
    int FindNext(FindHandle* f, UUID* out);
    int FindClose(FindHandle* f);

    // Updates (manager_files.cpp).
    ElementHandle* InitUpdate(const UUID& id, bool copy);
    int CommitUpdate(ElementHandle* update, const QELEMENT_INFO* info);
    int CancelUpdate(ElementHandle* update);

    // Element files (manager_files.cpp).
    FileFind* FindFirstFile(ElementHandle* h, const FileFilter* filter, ElementFileHandle** out);
    int FindNextFile(FileFind* f, ElementFileHandle** out);
    int FindFileClose(FileFind* f);
    void* GetElementFile(ElementFileHandle* file);
    int GetElementFileInfo(ElementFileHandle* file, QELEMENT_FILE_INFO** out);
    int CloseFile(ElementFileHandle* file);

    // Reports and packs (manager_reports.cpp).
    int Dump(ElementHandle* h, const char* path, int kind);
    int MergeReportFile(const char* path, const ReportKeysRecord* keys, UUID* out);
    PackIterator* PackFirst(int kind, uint32_t count, const char* path);
    int PackNext(PackIterator* it, const char* path);
    int PackClose(PackIterator* it);
    MergeIterator* MergeFirst(const char* path, const ReportKeysRecord* keys, UUID* out);
    int MergeNext(MergeIterator* it, UUID* out);
    int MergeClose(MergeIterator* it);

    // Settings: ids 5 to 8 in memory (5 and 6, the report key and its size, also go to the
    // handling subsystem), the others in QMQ.CFG. 2 for an unknown id; a change made is
    // announced (kind 16).
    int GetInt(uint32_t id, uint32_t* out);
    int SetInt(uint32_t id, uint32_t value);
    // 122 with the needed size when the buffer is null or short; 87 without a size.
    int GetText(uint32_t id, char* buffer, uint32_t* size);
    int SetText(uint32_t id, const char* text);

    qstore::StoreHost& Store() { return host_; }
    StoreSizeIndex& SizeIndex() { return sizes_; }

protected:
    // Housekeeping (housekeeping.cpp), in the serving process.
    int OnServicesStart() override;
    void OnTimer() override;
    void OnRecord(const qnotify::MgcNotification& r) override;

private:
    bool Live(ElementHandle* h);
    void DropEntriesWithoutContainer();
    QELEMENT_ENVIRONMENT Environment();
    ElementHandle* Track(std::unique_ptr<qelement::QuarantineElement> e);
    void SettingChanged(uint32_t id);
    // SYSTEM, Administrators and the allowed accounts may restore, remove and change settings.
    bool CallerAllowed();
    int SetIntLocked(uint32_t id, uint32_t value);
    int SetTextLocked(uint32_t id, const char* text);
    void FreeFile(ElementFileHandle* f);
    void FreeMerge(MergeIterator* m);
    // The kind 1, 2 or 4 record of an element from its summary.
    bool Describe(qelement::QuarantineElement& e, uint32_t kind, uint32_t value,
                  qnotify::MgcNotification& out);
    int RemoveWithReason(const UUID& id, uint32_t reason);
    // The size and date of a stored element (false when it is not stored).
    bool Stored(const UUID& id, SizeEntry& out);
    int SizePurge();
    int AgePurge();
    void WarningCheck();
    uint64_t StoreUsage();
    qelement::QuarantineElement::ReportKeys DumpKeys();
    bool DumpFlag(int kind);
    int MergeReport(void* report, const ReportKeysRecord* keys, bool hasKeys, UUID* out);
    PackArchive& Packer();
    int AddReport(PackArchive::Handle* archive, const UUID& id, int kind);
    int FillPack(PackIterator& it, const UUID& first, const char* path);

    qstore::StoreHost host_;
    std::string key_text_[2];   // settings 5 and 7
    uint32_t key_bits_[2] = {}; // settings 6 and 8
    std::unique_ptr<qelement::ContainerStore> containers_;
    std::unique_ptr<qelement::bind::AnalysisSystem> as_;
    std::unique_ptr<qelement::bind::QuarantineHandling> qhs_;
    std::unique_ptr<PackArchive> packer_;
    // Serialises component adds and the size purge across the store's processes.
    std::unique_ptr<qelement::NamedMutex> store_mutex_;
    std::recursive_mutex lock_;
    std::set<ElementHandle*> elements_;
    std::set<ComponentHandleBox*> components_;
    std::set<FindHandle*> finds_;
    std::map<ElementHandle*, UUID> updates_;  // open update transactions
    std::set<ElementHandle*> update_handles_; // handles made by InitUpdate
    std::set<ElementFileHandle*> files_;
    std::set<FileFind*> file_finds_;
    std::set<PackIterator*> packs_;
    std::set<MergeIterator*> merges_;
    StoreSizeIndex sizes_;
    std::string allowed_sids_;
};

} // namespace qmanager
