// The results that wait for their mail container, the pending-objects count a run waits on, the
// open-container set and the per-run reset.
#include "session/session.h"

namespace scancore {

namespace {
// Also the answer of TakeNextQueued when no closed container has results left.
constexpr int kContainerNotOpen = 36880;
constexpr int kContainerAlreadyOpen = 36881;
} // namespace

PendingResultsStore::~PendingResultsStore() = default;

// Moves results left from an earlier closing back under the open container and drops the ready
// entry. A path is therefore either open or ready, not both, and TakeNextQueued cannot hand out
// results of a container that is open again.
int PendingResultsStore::OpenContainer(const Text& path) {
    std::lock_guard<std::mutex> hold(storeLock_);
    if (open_.count(path))
        return kContainerAlreadyOpen;
    std::vector<EngineJob*>& list = open_[path];
    auto ready = ready_.find(path);
    if (ready != ready_.end()) {
        list = std::move(ready->second);
        ready_.erase(ready);
    }
    return 0;
}

// Makes the queued results available to TakeNextQueued. The assignment overwrites nothing, since
// OpenContainer has removed any ready entry of this path.
int PendingResultsStore::CloseContainer(const Text& path) {
    std::lock_guard<std::mutex> hold(storeLock_);
    auto open = open_.find(path);
    if (open == open_.end())
        return kContainerNotOpen;
    // An empty list is not stored: TakeNextQueued calls back() on the first entry without testing
    // it.
    if (!open->second.empty())
        ready_[path] = std::move(open->second);
    open_.erase(open);
    return 0;
}

int PendingResultsStore::QueueUnderContainer(const Text& path, EngineJob* job) {
    std::lock_guard<std::mutex> hold(storeLock_);
    auto open = open_.find(path);
    if (open == open_.end())
        return kContainerNotOpen;
    open->second.push_back(job);
    return 0;
}

// Takes from the end of the list, so jobs queued as A, B, C come out as C, B, A. The job pointer
// is written only when 0 is returned.
int PendingResultsStore::TakeNextQueued(EngineJob** job) {
    std::lock_guard<std::mutex> hold(storeLock_);
    if (ready_.empty())
        return kContainerNotOpen;
    auto first = ready_.begin();
    *job = first->second.back();
    first->second.pop_back();
    if (first->second.empty())
        ready_.erase(first);
    return 0;
}

// Only the step from 0 to 1 resets the event. Count and event change under one lock, so a
// concurrent EndPending cannot leave the event set while an object is pending.
void AnalysisSystem::BeginPending() {
    std::lock_guard<std::mutex> hold(pendingLock_);
    if (pendingCount_++ == 0)
        ResetEvent(pendingEvent_);
}

// Must pair with one BeginPending. With two objects pending, the first call gives 1 and leaves
// waiters blocked, the second gives 0 and releases them.
void AnalysisSystem::EndPending() {
    std::lock_guard<std::mutex> hold(pendingLock_);
    if (--pendingCount_ == 0)
        SetEvent(pendingEvent_);
}

void AnalysisSystem::WaitPending() {
    // Waits without pendingLock_, because EndPending needs that lock to set the event.
    WaitForSingleObject(pendingEvent_, INFINITE);
}

// Expects no BeginPending to be outstanding: a late EndPending would take the count from 0 to -1,
// and the next BeginPending would then not reset the event.
void AnalysisSystem::ResetForRun() {
    {
        std::lock_guard<std::mutex> hold(pendingLock_);
        pendingCount_ = 0;
        SetEvent(pendingEvent_);
    }
    enumerationEnded_ = false;
}

bool AnalysisSystem::IsContainerOpen(const Text& name) {
    std::lock_guard<std::mutex> hold(containerLock_);
    return openContainers_.count(name) != 0;
}

void AnalysisSystem::AddOpenContainer(const Text& name) {
    std::lock_guard<std::mutex> hold(containerLock_);
    openContainers_.insert(name);
}

void AnalysisSystem::ClearOpenContainers() {
    std::lock_guard<std::mutex> hold(containerLock_);
    openContainers_.clear();
}

} // namespace scancore
