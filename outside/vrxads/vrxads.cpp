// vrxads stand-in: live handles, recorded calls, the answers of a library that finds nothing.
#include "vrxads.h"

#include "recorder.h"

#include <cstdint>

namespace {

vrx::Recorder g_rec;

} // namespace

extern "C" {

void* ADSInitializeAnomalyDetectionSystem(void* reserved, int flags) {
    return g_rec.create("ADSInitializeAnomalyDetectionSystem",
                        vrx::word(reserved) + " " + std::to_string(flags));
}

int ADSFreeAnomalyDetectionSystem(void* handle) {
    return g_rec.destroy("ADSFreeAnomalyDetectionSystem", handle);
}

int ADSUpdateSystem(void* handle, void* file, int type) {
    return g_rec.update("ADSUpdateSystem", handle, file, type);
}

int ADSSetConfigInt(void* handle, int item, int value) {
    return g_rec.set_int("ADSSetConfigInt", handle, item, value);
}

int ADSSetConfigString(void* handle, int item, const char* text, int length) {
    return g_rec.set_text("ADSSetConfigString", handle, item, text, length);
}

int ADSGetConfigPtr(void* handle, int item, void** value) {
    int r = g_rec.call("ADSGetConfigPtr", handle, std::to_string(item), 0);
    if (r == 0 && value)
        *value = nullptr;
    return r == 0 && !value ? 3 : r;
}

// No anomaly check stands behind this family: the setting "anomaly_code" reports that one code
// (count at byte 12, codes from byte 16 of the caller's block).
int ADSDetectAnomaly(void* handle, void* file, void* result) {
    int r = g_rec.call("ADSDetectAnomaly", handle, vrx::word(file) + " " + vrx::word(result), 0);
    if (r == 0 && result) {
        auto* words = static_cast<uint32_t*>(result);
        uint32_t size = words[0];
        words[0] = 0;
        if (auto code = g_rec.controls.setting("anomaly_code"); code && size >= 20) {
            words[3] = 1;
            words[4] = uint32_t(*code);
        }
    }
    return r;
}

int ADSURLCheck(void* handle, const char* url, void* result) {
    int r = g_rec.call("ADSURLCheck", handle,
                       std::string(url ? url : "(null)") + " " + vrx::word(result), 0);
    if (r == 0 && result)
        *static_cast<int*>(result) = 0;
    return r;
}

int vrxads_TestControl(int command, const char* name, long long value, char* buffer,
                       unsigned size) {
    return g_rec.controls.control(command, name, value, buffer, size);
}

} // extern "C"
