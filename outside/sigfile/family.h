// Pieces every analysis stand-in repeats: the live-handle registry (a handle that is null,
// freed or of another library is refused, never dereferenced) and the test-control gate.
#pragma once

#include "standin_control.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace vrx {

template <class T> class Handles {
public:
    // Takes ownership; the handle is the object's address.
    T* add(std::unique_ptr<T> object) {
        std::lock_guard<std::shared_mutex> lock(mu_);
        T* raw = object.get();
        live_[raw] = std::shared_ptr<T>(std::move(object));
        return raw;
    }
    // The live object behind a handle, kept alive while the caller holds the result.
    std::shared_ptr<T> find(const void* handle) const {
        std::shared_lock<std::shared_mutex> lock(mu_); // every call of every thread looks here
        auto it = live_.find(handle);
        return it == live_.end() ? nullptr : it->second;
    }
    bool remove(const void* handle) {
        std::shared_ptr<T> keep;
        std::lock_guard<std::shared_mutex> lock(mu_);
        auto it = live_.find(handle);
        if (it == live_.end())
            return false;
        keep = std::move(it->second);
        live_.erase(it);
        return true;
    }
    size_t count() const {
        std::shared_lock<std::shared_mutex> lock(mu_);
        return live_.size();
    }

private:
    mutable std::shared_mutex mu_;
    std::unordered_map<const void*, std::shared_ptr<T>> live_;
};

// The test control's decision for one call: a value to answer at once, or nothing.
template <class R> std::optional<R> gate(standin::Controls& c, const char* name, R failure) {
    standin::Decision d = c.enter(name);
    if (d.fail)
        return failure;
    if (d.answer) {
        if constexpr (std::is_pointer_v<R>)
            return reinterpret_cast<R>(static_cast<intptr_t>(*d.answer));
        else
            return static_cast<R>(*d.answer);
    }
    return std::nullopt;
}

// Hex of a pointer-sized word, for records.
inline std::string word(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

} // namespace vrx
