// The object name table: directories, devices and symbolic links by full name ("\Device\X");
// "\Device", "\DosDevices", "\Driver" and "\Registry" always exist. A directory made temporary
// goes when its last handle is closed; one whose handle is never closed stays.
#include "handles.h"
#include "internal.h"

#include "kshim/shim.h"

#include <map>
#include <mutex>

namespace kshim {

namespace {

// Keeps one process-wide table from lower-cased full names to directories, devices and links,
// guarded by a single mutex. The creating routines build an entry and pass it to insert, which
// checks the parent and refuses duplicates; find_device looks names up and follows links. The
// table points at devices without owning them: IoDeleteDevice removes the entry and frees the
// device. A directory leaves in two steps, first marked by ZwMakeTemporaryObject, then erased by
// forget_directory when ZwClose closes its handle.
enum class Kind { Directory, Device, Link };
struct Entry {
    explicit Entry(Kind k) : kind(k) {}
    Kind kind;
    // Set for Device entries only, and not owned by the entry.
    PDEVICE_OBJECT device = nullptr;
    std::u16string target; // links
    // The mark alone removes nothing; forget_directory acts on it when the handle is closed.
    bool temporary = false;
};

std::mutex& table_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::u16string, Entry>& table() {
    static std::map<std::u16string, Entry> t;
    return t;
}

// The parent of "\A\B" is "\A"; a root-level name has the (always present) root as parent.
bool parent_exists(const std::u16string& key) {
    // The caller holds table_mutex and passes a folded key. For "\device\filter\ctl" the cut is at
    // 14 and the parent "\device\filter" has to be in the table; for "\device\x" the parent
    // "\device" has no second backslash and passes without a lookup.
    size_t cut = key.rfind(u'\\');
    if (cut == 0 || cut == std::u16string::npos)
        return true;
    std::u16string parent = key.substr(0, cut);
    if (parent.find(u'\\', 1) == std::u16string::npos)
        return true; // "\device", "\dosdevices", ...
    auto it = table().find(parent);
    // A device or link of that name does not serve as a parent.
    return it != table().end() && it->second.kind == Kind::Directory;
}

// The parent check and the insertion share one hold of the lock, so the parent cannot vanish
// between them.
NTSTATUS insert(const std::u16string& name, Entry e) {
    std::u16string key = key_of(name);
    std::lock_guard<std::mutex> hold(table_mutex());
    if (!parent_exists(key))
        return STATUS_OBJECT_PATH_NOT_FOUND;
    // emplace leaves an existing entry as it is. Names that differ only in the case of A to Z
    // collide too, since they fold to the same key.
    if (!table().emplace(key, std::move(e)).second)
        return STATUS_OBJECT_NAME_COLLISION;
    return STATUS_SUCCESS;
}

} // namespace

std::u16string name_of(const UNICODE_STRING* s) {
    if (!s || !s->Buffer)
        return {};
    // Length counts bytes, not characters: 16 bytes make 8 units. The buffer needs no terminator.
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

std::u16string key_of(const std::u16string& name) {
    std::u16string k = name;
    // Only A to Z are folded; other letters must match exactly.
    for (auto& c : k)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    return k;
}

PDEVICE_OBJECT find_device(const std::u16string& name) {
    std::lock_guard<std::mutex> hold(table_mutex());
    std::u16string key = key_of(name);
    // Four lookups at most: a device behind three links is found, one behind four is not, and
    // links that point at each other end in null instead of looping.
    for (int hops = 0; hops < 4; ++hops) {
        auto it = table().find(key);
        if (it == table().end())
            return nullptr;
        if (it->second.kind == Kind::Device)
            return it->second.device;
        if (it->second.kind != Kind::Link)
            return nullptr;
        // Targets are stored as the driver wrote them, so they are folded here before the next
        // lookup.
        key = key_of(it->second.target);
    }
    return nullptr;
}

void forget_directory(const std::u16string& key) {
    std::lock_guard<std::mutex> hold(table_mutex());
    auto it = table().find(key);
    // The entry may have gone since the handle was made, for instance through KsResetObjects, or
    // the name may now belong to another kind. A directory that was not made temporary outlives
    // its handle.
    if (it != table().end() && it->second.kind == Kind::Directory && it->second.temporary)
        table().erase(it);
}

void set_temporary(const std::u16string& key) {
    std::lock_guard<std::mutex> hold(table_mutex());
    auto it = table().find(key);
    if (it != table().end())
        it->second.temporary = true;
}

} // namespace kshim

using namespace kshim;

KS_API void RtlInitUnicodeString(PUNICODE_STRING out, const WCHAR* text) {
    size_t n = 0;
    // A null text gives a null buffer with both lengths 0. For "ab" Length is 4 and MaximumLength
    // 6, the terminator included. Nothing is copied, so the text must outlive the string.
    while (text && text[n])
        ++n;
    out->Buffer = const_cast<WCHAR*>(text);
    out->Length = USHORT(n * sizeof(WCHAR));
    out->MaximumLength = USHORT(out->Length + (text ? sizeof(WCHAR) : 0));
}

KS_API NTSTATUS ZwCreateDirectoryObject(PHANDLE out, ACCESS_MASK, POBJECT_ATTRIBUTES attr) {
    assert_may_block("ZwCreateDirectoryObject");
    if (!out || !attr || !attr->ObjectName)
        return STATUS_INVALID_PARAMETER;
    std::u16string name = name_of(attr->ObjectName);
    // A handle is made only once the name is in the table. It stores the folded key, which lets
    // set_temporary and forget_directory search without folding again.
    NTSTATUS st = insert(name, Entry(Kind::Directory));
    if (!NT_SUCCESS(st))
        return st;
    *out = new_handle(HandleKind::Directory, key_of(name));
    return STATUS_SUCCESS;
}

KS_API NTSTATUS ZwMakeTemporaryObject(HANDLE handle) {
    KsHandle* h = handle_of(handle, HandleKind::Directory);
    if (!h)
        return STATUS_INVALID_HANDLE;
    set_temporary(h->name);
    return STATUS_SUCCESS;
}

KS_API NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT driver, ULONG, PUNICODE_STRING name, ULONG type,
                                     ULONG, BOOLEAN, PUNICODE_STRING sddl, const GUID*,
                                     PDEVICE_OBJECT* out) {
    assert_may_block("IoCreateDevice");
    if (!driver || !out)
        return STATUS_INVALID_PARAMETER;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (sddl) {
        std::u16string text = name_of(sddl);
        // Each 16-bit unit becomes one char, which keeps ASCII text intact.
        std::string narrow(text.begin(), text.end());
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(narrow.c_str(), SDDL_REVISION_1,
                                                                  &sd, nullptr))
            return STATUS_INVALID_PARAMETER;
    }
    auto* dev = new DEVICE_OBJECT{driver, type, sd};
    // A device without a name gets no entry and cannot be found by name; its creator reaches it
    // through *out.
    if (name) {
        Entry e(Kind::Device);
        e.device = dev;
        NTSTATUS st = insert(name_of(name), e);
        // On a collision or a missing parent, device and descriptor still belong to this call. The
        // descriptor came from the conversion routine, hence LocalFree.
        if (!NT_SUCCESS(st)) {
            if (sd)
                LocalFree(sd);
            delete dev;
            return st;
        }
    }
    driver->DeviceObject = dev;
    *out = dev;
    return STATUS_SUCCESS;
}

KS_API NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension, PUNICODE_STRING name,
                               ULONG type, ULONG characteristics, BOOLEAN exclusive,
                               PDEVICE_OBJECT* out) {
    return IoCreateDeviceSecure(driver, extension, name, type, characteristics, exclusive, nullptr,
                                nullptr, out);
}

KS_API void IoDeleteDevice(PDEVICE_OBJECT device) {
    if (!device)
        return;
    {
        std::lock_guard<std::mutex> hold(table_mutex());
        // The search goes by pointer, and an unnamed device is simply not found. The entry must go
        // before the device is freed, or find_device could return a dead pointer. One match is
        // enough, as a device is entered at most once.
        for (auto it = table().begin(); it != table().end(); ++it)
            if (it->second.kind == Kind::Device && it->second.device == device) {
                table().erase(it);
                break;
            }
    }
    // The field holds the newest device only. When a driver made A and then B, deleting A leaves B
    // in place.
    if (device->DriverObject && device->DriverObject->DeviceObject == device)
        device->DriverObject->DeviceObject = nullptr;
    if (device->SecurityDescriptor)
        LocalFree(device->SecurityDescriptor);
    delete device;
}

KS_API NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link, PUNICODE_STRING target) {
    assert_may_block("IoCreateSymbolicLink");
    if (!link || !target)
        return STATUS_INVALID_PARAMETER;
    Entry e(Kind::Link);
    // The target is not looked up here, so a link may be made before its device exists.
    e.target = name_of(target);
    return insert(name_of(link), e);
}

KS_API NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link) {
    std::lock_guard<std::mutex> hold(table_mutex());
    auto it = table().find(key_of(name_of(link)));
    // The name of a device or directory is refused, so this call cannot remove one by mistake.
    if (it == table().end() || it->second.kind != Kind::Link)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    table().erase(it);
    return STATUS_SUCCESS;
}

KS_API BOOLEAN KsObjectExists(const WCHAR* name) {
    std::lock_guard<std::mutex> hold(table_mutex());
    // A link counts even when its target is missing, because it is not followed.
    return table().count(key_of(name ? std::u16string(name) : std::u16string())) ? TRUE : FALSE;
}

KS_API void KsResetObjects(void) {
    std::lock_guard<std::mutex> hold(table_mutex());
    // Only names go: devices and open handles stay allocated. IoDeleteDevice and ZwClose still
    // work on them afterwards, finding no entry to remove.
    table().clear();
}
