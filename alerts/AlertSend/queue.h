// The alert queue: a FIFO of owned copies, bounded in records and bytes, drained by one
// worker thread that runs from the first start to the last finish.
#pragma once

#include "dispatch.h"

namespace alertsend {

int queue_start();
int queue_finish();
// 0 queued or dropped; `v2` posts ignore MaxAlertInQueue but not the hard caps.
int queue_post(const Alert& a, bool v2);
bool queue_empty();
void queue_shutdown(); // at detach

} // namespace alertsend
