/*
 * Hands out container objects over QHS_ handles and removes container files from the store folder.
 * Create and Open first take a raw handle and then wrap it in an ElementContainer; when the
 * wrapping throws, the handle is closed here and the exception becomes an error code. A container
 * returned to the caller has to come back through Close, which writes it back and frees it.
 */
#include "container_store.h"

#include "codes.h"
#include "text.h"
#include "utilities.h"

namespace qelement {

ContainerStore::ContainerStore(ElementHost& host)
    : host_(host), qhs_(host.EngineFolder().c_str()) {}

ElementContainer* ContainerStore::Create(const std::string& id) {
    std::lock_guard<std::mutex> g(lock_);
    void* h = qhs_.QHS_QE_Open(host_.Context(), W(id.c_str()), 0);
    if (!h) {
        SetLastError(kUnexpected);
        return nullptr;
    }
    try {
        auto* c = new ElementContainer(host_, h, 1, id);
        SetLastError(0);
        return c;
    } catch (int e) {
        // The handle is closed before the last error is set, so that the close cannot overwrite
        // the code the caller reads.
        qhs_.QHS_QE_Close(host_.Context(), W(h));
        SetLastError(static_cast<DWORD>(e));
    } catch (const DllException& e) {
        qhs_.QHS_QE_Close(host_.Context(), W(h));
        SetLastError(e.GetErrorCode());
    } catch (...) {
        qhs_.QHS_QE_Close(host_.Context(), W(h));
        SetLastError(static_cast<DWORD>(kUnexpected));
    }
    return nullptr;
}

ElementContainer* ContainerStore::Open(const std::string& id, int& result) {
    std::lock_guard<std::mutex> g(lock_);
    void* h = qhs_.QHS_QE_Open(host_.Context(), W(id.c_str()), 1);
    if (!h) {
        result = kContainerMissing;
        return nullptr;
    }
    try {
        auto* c = new ElementContainer(host_, h, 2, id);
        result = 0;
        return c;
    } catch (int e) {
        result = e;
    } catch (const DllException& e) {
        result = static_cast<int>(e.GetErrorCode());
    } catch (...) {
        result = kUnexpected;
    }
    // Reached from the catch branches alone: the constructor threw, so no object took over the
    // handle.
    qhs_.QHS_QE_Close(host_.Context(), W(h));
    return nullptr;
}

int ContainerStore::Close(ElementContainer* container) {
    if (!container)
        return kInvalidParameter;
    int r = container->Close();
    // Freed even when its close failed; the pointer is dead after this call whatever the result.
    delete container;
    return r;
}

bool ContainerStore::Exists(const std::string& id) {
    // Both names are tried because a container still in its first writing session exists under the
    // ".part" name alone.
    std::string path = Utf8ToAnsi(WithBackslash(host_.StoreFolder()) + id);
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
           GetFileAttributesA((path + ".part").c_str()) != INVALID_FILE_ATTRIBUTES;
}

int ContainerStore::Delete(const std::string& id) {
    std::lock_guard<std::mutex> g(lock_);
    void* h = qhs_.QHS_QE_Open(host_.Context(), W(id.c_str()), 1);
    if (!h) {
        // A container that never reached its first close is only a ".part" file.
        std::string part = Utf8ToAnsi(WithBackslash(host_.StoreFolder()) + id + ".part");
        if (DeleteFileA(part.c_str()))
            return 0;
        std::string path = Utf8ToAnsi(WithBackslash(host_.StoreFolder()) + id);
        if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
            return kNotFound;
        // A damaged container cannot be opened: it goes as a file.
        return DeleteFileA(path.c_str()) ? 0 : static_cast<int>(GetLastError());
    }
    // The handle is closed whether or not the delete worked, and a failure of the library is
    // reported as kUnexpected.
    int r = qhs_.QHS_QE_Delete(host_.Context(), W(h));
    qhs_.QHS_QE_Close(host_.Context(), W(h));
    return r == 0 ? 0 : kUnexpected;
}

} // namespace qelement
