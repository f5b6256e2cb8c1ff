// The last error of a subsystem handle, kept per calling thread as the system keeps a thread's
// last error: a call on one thread never changes what another thread reads back.
#pragma once

#include <mutex>
#include <thread>
#include <unordered_map>

namespace vrx {

class ThreadError {
public:
    ThreadError& operator=(int error) {
        std::lock_guard<std::mutex> lock(mu_);
        errors_[std::this_thread::get_id()] = error;
        return *this;
    }
    int load() const {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = errors_.find(std::this_thread::get_id());
        return it == errors_.end() ? 0 : it->second;
    }
    operator int() const { return load(); }

private:
    mutable std::mutex mu_;
    std::unordered_map<std::thread::id, int> errors_;
};

} // namespace vrx
