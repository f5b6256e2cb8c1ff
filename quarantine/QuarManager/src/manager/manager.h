// The process-wide quarantine manager behind the MGC_ exports: the store (StoreHost), the
// engine object of its containers, and the live sets of the handles given to callers, so that a
// closed, foreign or twice-closed handle is refused without touching memory.
#pragma once

#include "container_store.h"
#include "element.h"
#include "element_filter.h"
#include "store_host.h"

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

class QuarantineManager {
public:
    QuarantineManager(const std::string& moduleFolder, const char* storeFolder);
    ~QuarantineManager();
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

    // Settings: ids 5 to 8 in memory (5 and 6, the report key and its size, also go to the
    // handling subsystem), the others in QMQ.CFG. 2 for an unknown id.
    int GetInt(uint32_t id, uint32_t* out);
    int SetInt(uint32_t id, uint32_t value);
    // 122 with the needed size when the buffer is null or short; 87 without a size.
    int GetText(uint32_t id, char* buffer, uint32_t* size);
    int SetText(uint32_t id, const char* text);

    qstore::StoreHost& Store() { return host_; }

private:
    bool Live(ElementHandle* h);
    void DropEntriesWithoutContainer();
    QELEMENT_ENVIRONMENT Environment();

    qstore::StoreHost host_;
    std::string key_text_[2];   // settings 5 and 7
    uint32_t key_bits_[2] = {}; // settings 6 and 8
    std::unique_ptr<qelement::ContainerStore> containers_;
    std::mutex lock_;
    std::set<ElementHandle*> elements_;
    std::set<ComponentHandleBox*> components_;
    std::set<FindHandle*> finds_;
};

} // namespace qmanager
