// The service's in-memory index of the stored elements by date: what the size and age purges
// take from, oldest first. Keyed by (date, identifier), so elements saved in the same
// instant are all kept; removal is by identifier.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qmanager {

struct SizeEntry {
    UUID id{};
    uint64_t size = 0;
    uint64_t date = 0; // FILETIME
};

class StoreSizeIndex {
public:
    // An identifier already present is replaced.
    void Add(const SizeEntry& e);
    bool Remove(const UUID& id);
    // From the oldest on, while the sizes taken stay below `amount`.
    std::vector<SizeEntry> TakeOldestBySize(uint64_t amount);
    // Every entry dated before `date`, oldest first.
    std::vector<SizeEntry> TakeOlderThan(uint64_t date);
    uint64_t Total();
    size_t Count();
    void Clear();

private:
    using Key = std::pair<uint64_t, std::string>;
    static std::string IdKey(const UUID& id);
    void EraseLocked(std::map<Key, SizeEntry>::iterator it);

    std::mutex lock_;
    std::map<Key, SizeEntry> by_date_;
    std::map<std::string, uint64_t> date_of_;
    uint64_t total_ = 0;
};

} // namespace qmanager
