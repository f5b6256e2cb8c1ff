// Detection ahead of a folder walk. A pool of threads walks the same folder in the walk's
// order and runs the engine's synchronous detection of the next files, each on a read handle
// of its own, at most a window of files ahead of the caller. The caller's thread still walks,
// reports, asks, counts and acts on every object in order; for the first detection pass of a
// file it takes the finished result, and the read handle the detection ran on, instead of
// opening the file and asking the engine again. A file that changed since, a result that
// failed, or one not reached yet is opened and detected by the caller as before, so the results
// and their order are those of a walk on one thread. The hand-off wakes the threads in batches
// (when the first file no thread took is half a window ahead of the caller) and the listing
// when a batch of names left, not once per file.
#pragma once

#include "core/text.h"
#include "engine_access/engine_access.h"
#include "malware/malware.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace scancore {

class AnalysisSystem;

// A finished first detection pass of one file, and the read ("rb") handle it ran on: the
// holder owns the handle and closes it (0 once handed on).
struct AheadResult {
    MalwareInfo info{};
    uint32_t words[4] = {};
    EA_WORD file = 0;
};

class DetectionAhead {
public:
    // Walks `folder` (below it too when `recursive`), entries chosen by the walk's attribute
    // `mask`, with `threads` threads detecting at most `window` files ahead of what the caller
    // took; the listing keeps a bounded number of names further ahead.
    DetectionAhead(AnalysisSystem& session, const Text& folder, bool recursive, uint32_t mask,
                   unsigned threads, size_t window);
    ~DetectionAhead();
    DetectionAhead(const DetectionAhead&) = delete;
    DetectionAhead& operator=(const DetectionAhead&) = delete;

    // The caller reached `path` (UTF-8, as the walk gave it): true with the result and its
    // handle when its detection finished (one under way is waited for) and the file is as it
    // was then. Files of the window before it are dropped: the walk went past them.
    bool Take(const Text& path, AheadResult& out);

    // The number of threads a session's option asks for: 0 (the default) the processors of
    // the machine, 1 none (the caller detects every file itself), at most 64.
    static unsigned ThreadsFor(int32_t option);

private:
    enum class State { Queued, Running, Done, Failed };
    struct Slot {
        Text path;
        State state = State::Queued;
        AheadResult result;
        uint64_t size = 0, written = 0; // of the file as it was detected
    };

    void Produce(Text folder, bool recursive, uint32_t mask);
    bool Walk(const Text& folder, bool recursive, uint32_t mask);
    bool Push(const Text& path);
    bool Ready() const; // a queued file inside the window (lock held)
    void Work();
    void Stop(); // ends the listing and the threads and waits for them
    void Detect(Slot& slot);
    void Drop(Slot& slot); // closes a handle nobody took
    void WakeWorkers();    // lock held: a batch of files is ready and a thread is idle
    void WakeListing();    // lock held: a batch of names left

    AnalysisSystem& session_;
    size_t window_;
    std::mutex mu_;
    // One waiter kind each, so that a change wakes only who waits for it: the threads for
    // queued files, the listing for room in the window, the caller for the result it waits on.
    std::condition_variable queuedOrEnd_, room_, finished_;
    uint64_t awaited_ = UINT64_MAX;             // the slot the caller waits on
    std::map<uint64_t, Slot> slots_;            // by walk order
    std::unordered_map<Text, uint64_t> byPath_; // folded path to its slot
    std::unordered_set<Text> passed_;           // folded paths the caller reached first
    std::deque<uint64_t> queued_;
    uint64_t next_ = 0;
    uint64_t base_ = 0; // the first slot the caller has not gone past: the window starts here
    unsigned idle_ = 0; // threads waiting for a file
    bool listingWaits_ = false; // the listing waits for room
    bool producing_ = true, stopping_ = false;
    std::thread producer_;
    std::vector<std::thread> workers_;
};

} // namespace scancore
