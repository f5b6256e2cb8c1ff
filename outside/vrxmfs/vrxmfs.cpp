// vrxmfs stand-in: live handles, recorded calls, the answers of a library that finds nothing.
#include "vrxmfs.h"

#include "recorder.h"

namespace {

vrx::Recorder g_rec;

} // namespace

extern "C" {

void* MFSInitializeMsgFilteringSystem(int value) {
    return g_rec.create("MFSInitializeMsgFilteringSystem", std::to_string(value));
}

int MFSFreeMsgFilteringSystem(void* handle) {
    return g_rec.destroy("MFSFreeMsgFilteringSystem", handle);
}

int MFSUpdateSubsystem(void* handle, void* file, int type) {
    return g_rec.update("MFSUpdateSubsystem", handle, file, type);
}

int MFSSetConfigInt(void* handle, int item, int value) {
    return g_rec.set_int("MFSSetConfigInt", handle, item, value);
}

int MFSSetConfigString(void* handle, int item, const char* text, int length) {
    return g_rec.set_text("MFSSetConfigString", handle, item, text, length);
}

int MFSGetConfigInt(void* handle, int item, int* value) {
    return g_rec.get_int("MFSGetConfigInt", handle, item, value);
}

int MFSGetInfoInt(void* handle, int item, int* value) {
    return g_rec.get_int("MFSGetInfoInt", handle, item, value);
}

int MFSGetLastError(void* handle) {
    return g_rec.last_error("MFSGetLastError", handle);
}

int MFSClassifyMsgAs(void* handle, void* message, int kind) {
    int r =
        g_rec.call("MFSClassifyMsgAs", handle, vrx::word(message) + " " + std::to_string(kind), 0);
    return r;
}

int MFSDetectMaliciousMsg(void* handle, void* message, void* result) {
    int r = g_rec.call("MFSDetectMaliciousMsg", handle,
                       vrx::word(message) + " " + vrx::word(result), 0);
    if (r == 0 && result)
        *static_cast<int*>(result) = 0;
    return r;
}

int MFSDetectSuspiciousMsg(void* handle, void* message, void* result) {
    int r = g_rec.call("MFSDetectSuspiciousMsg", handle,
                       vrx::word(message) + " " + vrx::word(result), 0);
    if (r == 0 && result)
        *static_cast<int*>(result) = 0;
    return r;
}

int MFSFilterMsgContentFirst(void* handle, void* message, void* filter, void* result) {
    int r = g_rec.call("MFSFilterMsgContentFirst", handle,
                       vrx::word(message) + " " + vrx::word(filter) + " " + vrx::word(result), 0);
    if (r == 0 && result)
        *static_cast<int*>(result) = 0;
    return r;
}

int MFSFilterMsgContentNext(void* handle, void* filter, void* result) {
    int r = g_rec.call("MFSFilterMsgContentNext", handle,
                       vrx::word(filter) + " " + vrx::word(result), 3, 3);
    if (r == 0 && result)
        *static_cast<int*>(result) = 0;
    return r;
}

int MFSFilterMsgContentClose(void* handle, void* filter) {
    int r = g_rec.call("MFSFilterMsgContentClose", handle, vrx::word(filter), 0);
    return r;
}

int MFSFilterMsgContentFull(void* handle, void* message, void* result) {
    int r = g_rec.call("MFSFilterMsgContentFull", handle,
                       vrx::word(message) + " " + vrx::word(result), 0);
    if (r == 0 && result)
        *static_cast<int*>(result) = 0;
    return r;
}

int vrxmfs_TestControl(int command, const char* name, long long value, char* buffer,
                       unsigned size) {
    return g_rec.controls.control(command, name, value, buffer, size);
}

} // extern "C"
