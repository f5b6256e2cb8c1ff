// Folder scan through the scanning library's exports against clamscan with the same
// signatures on the same folder: 20,000 small files and 200 files of 1 MiB, a few carrying
// test patterns. Each scanner runs in a child process so that its wall time and peak memory
// are its own. Run by bench/scan_vs_clamscan.sh; prints one line per scanner and the ratio.
//   scan_folder_bench [small files] [large files] [detection threads, default: the cores]
#include "api/api.h"
#include "items/items.h"
#include "session/session.h"
#include "sigfile.h"
#include "test_patterns.h"

#include "platform/win32.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// The session's initialisation block as a caller writes it (614 bytes).
using InitBlock = scancore::AnalysisSystemInitData;

struct Outcome {
    double seconds = 0;
    long peakKiB = 0;
    int status = -1;
};

std::atomic<int> g_detections{0};

int WINAPI Callback(int message, void* record, void*) {
    if (message == 2)
        ++g_detections;
    (void)record;
    return 0;
}

// The scan through ScanCore.dll, in this (child) process. Exit status: detections found.
int ScanWithLibrary(const std::string& install, const std::string& folder, int threads) {
    HMODULE lib =
        LoadLibraryExA((install + "ScanCore.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib) {
        std::fprintf(stderr, "ScanCore.dll: %u\n", unsigned(GetLastError()));
        return 255;
    }
#define BIND(name) auto name = reinterpret_cast<decltype(&::name)>(GetProcAddress(lib, #name))
    BIND(ScanCore_GetCurrentVersion);
    BIND(ScanCore_InitializeAPI);
    BIND(ScanCore_InitializeAnalysisSystem);
    BIND(ScanCore_ConfigureAnalysis);
    BIND(ScanCore_CreateAnalizableItemsList);
    BIND(ScanCore_AddAnalizableItem);
    BIND(ScanCore_Analyse);
    BIND(ScanCore_FreeAnalizableItemsList);
    BIND(ScanCore_FreeAnalysisSystem);
    if (ScanCore_InitializeAPI(ScanCore_GetCurrentVersion()) != 0)
        return 254;
    InitBlock init{};
    init.size = sizeof(init);
    std::snprintf(init.libraryFolder, sizeof(init.libraryFolder), "%s", install.c_str());
    std::snprintf(init.signatureFolder, sizeof(init.signatureFolder), "%s", install.c_str());
    void* session = ScanCore_InitializeAnalysisSystem(&init);
    if (!session)
        return 253;
    ScanCore_ConfigureAnalysis(session, 8193, reinterpret_cast<uintptr_t>(&Callback));
    ScanCore_ConfigureAnalysis(session, 8194, 199);
    ScanCore_ConfigureAnalysis(session, 1, 1);            // report, take no action
    ScanCore_ConfigureAnalysis(session, 0x3101, threads); // detection threads of the walk
    void* list = ScanCore_CreateAnalizableItemsList(nullptr);
    scancore::AnalizableItemData item{};
    item.size = sizeof(item);
    item.szPath = folder.c_str();
    item.flags = 1;
    int rc = ScanCore_AddAnalizableItem(list, 0x11002, &item);
    if (rc == 0)
        rc = ScanCore_Analyse(session, list);
    if (rc != 0)
        std::fprintf(stderr, "ScanCore_Analyse: %#x\n", rc);
    ScanCore_FreeAnalizableItemsList(list);
    ScanCore_FreeAnalysisSystem(session);
    return g_detections.load() > 250 ? 250 : g_detections.load();
}

template <class F> Outcome InChild(F body) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::fflush(nullptr);
        _exit(body());
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Outcome out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.peakKiB = usage.ru_maxrss;
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

} // namespace

int main(int argc, char** argv) {
    int small = argc > 1 ? std::atoi(argv[1]) : 20000;
    int large = argc > 2 ? std::atoi(argv[2]) : 200;
    int cores = argc > 3 ? std::atoi(argv[3]) : int(sysconf(_SC_NPROCESSORS_ONLN));
    testsupport::TempRoot root;
    std::string install = testsupport::install_build();
    std::ofstream(root.host(install + "klt.sig"), std::ios::binary) << testpatterns::test_sigfile();
    // Every run binds the quarantine manager; the scanning tests' recording library stands in
    // for it until the quarantine subsystem is built.
    fs::copy_file(QUARMANAGER_TESTLIB, root.host(install + "QuarManager.dll"),
                  fs::copy_options::overwrite_existing);

    // The corpus: pseudo-random text, one pattern file in every 2,000 small files and in
    // every 50 large ones.
    std::string host = root.host("C:\\Corpus");
    uint32_t seed = 12345;
    auto text = [&](size_t n) {
        std::string s(n, ' ');
        for (char& c : s) {
            seed = seed * 1103515245u + 12345u;
            c = char('a' + (seed >> 16) % 26);
        }
        return s;
    };
    int planted = 0;
    for (int i = 0; i < small; ++i) {
        fs::path dir = fs::path(host) / ("d" + std::to_string(i / 500));
        fs::create_directories(dir);
        std::string content = text(512 + (i % 7) * 300);
        if (i % 2000 == 1) {
            content += testpatterns::kHarmlessOne;
            ++planted;
        }
        std::ofstream(dir / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << content;
    }
    fs::create_directories(fs::path(host) / "large");
    std::string big = text(1 << 20);
    for (int i = 0; i < large; ++i) {
        std::string content = big;
        if (i % 50 == 7) {
            content.replace(content.size() / 2, std::strlen(testpatterns::kHarmlessTwo),
                            testpatterns::kHarmlessTwo);
            ++planted;
        }
        std::ofstream(fs::path(host) / "large" / ("big" + std::to_string(i) + ".bin"),
                      std::ios::binary)
            << content;
    }
    // The same signatures in the matcher's own database files for clamscan.
    std::string db = root.path() + "/clamdb";
    fs::create_directories(db);
    std::ofstream(db + "/bench.ndb") << testpatterns::test_ndb();
    std::ofstream(db + "/bench.hdb") << testpatterns::test_hdb();

    Outcome ours = InChild([&] { return ScanWithLibrary(install, "C:\\Corpus", 1); });
    Outcome pooled = InChild([&] { return ScanWithLibrary(install, "C:\\Corpus", cores); });
    Outcome clam = InChild([&] {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        execlp("clamscan", "clamscan", "-r", "--no-summary", "--infected", "-d", db.c_str(),
               host.c_str(), (char*)nullptr);
        return 127;
    });
    std::printf("corpus: %d small files, %d files of 1 MiB, %d carrying a pattern\n", small, large,
                planted);
    std::printf("ScanCore : %.2f s, peak %ld KiB, detections %d\n", ours.seconds, ours.peakKiB,
                ours.status);
    std::printf("ScanCore, %d detection threads: %.2f s, peak %ld KiB, detections %d\n", cores,
                pooled.seconds, pooled.peakKiB, pooled.status);
    std::printf("clamscan : %.2f s, peak %ld KiB, exit %d (1 = found)\n", clam.seconds,
                clam.peakKiB, clam.status);
    if (ours.seconds > 0 && pooled.seconds > 0) {
        std::printf("ratio clamscan/ScanCore time: %.2f\n", clam.seconds / ours.seconds);
        std::printf("ratio clamscan/ScanCore (%d threads) time: %.2f\n", cores,
                    clam.seconds / pooled.seconds);
        std::printf("scaling 1 -> %d threads: %.2f\n", cores, ours.seconds / pooled.seconds);
    }
    return 0;
}
