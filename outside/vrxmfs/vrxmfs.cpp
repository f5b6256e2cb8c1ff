// vrxmfs stand-in: live handles, recorded calls, the answers of a library that finds nothing.
#include "vrxmfs.h"

#include "recorder.h"

#include <cstdint>
#include <cstring>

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

// No filter stands behind this family: a test gives the verdicts with its settings.
// "malicious_kind" (4 hoax, 7 phishing) and "spam_ratio" fill the 20-byte verdict record
// {size, kind, 0, ratio, 0}.
int MFSDetectMaliciousMsg(void* handle, void* message, void* result) {
    int r = g_rec.call("MFSDetectMaliciousMsg", handle,
                       vrx::word(message) + " " + vrx::word(result), 0);
    if (r == 0 && result) {
        auto* words = static_cast<uint32_t*>(result);
        uint32_t size = words[0];
        words[0] = 0;
        if (size >= 20) {
            words[1] = uint32_t(g_rec.controls.setting("malicious_kind").value_or(0));
            words[3] = uint32_t(g_rec.controls.setting("spam_ratio").value_or(0));
        }
    }
    return r;
}

// The confidential-data record {u32 16, u32 capacity, u32 found, pointer to 16-byte results}:
// "confidential_id" set reports one finding of that item identifier (u32 at 12 of a result).
struct SuspiciousRecord {
    uint32_t size, capacity, found;
    uint8_t* results;
};
int MFSDetectSuspiciousMsg(void* handle, void* message, void* result) {
    int r = g_rec.call("MFSDetectSuspiciousMsg", handle,
                       vrx::word(message) + " " + vrx::word(result), 0);
    if (r == 0 && result) {
        auto* record = static_cast<SuspiciousRecord*>(result);
        uint32_t size = record->size;
        record->size = 0;
        auto id = g_rec.controls.setting("confidential_id");
        if (size == 16 && id && record->capacity > 0 && record->results) {
            uint32_t value = uint32_t(*id);
            std::memcpy(record->results + 12, &value, 4);
            record->found = 1;
        }
    }
    return r;
}

// A filtering message is a token of the family handle: the first part opens it, later parts add
// to it (0 for a live family handle).
int MFSFilterMsgContentFirst(void* handle, void* file, intptr_t* message) {
    void* token = g_rec.token("MFSFilterMsgContentFirst", handle, vrx::word(file));
    if (!token)
        return g_rec.set_error(handle, 5); // 1, or 3 for a handle that is not live
    if (message)
        *message = reinterpret_cast<intptr_t>(token);
    return 0;
}

int MFSFilterMsgContentNext(void* handle, void* file, intptr_t message) {
    return g_rec.call("MFSFilterMsgContentNext", handle,
                      vrx::word(file) + " " + vrx::word(reinterpret_cast<void*>(message)), 0);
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
