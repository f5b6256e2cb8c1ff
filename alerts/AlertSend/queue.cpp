/*
 * Takes alerts from any number of posting threads and sends them one after another on a single
 * worker thread. queue_post copies the alert into a Record and appends it under mu, and work takes
 * records from the front and sends them with mu released. The record and byte limits come from the
 * settings, and an alert over a limit is dropped while the poster still gets 0. Starts and
 * finishes are counted under start_mu: the first start creates the worker, and the last finish
 * stops and joins it. Posting needs no prior start; such records wait for a worker.
 */
#include "queue.h"

#include "mapi.h"
#include "notes.h"
#include "settings.h"
#include "trace.h"
#include "wsock.h"

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace alertsend {
namespace {

using Text = std::optional<std::string>;

// Null and empty text become the same absent value, so the sender later sees a null pointer for
// either.
Text copy(const char* s) {
    if (!s || !*s)
        return std::nullopt;
    return std::string(s);
}

const char* view(const Text& t) {
    return t ? t->c_str() : nullptr;
}

// The texts are owned copies, so the poster may free its own at once. hook_context is kept only as
// a pointer and must stay valid until the alert has been sent.
struct Record {
    int mode = 0, flags = 0, p5 = 0;
    bool v2 = false;
    Text title, message, sender, p[4], p10, p11, p12;
    ALERT_PROGRESS_HOOK hook = nullptr;
    void* hook_context = nullptr;

    // Counted once when posted and again when taken out, so both results must match or
    // Queue::bytes drifts. A 10-byte title and a 200-byte message count as sizeof(Record) + 210.
    size_t bytes() const {
        size_t n = sizeof(Record);
        for (const Text* t :
             {&title, &message, &sender, &p[0], &p[1], &p[2], &p[3], &p10, &p11, &p12})
            n += t->has_value() ? (*t)->size() : 0;
        return n;
    }
    // The pointers refer to this record's strings, so the Alert must not outlive it.
    Alert alert() const {
        Alert a;
        a.mode = mode;
        a.flags = flags;
        a.p5 = p5;
        a.title = view(title);
        a.message = view(message);
        a.sender = view(sender);
        for (int i = 0; i < 4; ++i)
            a.p[i] = view(p[i]);
        a.hook = hook;
        a.hook_context = hook_context;
        a.p10 = view(p10);
        a.p11 = view(p11);
        a.p12 = view(p12);
        return a;
    }
};

// Lives from attach to detach: posts before any start and after a finish find it.
struct Queue {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<Record> fifo;
    size_t bytes = 0;
    // 0 means no limit of this kind; it applies only to posts that are not v2.
    unsigned limit = 0;
    size_t max_records = 0, max_bytes = 0;
    bool caps_read = false;
    // Remembers that the queue is already overflowing, so one run of drops is traced once.
    bool dropping = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{true};
    std::atomic<bool> unloading{false}; // the library is being unloaded: no FreeLibrary then
    std::mutex start_mu;                // serialises starts and finishes
    int starts = 0;
    std::thread worker;
};

Queue& q() {
    static Queue queue;
    return queue;
}

// The caller holds mu. A configured 0 leaves the earlier limit in place.
void read_caps(Queue& s) {
    const Settings st = read_settings();
    if (st.max_alert_in_queue != 0)
        s.limit = st.max_alert_in_queue;
    s.max_records = st.queue_max_records;
    s.max_bytes = st.queue_max_bytes;
    s.caps_read = true;
}

void work() {
    Queue& s = q();
    // The worker keeps the socket library bound while it runs: each of its sends then finds
    // the functions bound instead of looking up sixteen names again.
    const bool sockets_held = wsock_bind() != 14;
    for (;;) {
        std::unique_lock<std::mutex> lock(s.mu);
        s.wake.wait_for(lock, std::chrono::milliseconds(worker_wait_ms()),
                        [&] { return s.stop.load() || !s.fifo.empty(); });
        // Stopping does not drain the queue: remaining records stay for a later start, or until
        // queue_shutdown clears them.
        if (s.stop)
            break;
        bool leave = false;
        std::optional<Settings> settings; // one read serves every record of this wake-up
        while (!s.fifo.empty()) {
            Record r = std::move(s.fifo.front());
            s.fifo.pop_front();
            s.bytes -= r.bytes();
            // Sending may be slow, so posters must be able to lock mu meanwhile.
            lock.unlock();
            // An exception that left the thread function would end the process; here it costs only
            // this alert.
            try {
                if (!settings)
                    settings = read_settings();
                Alert a = r.alert();
                a.settings = &*settings;
                if (r.hook)
                    send_v2(a);
                else
                    send_v1(a);
            } catch (...) {
                trace("Excepcion capturada");
            }
            lock.lock();
            if (s.stop) {
                leave = true;
                break;
            }
        }
        if (leave)
            break;
    }
    try {
        if (!s.unloading)
            mapi_shutdown(); // the worker owns the long-lived MAPI sessions
    } catch (...) {
    }
    if (sockets_held && !s.unloading)
        wsock_release();
    s.ended = true;
}

} // namespace

int queue_start() {
    Queue& s = q();
    std::lock_guard<std::mutex> start(s.start_mu);
    if (s.starts > 0) {
        ++s.starts;
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(s.mu);
        read_caps(s);
    }
    s.stop = false;
    s.ended = false;
    try {
        // No earlier worker can still be joinable here, because starts returns to 0 only together
        // with a join.
        s.worker = std::thread(work);
    } catch (...) {
        s.ended = true;
        return 1;
    }
    s.starts = 1;
    return 0;
}

int queue_finish() {
    Queue& s = q();
    std::lock_guard<std::mutex> start(s.start_mu);
    if (s.starts == 0) {
        notes_close_global();
        return 0;
    }
    if (--s.starts > 0)
        return 0;
    {
        // Setting stop under mu keeps it from falling between the worker's check and its sleep,
        // where the wake-up would be lost.
        std::lock_guard<std::mutex> lock(s.mu);
        s.stop = true;
    }
    s.wake.notify_all();
    // mu must be free here, since the worker needs it to finish.
    if (s.worker.joinable())
        s.worker.join();
    notes_close_global(); // the session a mode-16 post opened
    return 0;
}

int queue_post(const Alert& a, bool v2) {
    Record r;
    r.mode = a.mode;
    r.flags = a.flags;
    r.p5 = v2 ? 0 : a.p5;
    r.v2 = v2;
    r.title = copy(a.title);
    r.message = copy(a.message);
    r.sender = v2 ? copy(a.sender) : std::nullopt;
    for (int i = 0; i < 4; ++i)
        r.p[i] = copy(a.p[i]);
    r.hook = v2 ? a.hook : nullptr;
    r.hook_context = v2 ? a.hook_context : nullptr;
    r.p10 = copy(a.p10);
    r.p11 = copy(a.p11);
    r.p12 = copy(a.p12);
    // Measured before the record is moved into the queue.
    const size_t size = r.bytes();
    Queue& s = q();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (!s.caps_read)
            read_caps(s);
        if (!v2 && s.limit > 0 && s.fifo.size() >= s.limit)
            return 0;
        if (s.fifo.size() >= s.max_records || s.bytes + size > s.max_bytes) {
            if (!s.dropping)
                trace("cola llena: se descartan alertas");
            s.dropping = true;
            return 0;
        }
        s.dropping = false;
        s.fifo.push_back(std::move(r));
        s.bytes += size;
    }
    s.wake.notify_one();
    return 0;
}

// True does not mean that everything was sent: the worker removes a record before sending it.
bool queue_empty() {
    Queue& s = q();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.fifo.empty();
}

void queue_shutdown() {
    Queue& s = q();
    std::lock_guard<std::mutex> start(s.start_mu);
    // Set before stop, so that the worker sees it on its way out and skips releasing libraries.
    s.unloading = true;
    if (s.worker.joinable()) {
        {
            std::lock_guard<std::mutex> lock(s.mu);
            s.stop = true;
        }
        s.wake.notify_all();
        s.worker.join();
    }
    s.starts = 0;
    std::lock_guard<std::mutex> lock(s.mu);
    s.fifo.clear();
    s.bytes = 0;
}

} // namespace alertsend
