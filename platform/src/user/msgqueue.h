// The per-thread queue behind the message functions, shared with COM: an apartment's
// incoming calls are tasks on its thread's queue, run inside GetMessage / PeekMessage and the
// apartment's own waits.
#pragma once

#include "platform/win32.h"

#include <functional>

namespace winlayer {

// Makes the calling thread's queue when it has none.
void ensure_thread_queue();
// Queues a task for thread `tid` of this process; false when it has no queue.
bool post_thread_task(DWORD tid, std::function<void()> task);
// Runs the tasks queued for the calling thread (none when it has no queue).
void run_thread_tasks();
// Descriptor that becomes readable when something is posted to the calling thread's queue
// (made on first use); poll it beside other descriptors, then call run_thread_tasks().
int thread_queue_fd();

// Puts a message (with its window) on thread `tid`'s queue: false with 1444 when the thread
// has no queue, 1816 when 10000 messages already wait there.
bool post_thread_message(DWORD tid, const MSG& m);
// True when thread `tid` of this process has a queue.
bool thread_has_queue(DWORD tid);

// What the window family adds to the queue: the window filter of GetMessage / PeekMessage,
// timers made when nothing else waits, DispatchMessage to a window procedure, and the note
// that a thread looked at its queue (for SMTO_ABORTIFHUNG).
struct QueueHooks {
    bool (*matches)(const MSG& m, HWND filter);
    bool (*idle)(LPMSG out, HWND filter, UINT min, UINT max, bool remove);
    int64_t (*next_due_ms)(); // -1: nothing due
    LRESULT (*dispatch)(const MSG* m);
    void (*pumped)();
    void (*waiting)(bool inside); // around GetMessage's sleep: a waiting thread is not hung
};
void set_queue_hooks(const QueueHooks* hooks);

} // namespace winlayer
