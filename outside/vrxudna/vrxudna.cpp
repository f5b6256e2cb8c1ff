// vrxudna stand-in: live handles, recorded calls, the answers of a library that finds nothing.
#include "vrxudna.h"

#include "recorder.h"

namespace {

// The exports share this one recorder, so a handle made by the initialize call is the one that the
// later calls are checked against.
vrx::Recorder g_rec;

} // namespace

extern "C" {

void* UDNAInitializeUdnaSystem(int flags) {
    return g_rec.create("UDNAInitializeUdnaSystem", std::to_string(flags));
}

int UDNAFreeUdnaSystem(void* handle) {
    return g_rec.destroy("UDNAFreeUdnaSystem", handle);
}

int UDNAUpdateSystem(void* handle, void* file, int type) {
    return g_rec.update("UDNAUpdateSystem", handle, file, type);
}

int UDNASetConfigInt(void* handle, int item, int value) {
    return g_rec.set_int("UDNASetConfigInt", handle, item, value);
}

int UDNASetConfigString(void* handle, int item, const char* text, int length) {
    return g_rec.set_text("UDNASetConfigString", handle, item, text, length);
}

int UDNAVerifyGoodwareFamilies(void* handle, void* file, void* result) {
    int r = g_rec.call("UDNAVerifyGoodwareFamilies", handle,
                       vrx::word(file) + " " + vrx::word(result), 0);
    // The answer word is written only once the call came back with 0: after a refused handle or a
    // failure set through the control, the caller's word keeps its old value. A null result is
    // accepted and simply gets no answer.
    if (r == 0 && result)
        *static_cast<int*>(result) = 0;
    return r;
}

int vrxudna_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size) {
    // Commands go to the recorder's own controls.
    return g_rec.controls.control(command, name, value, buffer, size);
}

} // extern "C"
