// A fixed-size table shared by the processes of one machine root: the file
// <root>/run/<name>.shm mapped shared, with a robust process-shared mutex and a futex word
// (woken on every change) at its head. The control manager's service records and the window table
// live in such areas; a record of a process that died is recognised by process_alive (objects.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace winlayer {

class SharedArea {
public:
    // The area `name` of the current machine root, `bytes` after the head (zero-filled when
    // new). Kept mapped per root and name for the process's life (mapped afresh when the file
    // was made again); null when the file cannot be made or mapped.
    static std::shared_ptr<SharedArea> open(const std::string& name, size_t bytes);
    ~SharedArea();
    void* data() const { return data_; }

    struct Head;

private:
    SharedArea() = default;
    friend class AreaLock;
    Head* head_ = nullptr;
    void* data_ = nullptr;
    size_t mapped_ = 0;
};

// Holds an area's lock (a holder that died is recovered) for its lifetime.
class AreaLock {
public:
    explicit AreaLock(SharedArea& area);
    ~AreaLock();
    AreaLock(const AreaLock&) = delete;
    AreaLock& operator=(const AreaLock&) = delete;
    // Wakes every process sleeping in wait() once the lock drops.
    void notify();
    // Drops the lock, sleeps until notify() or `ms` pass (at most `ms`), takes it again.
    void wait(int64_t ms);

private:
    SharedArea& area_;
    bool notify_ = false;
};

// Monotonic milliseconds.
int64_t monotonic_ms();

// Time-out of a test: WINLAYER_TEST_TIMES="<key>=<ms>,..." may shorten `normal_ms` for `key`,
// never lengthen it.
int64_t test_time(const char* key, int64_t normal_ms);

} // namespace winlayer
