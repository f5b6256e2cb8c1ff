// Folder scan through the scanning library's exports against clamscan and against clamdscan
// --multiscan with the same signatures on the same folder: 20,000 small files and 200 files
// of 1 MiB, a few carrying test patterns. Each scanner runs in a child process so that its
// wall time and peak memory are its own; clamd is started by the bench on a unix socket in the
// bench's folder (MaxThreads = the thread count, scratch on memory-backed storage, cache off),
// timed from its first answer, and stopped by its pid. Every scanner runs once per round, side
// by side; the medians of the rounds are printed with the ratios. The whole on-demand pipeline
// (the main job's requester, DemandScan.dll, one ScanTasks.exe task, ScanCore.dll with its
// default detection threads, report only) runs beside them when the requester is built, with
// the library alone under the low-priority set the pipeline's hidden request pushes.
// Run by bench/scan_vs_clamscan.sh.
//   scan_folder_bench [small files] [large files] [detection threads, default: the cores]
//                     [rounds, default 5]
// SCAN_BENCH_LEG=one (or pool) in the environment runs only the library's leg with one thread
// (or with the threads), for a profiler. SCAN_BENCH_TREE=exe writes every file of the corpus
// as an executable ("MZ" first) and runs the library alone with the asynchronous engine
// analysis (option 28673) off, with 1 engine thread and with the thread count of engine
// threads, each with the thread count of detection threads; the engine legs run twice: with
// the detection's own signature file and with one of another number in a folder of the
// engine's (option 28678), which the engine reads and matches every object with.
#include "api/api.h"
#include "items/items.h"
#include "session/session.h"
#include "sigfile.h"
#include "test_corpus.h"
#include "test_patterns.h"

#include "platform/win32.h"
#include "rootcore.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "support/tree_path.h"

namespace fs = std::filesystem;

namespace {

// The session's initialisation block as a caller writes it (614 bytes).
using InitBlock = scancore::AnalysisSystemInitData;

struct Outcome {
    double seconds = 0, cpuSeconds = 0; // wall time; user and system time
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

// The scan through ScanCore.dll, in this (child) process, with `threads` detection threads
// and, when `engineThreads` > 0, the asynchronous engine analysis on that many engine threads.
// Exit status: detections found.
// `engineSignatures`, when not empty, is the engine's own signature folder (option 28678).
int ScanWithLibrary(const std::string& install, const std::string& folder, int threads,
                    int engineThreads = 0, bool lowPriority = false,
                    const std::string& engineSignatures = "") {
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
    if (lowPriority) {
        // The low-priority set a hidden on-demand scan pushes: the lowest thread priority and
        // the CPU limiter (which keeps the detection threads off).
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
        const uintptr_t cpu[][2] = {{0x3001, 1},  {0x3002, 0},  {0x3003, 15},
                                    {0x3004, 15}, {0x3005, 20}, {0x3006, 20}};
        for (auto& [id, value] : cpu)
            ScanCore_ConfigureAnalysis(session, uint32_t(id), value);
    }
    if (engineThreads > 0) {
        ScanCore_ConfigureAnalysis(session, 28673, 1);             // asynchronous analysis on
        ScanCore_ConfigureAnalysis(session, 28676, engineThreads); // the engine's threads
        if (!engineSignatures.empty())
            ScanCore_ConfigureAnalysis(session, 28678,
                                       reinterpret_cast<uintptr_t>(engineSignatures.c_str()));
    }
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
    out.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Runs a program with its standard output thrown away; its exit status.
int Run(std::vector<std::string> args) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    return 127;
}

// clamd of this bench: its configuration in `folder`, the databases of `db`.
class Clamd {
public:
    Clamd(const std::string& folder, const std::string& db, const std::string& scratch, int threads)
        : conf_(folder + "/clamd.conf") {
        std::ofstream(conf_) << "LocalSocket " << folder << "/clamd.sock\n"
                             << "DatabaseDirectory " << db << "\n"
                             << "TemporaryDirectory " << scratch << "\n"
                             << "MaxThreads " << threads << "\n"
                             << "DisableCache yes\n"
                             << "Foreground yes\n"
                             << "LogFile " << folder << "/clamd.log\n";
    }
    const std::string& conf() const { return conf_; }
    // Starts clamd and waits for its first answer; false when it did not answer.
    bool Start() {
        pid_ = fork();
        if (pid_ == 0)
            _exit(Run({"clamd", "-c", conf_}));
        pid_t ping = fork();
        if (ping == 0) {
            dup2(open("/dev/null", O_WRONLY), 2); // the refusals before clamd listens
            _exit(Run({"clamdscan", "-c", conf_, "--ping", "120:1"}));
        }
        int status = 0;
        waitpid(ping, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // Stops it; its peak memory in KiB.
    long Stop() {
        if (pid_ <= 0)
            return 0;
        kill(pid_, SIGTERM);
        int status = 0;
        rusage usage{};
        wait4(pid_, &status, 0, &usage);
        pid_ = -1;
        return usage.ru_maxrss;
    }
    ~Clamd() { Stop(); }

private:
    std::string conf_;
    pid_t pid_ = -1;
};

double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Leg {
    explicit Leg(const char* n) : name(n) {}
    const char* name;
    std::vector<double> seconds, cpuSeconds;
    long peakKiB = 0;
    int status = -1;
    void Add(const Outcome& o) {
        seconds.push_back(o.seconds);
        cpuSeconds.push_back(o.cpuSeconds);
        peakKiB = std::max(peakKiB, o.peakKiB);
        status = o.status;
    }
};

void Print(const Leg& leg, int files) {
    double t = Median(leg.seconds);
    std::printf(
        "%-24s median %.2f s (%.0f files/s), CPU %.2f s, peak %ld KiB, exit %d; rounds:", leg.name,
        t, t > 0 ? files / t : 0.0, Median(leg.cpuSeconds), leg.peakKiB, leg.status);
    for (double s : leg.seconds)
        std::printf(" %.2f", s);
    std::printf("\n");
}

// The executable tree through the library alone: the asynchronous engine off, on 1 engine
// thread and on `cores` engine threads; first with the signature files of the synchronous
// detection (the engine has nothing to add and reads no object), then with signature files of
// its own (`ownSignatures`, another number: the engine reads and matches every object).
int EngineLegs(const std::string& install, const std::string& ownSignatures, int small, int large,
               int planted, int cores, int rounds) {
    Leg off("engine analysis off"), one("engine, 1 thread"), all("engine, threads"),
        ownOne("own sigs, 1 thread"), ownAll("own sigs, threads");
    // SCAN_BENCH_LEG=one (or pool) runs only the legs with 1 engine thread (or the threads).
    const char* only = std::getenv("SCAN_BENCH_LEG");
    const bool runOne = !only || std::strcmp(only, "one") == 0;
    const bool runAll = !only || std::strcmp(only, "pool") == 0;
    const std::string corpus = "C:\\Corpus";
    for (int round = 0; round < rounds; ++round) {
        if (!only)
            off.Add(InChild([&] { return ScanWithLibrary(install, corpus, cores); }));
        if (runOne)
            one.Add(InChild([&] { return ScanWithLibrary(install, corpus, cores, 1); }));
        if (runAll)
            all.Add(InChild([&] { return ScanWithLibrary(install, corpus, cores, cores); }));
        if (runOne)
            ownOne.Add(InChild(
                [&] { return ScanWithLibrary(install, corpus, cores, 1, false, ownSignatures); }));
        if (runAll)
            ownAll.Add(InChild([&] {
                return ScanWithLibrary(install, corpus, cores, cores, false, ownSignatures);
            }));
    }
    int files = small + large;
    std::printf("executable corpus: %d small files, %d files of 1 MiB, %d carrying a pattern; "
                "%d rounds, %d detection threads, %ld cores online\n",
                small, large, planted, rounds, cores, sysconf(_SC_NPROCESSORS_ONLN));
    for (const Leg* leg : {&off, &one, &all, &ownOne, &ownAll})
        if (!leg->seconds.empty())
            Print(*leg, files);
    double t1 = Median(one.seconds), tn = Median(all.seconds);
    if (t1 > 0 && tn > 0)
        std::printf("engine scaling 1 -> %d threads: %.2f\n", cores, t1 / tn);
    double o1 = Median(ownOne.seconds), on = Median(ownAll.seconds);
    if (o1 > 0 && on > 0)
        std::printf("engine with its own signatures, scaling 1 -> %d threads: %.2f\n", cores,
                    o1 / on);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int small = argc > 1 ? std::atoi(argv[1]) : 20000;
    int large = argc > 2 ? std::atoi(argv[2]) : 200;
    int cores = argc > 3 ? std::atoi(argv[3]) : int(sysconf(_SC_NPROCESSORS_ONLN));
    int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 5);
    testsupport::TempRoot root;
    std::string install = testsupport::install_build();
    std::ofstream(root.host(install + "klt.sig"), std::ios::binary) << testpatterns::test_sigfile();
    // Every run binds the quarantine manager; the scanning tests' recording library stands in
    // for it until the quarantine subsystem is built.
    fs::copy_file(QUARMANAGER_TESTLIB, root.host(install + "QuarManager.dll"),
                  fs::copy_options::overwrite_existing);
    // The task host starts only programs of the install folder's trust store.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(root.host(install)))
        if (e.is_regular_file())
            names.push_back(e.path().filename().string());
    std::string trustError;
    bool pipeline = access(SCANREQUEST_PROGRAM, X_OK) == 0 &&
                    rootcore::write_trust_store(install, names, trustError);
    if (!pipeline)
        std::fprintf(stderr, "no pipeline leg: %s%s\n",
                     trustError.empty() ? SCANREQUEST_PROGRAM : trustError.c_str(),
                     trustError.empty() ? " not built" : "");

    // The corpus: pseudo-random text, one pattern file in every 2,000 small files and in
    // every 50 large ones; executables when SCAN_BENCH_TREE=exe.
    const char* tree = std::getenv("SCAN_BENCH_TREE");
    const bool executables = tree && std::strcmp(tree, "exe") == 0;
    std::string host = root.host("C:\\Corpus");
    const int planted = testpatterns::WriteCorpus(
        host, small, large, [&](const fs::path& path, const std::string& content) {
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << (executables ? "MZ" : "") << content;
            return true;
        });
    // The same signatures in the matcher's own database files for clamscan.
    std::string db = root.path() + "/clamdb";
    fs::create_directories(db);
    std::ofstream(db + "/bench.ndb") << testpatterns::test_ndb();
    std::ofstream(db + "/bench.hdb") << testpatterns::test_hdb();

    if (executables) {
        // The same patterns in a signature file of another number for the engine alone.
        const std::string own = "C:\\EngineSigs\\";
        fs::create_directories(root.host(own));
        std::ofstream(root.host(own + "klt.sig"), std::ios::binary)
            << testpatterns::test_sigfile(8);
        return EngineLegs(install, own, small, large, planted, cores, rounds);
    }
    // Every scanner's scratch files on the memory-backed storage the library's engine uses.
    std::string scratch = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : root.path();
    Clamd clamd(root.path(), db, scratch, cores);
    // SCAN_BENCH_LEG=one or =pool runs only that leg of the library (for a profiler).
    const char* only = std::getenv("SCAN_BENCH_LEG");
    bool runOne = !only || std::strcmp(only, "one") == 0;
    bool runPool = !only || std::strcmp(only, "pool") == 0;
    bool daemon = !only && clamd.Start();
    if (!only && !daemon)
        std::fprintf(stderr, "clamd did not answer; its leg is left out\n");
    Leg ours("ScanCore, 1 thread"), pooled("ScanCore, threads"), clam("clamscan"),
        multi("clamdscan --multiscan"), whole("pipeline"), hidden("ScanCore, low priority");
    for (int round = 0; round < rounds; ++round) {
        if (runOne)
            ours.Add(InChild([&] { return ScanWithLibrary(install, "C:\\Corpus", 1); }));
        if (runPool)
            pooled.Add(InChild([&] { return ScanWithLibrary(install, "C:\\Corpus", cores); }));
        if (only)
            continue;
        if (pipeline)
            hidden.Add(
                InChild([&] { return ScanWithLibrary(install, "C:\\Corpus", cores, 0, true); }));
        if (pipeline)
            whole.Add(InChild([&] {
                return Run(
                    {SCANREQUEST_PROGRAM, "--action=report", "--timeout=3600", "C:\\Corpus"});
            }));
        clam.Add(InChild([&] {
            return Run({"clamscan", "-r", "--no-summary", "--infected", "--tempdir=" + scratch,
                        "-d", db, host});
        }));
        if (daemon)
            multi.Add(InChild([&] {
                return Run({"clamdscan", "-c", clamd.conf(), "--multiscan", "--no-summary",
                            "--infected", host});
            }));
    }
    long clamdPeak = clamd.Stop();
    int files = small + large;
    std::printf("corpus: %d small files, %d files of 1 MiB, %d carrying a pattern; %d rounds, "
                "%d threads, %ld cores online\n",
                small, large, planted, rounds, cores, sysconf(_SC_NPROCESSORS_ONLN));
    multi.peakKiB = clamdPeak;
    for (const Leg* leg : {&ours, &pooled, &hidden, &whole, &clam, &multi})
        if (!leg->seconds.empty())
            Print(*leg, files);
    double one = Median(ours.seconds), all = Median(pooled.seconds);
    std::printf("ScanCore exits: detections found; clamscan and clamdscan: 1 = found; pipeline: "
                "the requester's code (peak: the requester alone)\n");
    if (one > 0 && all > 0) {
        std::printf("ratio clamscan/ScanCore 1 thread (files/s): %.2f\n",
                    Median(clam.seconds) / one);
        if (!multi.seconds.empty())
            std::printf("ratio clamdscan --multiscan/ScanCore %d threads (files/s): %.2f\n", cores,
                        Median(multi.seconds) / all);
        std::printf("scaling 1 -> %d threads: %.2f\n", cores, one / all);
    }
    double piped = Median(whole.seconds);
    if (piped > 0 && one > 0 && all > 0) {
        if (!multi.seconds.empty())
            std::printf("ratio clamdscan --multiscan/pipeline (files/s): %.2f\n",
                        Median(multi.seconds) / piped);
        std::printf("pipeline time over ScanCore 1 thread: %.3f, over %d threads: %.3f, over "
                    "ScanCore with the pipeline's low-priority set: %.3f\n",
                    piped / one, cores, piped / all, piped / Median(hidden.seconds));
    }
    return 0;
}
