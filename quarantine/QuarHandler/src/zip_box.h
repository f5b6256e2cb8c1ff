// Compound containers and packed streams, both zip archives through libzip, built and read in
// memory. A container holds named entries stored as they are given (they arrive packed and
// enciphered); a packed stream is a one-member archive, deflated at a fast level, or stored
// when deflating does not shrink the content.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarhandler {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Largest member that is read back (a guard against inflation bombs) and most entries taken.
inline constexpr uint64_t kMaxMemberSize = uint64_t(4) << 30;
inline constexpr uint64_t kMaxEntries = 65536;

// The entries of a container, in archive order; false for anything libzip refuses or that
// does not read back whole (central directory and members disagreeing, a CRC mismatch).
bool read_container(std::string_view bytes, Entries& out);
// The entries of a container file (a host path); false for an empty file and as above.
bool read_container_file(const std::string& host_path, Entries& out);
// A complete new container of these entries.
bool write_container(const Entries& entries, std::string& out);
// The same container written by libzip straight into a host file (replaced whole).
bool write_container_file(const Entries& entries, const std::string& host_path);

// Packs content into a one-member archive, and reads the first member of one back.
bool pack(std::string_view content, std::string& out);
bool unpack(std::string_view packed, std::string& out);
// The first member read back in pieces handed to `sink` (false from it stops the read), after
// `sized` was told the member's size; true once the member was read whole and its CRC matched.
bool unpack_to(std::string_view packed, const std::function<bool(uint64_t)>& sized,
               const std::function<bool(const char*, size_t)>& sink);

} // namespace quarhandler
