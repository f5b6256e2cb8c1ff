// A thread that can be asked to stop: its body waits on its StopToken instead of sleeping, and Stop
// signals it and waits with a bound. A thread that does not end in time is left running to process
// exit; its stop event is then kept open for it.
#pragma once

#include "platform/win32.h"

#include <functional>

namespace guardcli {

// What a body sees of its own thread: the stop event it was started with.
struct StopToken {
    HANDLE stop = nullptr;
    // Sleeps `ms` unless asked to stop; false when asked to stop.
    bool Pause(DWORD ms) const { return WaitForSingleObject(stop, ms) == WAIT_TIMEOUT; }
    bool Stopped() const { return !Pause(0); }
};

class Worker {
public:
    Worker() = default;
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the body unless a thread of this worker still runs; false when it cannot start.
    bool Start(std::function<void(StopToken)> body);
    // True while the thread runs.
    bool Running() const;
    // Asks the thread to stop and waits up to `ms`; then forgets it (running or not).
    void Stop(DWORD ms);
    // Waits up to `ms` for the thread to end by itself, then forgets it when it did.
    bool Join(DWORD ms);

private:
    struct Start_;
    void Forget(bool ended);
    HANDLE thread_ = nullptr;
    HANDLE stop_ = nullptr;
};

} // namespace guardcli
