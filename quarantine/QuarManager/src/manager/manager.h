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

    qstore::StoreHost& Store() { return host_; }

private:
    bool Live(ElementHandle* h);
    QELEMENT_ENVIRONMENT Environment();

    qstore::StoreHost host_;
    std::unique_ptr<qelement::ContainerStore> containers_;
    std::mutex lock_;
    std::set<ElementHandle*> elements_;
    std::set<ComponentHandleBox*> components_;
    std::set<FindHandle*> finds_;
};

} // namespace qmanager
