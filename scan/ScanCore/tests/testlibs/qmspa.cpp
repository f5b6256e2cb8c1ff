// Recording library in place of the process memory access library for the session tests. The
// session resolves these exports on first call, so this library offers only the ones the
// session's first use and destruction call; each hands its arguments to the shared recorder
// (recorder.h) under library "qmspa" and answers what it answers (0 unless a test set another).
#include "platform/win32.h"
#include "recorder.h"

#include <cstdint>

#define QMSPA_EXPORT extern "C" __attribute__((visibility("default")))

QMSPA_EXPORT int QMSPA_InitializeProcessMemoryAccessSystem(int flags) {
    const intptr_t args[9] = {flags};
    // The recorder answers initialise functions with its handle by default: success here.
    intptr_t r = ea_rec_call("qmspa", "QMSPA_InitializeProcessMemoryAccessSystem", args);
    return r == ea_rec_handle("qmspa") ? 0 : static_cast<int>(r);
}
QMSPA_EXPORT int QMSPA_FreeProcessMemoryAccessSystem() {
    const intptr_t args[9] = {};
    return static_cast<int>(ea_rec_call("qmspa", "QMSPA_FreeProcessMemoryAccessSystem", args));
}
