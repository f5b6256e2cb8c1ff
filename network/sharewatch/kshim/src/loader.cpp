// Drivers: a driver object per loaded driver, the entry called with the service's registry
// path, the unload routine at the end; driver files are ELF objects opened with dlopen.
#include "internal.h"

#include "kshim/shim.h"

#include <dlfcn.h>
#include <map>
#include <mutex>

namespace {
// Brings a driver up and takes it down again. Loading opens the file, resolves the entry and
// passes it to the same start routine that linked-in entries use, then records the image under the
// driver object in a mutex-guarded map. Unloading runs the driver's own routine, deletes the
// object and closes the image if one was recorded.
std::mutex& loaded_mutex() {
    static std::mutex m;
    return m;
}
std::map<PDRIVER_OBJECT, void*>& loaded() {
    static std::map<PDRIVER_OBJECT, void*> m;
    return m;
}
} // namespace

KS_API PDRIVER_OBJECT KsCreateDriverObject(void) {
    return new DRIVER_OBJECT{};
}

KS_API void KsDeleteDriverObject(PDRIVER_OBJECT driver) {
    delete driver;
}

KS_API NTSTATUS KsStartDriver(PDRIVER_INITIALIZE entry, const WCHAR* service,
                              PDRIVER_OBJECT* driver) {
    if (!entry || !driver)
        return STATUS_INVALID_PARAMETER;
    PDRIVER_OBJECT d = KsCreateDriverObject();
    std::u16string path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";
    path += service ? service : u"";
    UNICODE_STRING reg;
    // The string points into `path`, which is gone when this call returns, so a driver that needs
    // its registry path later must copy it in its entry.
    RtlInitUnicodeString(&reg, path.c_str());
    *driver = d;
    return entry(d, &reg);
}

KS_API NTSTATUS KsLoadDriver(const char* path, const char* entry_name, const WCHAR* service,
                             PDRIVER_OBJECT* driver) {
    if (!path || !entry_name || !driver)
        return STATUS_INVALID_PARAMETER;
    *driver = nullptr;
    // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a driver call;
    // RTLD_LOCAL keeps the driver's symbols from resolving those of files loaded later.
    void* image = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!image)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(image, entry_name));
    if (!entry) {
        dlclose(image);
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS st = KsStartDriver(entry, service, driver);
    std::lock_guard<std::mutex> hold(loaded_mutex());
    // Recorded even when the entry failed, so that KsUnloadDriver can close the image. The lock is
    // taken after the entry has run, so the entry does not execute under it.
    loaded()[*driver] = image;
    return st;
}

KS_API void KsUnloadDriver(PDRIVER_OBJECT driver) {
    if (!driver)
        return;
    if (driver->DriverUnload)
        driver->DriverUnload(driver);
    void* image = nullptr;
    {
        std::lock_guard<std::mutex> hold(loaded_mutex());
        auto it = loaded().find(driver);
        // A driver begun with KsStartDriver has no record here; its image stays null and nothing
        // is closed.
        if (it != loaded().end()) {
            image = it->second;
            loaded().erase(it);
        }
    }
    KsDeleteDriverObject(driver);
    // Comes last because the unload routine's code lies in the image.
    if (image)
        dlclose(image);
}
