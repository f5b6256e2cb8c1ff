// The manager's engine object: creates, opens, closes and deletes the container files of the
// store folder (named by the element identifier text) through the QHS_ family.
#pragma once

#include "bindings.h"
#include "container.h"
#include "host.h"

#include <memory>
#include <mutex>
#include <string>

namespace qelement {

class ContainerStore {
public:
    // Throws DllException when EngineAccess.dll cannot be bound from the host's folder.
    explicit ContainerStore(ElementHost& host);

    // A new writable container, or null with the thread's last error.
    ElementContainer* Create(const std::string& id);
    // The stored container loaded, or null: 0x20000805 when it cannot be opened.
    ElementContainer* Open(const std::string& id, int& result);
    // Writes back and frees; the result of the container's close.
    int Close(ElementContainer* container);
    // 0 deleted, 2 when there is no such container.
    int Delete(const std::string& id);
    // Whether the container file exists (a created one that was never closed counts).
    bool Exists(const std::string& id);

private:
    ElementHost& host_;
    bind::QuarantineHandling qhs_;
    std::mutex lock_;
};

} // namespace qelement
