// One alert through the transport its mode names: the common body of KLTALERT_SendAlert (v1)
// and KLTALERT_SendAlert2 (v2), also used by the queue's worker.
#pragma once

#include "AlertSend.h"

namespace alertsend {

struct Settings;

struct Alert {
    int mode = 0;
    const char* title = nullptr;
    const char* message = nullptr;
    int flags = 0;
    const char* sender = nullptr; // v2 only
    const char* p[4] = {nullptr, nullptr, nullptr, nullptr};
    int p5 = 0;
    ALERT_PROGRESS_HOOK hook = nullptr; // v2 only
    void* hook_context = nullptr;
    const char* p10 = nullptr;
    const char* p11 = nullptr;
    const char* p12 = nullptr;
    const Settings* settings = nullptr; // the queue worker's, read once per wake-up
};

int send_v1(const Alert& a);
int send_v2(const Alert& a);
// The trace label of an accepted mode; nullptr for any other.
const char* mode_label(int mode);
void trace_alert(const Alert& a);

} // namespace alertsend
