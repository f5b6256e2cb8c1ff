// Stand-in for the registration library of the instant-messaging protection: the client
// number n counts as configured when the test setting "configured" has bit n set (none by
// default). The other four calls answer 0.
#include "platform/win32.h"

#include "standin_control.h"

namespace {
standin::Controls g_controls;

int Gate(const char* name, int value) {
    standin::Decision d = g_controls.enter(name);
    if (d.fail)
        return 0;
    if (d.answer)
        return static_cast<int>(*d.answer);
    return value;
}
} // namespace

extern "C" {
int KltIm_RegisterExecutable(const char*) {
    return Gate("KltIm_RegisterExecutable", 0);
}
int KltIm_UnregisterExecutable(const char*) {
    return Gate("KltIm_UnregisterExecutable", 0);
}
int KltIm_Configure(int) {
    return Gate("KltIm_Configure", 0);
}
int KltIm_IsConfigured(int client) {
    const long long bits = g_controls.setting("configured").value_or(0);
    return Gate("KltIm_IsConfigured", client >= 0 && client < 63 && (bits >> client & 1) ? 1 : 0);
}
int KltIm_Uninstall() {
    return Gate("KltIm_Uninstall", 0);
}
int KltIM_TestControl(int command, const char* name, long long value, char* buffer, unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}
} // extern "C"
