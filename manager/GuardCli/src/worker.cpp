// Threads that can be asked to stop.
#include "worker.h"

#include <memory>

namespace guardcli {

// Carries the token and body into the new thread, which owns and deletes it once started.
struct Worker::Start_ {
    StopToken token;
    std::function<void(StopToken)> body;
};

Worker::~Worker() {
    Stop(100);
}

bool Worker::Start(std::function<void(StopToken)> body) {
    if (Running())
        return false;
    // Running() was false, so a thread still held here has ended and its handles can be closed
    // before being replaced.
    Forget(true);
    // Manual reset keeps the event signalled once set, so each later Pause or Stopped sees it.
    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!stop_)
        return false;
    auto* start = new Start_{StopToken{stop_}, std::move(body)};
    thread_ = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            std::unique_ptr<Start_> s(static_cast<Start_*>(p));
            s->body(s->token);
            return 0;
        },
        start, 0, nullptr);
    // No thread took ownership, so `start` and the event are released here.
    if (!thread_) {
        delete start;
        CloseHandle(stop_);
        stop_ = nullptr;
        return false;
    }
    return true;
}

bool Worker::Running() const {
    return thread_ && WaitForSingleObject(thread_, 0) == WAIT_TIMEOUT;
}

void Worker::Stop(DWORD ms) {
    if (!thread_)
        return;
    SetEvent(stop_);
    // Afterwards Running() is false even if the thread outlived the wait.
    Forget(WaitForSingleObject(thread_, ms) == WAIT_OBJECT_0);
}

bool Worker::Join(DWORD ms) {
    if (!thread_)
        return true;
    // Unlike Stop, a timeout keeps the handles, so Join can be tried again.
    if (WaitForSingleObject(thread_, ms) != WAIT_OBJECT_0)
        return false;
    Forget(true);
    return true;
}

void Worker::Forget(bool ended) {
    if (thread_)
        CloseHandle(thread_);
    // A thread still running keeps waiting on its stop event: it stays open for it.
    if (stop_ && ended)
        CloseHandle(stop_);
    thread_ = nullptr;
    stop_ = nullptr;
}

} // namespace guardcli
