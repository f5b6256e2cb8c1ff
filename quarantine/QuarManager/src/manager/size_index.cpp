/*
 * Keeps two maps in step under one mutex: by_date_ holds the entries in date order, and date_of_
 * gives the date that completes an identifier's key in by_date_. Entries leave singly through
 * EraseLocked, which also lowers total_, or all at once through Clear. Entries returned by the two
 * Take methods are already out of the index.
 */
#include "size_index.h"

namespace qmanager {

// The length is passed because an identifier may contain zero bytes.
std::string StoreSizeIndex::IdKey(const UUID& id) {
    return std::string(reinterpret_cast<const char*>(&id), sizeof(UUID));
}

// Call with lock_ held. date_of_ goes first, since the key is read from the entry that
// by_date_.erase destroys. The subtraction is capped so that total_ stops at 0 instead of
// wrapping.
void StoreSizeIndex::EraseLocked(std::map<Key, SizeEntry>::iterator it) {
    total_ -= it->second.size < total_ ? it->second.size : total_;
    date_of_.erase(it->first.second);
    by_date_.erase(it);
}

void StoreSizeIndex::Add(const SizeEntry& e) {
    std::lock_guard<std::mutex> g(lock_);
    std::string k = IdKey(e.id);
    auto old = date_of_.find(k);
    if (old != date_of_.end()) {
        auto it = by_date_.find({old->second, k});
        if (it != by_date_.end())
            EraseLocked(it);
    }
    by_date_[{e.date, k}] = e;
    date_of_[k] = e.date;
    total_ += e.size;
}

bool StoreSizeIndex::Remove(const UUID& id) {
    std::lock_guard<std::mutex> g(lock_);
    std::string k = IdKey(id);
    auto d = date_of_.find(k);
    if (d == date_of_.end())
        return false;
    auto it = by_date_.find({d->second, k});
    if (it == by_date_.end()) {
        date_of_.erase(d);
        return false;
    }
    EraseLocked(it);
    return true;
}

std::vector<SizeEntry> StoreSizeIndex::TakeOldestBySize(uint64_t amount) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<SizeEntry> out;
    uint64_t taken = 0;
    while (!by_date_.empty() && taken < amount) {
        auto it = by_date_.begin();
        // The entry that reaches `amount` is still taken: for 100 with sizes 60, 60 and 10, the
        // first two go.
        taken += it->second.size;
        out.push_back(it->second);
        EraseLocked(it);
    }
    return out;
}

std::vector<SizeEntry> StoreSizeIndex::TakeOlderThan(uint64_t date) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<SizeEntry> out;
    while (!by_date_.empty() && by_date_.begin()->first.first < date) {
        auto it = by_date_.begin();
        out.push_back(it->second);
        EraseLocked(it);
    }
    return out;
}

uint64_t StoreSizeIndex::Total() {
    std::lock_guard<std::mutex> g(lock_);
    return total_;
}

size_t StoreSizeIndex::Count() {
    std::lock_guard<std::mutex> g(lock_);
    return by_date_.size();
}

void StoreSizeIndex::Clear() {
    std::lock_guard<std::mutex> g(lock_);
    by_date_.clear();
    date_of_.clear();
    total_ = 0;
}

} // namespace qmanager
