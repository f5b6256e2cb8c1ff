// Scanning-engine stand-in throughput against the matcher library used directly: a folder of
// 2,000 small files and 50 files of 1 MiB, matched with the same signature file; the stand-in
// through its asynchronous interface (submit everything, flush) with 1 and 8 engine threads,
// the direct form with cl_scandesc on one thread per processor.
#include "QMNEngAv.h"
#include "scanengine.h"
#include "sigfile.h"
#include "test_patterns.h"

#include "kernel/paths.h"
#include "platform/win32.h"
#include "support/machine_root.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Corpus {
    testsupport::TempRoot root;
    std::vector<std::string> windows_paths, host_paths;
    uint64_t bytes = 0;
    HMODULE engine_lib = nullptr;

    Corpus() {
        std::string sig_host = root.host("C:\\Sig");
        fs::create_directories(sig_host);
        std::ofstream(sig_host + "/klt.sig", std::ios::binary) << testpatterns::test_sigfile();
        std::string data = root.host("C:\\Corpus");
        fs::create_directories(data);
        // A fixed seed gives the same file contents on every run, which keeps results comparable.
        uint32_t seed = 12345;
        auto text = [&](size_t n) {
            std::string s(n, ' ');
            for (char& c : s) {
                // Linear congruential step, wrapping at 32 bits. The letter is taken from bit 16
                // upwards because the low bits of such a generator repeat quickly.
                seed = seed * 1103515245u + 12345u;
                c = char('a' + (seed >> 16) % 26);
            }
            return s;
        };
        auto add = [&](const std::string& name, const std::string& content) {
            std::ofstream(data + "/" + name, std::ios::binary) << content;
            windows_paths.push_back("C:\\Corpus\\" + name);
            host_paths.push_back(data + "/" + name);
            bytes += content.size();
        };
        for (int i = 0; i < 2000; ++i) {
            // Sizes run from 512 to 4095 bytes: i = 100 gives 3700 % 3584 = 116, so 628 bytes
            // before any pattern is added.
            std::string c = text(512 + (i * 37) % 3584);
            // Adds the pattern to 20 of the 2,000 small files (i = 0, 100, ... 1900); the rest
            // stay random letters.
            if (i % 100 == 0)
                c += testpatterns::kHarmlessOne;
            add("small" + std::to_string(i) + ".txt", c);
        }
        for (int i = 0; i < 50; ++i)
            add("large" + std::to_string(i) + ".bin", text(1 << 20));
        std::string lib_host = root.host("C:\\Program Files\\Test");
        fs::create_directories(lib_host);
        fs::copy_file(testsupport::build_bin_dir() + "/QMNEngAv.dll", lib_host + "/QMNEngAv.dll");
        engine_lib = LoadLibraryExA("C:\\Program Files\\Test\\QMNEngAv.dll", nullptr,
                                    LOAD_WITH_ALTERED_SEARCH_PATH);
    }
};

Corpus& corpus() {
    // Built on the first call, so the files are written once and before any timing.
    static Corpus c;
    return c;
}

// Atomic because callbacks may arrive on several engine threads while the benchmark thread reads
// the total.
std::atomic<int> g_done{0};

// Takes over each finished object: it is released here, not in the submitting loop, and counted
// only afterwards. The release function is looked up once, on the first callback.
int WINAPI on_object(void* object, uintptr_t, uintptr_t) {
    static auto release = reinterpret_cast<decltype(&QMNENGAV_ReleaseObject)>(
        GetProcAddress(corpus().engine_lib, "QMNENGAV_ReleaseObject"));
    release(object);
    g_done++;
    return 0;
}

void BM_EngineStandIn(benchmark::State& state) {
    Corpus& c = corpus();
    if (!c.engine_lib) {
        state.SkipWithError("QMNEngAv.dll did not load");
        return;
    }
// Declares a local pointer named after the function plus an underscore. decltype takes the type
// from the header without linking to the function, and #f supplies the export name.
#define BIND(f) auto f##_ = reinterpret_cast<decltype(&f)>(GetProcAddress(c.engine_lib, #f))
    BIND(QMNENGAV_CreateEngine);
    BIND(QMNENGAV_SetPropertyEngine);
    BIND(QMNENGAV_InitializeEngine);
    BIND(QMNENGAV_Flush);
    BIND(QMNENGAV_ReleaseEngine);
    BIND(QMNENGAV_CreateObject);
    BIND(QMNENGAV_SetPropertyObject);
    BIND(QMNENGAV_Analyze);
#undef BIND
    void* engine = nullptr;
    QMNENGAV_CreateEngine_(&engine);
    // The signature folder is passed as a UTF-16 string, unlike the object paths below, which are
    // byte strings.
    QMNENGAV_SetPropertyEngine_(engine, 7, reinterpret_cast<uintptr_t>(u"C:\\Sig"));
    QMNENGAV_SetPropertyEngine_(engine, 4, uintptr_t(state.range(0))); // engine threads
    if (QMNENGAV_InitializeEngine_(engine) != 0) {
        state.SkipWithError("engine did not initialise");
        return;
    }
    for (auto _ : state) {
        // Reset every iteration, since the check after the flush compares the count with a single
        // pass over the files.
        g_done = 0;
        for (const std::string& p : c.windows_paths) {
            void* o = nullptr;
            QMNENGAV_CreateObject_(&o);
            QmnEngCallbackBlock block{0, on_object, nullptr, 0};
            QMNENGAV_SetPropertyObject_(o, 1, reinterpret_cast<uintptr_t>(p.c_str()));
            QMNENGAV_SetPropertyObject_(o, 6, reinterpret_cast<uintptr_t>(&block));
            QMNENGAV_Analyze_(engine, o);
        }
        // Submission is asynchronous, so the count is meaningful only after the flush; 2,050
        // callbacks are then expected.
        QMNENGAV_Flush_(engine);
        if (g_done != int(c.windows_paths.size()))
            state.SkipWithError("callbacks missing");
    }
    QMNENGAV_ReleaseEngine_(engine);
    state.SetBytesProcessed(int64_t(state.iterations() * c.bytes));
    state.SetItemsProcessed(int64_t(state.iterations() * c.windows_paths.size()));
}
// The argument reaches the engine through state.range(0): one run with 1 engine thread, one with
// 8.
BENCHMARK(BM_EngineStandIn)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectScandesc(benchmark::State& state) {
    Corpus& c = corpus();
    // Parsing the signatures and building the engine happen before the loop, so only scanning and
    // the thread pool are timed.
    std::string bytes = testpatterns::test_sigfile();
    vrx::SigFile sig;
    vrx::parse_sigfile(bytes.data(), bytes.size(), sig);
    auto engine = vrx::ScanEngine::build({&sig}, nullptr);
    // hardware_concurrency may return 0 when the count is unknown; at least one thread is needed
    // to scan anything.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (auto _ : state) {
        // Shared work counter: next++ hands each index to exactly one thread, so faster threads
        // take more files. Being local, it starts at 0 again in each iteration.
        std::atomic<size_t> next{0};
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                for (size_t i; (i = next++) < c.host_paths.size();) {
                    int fd = ::open(c.host_paths[i].c_str(), O_RDONLY);
                    benchmark::DoNotOptimize(
                        engine->scan_fd(fd, c.host_paths[i].c_str(), {true, false}));
                    ::close(fd);
                }
            });
        // All threads must finish before next and pool go out of scope, because the lambdas hold
        // references to the counter.
        for (std::thread& t : pool)
            t.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * c.bytes));
    state.SetItemsProcessed(int64_t(state.iterations() * c.host_paths.size()));
}
BENCHMARK(BM_DirectScandesc)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
