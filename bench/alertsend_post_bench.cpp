// Posts N mode-4 alerts to AlertSend.dll's queue against the SMTP server on 127.0.0.1:<port>
// (bench/alertsend_vs_smtplib.sh starts it), in a machine root of its own. Prints the wall
// time of the first post ("FIRST <seconds>"), then, once the queue is drained and finished,
// the poster's peak resident memory ("PEAK_RSS_KB <n>").
//   alertsend_post_bench <port> [alerts]
#include "platform/win32.h"

#include "../alerts/AlertSend/AlertSend.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <port> [alerts]\n", argv[0]);
        return 2;
    }
    const int alerts = argc > 2 ? std::atoi(argv[2]) : 10000;
    testsupport::TempRoot root;
    const std::string install = testsupport::install_build();
    const std::string etc = root.host("C:\\Windows\\System32\\drivers\\etc");
    std::filesystem::create_directories(etc);
    std::ofstream(etc + "/services") << "smtp " << argv[1] << "/tcp\n";
    HMODULE lib =
        LoadLibraryExA((install + "AlertSend.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib) {
        std::fprintf(stderr, "AlertSend.dll: %lu\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    auto init = reinterpret_cast<decltype(&KLTALERT_InitAlertAsync)>(
        GetProcAddress(lib, "KLTALERT_InitAlertAsync"));
    auto post =
        reinterpret_cast<decltype(&KLTALERT_PostAlert)>(GetProcAddress(lib, "KLTALERT_PostAlert"));
    auto finish = reinterpret_cast<decltype(&KLTALERT_FinishAlert)>(
        GetProcAddress(lib, "KLTALERT_FinishAlert"));
    auto empty = reinterpret_cast<decltype(&QueryThread)>(GetProcAddress(lib, "QueryThread"));
    init();
    const double first =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::printf("FIRST %.6f\n", first);
    std::fflush(stdout);
    for (int i = 0; i < alerts; ++i) {
        const std::string subject = "Alert " + std::to_string(i);
        post(4, subject.c_str(), "Virus EICAR-Test-File found in C:\\Data\\eicar.com\n", 0,
             "admin@site.example", "127.0.0.1", nullptr, nullptr, 0, "1252", nullptr, nullptr);
    }
    while (!empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    finish();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("PEAK_RSS_KB %ld\n", usage.ru_maxrss);
    FreeLibrary(lib);
    return 0;
}
