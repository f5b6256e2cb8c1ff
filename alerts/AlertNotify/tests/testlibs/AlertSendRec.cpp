// Recording AlertSend.dll for the plug-in's tests: the five names the plug-in binds (built
// once complete, once without QueryThread) and AlertSend_TestControl. Every KLTALERT_SendAlert
// is recorded as "mode|title|message|flags|p1|p2|p3|p4|p5|p10|p11|p12" ("<null>" for a null
// text) and answers 0 or what a test sets; a set delay stalls it, and while the setting
// "hold_sends" is non-zero every send waits for the test to unset it.
#include "standin_control.h"

#include "platform/win32.h"

#include <string>

namespace {
standin::Controls g_controls;

int Answer(const char* name, int value) {
    standin::Decision d = g_controls.enter(name);
    if (d.fail)
        return -1;
    return d.answer ? static_cast<int>(*d.answer) : value;
}

// A held send returns only once the test has seen the plug-in go on without it.
void WaitWhileHeld() {
    while (g_controls.setting("hold_sends").value_or(0) != 0)
        Sleep(5);
}

std::string Text(const char* s) {
    return s ? std::string(s) : std::string("<null>");
}
} // namespace

#define REC_EXPORT extern "C" __attribute__((visibility("default")))

REC_EXPORT int WINAPI KLTALERT_InitAlertAsync() {
    return Answer("KLTALERT_InitAlertAsync", 0);
}

REC_EXPORT int WINAPI KLTALERT_FinishAlert() {
    return Answer("KLTALERT_FinishAlert", 0);
}

REC_EXPORT int WINAPI KLTALERT_SendAlert(int mode, const char* title, const char* message,
                                         int flags, const char* p1, const char* p2, const char* p3,
                                         const char* p4, int p5, const char* p10, const char* p11,
                                         const char* p12) {
    const std::string line = std::to_string(mode) + "|" + Text(title) + "|" + Text(message) + "|" +
                             std::to_string(flags) + "|" + Text(p1) + "|" + Text(p2) + "|" +
                             Text(p3) + "|" + Text(p4) + "|" + std::to_string(p5) + "|" +
                             Text(p10) + "|" + Text(p11) + "|" + Text(p12);
    WaitWhileHeld();
    const int rc = Answer("KLTALERT_SendAlert", 0);
    g_controls.record("KLTALERT_SendAlert", line);
    return rc;
}

REC_EXPORT int WINAPI KLTALERT_PostAlert(int, const char*, const char*, int, const char*,
                                         const char*, const char*, const char*, int, const char*,
                                         const char*, const char*) {
    return Answer("KLTALERT_PostAlert", 0);
}

#ifndef ALERTSEND_REC_LACKING
REC_EXPORT BOOL WINAPI QueryThread() {
    return Answer("QueryThread", TRUE);
}
#endif

REC_EXPORT int AlertSend_TestControl(int command, const char* name, long long value, char* buffer,
                                     unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}
