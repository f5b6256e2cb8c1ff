// vrxmas stand-in: live handles, recorded calls, the answers of a library that finds nothing.
#include "vrxmas.h"

#include "recorder.h"

namespace {

// Answers the report calls by passing each one to a single shared recorder, under its exported
// name and with its arguments turned into text. Initialising creates a handle there, freeing
// destroys it, and the calls in between hand that handle back in. No report content is kept here:
// adding an element passes on only the two pointers as words, and both read-back calls pass 3 as
// their outcome.
vrx::Recorder g_rec;

} // namespace

extern "C" {

void* MASInitializeMalwareAdministrationSystem(int flags) {
    return g_rec.create("MASInitializeMalwareAdministrationSystem", std::to_string(flags));
}

int MASFreeMalwareAdministrationSystem(void* handle) {
    return g_rec.destroy("MASFreeMalwareAdministrationSystem", handle);
}

int MASGetLastError(void* handle) {
    return g_rec.last_error("MASGetLastError", handle);
}

int MASOpenReport(void* handle, const char* name, int mode, void** report) {
    if (!name || !report)
        return g_rec.call("MASOpenReport", handle, "bad arguments", 3, 3);
    // The null check has to come first, since a std::string cannot be built from a null name. The
    // token is stored even when it is null, so a refused handle leaves the caller's report null
    // along with the result 3.
    void* r = g_rec.token("MASOpenReport", handle, std::string(name) + " " + std::to_string(mode));
    *report = r;
    return r ? 0 : 3;
}

int MASCloseReport(void* handle, void* report) {
    int r = g_rec.call("MASCloseReport", handle, vrx::word(report), 0);
    return r;
}

int MASAddToReport(void* handle, void* report, void* element) {
    int r = g_rec.call("MASAddToReport", handle, vrx::word(report) + " " + vrx::word(element), 0);
    return r;
}

int MASGetNextReportElementInfo(void* handle, void* report, void* info) {
    int r = g_rec.call("MASGetNextReportElementInfo", handle,
                       vrx::word(report) + " " + vrx::word(info), 3, 3);
    return r;
}

int MASGetNextReportElement(void* handle, void* report, void* element) {
    int r = g_rec.call("MASGetNextReportElement", handle,
                       vrx::word(report) + " " + vrx::word(element), 3, 3);
    return r;
}

int vrxmas_TestControl(int command, const char* name, long long value, char* buffer,
                       unsigned size) {
    return g_rec.controls.control(command, name, value, buffer, size);
}

} // extern "C"
