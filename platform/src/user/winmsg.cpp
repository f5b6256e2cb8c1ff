// Window messages: posting and sending within a process and between processes, registered
// messages, timers and the queue hooks of the window family (see windows.h).
//
// Between processes: every process with windows listens on the abstract Unix socket
// "winlayer-win-<pid>-<start time>". A sender connects, writes one request (kind, window,
// message, the two integers, copied data) and, for a send, waits for the reply while it
// serves the messages sent to its own thread. The listener puts a posted message on the
// window thread's queue; a sent one becomes a task run inside that thread's GetMessage /
// PeekMessage, which writes the reply. A receiver that dies closes the connection: 1400.
#include "controls.h"
#include "display/display.h"
#include "core/guard.h"
#include "msgqueue.h"
#include "core/objects.h"
#include "advapi/identity.h"
#include "wintable.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace winlayer {
namespace {

constexpr uint32_t kMagic = 0x574D5347; // "WMSG"
// Bounds what one message may carry, 1048576 bytes: remote() checks a WM_COPYDATA block and the
// reply length against it, and serve() checks the request length.
constexpr uint32_t kMaxPayload = 1u << 20;
constexpr int64_t kHungMs = 5000;
constexpr uint32_t kKindPost = 1, kKindSend = 2;

// Travels as raw bytes, so sender and receiver must agree on the exact layout. `data_len` bytes
// follow it. `lparam` crosses as a plain number; where it is an address in the sender, the
// receiver works on the data that follows instead.
struct Request {
    uint32_t magic;
    uint32_t kind;
    uint32_t hwnd;
    uint32_t message;
    uint64_t wparam;
    int64_t lparam;
    uint32_t flags;
    uint32_t data_len;
    uint64_t copy_data; // COPYDATASTRUCT::dwData
};

// Also sent as raw bytes. `data_len` is nonzero only for WM_GETTEXT, whose text follows the
// structure.
struct Reply {
    int64_t result;
    uint32_t status; // 0, or the error the sender reports
    uint32_t data_len;
};

// A stream socket may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed
// peer into an error return; without it SIGPIPE would end the process. With n == 0 it succeeds
// without a system call.
bool write_all(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Returns false on end of stream, on an error and when the socket's receive time-out expires. The
// buffer may then be partly filled.
bool read_all(int fd, void* p, size_t n) {
    char* c = static_cast<char*>(p);
    while (n > 0) {
        ssize_t r = recv(fd, c, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The leading zero byte selects the abstract namespace, where the length decides which bytes form
// the name. Pid 42 with start time 7 gives "winlayer-win-42-7", 17 characters, so 18 bytes count
// after the family field. The start time keeps a reused pid from leading to another process's
// socket.
sockaddr_un listener_address(int32_t pid, uint64_t start, socklen_t& len) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = "winlayer-win-" + std::to_string(pid) + "-" + std::to_string(start);
    a.sun_path[0] = '\0';
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

// When each thread of this process last looked at its queue (SMTO_ABORTIFHUNG).
std::mutex& pump_lock() {
    // Never freed, so the lock outlives static destruction; the detached listener thread may still
    // use it while the process exits.
    static auto* m = new std::mutex;
    return *m;
}
std::map<DWORD, int64_t>& pump_times() {
    static auto* m = new std::map<DWORD, int64_t>;
    return *m;
}

// Guarded by pump_lock(), like pump_times(). An entry is true between hook_waiting(true) and
// hook_waiting(false) on that thread.
std::map<DWORD, bool>& pump_waiting() {
    static auto* m = new std::map<DWORD, bool>;
    return *m;
}

// A thread inside its queue wait is idle, however old its time stamp, so that is tested first.
// With a limit of 5000 ms and a last look at 1000, the thread counts as hung from 6001 on, not at
// 6000.
bool thread_hung(DWORD tid) {
    std::lock_guard<std::mutex> g(pump_lock());
    if (pump_waiting()[tid])
        return false;
    auto it = pump_times().find(tid);
    if (it == pump_times().end())
        return false; // a thread that has not looked at its queue yet is starting, not hung
    int64_t last = it->second;
    return monotonic_ms() - last > test_time("msg_hung", kHungMs);
}

// ---- timers ----
struct Timer {
    // The thread whose hook_idle() hands out this timer; for a window timer, the thread that owns
    // the window.
    DWORD tid;
    // 0 marks a thread timer, which has no window.
    uint32_t hwnd;
    UINT_PTR id;
    int64_t period;
    int64_t due;
    // May be null; hook_dispatch() then passes the WM_TIMER to the window procedure.
    TIMERPROC proc;
};
std::mutex& timer_lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<Timer>& timers() {
    static auto* t = new std::vector<Timer>;
    return *t;
}

// ---- the queue hooks ----
bool hook_matches(const MSG& m, HWND filter) {
    // The filter value -1 selects messages without a window. A null filter has no special meaning
    // here, so hook_idle() tests for null before it calls this.
    if (filter == reinterpret_cast<HWND>(static_cast<intptr_t>(-1)))
        return m.hwnd == nullptr;
    return m.hwnd == filter;
}

// Makes paint and timer messages on demand, so neither needs an entry in the queue. The first due
// timer of this thread in list order wins. Example: period 100, due at 1000, looked at only at
// 1350: one WM_TIMER results and the next is due at 1450. Without `remove` the timer stays due and
// the next call yields it again.
bool hook_idle(LPMSG out, HWND filter, UINT min, UINT max, bool remove) {
    if (next_paint_message(out, filter, min, max)) // the desktop's WM_PAINT comes first
        return true;
    // min and max both 0 mean no range filter; otherwise WM_TIMER must lie inside the range.
    if (!((min == 0 && max == 0) || (WM_TIMER >= min && WM_TIMER <= max)))
        return false;
    DWORD tid = static_cast<DWORD>(current_tid());
    int64_t now = monotonic_ms();
    std::lock_guard<std::mutex> g(timer_lock());
    for (Timer& t : timers()) {
        if (t.tid != tid || t.due > now)
            continue;
        MSG m{};
        m.hwnd = to_hwnd(t.hwnd);
        if (filter && !hook_matches(m, filter))
            continue;
        m.message = WM_TIMER;
        m.wParam = t.id;
        m.lParam = reinterpret_cast<LPARAM>(t.proc);
        m.time = static_cast<DWORD>(now);
        *out = m;
        // Missed periods make one WM_TIMER, never a backlog.
        if (remove)
            t.due = now + t.period;
        return true;
    }
    return false;
}

// Gives the milliseconds until hook_idle() has something for this thread: 0 for a pending paint or
// an overdue timer, -1 when there is neither a paint nor a timer. At time 1000, timers due at 1200
// and 1050 give 50.
int64_t hook_next_due() {
    if (paint_pending())
        return 0;
    DWORD tid = static_cast<DWORD>(current_tid());
    int64_t now = monotonic_ms(), best = -1;
    std::lock_guard<std::mutex> g(timer_lock());
    for (const Timer& t : timers())
        if (t.tid == tid) {
            int64_t left = t.due > now ? t.due - now : 0;
            if (best < 0 || left < best)
                best = left;
        }
    return best;
}

// A WM_TIMER with a procedure in lParam bypasses the window, which lets thread timers work with a
// null hwnd. The procedure runs without timer_lock() held, so it may itself call SetTimer or
// KillTimer. A window without a procedure in this process yields 0.
LRESULT hook_dispatch(const MSG* m) {
    if (m->message == WM_TIMER && m->lParam) {
        reinterpret_cast<TIMERPROC>(m->lParam)(m->hwnd, WM_TIMER, m->wParam, m->time);
        return 0;
    }
    WNDPROC proc = local_window_proc(hwnd_value(m->hwnd));
    return proc ? proc(m->hwnd, m->message, m->wParam, m->lParam) : 0;
}

void hook_pumped() {
    DWORD tid = static_cast<DWORD>(current_tid());
    std::lock_guard<std::mutex> g(pump_lock());
    pump_times()[tid] = monotonic_ms();
}

// The time is renewed on leaving as well as on entering. Otherwise a thread that had waited a
// minute for a message would look hung as soon as it woke to handle one.
void hook_waiting(bool inside) {
    DWORD tid = static_cast<DWORD>(current_tid());
    std::lock_guard<std::mutex> g(pump_lock());
    pump_times()[tid] = monotonic_ms();
    pump_waiting()[tid] = inside;
}

// The initializers are positional, so their order must follow the members of QueueHooks.
const QueueHooks kHooks = {hook_matches,  hook_idle,   hook_next_due,
                           hook_dispatch, hook_pumped, hook_waiting};

// Registers the hooks during static initialization of this unit. kHooks has static storage, so the
// pointer stays valid.
struct InstallHooks {
    InstallHooks() { set_queue_hooks(&kHooks); }
} g_install_hooks;

// ---- delivery inside this process ----
bool carries_pointer(UINT msg) {
    // For these messages lParam is an address that need hold only during the call. A posted
    // message would be handled after the caller has moved on, so deliver() and PostMessageA()
    // refuse to post them.
    return msg == WM_COPYDATA || msg == WM_SETTEXT || msg == WM_GETTEXT;
}

bool post_local(const WindowRecord& r, UINT msg, WPARAM w, LPARAM l) {
    MSG m{};
    m.hwnd = to_hwnd(r.hwnd);
    m.message = msg;
    m.wParam = w;
    m.lParam = l;
    m.time = static_cast<DWORD>(monotonic_ms());
    if (!post_thread_message(static_cast<DWORD>(r.tid), m)) {
        // The caller named a window, not a thread, so a vanished thread is reported as an invalid
        // window. Other errors pass unchanged, and serve() sends them back to a posting process.
        if (GetLastError() == ERROR_INVALID_THREAD_ID)
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return true;
}

// The wait of a sender: serves messages sent to its own thread until `done` or the end.
// Returns false at the time-out.
template <class Done>
bool serve_until(Done&& done, int64_t deadline, int extra_fd = -1, bool block = false) {
    // poll() ignores a negative descriptor, so -1 switches off the wake-up from this thread's own
    // queue.
    int own = block ? -1 : thread_queue_fd(); // SMTO_BLOCK: nothing is served meanwhile
    for (;;) {
        // Two threads that send to each other at the same time would both wait forever if neither
        // served the other's message here.
        if (!block)
            run_thread_tasks();
        if (done())
            return true;
        // Without a deadline `left` stays 50, so only done() ends the loop. With 120 ms remaining,
        // the waits are at most about 50, 50 and 20 ms.
        int64_t left = deadline < 0 ? 50 : deadline - monotonic_ms();
        if (left <= 0)
            return false;
        pollfd p[2] = {{own, POLLIN, 0}, {extra_fd, POLLIN, 0}};
        // The 50 ms cap matters because done() may depend on things that signal no descriptor,
        // such as the flag and the IsWindow test in send_other_thread().
        poll(p, 2, static_cast<int>(left < 50 ? left : 50));
        if (own >= 0 && (p[0].revents & POLLIN)) {
            // Reading consumes the wake-up; left unread, it would make each further poll() return
            // at once and the loop would spin.
            uint64_t v;
            if (read(own, &v, sizeof v) < 0) {
            }
        }
        if (extra_fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) && done())
            return true;
    }
}

// Shared between the waiting sender and the task in the other thread. After a time-out the sender
// leaves, and the task still needs somewhere to write its result.
struct SendState {
    std::mutex lock;
    bool done = false;
    LRESULT result = 0;
};

// Sends to a window of another thread of this process.
bool send_other_thread(const WindowRecord& r, UINT msg, WPARAM w, LPARAM l, UINT flags,
                       int64_t deadline, LRESULT& result) {
    if ((flags & SMTO_ABORTIFHUNG) && thread_hung(static_cast<DWORD>(r.tid))) {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    auto st = std::make_shared<SendState>();
    HWND h = to_hwnd(r.hwnd);
    // Everything is captured by value because the sender's frame may be gone when the task runs.
    // The procedure runs before the lock is taken; otherwise the sender's done() would block on
    // the lock and could not serve messages meanwhile.
    if (!post_thread_task(static_cast<DWORD>(r.tid), [st, h, msg, w, l] {
            WNDPROC proc = local_window_proc(hwnd_value(h));
            LRESULT v = proc ? proc(h, msg, w, l) : 0;
            std::lock_guard<std::mutex> g(st->lock);
            st->result = v;
            st->done = true;
        })) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    bool ok = serve_until(
        [&] {
            std::lock_guard<std::mutex> g(st->lock);
            // A destroyed window also ends the wait, since its thread may never run the task.
            return st->done || !IsWindow(h);
        },
        deadline, -1, (flags & SMTO_BLOCK) != 0);
    // `done` decides, not `ok`: a result that arrives between the time-out and this lock still
    // counts as success. If it is absent, `ok` tells a vanished window from a time-out.
    std::lock_guard<std::mutex> g(st->lock);
    if (st->done) {
        result = st->result;
        return true;
    }
    SetLastError(ok ? ERROR_INVALID_WINDOW_HANDLE : ERROR_TIMEOUT);
    return false;
}

// ---- between processes ----
int connect_to(const WindowRecord& r) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    socklen_t len;
    sockaddr_un a = listener_address(r.pid, r.start, len);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Carries one message over its own connection and waits for the reply, for a post as well as a
// send. `result` is written only on success. A broken connection at any step is reported as an
// invalid window, an expired deadline as ERROR_TIMEOUT.
bool remote(const WindowRecord& r, uint32_t kind, UINT msg, WPARAM w, LPARAM l, UINT flags,
            int64_t deadline, LRESULT& result) {
    Request rq{};
    rq.magic = kMagic;
    rq.kind = kind;
    rq.hwnd = r.hwnd;
    rq.message = msg;
    rq.wparam = w;
    rq.lparam = l;
    rq.flags = flags;
    std::string data;
    if (kind == kKindSend && msg == WM_COPYDATA && l) {
        auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
        rq.copy_data = cds->dwData;
        if (cds->cbData > kMaxPayload) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        if (cds->cbData)
            data.assign(static_cast<const char*>(cds->lpData), cds->cbData);
    } else if (kind == kKindSend && msg == WM_SETTEXT && l) {
        data = reinterpret_cast<const char*>(l);
        // The terminator travels too: "abc" is sent as 4 bytes.
        data += '\0';
    } else if (kind == kKindSend && msg == WM_GETTEXT && w > kMaxPayload) {
        // Lowers the announced buffer size so that the returned text fits the limit checked on the
        // reply. The copy below still uses the caller's own `w`.
        rq.wparam = kMaxPayload;
    }
    rq.data_len = static_cast<uint32_t>(data.size());
    int fd = connect_to(r);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (!write_all(fd, &rq, sizeof rq) || !write_all(fd, data.data(), data.size())) {
        close(fd);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // A hang-up also makes poll() return a positive count, so a receiver that dies ends the wait
    // at once; read_all() then fails and the error is set there.
    bool ready = serve_until(
        [&] {
            pollfd p{fd, POLLIN, 0};
            return poll(&p, 1, 0) > 0;
        },
        deadline, fd, (flags & SMTO_BLOCK) != 0);
    if (!ready) {
        close(fd);
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    Reply rp{};
    // The length is checked before a buffer of that size is allocated.
    if (!read_all(fd, &rp, sizeof rp) || rp.data_len > kMaxPayload) {
        close(fd);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    std::string back(rp.data_len, '\0');
    bool got = read_all(fd, back.data(), back.size());
    close(fd);
    if (!got) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (rp.status != 0) {
        SetLastError(rp.status);
        return false;
    }
    if (kind == kKindSend && msg == WM_GETTEXT && l && w > 0) {
        // `w` includes room for the terminator: with w = 4 and the text "hello", n is 3 and the
        // caller gets "hel" plus the zero byte.
        size_t n = std::min<size_t>(back.size(), w - 1);
        std::memcpy(reinterpret_cast<char*>(l), back.data(), n);
        reinterpret_cast<char*>(l)[n] = '\0';
    }
    result = rp.result;
    return true;
}

// Takes over `fd` and closes it whatever happens. Write failures are dropped, because the sender
// is then no longer there to be told.
void reply(int fd, int64_t result, uint32_t status, const std::string& data = {}) {
    Reply rp{result, status, static_cast<uint32_t>(data.size())};
    if (write_all(fd, &rp, sizeof rp))
        write_all(fd, data.data(), data.size());
    close(fd);
}

// Serves one connection of the listener.
// Marks the text request of another process while the receiving window's procedure runs.
thread_local HWND t_foreign_text = nullptr;
// A procedure that sends a message itself can serve another request while it waits, so these
// scopes nest. Restoring the saved handle brings back the outer request's mark; for other messages
// the mark stays as it was.
struct ForeignText {
    HWND saved;
    ForeignText(UINT msg, HWND h) : saved(t_foreign_text) {
        if (msg == WM_GETTEXT || msg == WM_GETTEXTLENGTH)
            t_foreign_text = h;
    }
    ~ForeignText() { t_foreign_text = saved; }
};

// Runs on the listener thread and owns `fd` until it passes it to reply() or to the queued task,
// so each path must close it exactly once.
void serve(int fd) {
    Request rq{};
    // Closing without a reply makes the sender's read fail, which it reports as an invalid window.
    if (!read_all(fd, &rq, sizeof rq) || rq.magic != kMagic || rq.data_len > kMaxPayload) {
        close(fd);
        return;
    }
    auto data = std::make_shared<std::string>(rq.data_len, '\0');
    if (!read_all(fd, data->data(), data->size())) {
        close(fd);
        return;
    }
    // The window's procedure is not looked up here: another process finds a window from the
    // moment its record is in the table, before CreateWindowEx has entered it in this process.
    // The owning thread serves the message once it pumps, after CreateWindowEx returned, and a
    // window gone by then is told there.
    WindowRecord r;
    if (!window_info(to_hwnd(rq.hwnd), r) || r.pid != current_pid()) {
        reply(fd, 0, ERROR_INVALID_WINDOW_HANDLE);
        return;
    }
    if (rq.kind == kKindPost) {
        // The answer to a post confirms only that the message was queued, not that it was handled.
        bool ok = post_local(r, rq.message, rq.wparam, rq.lparam);
        reply(fd, 0, ok ? 0 : GetLastError());
        return;
    }
    // This test belongs to the receiving side, because the pump times exist only in the process
    // that owns the thread.
    if ((rq.flags & SMTO_ABORTIFHUNG) && thread_hung(static_cast<DWORD>(r.tid))) {
        reply(fd, 0, ERROR_TIMEOUT);
        return;
    }
    HWND h = to_hwnd(rq.hwnd);
    // The task answers and closes `fd` itself, so the listener goes on to the next connection
    // while a slow window procedure is still busy. `data` is a shared pointer because the lambda
    // has to be copyable and must still be able to modify the string.
    bool queued = post_thread_task(static_cast<DWORD>(r.tid), [fd, rq, data, h] {
        WNDPROC proc = local_window_proc(rq.hwnd);
        if (!proc) {
            reply(fd, 0, ERROR_INVALID_WINDOW_HANDLE);
            return;
        }
        ForeignText serving(rq.message, h);
        LRESULT v = 0;
        std::string back;
        if (rq.message == WM_COPYDATA) {
            // The structure points into the received copy and is valid only during this call, so
            // the procedure must copy what it wants to keep. An empty block is passed as a null
            // pointer with size 0.
            COPYDATASTRUCT cds{static_cast<ULONG_PTR>(rq.copy_data),
                               static_cast<DWORD>(data->size()),
                               data->empty() ? nullptr : data->data()};
            v = proc(h, rq.message, rq.wparam, reinterpret_cast<LPARAM>(&cds));
        } else if (rq.message == WM_SETTEXT) {
            data->push_back('\0');
            v = proc(h, rq.message, rq.wparam, reinterpret_cast<LPARAM>(data->data()));
        } else if (rq.message == WM_GETTEXT) {
            // One byte more than the procedure is told about, so a terminator remains even if it
            // fills the whole size: wparam 4 gives 5 bytes. c_str() then cuts the text at its
            // first zero byte.
            std::string buf(rq.wparam + 1, '\0');
            v = proc(h, rq.message, rq.wparam, reinterpret_cast<LPARAM>(buf.data()));
            back.assign(buf.c_str());
        } else {
            v = proc(h, rq.message, rq.wparam, rq.lparam);
        }
        reply(fd, v, 0, back);
    });
    if (!queued)
        reply(fd, 0, ERROR_INVALID_WINDOW_HANDLE);
}

std::once_flag g_listener_once;

void start_listener() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    socklen_t len;
    sockaddr_un a = listener_address(current_pid(), self_start_time(), len);
    // If this fails the process runs without a listener: its own messages still work, but other
    // processes cannot connect.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return;
    }
    std::thread([fd] {
        for (;;) {
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                // These two errors concern a single accept, so the loop goes on; on others the
                // listener thread ends.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            // A receive time-out keeps a silent sender from stalling the listener.
            timeval tv{2, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            serve(c);
        }
    }).detach();
}

// Delivers to one window: post or send (time-out -1: none).
bool deliver(const WindowRecord& r, uint32_t kind, UINT msg, WPARAM w, LPARAM l, UINT flags,
             int64_t timeout_ms, LRESULT& result) {
    int64_t deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    // Comparing the start time as well keeps a record left by an earlier process with the same pid
    // from being taken for this one.
    bool same_process = r.pid == current_pid() && r.start == self_start_time();
    if (kind == kKindPost) {
        if (carries_pointer(msg)) {
            SetLastError(ERROR_MESSAGE_SYNC_ONLY);
            return false;
        }
        if (same_process)
            return post_local(r, msg, w, l);
        // A post waits up to 5000 ms for the confirmation that it was queued; `timeout_ms` is not
        // used here.
        return remote(r, kKindPost, msg, w, l, 0, monotonic_ms() + 5000, result);
    }
    if (same_process) {
        // A send to the caller's own thread is a direct call, so flags and time-out have no
        // effect. Queueing it would make the thread wait for itself.
        if (r.tid == current_tid()) {
            WNDPROC proc = local_window_proc(r.hwnd);
            result = proc ? proc(to_hwnd(r.hwnd), msg, w, l) : 0;
            return true;
        }
        return send_other_thread(r, msg, w, l, flags, deadline, result);
    }
    return remote(r, kKindSend, msg, w, l, flags, deadline, result);
}

// Picks top-level windows of the caller's session, without message-only ones. The result is a list
// of copies, so a window that disappears during the broadcast makes only its own delivery fail,
// and the callers ignore that.
std::vector<WindowRecord> broadcast_targets() {
    const DWORD session = current_session_id();
    return list_windows([&](const WindowRecord& w) {
        return w.parent == 0 && !(w.flags & kWinMessageOnly) && w.session == session;
    });
}

} // namespace

void ensure_window_listener() {
    std::call_once(g_listener_once, start_listener);
}

// hook_idle() does not check that a timer's window still exists, so timers left in the list would
// go on producing WM_TIMER for a dead handle.
void drop_window_timers(uint32_t hwnd) {
    std::lock_guard<std::mutex> g(timer_lock());
    auto& t = timers();
    t.erase(std::remove_if(t.begin(), t.end(), [&](const Timer& x) { return x.hwnd == hwnd; }),
            t.end());
}

// True only on the thread that is running the procedure for such a request, and only for that
// window. The null test matters because the mark is null when no request is being served.
bool text_asked_by_other_process(HWND h) {
    return h && t_foreign_text == h;
}

} // namespace winlayer

using namespace winlayer;

WL_API BOOL WINAPI PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        LRESULT ignored = 0;
        if (hwnd == HWND_BROADCAST) {
            // Tested before the loop because the results of the single deliveries are ignored, so
            // the refusal would otherwise be lost.
            if (carries_pointer(msg)) {
                SetLastError(ERROR_MESSAGE_SYNC_ONLY);
                return FALSE;
            }
            for (const WindowRecord& r : broadcast_targets())
                deliver(r, kKindPost, msg, wParam, lParam, 0, 0, ignored);
            return TRUE;
        }
        // Without a window the message goes to the calling thread's own queue.
        if (!hwnd)
            return PostThreadMessageA(static_cast<DWORD>(current_tid()), msg, wParam, lParam);
        WindowRecord r;
        if (!window_info(hwnd, r))
            return FALSE;
        return deliver(r, kKindPost, msg, wParam, lParam, 0, 0, ignored) ? TRUE : FALSE;
    });
}

// The return value tells only whether delivery worked; the procedure's answer goes to `result`,
// since 0 is a valid answer. `timeout` is unsigned, so even 0xFFFFFFFF is a finite wait of about
// 49.7 days, not the -1 that means none.
WL_API LRESULT WINAPI SendMessageTimeoutA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                          UINT flags, UINT timeout, PDWORD_PTR result) {
    return guarded<LRESULT>(0, [&]() -> LRESULT {
        LRESULT v = 0;
        if (hwnd == HWND_BROADCAST) {
            // The deadline is computed anew for each window: three windows that do not answer
            // within 1000 ms can hold the caller for about 3 seconds.
            for (const WindowRecord& r : broadcast_targets())
                deliver(r, kKindSend, msg, wParam, lParam, flags, timeout, v);
            if (result)
                *result = 0;
            return TRUE;
        }
        WindowRecord r;
        if (!window_info(hwnd, r))
            return 0;
        if (!deliver(r, kKindSend, msg, wParam, lParam, flags, timeout, v))
            return 0;
        if (result)
            *result = static_cast<DWORD_PTR>(v);
        return TRUE;
    });
}

// Has no time-out: it returns when the procedure has answered or the window or its process is
// gone. A failure gives 0, which looks the same as a procedure that returned 0.
WL_API LRESULT WINAPI SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return guarded<LRESULT>(0, [&]() -> LRESULT {
        LRESULT v = 0;
        if (hwnd == HWND_BROADCAST) {
            for (const WindowRecord& r : broadcast_targets())
                deliver(r, kKindSend, msg, wParam, lParam, 0, -1, v);
            return 0;
        }
        WindowRecord r;
        if (!window_info(hwnd, r))
            return 0;
        return deliver(r, kKindSend, msg, wParam, lParam, 0, -1, v) ? v : 0;
    });
}

// Calls the procedure directly for a window of the calling thread and posts in other cases, so the
// caller never waits for another thread's procedure. Messages that carry a pointer are therefore
// refused outside the own thread.
WL_API BOOL WINAPI SendNotifyMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        WindowRecord r;
        if (hwnd != HWND_BROADCAST && window_info(hwnd, r) && r.pid == current_pid() &&
            r.tid == current_tid()) {
            SendMessageA(hwnd, msg, wParam, lParam);
            return TRUE;
        }
        return PostMessageA(hwnd, msg, wParam, lParam);
    });
}

WL_API UINT WINAPI RegisterWindowMessageA(LPCSTR name) {
    return guarded<UINT>(0, [&]() -> UINT {
        if (!name || !*name || std::strlen(name) > 255) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        auto area = windows_area();
        if (!area)
            return 0;
        // Held over both the search and the append; otherwise two processes registering the same
        // name at once could get different numbers.
        AreaLock lock(*area);
        WindowTable& t = window_table(*area);
        uint32_t n = std::min(t.atom_count, kMaxAtoms);
        // The number is the index in the shared table plus 0xC000, so a name at index 2 is 0xC002
        // in every process that uses the table. Case is ignored in the comparison.
        for (uint32_t i = 0; i < n; ++i)
            if (same_text_nocase(t.atoms[i], name))
                return 0xC000u + i;
        if (n >= kMaxAtoms) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::strncpy(t.atoms[n], name, 255);
        t.atoms[n][255] = '\0';
        // Raised only after the text is in place, so the count never covers an unwritten entry.
        t.atom_count = n + 1;
        return 0xC000u + n;
    });
}

// Uses the same table, so a format and a message of the same name share one number.
WL_API UINT WINAPI RegisterClipboardFormatA(LPCSTR name) {
    return RegisterWindowMessageA(name);
}

WL_API UINT_PTR WINAPI SetTimer(HWND hwnd, UINT_PTR id, UINT ms, TIMERPROC proc) {
    return guarded<UINT_PTR>(0, [&]() -> UINT_PTR {
        DWORD tid = static_cast<DWORD>(current_tid());
        uint32_t h = 0;
        if (hwnd) {
            WindowRecord r;
            if (!window_info(hwnd, r))
                return 0;
            if (r.pid != current_pid()) {
                SetLastError(ERROR_ACCESS_DENIED);
                return 0;
            }
            h = r.hwnd;
            // The timer belongs to the window's thread even when another thread of the process
            // sets it.
            tid = static_cast<DWORD>(r.tid);
        }
        ensure_thread_queue();
        // Periods below 10 ms are raised to 10, which also covers 0.
        int64_t period = ms < 10 ? 10 : ms;
        std::lock_guard<std::mutex> g(timer_lock());
        auto& list = timers();
        if (h == 0) {
            // A thread timer: a new id unless `id` names one of this thread's.
            bool known = false;
            for (const Timer& t : list)
                known = known || (t.hwnd == 0 && t.id == id && id != 0);
            if (!known) {
                // Guarded by timer_lock(). It is incremented before use, so the first generated id
                // is 0x7F01.
                static UINT_PTR next = 0x7F00;
                id = ++next;
            }
        }
        // Setting an existing timer again replaces its procedure and period and starts a full
        // period from now. A window timer is matched by window and id, a thread timer also by its
        // thread.
        for (Timer& t : list)
            if (t.hwnd == h && t.id == id && (h != 0 || t.tid == tid)) {
                t.period = period;
                t.due = monotonic_ms() + period;
                t.proc = proc;
                return h ? 1 : id;
            }
        list.push_back(Timer{tid, h, id, period, monotonic_ms() + period, proc});
        // 0 means failure, so a new window timer with id 0 returns 1, though it is stored under id
        // 0.
        return h ? (id ? id : 1) : id;
    });
}

WL_API BOOL WINAPI KillTimer(HWND hwnd, UINT_PTR id) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        uint32_t h = hwnd_value(hwnd);
        std::lock_guard<std::mutex> g(timer_lock());
        auto& list = timers();
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->hwnd == h && it->id == id) {
                list.erase(it); // a WM_TIMER is made only on demand: nothing stays pending
                return TRUE;
            }
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    });
}
