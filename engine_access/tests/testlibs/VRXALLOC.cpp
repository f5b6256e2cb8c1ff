// Recording stand-in of the allocation library: the layer's registration (ordinal 26) is
// recorded as "A26" and answered by the recorder.
#include "platform/win32.h"
#include "recorder.h"

extern "C" intptr_t AllocRegister(intptr_t kind, intptr_t version) {
    const intptr_t args[9] = {kind, version, 0, 0, 0, 0, 0, 0, 0};
    return ea_rec_call("VRXALLOC", "A26", args);
}

WL_EXPORT_ORDINAL(AllocRegister, 26);
