// Kernel handles of the shim (directories and registry keys) and referenced objects (file
// objects, events): each begins with its kind so a wrong handle is refused, not followed.
#pragma once

#include "kshim/ntddk.h"

#include <string>

namespace kshim {

enum class HandleKind : ULONG { Directory = 0x44495231, Key = 0x4B455931 };
struct KsHandle {
    HandleKind kind;
    std::u16string name; // directories: key of the name table
    HKEY key = nullptr;  // registry keys
};
HANDLE new_handle(HandleKind kind, std::u16string name, HKEY key = nullptr);
// The handle's record when it is a live one of `kind`, else null.
KsHandle* handle_of(HANDLE h, HandleKind kind);
void forget_directory(const std::u16string& key);
void close_handle(HANDLE h);

// Referenced objects carry this header just before the object the caller sees.
enum class ObjectKind : ULONG { File = 0x46494C45, Event = 0x45564E54 };
struct alignas(8) ObjectHeader {
    ObjectKind kind;
    ULONG pad;
};

PFILE_OBJECT new_file_object(PDEVICE_OBJECT device);

} // namespace kshim

// An event referenced from a handle of the layer (a duplicate, closed with the reference).
struct _KEVENT {
    HANDLE event;
};
