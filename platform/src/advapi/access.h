// Access checks of named objects, files and keys against the caller's token.
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace winlayer {

// Generic-to-specific rights of one object kind.
struct AccessMapping {
    ACCESS_MASK read, write, execute, all;
};

// The standard mappings of the object kinds the layer keeps.
inline constexpr AccessMapping kFileMapping{0x00120089, 0x00120116, 0x001200A0, 0x001F01FF};
inline constexpr AccessMapping kKeyMapping{0x00020019, 0x00020006, 0x00020019, 0x000F003F};
inline constexpr AccessMapping kMutexMapping{0x00020001, 0x00020000, 0x00120000, 0x001F0001};
inline constexpr AccessMapping kEventMapping{0x00020001, 0x00020002, 0x00120000, 0x001F0003};
inline constexpr AccessMapping kSemaphoreMapping{0x00020001, 0x00020002, 0x00120000, 0x001F0003};
inline constexpr AccessMapping kTimerMapping{0x00020001, 0x00020002, 0x00120000, 0x001F0003};
inline constexpr AccessMapping kSectionMapping{0x00020005, 0x00020002, 0x00020008, 0x000F001F};
inline constexpr AccessMapping kProcessMapping{0x00020410, 0x00020BEA, 0x00121000, 0x001FFFFF};
inline constexpr AccessMapping kThreadMapping{0x00020048, 0x00020037, 0x00121800, 0x001FFFFF};
inline constexpr AccessMapping kTokenMapping{0x00020008, 0x000200E0, 0x00020000, 0x000F01FF};

// True when the calling thread's token (its impersonation token, else the process token) is
// granted `desired` by the stored descriptor `sd` of `sd_len` bytes (read as sd_read_stored
// does: self-relative only, bounded by `sd_len`). A null `sd` grants everything. Otherwise false
// with last error 5, or 1338 for a descriptor that is damaged or not self-relative.
// Generic rights in `desired` and in the ACEs are mapped with `map`; MAXIMUM_ALLOWED asks for
// whatever is granted and succeeds when that is not nothing.
bool check_access(const void* sd, size_t sd_len, ACCESS_MASK desired, const AccessMapping& map);

// The rights of the calling thread's token under `sd` (MAXIMUM_ALLOWED); 0 when nothing.
ACCESS_MASK granted_access(const void* sd, size_t sd_len, const AccessMapping& map);

// Self-relative descriptor for an object created without one: owner and group from the
// creator's token; DACL: the creator, LocalSystem and Administrators get GENERIC_ALL, nobody
// else anything.
std::vector<uint8_t> default_object_sd();

// Self-relative copy of a descriptor an API caller hands in (either form); empty when it is not
// a valid one.
std::vector<uint8_t> to_self_relative(const void* sd);

// Descriptor kept for a host file (extended attribute, else the root's side store); nullopt
// when it has none. `st`, a stat of the file made just before, lets the answer of the
// attribute be remembered per process (sdcache.h). set_file_security replaces it (false with
// last error 5 when neither store takes it).
std::optional<std::vector<uint8_t>> file_security(const std::string& host_path,
                                                  const struct stat* st = nullptr);
bool set_file_security(const std::string& host_path, const std::vector<uint8_t>& sd);
// check_access of the file's kept descriptor with kFileMapping; true when it has none, false
// with last error 5 when it denies and 1338 when it is damaged (empty, not self-relative, ...).
bool check_file_access(const std::string& host_path, ACCESS_MASK desired,
                       const struct stat* st = nullptr);

} // namespace winlayer
