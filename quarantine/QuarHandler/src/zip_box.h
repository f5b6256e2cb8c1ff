// Compound containers and packed streams through the container library VRXCMP.dll (loaded
// from the library's folder): a container holds named entries stored as they are given (they
// arrive packed and enciphered); a packed stream is the library's one-member pack (method 9,
// parameter "MBLEK").
#pragma once

#include "vfile.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarhandler {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The entries of a container, in archive order; false for anything the container library
// refuses or that does not read back whole (central directory and members disagreeing, a CRC
// mismatch).
bool read_container(std::string_view bytes, Entries& out);
// The entries of the container a virtual file holds; false for an empty file and as above.
bool read_container(vrx::VirtualFile& file, Entries& out);
// A complete new container of these entries.
bool write_container(const Entries& entries, std::string& out);
// The same written over a virtual file: for a disk file a complete new file renamed over it
// (flushed, the folder flushed); the file is never patched in place.
bool write_container(const Entries& entries, vrx::VirtualFile& file);

// Packs content into a one-member stream, and reads the member of one back.
bool pack(std::string_view content, std::string& out);
bool unpack(std::string_view packed, std::string& out);
// The member written straight into `out` (sized once, its CRC checked); on failure `out` is
// left empty.
bool unpack_into(std::string_view packed, vrx::VirtualFile& out);

} // namespace quarhandler
