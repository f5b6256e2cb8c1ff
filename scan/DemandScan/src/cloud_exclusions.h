// The cloud exclusions of the settings store (section 1, item 0x4E001): 272-byte records of a
// time, a kind (1 or 2) and a name. Records older than 30 days are dropped at every write.
#pragma once

#include "common/cfgstore_mod.h"

#include <cstdint>
#include <string>
#include <vector>

namespace demandscan {

struct CloudExclusion {
    uint64_t time; // FILETIME
    uint32_t kind;
    char name[260];
};
static_assert(sizeof(CloudExclusion) == 272);

inline constexpr uint64_t kCloudExclusionLifetime = 30ull * 86400 * 10000000; // 100 ns units

// The names of the records of that kind, as the store holds them.
std::vector<std::string> CloudExclusionNames(CFGSTORE_HANDLE store, uint32_t kind);
// Keeps the records of `records` not older than the lifetime at `now` and, unless purging,
// appends `added` when no kept record has exactly its name.
std::vector<CloudExclusion> MergeCloudExclusions(const std::vector<CloudExclusion>& records,
                                                 const CloudExclusion* added, uint64_t now);
// Reads the installed settings, merges, writes and saves; true when the write succeeded.
bool EstablecerNuevaExclusionNube(const CloudExclusion* added, bool purge);
bool PurgaElementosQTineNube();

} // namespace demandscan
