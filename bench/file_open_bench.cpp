// The per-open cost of a file through the layer: CreateFileA, one ReadFile and CloseHandle of
// each of a few thousand small files in one folder, as a scanner reads a folder's files. One
// case for files without a kept descriptor, one for files that carry one (an access check on
// every open). For a profiler or strace: file_open_bench --benchmark_filter=NoDescriptor.
#include "platform/win32.h"
#include "support/machine_root.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kFiles = 3000;

struct Folder {
    testsupport::TempRoot root;
    std::vector<std::string> names;
    explicit Folder(bool with_descriptor) {
        std::filesystem::create_directories(root.host("C:\\Scan"));
        for (int i = 0; i < kFiles; ++i) {
            std::string win = "C:\\Scan\\file" + std::to_string(i) + ".txt";
            std::ofstream(root.host(win), std::ios::binary) << "small file " << i << '\n';
            names.push_back(win);
        }
        if (!with_descriptor)
            return;
        // Everyone may read: the check runs and grants.
        PSECURITY_DESCRIPTOR sd = nullptr;
        ConvertStringSecurityDescriptorToSecurityDescriptorA("O:BAG:BAD:(A;;GA;;;WD)", 1, &sd,
                                                             nullptr);
        for (const std::string& n : names)
            SetFileSecurityA(n.c_str(), DACL_SECURITY_INFORMATION, sd);
        LocalFree(sd);
    }
};

void read_all(benchmark::State& state, const Folder& f) {
    char buf[256];
    for (auto _ : state) {
        for (const std::string& n : f.names) {
            HANDLE h = CreateFileA(n.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                state.SkipWithError("open failed");
                return;
            }
            DWORD got = 0;
            ReadFile(h, buf, sizeof buf, &got, nullptr);
            benchmark::DoNotOptimize(got);
            CloseHandle(h);
        }
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_OpenReadClose_NoDescriptor(benchmark::State& state) {
    static Folder f(false);
    read_all(state, f);
}
BENCHMARK(BM_OpenReadClose_NoDescriptor)->Unit(benchmark::kMillisecond);

void BM_OpenReadClose_Descriptor(benchmark::State& state) {
    static Folder f(true);
    read_all(state, f);
}
BENCHMARK(BM_OpenReadClose_Descriptor)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
