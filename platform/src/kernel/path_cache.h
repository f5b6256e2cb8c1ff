// Per-process cache of Windows folders resolved ignoring case to their host folders, so that a
// path whose folders are written in another case than on disk is not looked up component by
// component on every call. Thread-safe and bounded (cleared whole when full).
//
// An entry is only a hint: a caller confirms it by the existence of the full host path and
// falls back to the component walk when that fails, so a folder deleted or renamed by another
// process costs one walk, never a wrong answer. The layer's own creations, deletions and
// renames drop the entries they can change (a new name may match a folder's exact spelling
// where an entry matched only ignoring case).
#pragma once

#include <cstdint>
#include <string>

namespace winlayer {

// Entries are keyed on the machine root, the drive letter and the folder's components as
// written (after "." and ".." are applied and System32 redirection): e.g. "C:\WINDOWS\system32".
bool path_cache_find(const std::string& key, std::string& out_host_folder);
// Read before a folder is resolved and handed to path_cache_store, which keeps nothing when
// the layer changed a name meanwhile.
uint64_t path_cache_generation();
void path_cache_store(const std::string& key, const std::string& host_folder, uint64_t generation);
void path_cache_drop(const std::string& key);

// The layer created, deleted or renamed the host entry `host` (either end of a rename): drops
// every entry whose host folder goes through a name of the same folder equal to its name
// ignoring case.
void path_cache_forget(const std::string& host);

// Entries held (for tests).
size_t path_cache_size();
// Largest number of entries kept before the cache is cleared.
constexpr size_t kPathCacheEntries = 1024;

} // namespace winlayer
