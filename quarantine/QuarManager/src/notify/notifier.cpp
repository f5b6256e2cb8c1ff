/*
 * Spreads change records to the callbacks and hooks of the process serving a store. Send passes a
 * record to the connection; in the serving process OnConnectionMessage copies it into a queue and
 * sets server_event, and the dispatcher thread hands it to OnRecord and then to the callbacks
 * registered for its kind. A second thread calls OnTimer periodically. Start and Stop are counted,
 * and the last Stop ends both. The threads hold Shared by shared_ptr, so one that outlives its
 * bounded join still has valid state, while a cleared owner keeps it from the hooks.
 */
#include "notifier.h"

#include "test_times.h"
#include "utilities.h"

#include "platform/win32.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace qnotify {
namespace {

constexpr int kUnexpected = static_cast<int>(0x8000FFFFu);
constexpr DWORD kJoinBoundMs = 5000;
constexpr uint32_t kListKinds[] = {kSaved, kRemoved, kRestored, kStoreSize};

// Gives the index into Shared::lists, or -1 for a kind without callbacks. kSettingChanged is such
// a kind: it is known, but reaches only OnRecord.
int ListOf(uint32_t kind) {
    for (int i = 0; i < 4; ++i)
        if (kListKinds[i] == kind)
            return i;
    return -1;
}

bool KnownKind(uint32_t kind) {
    return ListOf(kind) >= 0 || kind == kSettingChanged;
}

// A thread with an end event, so that it can be joined with a bound.
struct Worker {
    std::thread thread;
    HANDLE done = nullptr;
    template <class F> bool Start(F body) {
        done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!done)
            return false;
        // The thread gets its own copy of the handle, because Join clears the member while a late
        // thread may still have to set the event.
        HANDLE d = done;
        try {
            thread = std::thread([body, d] {
                // An exception leaving a thread function would terminate the process.
                try {
                    body();
                } catch (...) {
                }
                SetEvent(d);
            });
        } catch (...) {
            CloseHandle(done);
            done = nullptr;
            return false;
        }
        return true;
    }
    // True when the thread ended (or never ran).
    bool Join() {
        if (!thread.joinable())
            return true;
        // A thread cannot wait for its own end: if a callback makes the last Stop, this runs the
        // full 5000 ms and then detaches the dispatcher.
        bool ended = WaitForSingleObject(done, kJoinBoundMs) == WAIT_OBJECT_0;
        if (ended) {
            thread.join();
            CloseHandle(done);
        } else {
            thread.detach(); // it ends by itself; its event stays with it
        }
        done = nullptr;
        return ended;
    }
};

} // namespace

std::string StoreKey(const std::string& folder) {
    uint8_t d[16] = {};
    // The terminating zero is hashed too, and the folder is taken as spelled. Processes must pass
    // the identical string, or their keys differ and they never meet.
    if (qelement::ComputeMD5(folder.c_str(), folder.size() + 1, d) != 0)
        return {};
    uint64_t a = 0, b = 0;
    memcpy(&a, d, 8);
    memcpy(&b, d + 8, 8);
    char out[40];
    // Each half is a little-endian number: digest bytes 01 02 up to 08 print as 0807060504030201.
    // Padding is to 8 digits only, so the key has 16 to 32 digits.
    snprintf(out, sizeof(out), "%08llX%08llX", static_cast<unsigned long long>(a),
             static_cast<unsigned long long>(b));
    return out;
}

// One callback and context pair in a list; `count` is how many Register calls still await their
// Unregister.
struct Entry {
    Callback callback;
    void* context;
    uint32_t count;
};

// What the notifier shares with its threads.
struct QuarantineNotifier::Shared {
    std::mutex registry_lock;
    std::vector<Entry> lists[4];
    std::mutex queue_lock;
    std::deque<std::unique_ptr<MgcNotification>> queue_a, queue_b;
    HANDLE server_event = nullptr; // auto-reset: records are waiting
    // The hooks' owner, cleared (under hook_lock) once the notifier stops its threads.
    std::mutex hook_lock;
    QuarantineNotifier* owner = nullptr;
    // Per run.
    HANDLE stop_event = nullptr; // manual-reset
    Worker dispatcher, timer;

    // queue_a, the saved records, is emptied before queue_b, so arrival order holds only within a
    // queue: a removal queued before a save is dispatched after it.
    std::unique_ptr<MgcNotification> Next() {
        std::lock_guard<std::mutex> g(queue_lock);
        auto& q = !queue_a.empty() ? queue_a : queue_b;
        if (q.empty())
            return nullptr;
        auto r = std::move(q.front());
        q.pop_front();
        return r;
    }

    void Dispatch(const MgcNotification& r) {
        {
            // OnRecord and OnTimer both run under hook_lock, so they never overlap, and clearing
            // the owner waits for a hook in progress.
            std::lock_guard<std::mutex> g(hook_lock);
            if (owner)
                try {
                    owner->OnRecord(r);
                } catch (...) {
                }
        }
        int list = ListOf(r.kind);
        if (list < 0)
            return;
        // Callbacks are called from a copy, without registry_lock, so they may themselves call
        // Register or Unregister. A pair added meanwhile first sees the next record.
        std::vector<Entry> copy;
        {
            std::lock_guard<std::mutex> g(registry_lock);
            copy = lists[list];
        }
        for (const Entry& e : copy) {
            {
                // A pair unregistered meanwhile is not called again.
                std::lock_guard<std::mutex> g(registry_lock);
                bool still = false;
                for (const Entry& l : lists[list])
                    still = still || (l.callback == e.callback && l.context == e.context);
                if (!still)
                    continue;
            }
            try {
                e.callback(&r, e.context);
            } catch (...) {
            }
        }
    }
};

QuarantineNotifier::QuarantineNotifier(const std::string& storeFolder)
    : key_(StoreKey(storeFolder)), shared_(std::make_shared<Shared>()) {
    shared_->server_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    shared_->owner = this;
    connection_ = std::make_unique<ManagerConnection>(key_);
    connection_->SetReceiver(&QuarantineNotifier::OnConnectionMessage, this);
}

// A derived object's own part is already destroyed here, so one that supplies hooks has to call
// Shutdown in its own destructor. The second Shutdown then finds starts_ at 0. The connection goes
// before the other members, since its receiver context is a raw `this`.
QuarantineNotifier::~QuarantineNotifier() {
    Shutdown();
    connection_.reset();
    std::lock_guard<std::mutex> g(shared_->hook_lock);
    shared_->owner = nullptr;
}

bool QuarantineNotifier::Serving() const {
    return connection_ && connection_->Serving();
}

// Runs on an RPC thread or on the sender's own, under the connection's locks, so it only copies
// and queues. Messages of another kind or size are dropped with 0.
int QuarantineNotifier::OnConnectionMessage(int kind, const void* data, uint32_t size,
                                            void* context) {
    if (kind != kMessageRecord || size != kRecordSize || !data || !context)
        return 0;
    auto* self = static_cast<QuarantineNotifier*>(context);
    auto copy = std::make_unique<MgcNotification>();
    memcpy(copy.get(), data, kRecordSize);
    if (!KnownKind(copy->kind))
        return 0; // a kind nobody handles is dropped
    Shared& s = *self->shared_;
    {
        std::lock_guard<std::mutex> g(s.queue_lock);
        (copy->kind == kSaved ? s.queue_a : s.queue_b).push_back(std::move(copy));
    }
    SetEvent(s.server_event);
    return 0;
}

int QuarantineNotifier::Start(uint32_t hours) {
    try {
        std::lock_guard<std::mutex> g(lock_);
        // A repeated start is counted although it answers kUnexpected, so it needs its own Stop. A
        // start that fails below is not counted.
        if (starts_ > 0) {
            ++starts_;
            return kUnexpected;
        }
        // The server first, so that a process refused the store changes nothing.
        if (int r = connection_->StartServer())
            return r;
        if (int r = OnServicesStart()) {
            connection_->StopServer();
            return r;
        }
        std::shared_ptr<Shared> s = shared_;
        s->stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // The threads use this copy of the handle, because StopThreads clears the member while one
        // of them may still be running.
        HANDLE stop = s->stop_event;
        bool started = stop && s->dispatcher.Start([s, stop] {
            for (;;) {
                // stop comes first, as the lowest signalled index wins when both are set.
                HANDLE both[2] = {stop, s->server_event};
                DWORD w = WaitForMultipleObjects(2, both, FALSE, INFINITE);
                if (w != WAIT_OBJECT_0 + 1)
                    return;
                // server_event is auto-reset, so one wake may stand for several records and the
                // queues are drained. Checking stop for each record keeps a long backlog from
                // delaying the end.
                while (auto r = s->Next()) {
                    if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0)
                        return;
                    s->Dispatch(*r);
                }
            }
        });
        if (!started) {
            DWORD e = GetLastError();
            if (stop)
                CloseHandle(stop);
            s->stop_event = nullptr;
            connection_->StopServer();
            return e ? static_cast<int>(e) : kUnexpected;
        }
        starts_ = 1;
        // 24 hours give 86400000 ms. The timer's period is a signed 32-bit number, so 596 hours
        // still fit, while 597 or more, like 0, leave the notifier without a timer.
        uint64_t period = TestTime("timer", uint64_t{hours} * 3600000);
        if (period > 0 && period <= 0x7FFFFFFF) {
            HANDLE timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
            LARGE_INTEGER due{};
            // Negative means relative, in units of 100 ns: one hour is -36000000000. The first
            // OnTimer therefore comes after a full period, not at once.
            due.QuadPart = -static_cast<LONGLONG>(period) * 10000;
            if (timer &&
                SetWaitableTimer(timer, &due, static_cast<LONG>(period), nullptr, nullptr, FALSE)) {
                // Once started, the thread owns the timer handle and closes it on leaving its
                // loop; otherwise it is closed here. A timer that cannot be set up does not fail
                // Start.
                if (!s->timer.Start([s, stop, timer] {
                        for (;;) {
                            HANDLE both[2] = {stop, timer};
                            if (WaitForMultipleObjects(2, both, FALSE, INFINITE) !=
                                WAIT_OBJECT_0 + 1)
                                break;
                            std::lock_guard<std::mutex> h(s->hook_lock);
                            if (s->owner)
                                try {
                                    s->owner->OnTimer();
                                } catch (...) {
                                }
                        }
                        CancelWaitableTimer(timer);
                        CloseHandle(timer);
                    }))
                    CloseHandle(timer);
            } else if (timer) {
                CloseHandle(timer);
            }
        }
        return 0;
    } catch (...) {
        return kUnexpected;
    }
}

void QuarantineNotifier::StopThreads() {
    Shared& s = *shared_;
    if (!s.stop_event)
        return;
    SetEvent(s.stop_event);
    // Both threads are joined, whatever the first answers.
    bool dispatcher_ended = s.dispatcher.Join();
    bool timer_ended = s.timer.Join();
    bool ended = dispatcher_ended && timer_ended;
    // A thread that did not end keeps the event: it is set, and the thread ends on waking.
    if (ended)
        CloseHandle(s.stop_event);
    s.stop_event = nullptr;
}

int QuarantineNotifier::Stop() {
    try {
        std::lock_guard<std::mutex> g(lock_);
        // Two Starts need two Stops, and the first of them answers FALSE. With no Start at all
        // this still runs through, so OnServicesStop must bear a stop without a start.
        if (starts_ > 0 && --starts_ > 0) {
            SetLastError(static_cast<DWORD>(kUnexpected));
            return FALSE;
        }
        // Records that arrive after the threads have ended stay queued in Shared, with
        // server_event set, for the dispatcher of a later Start.
        StopThreads();
        connection_->StopServer();
        OnServicesStop();
        SetLastError(0);
        return TRUE;
    } catch (...) {
        SetLastError(static_cast<DWORD>(kUnexpected));
        return FALSE;
    }
}

// Ends the services whatever the count. The owner is set only in the constructor, so a Start after
// this runs without OnRecord and OnTimer.
void QuarantineNotifier::Shutdown() {
    std::lock_guard<std::mutex> g(lock_);
    if (starts_ > 0) {
        starts_ = 0;
        StopThreads();
        connection_->StopServer();
        OnServicesStop();
    }
    // The hooks are the derived object's: none runs once it is going.
    std::lock_guard<std::mutex> h(shared_->hook_lock);
    // Waits for a hook still running in a thread that StopThreads gave up on. A hook must
    // therefore not call Shutdown, which would wait for itself.
    shared_->owner = nullptr;
}

// `mask` may combine kinds: 3 enters the pair in the saved and removed lists, each with its own
// count. Bits without a list are ignored.
int QuarantineNotifier::Register(uint32_t mask, Callback callback, void* context) {
    std::lock_guard<std::mutex> g(shared_->registry_lock);
    for (int i = 0; i < 4; ++i) {
        if (!(mask & kListKinds[i]))
            continue;
        bool found = false;
        for (Entry& e : shared_->lists[i])
            if (e.callback == callback && e.context == context) {
                ++e.count;
                found = true;
            }
        if (!found)
            shared_->lists[i].push_back({callback, context, 1});
    }
    return 0;
}

// Does not wait for a call already under way on the dispatcher, so `context` must stay valid until
// that call has returned.
int QuarantineNotifier::Unregister(uint32_t mask, Callback callback, void* context) {
    std::lock_guard<std::mutex> g(shared_->registry_lock);
    for (int i = 0; i < 4; ++i) {
        if (!(mask & kListKinds[i]))
            continue;
        auto& l = shared_->lists[i];
        for (auto it = l.begin(); it != l.end(); ++it)
            if (it->callback == callback && it->context == context) {
                // The pair stays until its count reaches 0. Leaving the loop at once matters,
                // because erase invalidates the iterator.
                if (--it->count == 0)
                    l.erase(it);
                break;
            }
    }
    return 0;
}

// Needs no Start: a process that does not serve the store sends as a client. In the serving
// process 0 means queued, not yet dispatched.
int QuarantineNotifier::Send(const MgcNotification& record) {
    try {
        return connection_->Send(kMessageRecord, &record, kRecordSize);
    } catch (...) {
        return kUnexpected;
    }
}

} // namespace qnotify
