// The settings store object: creation with zeroed records and its lock, destruction.
#include "store.h"

#include "defaults.h"

#include <cstring>
#include <new>

namespace cfgstore {

// Fixed blocks of the job, general and module sections stay; further jobs go whole, blocks
// included.
void Config::ClearLists() {
    furtherJobs.clear();
    job.ClearLists();
    general.ClearLists();
    for (auto& m : modules)
        m.ClearLists();
}

SettingsStore::SettingsStore() {
    // Sizing comes first because item lookup refuses anything beyond a block's bytes.
    SizeBlocks(cur_);
    for (uint32_t s = kFirstModule; s <= kLastModule; ++s)
        SizeModule(copies_[s - kFirstModule], s);
    lock_ = CreateMutexA(nullptr, FALSE, nullptr);
    // The destructor does not run after this throw.
    if (!lock_)
        throw std::bad_alloc();
}

SettingsStore::~SettingsStore() {
    if (lock_)
        CloseHandle(lock_);
}

bool IsListData(const void* p) {
    if (!p)
        return false;
    // Needs 8 readable bytes at p; copying avoids any alignment demand.
    uint32_t tags[2];
    std::memcpy(tags, p, sizeof tags);
    return tags[0] == StringListData::kTag0 && tags[1] == StringListData::kTag1;
}

bool HasListTags(const void* p) {
    if (!IsListData(p))
        return false;
    // The third tag is read only once the first two match.
    uint32_t tags[3];
    std::memcpy(tags, p, sizeof tags);
    return tags[2] == StringListData::kTag2;
}

} // namespace cfgstore
