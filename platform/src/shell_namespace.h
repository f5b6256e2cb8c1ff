// The namespace's places behind item lists: resolving a list to a path and building the list
// of a path, shared by the folders, the shortcut object and the data object.
#pragma once

#include "shell_pidl.h"

#include <string>

namespace winlayer {

struct NsNode {
    enum Kind { Desktop, Computer, Drive, Folder, File };
    Kind kind = Desktop;
    std::string path; // Windows path (UTF-8) of a drive ("C:\"), folder or file
    IdBytes pidl;     // absolute
};

// The place of an absolute list; false for malformed lists and lists of no place.
bool resolve_pidl(const IdBytes& absolute, NsNode& out);
// The absolute list (through My Computer) of an existing drive, folder or file (a Windows
// path, UTF-8); false with a failure HRESULT (0x80070002, 0x80070003, E_INVALIDARG).
bool pidl_from_path(const std::string& windows_path, IdBytes& out, HRESULT& hr);

} // namespace winlayer
