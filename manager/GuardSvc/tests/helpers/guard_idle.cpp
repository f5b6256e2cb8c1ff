// Stands in for a long-running program of the installation: waits until the event
// "GuardTestIdleEnd" is set (at most 60 s), then ends.
#include "platform/win32.h"

int main() {
    HANDLE end = CreateEventA(nullptr, TRUE, FALSE, "GuardTestIdleEnd");
    if (end) {
        WaitForSingleObject(end, 60000);
        CloseHandle(end);
    }
    return 0;
}
