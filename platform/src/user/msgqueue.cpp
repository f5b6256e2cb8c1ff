// Thread message queues: posted messages, the quit flag and the tasks of a thread's COM
// apartment. One queue per thread, made at the thread's first queue call and dropped when
// the thread ends.
#include "msgqueue.h"
#include "core/objects.h"

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace winlayer {
namespace {

// The mutex guards messages, tasks and the quit fields. The descriptor is set once in the
// constructor and then used without the lock.
struct ThreadQueue {
    std::mutex lock;
    std::deque<MSG> messages;
    std::deque<std::function<void()>> tasks;
    bool quit = false;
    int quit_code = 0;
    int fd = -1; // eventfd: readable while something is queued

    ThreadQueue() { fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
    ~ThreadQueue() {
        if (fd >= 0)
            close(fd);
    }
    // Each call adds one to the eventfd counter, so the descriptor stays readable until drain(),
    // however many posts came in between.
    void wake() {
        uint64_t one = 1;
        if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
        }
    }
    // One read resets the counter to zero; EFD_NONBLOCK makes it return at once when nothing was
    // posted.
    void drain() {
        uint64_t v;
        if (fd >= 0 && read(fd, &v, sizeof v) < 0) {
        }
    }
};

std::mutex& table_lock() {
    // Allocated once and not freed, so the destructors of threads that end during process exit can
    // still use the lock and the table.
    static auto* m = new std::mutex;
    return *m;
}
std::map<DWORD, std::shared_ptr<ThreadQueue>>& table() {
    static auto* t = new std::map<DWORD, std::shared_ptr<ThreadQueue>>;
    return *t;
}

// Removes the thread's queue from the table when the thread ends.
struct QueueOwner {
    std::shared_ptr<ThreadQueue> queue;
    DWORD tid = 0;
    ~QueueOwner() {
        if (!queue)
            return;
        std::lock_guard<std::mutex> g(table_lock());
        auto it = table().find(tid);
        // Erased only if the entry is still this queue: thread ids are reused, and a newer
        // thread's queue under the same id must stay.
        if (it != table().end() && it->second == queue)
            table().erase(it);
    }
};
thread_local QueueOwner t_owner;

// Creates and registers the calling thread's queue on first use. Later calls take the thread-local
// pointer without touching the table lock.
ThreadQueue& own_queue() {
    if (!t_owner.queue) {
        auto q = std::make_shared<ThreadQueue>();
        DWORD tid = static_cast<DWORD>(current_tid());
        {
            std::lock_guard<std::mutex> g(table_lock());
            table()[tid] = q;
        }
        t_owner.tid = tid;
        t_owner.queue = q;
    }
    return *t_owner.queue;
}

// Returns a shared pointer, so a poster can finish with the queue even if its thread ends and
// drops the table entry meanwhile.
std::shared_ptr<ThreadQueue> queue_of(DWORD tid) {
    std::lock_guard<std::mutex> g(table_lock());
    auto it = table().find(tid);
    return it == table().end() ? nullptr : it->second;
}

void run_tasks(ThreadQueue& q) {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> g(q.lock);
            if (q.tasks.empty())
                return;
            // The task is taken out under the lock but run without it, so it may itself post to
            // this queue. Tasks added that way are run by the same loop.
            task = std::move(q.tasks.front());
            q.tasks.pop_front();
        }
        // A throwing task is dropped, so the tasks behind it still run.
        try {
            task();
        } catch (...) {
        }
    }
}

// Only the pointer is kept, so the hooks object must outlive its use. While it is null, window
// filters are ignored and DispatchMessageA returns 0.
std::atomic<const QueueHooks*> g_hooks{nullptr};
constexpr size_t kMaxQueuedMessages = 10000;

// Both bounds are inclusive, and 0 with 0 means no limit.
bool in_range(UINT m, UINT min, UINT max) {
    return (min == 0 && max == 0) || (m >= min && m <= max);
}

// Takes (or with !remove copies) the first message in range, else WM_QUIT when the quit flag
// is set and nothing else is in range. True when `out` was filled.
bool take(ThreadQueue& q, LPMSG out, UINT min, UINT max, bool remove, HWND filter = nullptr) {
    const QueueHooks* hooks = g_hooks.load();
    std::lock_guard<std::mutex> g(q.lock);
    for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
        if (!in_range(it->message, min, max))
            continue;
        // The hook is called with q.lock held, and that mutex is not recursive, so it must not
        // post to this queue.
        if (filter && hooks && !hooks->matches(*it, filter))
            continue;
        *out = *it;
        if (remove)
            q.messages.erase(it);
        return true;
    }
    // Quit is a flag, not a queued message, so messages in range come out first. The window filter
    // does not apply to it, and a peek leaves the flag set.
    if (q.quit && in_range(WM_QUIT, min, max)) {
        *out = MSG{};
        out->message = WM_QUIT;
        out->wParam = static_cast<WPARAM>(q.quit_code);
        // File time counts 100-nanosecond units, so dividing by 10000 gives milliseconds; the cast
        // keeps the low 32 bits, which wrap after about 49 days.
        out->time = static_cast<DWORD>(filetime_now() / 10000);
        if (remove)
            q.quit = false;
        return true;
    }
    return false;
}

} // namespace

void ensure_thread_queue() {
    own_queue();
}

bool post_thread_task(DWORD tid, std::function<void()> task) {
    auto q = queue_of(tid);
    if (!q)
        return false;
    {
        std::lock_guard<std::mutex> g(q->lock);
        q->tasks.push_back(std::move(task));
    }
    // Waking after the push means that a reader who sees the descriptor readable also finds the
    // entry.
    q->wake();
    return true;
}

void run_thread_tasks() {
    if (t_owner.queue)
        run_tasks(*t_owner.queue);
}

int thread_queue_fd() {
    return own_queue().fd;
}

bool post_thread_message(DWORD tid, const MSG& m) {
    auto q = queue_of(tid);
    if (!q) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    {
        std::lock_guard<std::mutex> g(q->lock);
        // A full queue refuses the new message and keeps the old ones. Tasks have no such limit.
        if (q->messages.size() >= kMaxQueuedMessages) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return false;
        }
        q->messages.push_back(m);
    }
    q->wake();
    return true;
}

bool thread_has_queue(DWORD tid) {
    return queue_of(tid) != nullptr;
}

void set_queue_hooks(const QueueHooks* hooks) {
    g_hooks.store(hooks);
}

} // namespace winlayer

using namespace winlayer;

WL_API BOOL WINAPI GetMessageA(LPMSG msg, HWND hwnd, UINT min, UINT max) {
    try {
        if (!msg) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return -1;
        }
        ThreadQueue& q = own_queue();
        const QueueHooks* hooks = g_hooks.load();
        // -1 is not a window handle but the Win32 filter for messages without a window, so it
        // skips the validity check.
        if (hwnd && hwnd != reinterpret_cast<HWND>(static_cast<intptr_t>(-1)) && !IsWindow(hwnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
        for (;;) {
            if (hooks)
                hooks->pumped();
            // Draining must come before looking at the queue. A post that arrives after the look
            // leaves the descriptor readable and poll() returns at once; draining afterwards would
            // swallow that wake-up and the thread could sleep on a waiting message.
            q.drain();
            run_tasks(q);
            if (take(q, msg, min, max, true, hwnd))
                return msg->message == WM_QUIT ? FALSE : TRUE;
            // Reached only when no queued message fits; the hook may then make one of its own,
            // such as a timer or paint message.
            if (hooks && hooks->idle(msg, hwnd, min, max, true))
                return TRUE;
            // The time until the next timer limits the sleep, and -1 sleeps until a post. When the
            // time runs out the loop goes round and idle() gets another chance to make the
            // message.
            int64_t due = hooks ? hooks->next_due_ms() : -1;
            pollfd p{q.fd, POLLIN, 0};
            if (hooks)
                hooks->waiting(true);
            int polled = poll(&p, 1, due < 0 ? -1 : static_cast<int>(due));
            if (hooks)
                hooks->waiting(false);
            // An interrupted poll() only repeats the loop; any other failure ends the call with
            // -1.
            if (polled < 0 && errno != EINTR) {
                SetLastError(ERROR_INVALID_HANDLE);
                return -1;
            }
        }
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
}

WL_API BOOL WINAPI PeekMessageA(LPMSG msg, HWND hwnd, UINT min, UINT max, UINT removeFlags) {
    try {
        if (!msg) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        ThreadQueue& q = own_queue();
        const QueueHooks* hooks = g_hooks.load();
        if (hooks)
            hooks->pumped();
        bool remove = (removeFlags & PM_REMOVE) != 0;
        // A peek without PM_REMOVE runs no tasks and leaves the descriptor readable, so a later
        // wait still notices the queue.
        if (remove) {
            q.drain();
            run_tasks(q);
        }
        if (take(q, msg, min, max, remove, hwnd))
            return TRUE;
        return hooks && hooks->idle(msg, hwnd, min, max, remove) ? TRUE : FALSE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

WL_API BOOL WINAPI PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    try {
        MSG m{};
        m.message = message;
        m.wParam = wParam;
        m.lParam = lParam;
        m.time = static_cast<DWORD>(filetime_now() / 10000);
        return post_thread_message(threadId, m) ? TRUE : FALSE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

WL_API void WINAPI PostQuitMessage(int exitCode) {
    try {
        ThreadQueue& q = own_queue();
        {
            std::lock_guard<std::mutex> g(q.lock);
            // A second call before the flag is consumed only replaces the exit code; one WM_QUIT
            // results.
            q.quit = true;
            q.quit_code = exitCode;
        }
        q.wake();
    } catch (...) {
    }
}

// No character messages are made from key messages here.
WL_API BOOL WINAPI TranslateMessage(const MSG*) {
    return FALSE;
}

WL_API LRESULT WINAPI DispatchMessageA(const MSG* msg) {
    const QueueHooks* hooks = g_hooks.load();
    return hooks && msg ? hooks->dispatch(msg) : 0;
}

WL_API DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD ms,
                                                DWORD wakeMask, DWORD flags) {
    ThreadQueue* q = nullptr;
    try {
        // If the queue can't be made, q stays null and the wait goes on with the handles and the
        // timeout alone.
        q = &own_queue();
    } catch (...) {
    }
    // A message already waiting, or one posted during the wait, ends it with WAIT_OBJECT_0 +
    // count (unless the wake mask asks for none).
    auto queued = [&] {
        if (!q ||
            (wakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE | QS_SENDMESSAGE | QS_TIMER)) == 0)
            return false;
        std::lock_guard<std::mutex> g(q->lock);
        // Tasks count as well, so that the caller returns to its message loop, where they are run.
        return !q->messages.empty() || !q->tasks.empty() || q->quit;
    };
    const int64_t start = filetime_now() / 10000;
    for (;;) {
        if (queued())
            return WAIT_OBJECT_0 + count;
        // INFINITE always leaves 20 ms, so the loop never times out. A limit of 50 ms is waited
        // out in slices of about 20, 20 and 10.
        int64_t left =
            ms == INFINITE ? 20 : static_cast<int64_t>(ms) - (filetime_now() / 10000 - start);
        // Time is up: one last look at the handles without waiting, so a handle signalled by now
        // still counts.
        if (left <= 0)
            return count == 0 ? WAIT_TIMEOUT
                              : WaitForMultipleObjects(count, handles,
                                                       (flags & MWMO_WAITALL) ? TRUE : FALSE, 0);
        DWORD slice = static_cast<DWORD>(left < 20 ? left : 20);
        if (count == 0) {
            pollfd p{q ? q->fd : -1, POLLIN, 0};
            poll(&p, q ? 1 : 0, static_cast<int>(slice));
            continue;
        }
        // The handles and the queue's descriptor are not waited on together, so the wait is
        // sliced: a message posted during it is noticed after at most about 20 ms.
        DWORD r =
            WaitForMultipleObjects(count, handles, (flags & MWMO_WAITALL) ? TRUE : FALSE, slice);
        if (r != WAIT_TIMEOUT)
            return r;
    }
}
