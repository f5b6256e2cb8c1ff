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

} // namespace winlayer
