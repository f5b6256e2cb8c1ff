// Registry keys of the kernel's "\Registry\Machine\..." names, over the layer's registry.
#include "handles.h"
#include "internal.h"

#include <cstring>
#include <vector>

using namespace kshim;

namespace {
// Matched against the key_of form of a name, while its length cuts the prefix off the name as
// given, so key_of must leave the length of the prefix unchanged.
const std::u16string kMachine = u"\\registry\\machine\\";
}

KS_API NTSTATUS ZwOpenKey(PHANDLE out, ACCESS_MASK access, POBJECT_ATTRIBUTES attr) {
    assert_may_block("ZwOpenKey");
    if (!out || !attr || !attr->ObjectName)
        return STATUS_INVALID_PARAMETER;
    std::u16string name = name_of(attr->ObjectName);
    if (key_of(name).rfind(kMachine, 0) != 0)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    std::u16string sub = name.substr(kMachine.size());
    HKEY key = nullptr;
    LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, access ? access : KEY_READ, &key);
    if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (r == ERROR_ACCESS_DENIED)
        return STATUS_ACCESS_DENIED;
    if (r != ERROR_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    *out = new_handle(HandleKind::Key, {}, key);
    return STATUS_SUCCESS;
}

KS_API NTSTATUS ZwQueryValueKey(HANDLE handle, PUNICODE_STRING name,
                                KEY_VALUE_INFORMATION_CLASS cls, PVOID buffer, ULONG length,
                                PULONG result_length) {
    assert_may_block("ZwQueryValueKey");
    KsHandle* h = handle_of(handle, HandleKind::Key);
    if (!h)
        return STATUS_INVALID_HANDLE;
    if (cls != KeyValuePartialInformation || !result_length)
        return STATUS_INVALID_PARAMETER;
    std::u16string value = name_of(name);
    DWORD type = 0, size = 0;
    LSTATUS r = RegQueryValueExW(h->key, value.c_str(), nullptr, &type, nullptr, &size);
    if (r == ERROR_FILE_NOT_FOUND)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (r != ERROR_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // The header is the three ULONGs before Data, 12 bytes, so a REG_DWORD reports 12 + 4 = 16.
    // The caller learns this size even when its buffer then proves too short.
    const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    *result_length = header + size;
    if (length < header)
        return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    info->TitleIndex = 0;
    info->Type = type;
    info->DataLength = size;
    // The header is filled by now, so a caller with too little room still gets the type and the
    // length: an 8-byte value in a 16-byte buffer stops here, as 4 < 8.
    if (length - header < size)
        return STATUS_BUFFER_OVERFLOW;
    // One byte at least keeps data() from being null, which the next call would take as a question
    // for the size alone.
    std::vector<BYTE> data(size ? size : 1);
    DWORD got = size;
    // got starts at the size of the first query, so a value that has grown since then fails here
    // instead of running past the vector.
    if (RegQueryValueExW(h->key, value.c_str(), nullptr, &type, data.data(), &got) != ERROR_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    std::memcpy(info->Data, data.data(), got);
    return STATUS_SUCCESS;
}
