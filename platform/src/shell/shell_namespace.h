// The namespace's places behind item lists: resolving a list to a path and building the list
// of a path, shared by the folders, the shortcut object and the data object.
#pragma once

#include "shell_pidl.h"

#include <string>
#include <vector>

namespace winlayer {

struct NsNode {
    enum Kind { Desktop, Computer, Drive, Folder, File };
    Kind kind = Desktop;
    std::string path; // Windows path (UTF-8) of a drive ("C:\"), folder or file
    IdBytes pidl;     // absolute
};

constexpr const char* kComputerParsing = "::{20D04FE0-3AEA-1069-A2D8-08002B30309D}";

inline HRESULT win32_hr(DWORD code) {
    return HRESULT_FROM_WIN32(code);
}

// The user's (or the common) desktop folder as a Windows path, spelled as on the disk; empty
// when unknown.
std::string desktop_folder(bool common);
// The desktop, and the root and drive items.
NsNode desktop_node();
IdBytes root_item();
IdBytes drive_item(char letter);
// Appends the item of an existing file or folder `name` inside `folder` to `out` and sets
// `path` to the item's path; false with 0x80070002 when it is not there.
bool fs_item(const std::string& folder, const std::string& name, bool common, IdBytes& out,
             std::string& path, HRESULT& hr);
// One step down from `at` through the item `id`; false when the item is no child there.
bool step(const NsNode& at, ByteView id, NsNode& out);
// Down from `from` through every item of `relative`.
bool walk(const NsNode& from, LPCITEMIDLIST relative, NsNode& out);
// SFGAO_* of a place, read from the disk now (a shortcut adds its target folder's).
SFGAOF attributes_of(const NsNode& n);
// The name of a place for SHGDN_* flags (NORMAL, INFOLDER, FORPARSING).
std::string display_name(const NsNode& n, SHGDNF flags);
// A STRRET_WSTR of the text.
HRESULT to_strret(const std::string& text, STRRET* out);
// The items of a file-system folder's children, filtered by SHCONTF flags.
void list_folder(const std::string& folder, bool common, SHCONTF flags, std::vector<IdBytes>& out);

// The place of an absolute list; false for malformed lists and lists of no place.
bool resolve_pidl(const IdBytes& absolute, NsNode& out);
// The absolute list (through My Computer) of an existing drive, folder or file (a Windows
// path, UTF-8); false with a failure HRESULT (0x80070002, 0x80070003, E_INVALIDARG).
bool pidl_from_path(const std::string& windows_path, IdBytes& out, HRESULT& hr);

} // namespace winlayer
