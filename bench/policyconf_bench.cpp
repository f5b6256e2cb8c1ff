// Policy module: PolicyConf_ParseConfigFile of the largest on-demand policy of the tests'
// corpus against open + read + save + close of the same store alone; a hostile document at the
// size limit refused, with the growth of the process's peak memory it caused.
#include "policy_writer.h"
#include "support/install.h"
#include "support/machine_root.h"

#include "platform/win32.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr const char* kFolder = "C:\\Program Files\\Qimra Software\\Qimra Shield Basic\\";
constexpr const char* kProductKey = "HKLM\\SOFTWARE\\Qimra Software\\Qimra Shield Basic";
constexpr size_t kLimit = 4u << 20; // the XML wrapper's size limit

// Ends the process when an export is missing, so a bound pointer is never null. F is not checked
// against the library: it must match the export's real signature.
template <typename F> F Bind(HMODULE m, const char* name) {
    auto f = reinterpret_cast<F>(GetProcAddress(m, name));
    if (!f) {
        std::fprintf(stderr, "missing %s\n", name);
        std::exit(1);
    }
    return f;
}

struct Fixture {
    testsupport::TempRoot root;
    int (*parse)(int, const char*, const char*) = nullptr;
    void* (*open)() = nullptr;
    void (*close)(void*) = nullptr;
    int (*read)(void*, const char*, const char*) = nullptr;
    int (*save)(void*, const char*) = nullptr;
    std::string policy, hostile;

    // Writes through the host path but sets the owner and access list through the Windows path,
    // which is also what it returns and what parse is given.
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = std::string(kFolder) + name;
        std::ofstream(root.host(path), std::ios::binary) << text;
        PSECURITY_DESCRIPTOR sd = nullptr;
        ConvertStringSecurityDescriptorToSecurityDescriptorA(pctest::kTrustedSddl, SDDL_REVISION_1,
                                                             &sd, nullptr);
        SetFileSecurityA(path.c_str(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd);
        LocalFree(sd);
        return path;
    }

    Fixture() {
        std::filesystem::create_directories(root.host(kFolder));
        for (const char* name : {"PolicyConf.dll", "CfgStore.dll"})
            std::filesystem::copy_file(testsupport::build_bin_dir() + "/" + name,
                                       root.host(std::string(kFolder) + name));
        // Writes the same values to the 32-bit and 64-bit registry views, so a reader of either
        // one finds them.
        for (int view : {32, 64}) {
            testsupport::reg_sz(kProductKey, "Dir", kFolder, view);
            testsupport::reg_dword(kProductKey, "PRODUCT_ID", 1, view);
        }
        HMODULE pc = LoadLibraryA((std::string(kFolder) + "PolicyConf.dll").c_str());
        HMODULE cs = LoadLibraryA((std::string(kFolder) + "CfgStore.dll").c_str());
        if (!pc || !cs) {
            std::fprintf(stderr, "cannot load the libraries\n");
            std::exit(1);
        }
        Bind<int (*)()>(pc, "PolicyConf_Initialize")();
        // Taking the type from the member itself keeps the cast and the declaration in step when a
        // signature changes.
        parse = Bind<decltype(parse)>(pc, "PolicyConf_ParseConfigFile");
        open = Bind<decltype(open)>(cs, "CfgStore_Open");
        close = Bind<decltype(close)>(cs, "CfgStore_Close");
        read = Bind<decltype(read)>(cs, "CfgStore_ReadConfigFile");
        save = Bind<decltype(save)>(cs, "CfgStore_SaveConfigFile");
        policy = Write("ods.xml", pctest::OnDemand());
        // Worst case of a refused document: the DOCTYPE after a comment filling the limit.
        const std::string tail = "--><!DOCTYPE r><r/>";
        std::string text = "<!--";
        // The filler makes the document exactly the limit: 4194304 bytes less 4 for the opening
        // and 19 for the tail leaves 4194281 letters. The parser has to pass the whole comment
        // before it meets the DOCTYPE.
        text.append(kLimit - text.size() - tail.size(), 'x');
        hostile = Write("hostile.xml", text + tail);
        // One conversion before any timing, so a policy that is refused stops the program and its
        // quick failure is not measured as a parse.
        if (parse(1, policy.c_str(), nullptr) != 0) {
            std::fprintf(stderr, "the policy does not convert\n");
            std::exit(1);
        }
    }
};

// Built on the first call, so the copying, loading and trial conversion stay outside the timed
// loops. The benchmarks share the same loaded libraries and files.
Fixture& Shared() {
    static Fixture f;
    return f;
}

// The highest resident size the process has reached, in kilobytes on Linux. It never falls when
// memory is freed.
long PeakKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void BM_ParseConfigFile(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.parse(1, f.policy.c_str(), nullptr));
}
BENCHMARK(BM_ParseConfigFile)->Unit(benchmark::kMicrosecond);

void BM_StoreOpenReadSaveClose(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        // Each iteration opens and closes its own store, so nothing read into one handle is
        // carried to the next.
        void* h = f.open();
        f.read(h, nullptr, nullptr);
        benchmark::DoNotOptimize(f.save(h, nullptr));
        f.close(h);
    }
}
BENCHMARK(BM_StoreOpenReadSaveClose)->Unit(benchmark::kMicrosecond);

void BM_HostileDocumentAtTheLimit(benchmark::State& state) {
    Fixture& f = Shared();
    // Read after the fixture is built, so its set-up is not counted. Only memory beyond the peak
    // already reached shows: with a peak of 50000 before and 58000 after, the counter is 8000, and
    // it is 0 if the parse stays below the earlier peak.
    const long before = PeakKb();
    int result = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(result = f.parse(1, f.hostile.c_str(), nullptr));
    // The code of the last parse, reported as it is and not checked, so a refusal has to be read
    // from the counter.
    state.counters["result"] = result;
    state.counters["peak_growth_kb"] = double(PeakKb() - before);
    state.counters["document_kb"] = double(kLimit / 1024);
}
// Run first, so the peak it causes is not hidden by the others.
BENCHMARK(BM_HostileDocumentAtTheLimit)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
