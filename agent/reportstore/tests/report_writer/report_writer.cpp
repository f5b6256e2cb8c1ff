// ReportWriter.exe: a report writer for the tests. It opens the current file of one type
// through the ReportStore.dll exports (loaded from the install folder), appends records from
// its script and closes the file, or holds it open.
//   ReportWriter.exe <install folder> <type> <script> [hold <ready event> <release event>]
// Script: letters of kinds (s statistics, m u p c n detections), each appending the sample
// record of the next index; a leading number sets the first index ("5:ss").
// With hold it signals the ready event after the last record and keeps the file open until
// the release event is set (or it is killed).
#include "reportstore/reportstore_api.h"
#include "sample_records.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
template <class F> F Bind(HMODULE m, const char* name) {
    return reinterpret_cast<F>(GetProcAddress(m, name));
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: ReportWriter.exe folder type script [hold ready release]\n");
        return 2;
    }
    std::string folder = argv[1];
    if (!folder.empty() && folder.back() != '\\')
        folder += '\\';
    HMODULE store = LoadLibraryA((folder + "ReportStore.dll").c_str());
    if (!store) {
        std::fprintf(stderr, "ReportStore.dll: %lu\n", static_cast<unsigned long>(GetLastError()));
        return 3;
    }
    auto open =
        Bind<decltype(&ReportStore_ReportFile_OpenLast)>(store, "ReportStore_ReportFile_OpenLast");
    auto write = Bind<decltype(&ReportStore_Report_Write)>(store, "ReportStore_Report_Write");
    auto close =
        Bind<decltype(&ReportStore_ReportFile_Close)>(store, "ReportStore_ReportFile_Close");
    if (!open || !write || !close)
        return 3;

    const uint32_t type = static_cast<uint32_t>(std::atoi(argv[2]));
    std::string script = argv[3];
    unsigned index = 0;
    const size_t colon = script.find(':');
    if (colon != std::string::npos) {
        index = static_cast<unsigned>(std::atoi(script.substr(0, colon).c_str()));
        script = script.substr(colon + 1);
    }
    void* file = open(type, kReportOpenRead | kReportOpenAppend, 1);
    if (!file) {
        std::fprintf(stderr, "open: %lu\n", static_cast<unsigned long>(GetLastError()));
        return 4;
    }
    for (char kind : script) {
        uint32_t result;
        if (kind == 's') {
            VQ_REPORTRECORD_STATISTICS r = rstest::SampleStatistics(index++);
            result = write(file, &r.header);
        } else {
            VQ_REPORTRECORD_DETECTION r = rstest::SampleDetection(kind, index++);
            result = write(file, &r.header);
        }
        if (result != 0) {
            std::fprintf(stderr, "write: %08x\n", result);
            close(file);
            return 5;
        }
    }
    if (argc >= 7 && std::string(argv[4]) == "hold") {
        HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[5]);
        HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, argv[6]);
        if (ready)
            SetEvent(ready);
        if (release)
            WaitForSingleObject(release, 120000);
    }
    close(file);
    FreeLibrary(store);
    return 0;
}
