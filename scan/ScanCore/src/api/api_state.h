// Process-wide state of the exported interface: the interface state under the API lock, and
// the last result each thread recorded (ScanCore_GetLastError without a session).
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace scancore::api {

// Interface versions: what this library is, and the oldest caller it serves.
inline constexpr int32_t kCurrentVersion = 104733;
inline constexpr uint32_t kOldestVersion = 104711;

enum class State : int32_t {
    kUnloaded = 1, // after the library is detached from the process
    kLoaded = 2,   // after attach, and after a refused version gate
    kReady = 3,    // after an accepted version gate
};

// code when it is at least 0x10000000 (unsigned), else 0.
int32_t KeepSignificantCode(int32_t code);

class ApiState {
public:
    static ApiState& Instance();
    void Attach() { state_ = State::kLoaded; }
    void Detach() { state_ = State::kUnloaded; }
    State Current() const { return state_; } // read without the lock
    bool IsReady() const { return state_ == State::kReady; }
    // The version gate of ScanCore_InitializeAPI; changes the state under the API lock.
    int32_t Initialize(uint32_t version);
    std::recursive_mutex& Lock() { return lock_; }

private:
    std::atomic<State> state_{State::kUnloaded};
    std::recursive_mutex lock_;
};

// Last significant code per Win32 thread id, and the last one of any thread. An entry lives
// as long as its thread: a per-thread guard removes it when the thread ends.
class ThreadLastErrors {
public:
    static ThreadLastErrors& Instance();
    ThreadLastErrors();
    ~ThreadLastErrors();
    // Under the API lock: the last of any thread and this thread's entry become
    // KeepSignificantCode(code). Never throws; a full memory keeps only the last of any.
    void Record(int32_t code);
    // This thread's entry, else the last code of any thread.
    int32_t ForThisThread();
    bool HasEntry(DWORD threadId);
    size_t EntryCount();

private:
    friend struct ThreadEntryGuard;
    void Forget(DWORD threadId);
    std::map<DWORD, int32_t> byThread_;
    int32_t lastOfAny_ = 0;
};

// RecordApiResult of the interface.
inline void RecordApiResult(int32_t code) {
    ThreadLastErrors::Instance().Record(code);
}

} // namespace scancore::api
