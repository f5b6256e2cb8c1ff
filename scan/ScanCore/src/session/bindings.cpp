// Loading and resolving of the outside-library bindings.
#include "session/bindings.h"

#include "common/dll_loaders.h"

#include <algorithm>

namespace scancore {

namespace {

// Folds an empty folder into null, so "" and a null pointer both reach LoadLibraryFromDir as no
// folder given.
const char* FolderOrNull(const char* folder) {
    return folder && *folder ? folder : nullptr;
}

} // namespace

EagerBinding::EagerBinding(const char* folder, const char* file) {
    int result = LoadLibraryFromDir(&module_, FolderOrNull(folder), file);
    if (result != 0)
        throw Win32Exception(static_cast<DWORD>(result));
}

EagerBinding::EagerBinding(const char* path) {
    if (!path)
        throw Win32Exception(ERROR_INVALID_PARAMETER);
    module_ = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module_)
        module_ = LoadLibraryA(path);
    if (!module_) {
        DWORD error = GetLastError();
        throw Win32Exception(error ? error : ERROR_MOD_NOT_FOUND);
    }
}

EagerBinding::~EagerBinding() {
    if (module_)
        FreeLibrary(module_);
}

FARPROC EagerBinding::Resolve(BoundFunction& function) {
    FARPROC address = GetProcAddress(module_, function.ExportName());
    if (!address) {
        DWORD error = GetLastError();
        throw Win32Exception(error ? error : ERROR_PROC_NOT_FOUND);
    }
    return address;
}

LibraryBinding::LibraryBinding(const char* folder, const char* file) : file_(file) {
    if (folder && *folder) {
        folder_ = folder;
        hasFolder_ = true;
    }
}

LibraryBinding::~LibraryBinding() = default;

void LibraryBinding::Register(BoundFunction& function) {
    // Resolve registers its function again on each lookup, so the search keeps one entry per
    // function.
    if (std::find(pending_.begin(), pending_.end(), &function) == pending_.end())
        pending_.push_back(&function);
}

FARPROC LibraryBinding::Resolve(BoundFunction& function) {
    Register(function);
    if (!module_)
        return nullptr;
    return GetProcAddress(module_, function.ExportName());
}

void LibraryBinding::Load() {
    if (module_)
        return;
    HMODULE module = nullptr;
    int result = LoadLibraryFromDir(&module, Folder(), file_);
    if (result != 0)
        throw Win32Exception(static_cast<DWORD>(result));
    // module_ is set before the lookups so that Unload can free the library if an export is
    // missing.
    module_ = module;
    // Clears a stale error, so a failed lookup that sets none is reported as ERROR_PROC_NOT_FOUND
    // (127) by the fallback below.
    SetLastError(0);
    for (BoundFunction* function : pending_) {
        if (function->IsLazy())
            continue;
        FARPROC address = GetProcAddress(module_, function->ExportName());
        if (!address) {
            // Read before Unload, whose FreeLibrary call can overwrite the thread's last error.
            DWORD error = GetLastError();
            Unload();
            throw Win32Exception(error ? error : ERROR_PROC_NOT_FOUND);
        }
        function->Store(address);
    }
}

BOOL LibraryBinding::Unload() {
    // Addresses go to null before the module is freed, so a later call throws instead of jumping
    // into unmapped code. pending_ keeps its entries, and a later Load resolves the functions that
    // are not lazy again.
    for (BoundFunction* function : pending_)
        function->Store(nullptr);
    if (!module_)
        return FALSE;
    BOOL freed = FreeLibrary(module_);
    module_ = nullptr;
    return freed;
}

} // namespace scancore
