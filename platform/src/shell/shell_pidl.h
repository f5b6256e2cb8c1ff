// Item identifiers of the layer's shell namespace and the CIDA block of a selection: building
// them, and reading them back from untrusted bytes through ByteView.
#pragma once

#include "core/byteview.h"
#include "platform/win32.h"
#include "platform/win32/shlobj.h"

#include <cstdint>
#include <string>
#include <vector>

namespace winlayer {

// One item of a list. Layout after the u16 size:
//   root    0x1F, 0x50, CLSID (16 bytes)                          (My Computer)
//   drive   0x2F, "C:\", zeros up to 22 bytes
//   folder  0x31 / file 0x32, flags (1: of the common desktop), u32 size, u16 attributes,
//           the long name in UTF-16LE with its NUL
struct ShellItem {
    enum Kind : uint8_t { Root = 0x1F, Drive = 0x2F, Folder = 0x31, File = 0x32 };
    Kind kind = File;
    GUID clsid{};        // Root
    char drive = 0;      // Drive: the upper-case letter
    bool common = false; // Folder/File directly on the desktop: from the common desktop
    uint32_t size = 0;   // File: the size, saturated at 4 GiB - 1
    uint16_t attributes = 0;
    std::string name; // Folder/File: UTF-8
};
constexpr uint8_t kItemCommonDesktop = 1;

// The bytes of one SHITEMID (with its u16 size); empty when a name is too long.
std::vector<uint8_t> encode_item(const ShellItem& item);
// Decodes one SHITEMID given as its exact bytes (size field included); false when malformed.
bool decode_item(ByteView id, ShellItem& out);

// Bytes of a list (its items, without the terminator).
using IdBytes = std::vector<uint8_t>;
// The length of the list at `offset` of `bytes` (items and the u16 terminator): false when an
// item is shorter than its size field or the list runs past the end.
bool list_length(ByteView bytes, size_t offset, size_t& length);
// Splits a well-formed list (as list_length accepts) into the bytes of its items.
bool split_list(ByteView list, std::vector<ByteView>& items);
// Items of an in-process list (trusted: the caller passed a pointer, as Windows takes it).
std::vector<ByteView> list_items(LPCITEMIDLIST pidl);
// The items' bytes of an in-process list.
IdBytes list_bytes(LPCITEMIDLIST pidl);
// A CoTaskMemAlloc'd list of the bytes with a terminator; null when memory runs out.
LPITEMIDLIST make_list(const IdBytes& bytes);

// The selection block: u32 count, u32 offsets (folder, then each item), then the lists.
std::vector<uint8_t> build_cida(const IdBytes& folder, const std::vector<IdBytes>& items);
struct Cida {
    IdBytes folder;
    std::vector<IdBytes> items;
};
// Reads a block from untrusted bytes: every offset and list is checked against the block; at
// most kMaxCidaItems items. False when anything lies outside.
constexpr uint32_t kMaxCidaItems = 65536;
bool read_cida(ByteView block, Cida& out);

} // namespace winlayer
