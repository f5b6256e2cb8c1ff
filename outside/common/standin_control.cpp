// Test control shared by the stand-ins.
#include "standin_control.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <thread>

namespace standin {

// Finds or makes the entry. The text for the key is built when the entry is missing; a null name
// shares the entry of the empty name.
Controls::Entry& Controls::entry(const char* name) {
    std::string_view key = name ? name : "";
    auto it = entries_.find(key);
    if (it == entries_.end())
        it = entries_.try_emplace(std::string(key)).first;
    return it->second;
}

// Makes nothing, because the shared lock does not allow the map to change; enter falls through to
// the exclusive path on null.
Controls::Entry* Controls::find(const char* name) {
    auto it = entries_.find(std::string_view(name ? name : ""));
    return it == entries_.end() ? nullptr : &it->second;
}

Decision Controls::enter(const char* name) {
    // A first look without the lock; the flag is read again under it, since control changes it
    // while holding the lock exclusively. The count is atomic because several threads may add to
    // it under the shared lock.
    if (!armed_.load(std::memory_order_acquire)) {
        std::shared_lock<std::shared_mutex> lock(mu_);
        if (!armed_.load(std::memory_order_relaxed)) {
            if (Entry* e = find(name)) {
                e->calls.fetch_add(1, std::memory_order_relaxed);
                return {};
            }
        }
    }
    Decision d;
    long long delay = 0;
    {
        std::lock_guard<std::shared_mutex> lock(mu_);
        Entry& e = entry(name);
        e.calls.fetch_add(1, std::memory_order_relaxed);
        delay = e.delay_ms;
        // A forced failure goes before a set answer: with a fail count of 2 and an answer of 7,
        // two calls fail and the third answers 7.
        if (e.fail_next > 0) {
            e.fail_next--;
            d.fail = true;
        } else {
            d.answer = e.answer;
        }
    }
    if (delay > 0) // outside the lock: other exports keep answering meanwhile
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return d;
}

void Controls::record(const char* name, std::string text) {
    std::lock_guard<std::shared_mutex> lock(mu_);
    auto& records = entry(name).records;
    // Dropping the oldest before adding keeps at most kMaxRecords, and record number 0 then means
    // the oldest one left.
    if (records.size() >= kMaxRecords)
        records.pop_front();
    records.push_back(std::move(text));
}

std::optional<long long> Controls::setting(const char* name) const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = settings_.find(name ? name : "");
    if (it == settings_.end())
        return std::nullopt;
    return it->second;
}

int Controls::control(int command, const char* name, long long value, char* buffer, unsigned size) {
    try {
        std::lock_guard<std::shared_mutex> lock(mu_);
        if (command == STANDIN_RESET) {
            // Entries are cleared in place and not erased, so the map keeps its nodes.
            for (auto& [key, e] : entries_) {
                e.fail_next = 0;
                e.answer.reset();
                e.delay_ms = 0;
                e.calls = 0;
                e.records.clear();
            }
            settings_.clear();
            armed_ = false;
            return 0;
        }
        if (!name)
            return -1;
        Entry& e = entry(name);
        // Recomputes armed_ from all entries on every way out of the switch. It is declared after
        // the lock and so destroyed before it, which means the scan still runs under the exclusive
        // lock.
        struct Rearm {
            Controls& c;
            ~Rearm() {
                bool any = false;
                for (auto& [key, x] : c.entries_)
                    any = any || x.fail_next > 0 || x.answer || x.delay_ms > 0;
                c.armed_ = any;
            }
        } rearm{*this};
        switch (command) {
        case STANDIN_FAIL_NEXT:
            // A negative count becomes 0, which forces no failure.
            e.fail_next = std::max(0LL, value);
            return 0;
        case STANDIN_ANSWER:
            e.answer = value;
            return 0;
        case STANDIN_CLEAR:
            e.fail_next = 0;
            e.answer.reset();
            e.delay_ms = 0;
            return 0;
        case STANDIN_DELAY_MS:
            e.delay_ms = std::clamp(value, 0LL, kMaxDelayMs);
            return 0;
        case STANDIN_CALL_COUNT:
            // Capped so that a large count does not turn into a negative result, which would read
            // as an error.
            return static_cast<int>(std::min<long long>(e.calls.load(), INT32_MAX));
        case STANDIN_RECORD_COUNT:
            return static_cast<int>(e.records.size());
        case STANDIN_RECORD: {
            if (value < 0 || static_cast<size_t>(value) >= e.records.size())
                return -1;
            const std::string& text = e.records[static_cast<size_t>(value)];
            if (buffer && size > 0) {
                // One byte is left for the terminator: a text of 10 bytes with size 4 copies 3.
                // The result is still 10, so a caller can ask with a null buffer first and then
                // allocate 11.
                size_t n = std::min<size_t>(text.size(), size - 1);
                std::memcpy(buffer, text.data(), n);
                buffer[n] = '\0';
            }
            return static_cast<int>(std::min<size_t>(text.size(), INT32_MAX));
        }
        case STANDIN_SET:
            settings_[name] = value;
            return 0;
        case STANDIN_UNSET:
            settings_.erase(name);
            return 0;
        default:
            return -1;
        }
    } catch (...) {
        // No exception may cross the exported C function that forwards here, so a failed
        // allocation becomes -1.
        return -1;
    }
}

} // namespace standin
