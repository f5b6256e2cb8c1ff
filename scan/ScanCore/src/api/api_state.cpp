#include "api/api_state.h"

namespace scancore::api {
namespace {

// Cleared when the table is destroyed at unload, so that a thread ending later leaves it be.
std::atomic<bool> g_tableAlive{false};

} // namespace

// Removes the thread's entry when the thread ends (the Windows layer announces no thread
// detach to DllMain, so the thread's own storage does it).
struct ThreadEntryGuard {
    DWORD threadId = 0;
    bool armed = false;
    ~ThreadEntryGuard() {
        if (armed && g_tableAlive)
            ThreadLastErrors::Instance().Forget(threadId);
    }
};

namespace {
thread_local ThreadEntryGuard t_entryGuard;
} // namespace

int32_t KeepSignificantCode(int32_t code) {
    return static_cast<uint32_t>(code) >= 0x10000000u ? code : 0;
}

ApiState& ApiState::Instance() {
    static ApiState state;
    return state;
}

int32_t ApiState::Initialize(uint32_t version) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const State now = state_;
    if (now != State::kLoaded && now != State::kReady)
        return ThreadLastErrors::Instance().ForThisThread();
    int32_t result = 0;
    if (version > static_cast<uint32_t>(kCurrentVersion)) {
        state_ = State::kLoaded;
        result = 4097;
    } else if (version >= kOldestVersion) {
        state_ = State::kReady;
    } else {
        state_ = State::kLoaded;
        result = 4096;
    }
    RecordApiResult(result);
    return result;
}

ThreadLastErrors& ThreadLastErrors::Instance() {
    static ThreadLastErrors table;
    return table;
}

ThreadLastErrors::ThreadLastErrors() {
    ApiState::Instance(); // the API lock outlives the table
    g_tableAlive = true;
}

ThreadLastErrors::~ThreadLastErrors() {
    g_tableAlive = false;
}

void ThreadLastErrors::Record(int32_t code) {
    const int32_t kept = KeepSignificantCode(code);
    const DWORD self = GetCurrentThreadId();
    std::lock_guard<std::recursive_mutex> hold(ApiState::Instance().Lock());
    lastOfAny_ = kept;
    try {
        byThread_[self] = kept;
        t_entryGuard.threadId = self;
        t_entryGuard.armed = true;
    } catch (...) {
        // Out of memory: the thread reads the last code of any thread instead.
    }
}

int32_t ThreadLastErrors::ForThisThread() {
    const DWORD self = GetCurrentThreadId();
    std::lock_guard<std::recursive_mutex> hold(ApiState::Instance().Lock());
    auto it = byThread_.find(self);
    return it != byThread_.end() ? it->second : lastOfAny_;
}

bool ThreadLastErrors::HasEntry(DWORD threadId) {
    std::lock_guard<std::recursive_mutex> hold(ApiState::Instance().Lock());
    return byThread_.count(threadId) != 0;
}

size_t ThreadLastErrors::EntryCount() {
    std::lock_guard<std::recursive_mutex> hold(ApiState::Instance().Lock());
    return byThread_.size();
}

void ThreadLastErrors::Forget(DWORD threadId) {
    std::lock_guard<std::recursive_mutex> hold(ApiState::Instance().Lock());
    byThread_.erase(threadId);
}

} // namespace scancore::api
