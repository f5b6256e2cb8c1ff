// QuarManager.dll through its exports on a temporary machine root: quarantining 1,000 files of
// 1 to 64 KiB and one random 100 MiB file, beside a reference that copies the same bytes into
// a folder enciphered with EVP AES-256-GCM, flushed and renamed per file; and listing stores
// of 1,000 and 10,000 elements (find, open, summary, close each; the walk alone beside it).
// Counters: per-file or per-element time, MiB/s, and the process's peak resident size.
#include "mgc_api.h"

#include "kernel/paths.h"
#include "support/machine_root.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/resource.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qmtest;
namespace fs = std::filesystem;

// Drives the quarantine exports over generated files and sets their cost beside plain encryption
// of the same bytes. Bench owns a machine root and the initialised library, and its Quarantine
// method carries one path from a new element to a saved id. The listing benchmark borrows a Bench
// from StoreOf, which keeps it in a static map so that one filled store serves later calls of the
// same size. main empties that map before it returns, so the last store does not survive into
// static destruction.
double PeakMib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Linux reports ru_maxrss in KiB, so 204,800 becomes 200 MiB. It is the high-water mark of the
    // whole process and does not fall, so a benchmark also shows peaks reached by those that ran
    // before it.
    return double(u.ru_maxrss) / 1024.0;
}

std::string Host(const std::string& windows) {
    std::string host;
    winlayer::host_path(windows.c_str(), host);
    return host;
}

std::string Noise(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    for (char& c : s) {
        // The arithmetic wraps modulo 2^32, and equal seeds give equal bytes. The top byte is
        // taken because the low bits of such a generator repeat quickly: with an odd multiplier
        // and an odd increment the lowest bit merely alternates.
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

bool MakeFile(const std::string& windows, const std::string& bytes) {
    HANDLE h = CreateFileA(windows.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD n = 0;
    // The cast to DWORD needs content below 4 GiB; the largest caller passes 100 MiB.
    bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(h);
    return ok;
}

// One machine root with the deliverables installed and QuarManager.dll initialised on a store.
struct Bench {
    // Declared first, so it is built before m and destroyed after it. The destructor body, which
    // calls Finalize, also runs while the root still exists.
    testsupport::TempRoot root;
    Mgc m;
    bool ready = false;
    Bench() {
        std::string to = Host(kInstallFolder);
        fs::create_directories(to);
        for (const auto& e : fs::directory_iterator(testsupport::build_bin_dir())) {
            // Names are matched without regard to case, while the copy keeps the file's own
            // spelling.
            std::string name = e.path().filename().string(), lower = name;
            for (char& c : lower)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            if (lower == "engineaccess.dll" || lower == "quarhandler.dll" ||
                lower == "quarmanager.dll" || lower.rfind("vrx", 0) == 0 ||
                lower == "cipherapi.dll" || lower == "memstrm.dll")
                fs::copy_file(e.path(), to + "/" + name, fs::copy_options::overwrite_existing);
        }
        fs::create_directories(Host("C:\\Scan"));
        // Initialize is reached only when Load succeeds, and 0 is its success code. The benchmarks
        // test ready before they start timing.
        ready = m.Load() && m.Initialize(3, kStoreFolder) == 0;
    }
    ~Bench() {
        if (ready)
            m.Finalize();
    }
    // Returns 0 on success, otherwise the last error or the code from Save. This method deletes
    // the source only after Save reports 0, so the same path must be written again before it can
    // be quarantined a second time.
    int Quarantine(const std::string& path, UUID& id) {
        void* e = m.Create();
        if (!e)
            return static_cast<int>(GetLastError());
        QELEMENT_COMPONENT_INFO c{};
        c.type = QELEMENT_COMPONENT_FILE;
        c.filedata.path = path.c_str();
        c.filedata.relation = 1;
        c.filedata.engine_data.engine = 1;
        c.filedata.engine_data.engine_version = "9.9";
        void* comp = m.AddComponent(e, &c);
        if (!comp) {
            // Read before Close, which could replace the thread's last error.
            int r = static_cast<int>(GetLastError());
            m.Close(e);
            return r;
        }
        m.CommitComponent(comp);
        m.CloseComponent(comp);
        QELEMENT_INFO info{};
        info.size = sizeof(info);
        // info starts zeroed and at most one character less than the array is copied, so location
        // stays terminated; a longer path is cut.
        strncpy(info.location, path.c_str(), sizeof(info.location) - 1);
        info.details.location_kind = 4;
        info.source = 5;
        int r = m.Save(e, &info, &id);
        m.Close(e);
        if (r == 0)
            DeleteFileA(path.c_str());
        return r;
    }
};

// The small files: 1,000 sizes from 1 to 64 KiB.
const std::vector<std::string>& SmallFiles() {
    // Built on the first call and then shared, so the quarantine run and the reference run process
    // identical bytes.
    static const std::vector<std::string> files = [] {
        std::vector<std::string> v;
        uint32_t seed = 7;
        for (int i = 0; i < 1000; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // The remainder is at most 64,511, so sizes run from 1,024 to 65,535 bytes. The first
            // step turns seed 7 into 1,025,555,898, whose remainder 8,634 gives a file of 9,658
            // bytes. Noise takes the seed by value, so filling a file does not disturb the
            // sequence of sizes.
            v.push_back(Noise(1024 + seed % (63 * 1024), seed));
        }
        return v;
    }();
    return files;
}

const std::string& BigFile() {
    static const std::string b = Noise(size_t(100) << 20, 99);
    return b;
}

// The reference: AES-256-GCM of the bytes into <folder>/<name>.tmp, fsync, rename.
bool SealInto(const std::string& folder, const std::string& name, const std::string& bytes) {
    // A new key and IV are drawn per call and dropped on return; only the ciphertext and the tag
    // reach the file, since the output is timed and not read back.
    unsigned char key[32], iv[12], tag[16];
    RAND_bytes(key, sizeof(key));
    RAND_bytes(iv, sizeof(iv));
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // GCM adds no padding, so the ciphertext is as long as the input and the 16 extra bytes hold
    // the tag behind it. 1,024 input bytes make a file of 1,040.
    std::string out(bytes.size() + 16, '\0');
    int n = 0, tail = 0;
    if (!EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv) ||
        !EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                           reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<int>(bytes.size())) ||
        !EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) ||
        !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag))
        return false;
    memcpy(out.data() + n + tail, tag, 16);
    std::string tmp = folder + "/" + name + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    // A short write counts as a failure. The flush comes before the rename, so the final name is
    // given only to a file whose data has been flushed.
    bool ok = write(fd, out.data(), out.size()) == ssize_t(out.size()) && fsync(fd) == 0;
    close(fd);
    return ok && rename(tmp.c_str(), (folder + "/" + name).c_str()) == 0;
}

void BM_QuarantineSmallFiles(benchmark::State& state) {
    Bench b;
    if (!b.ready) {
        state.SkipWithError("QuarManager.dll did not initialise");
        return;
    }
    const auto& files = SmallFiles();
    size_t bytes = 0;
    for (auto _ : state) {
        // Quarantine removes its sources, so each iteration writes them anew, with the clock
        // stopped to keep that out of the result.
        state.PauseTiming();
        for (size_t i = 0; i < files.size(); ++i)
            MakeFile("C:\\Scan\\f" + std::to_string(i) + ".bin", files[i]);
        state.ResumeTiming();
        for (size_t i = 0; i < files.size(); ++i) {
            UUID id{};
            if (b.Quarantine("C:\\Scan\\f" + std::to_string(i) + ".bin", id) != 0) {
                state.SkipWithError("quarantine failed");
                return;
            }
            bytes += files[i].size();
        }
    }
    state.SetBytesProcessed(int64_t(bytes));
    // The rate flag divides the value by the measured time and the invert flag turns the quotient
    // over. For 1,000 files in 2 s the value is 1, the rate 0.5 and the counter 2, which is
    // milliseconds per file.
    state.counters["per_file_ms"] =
        benchmark::Counter(double(state.iterations() * files.size()) / 1000.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["peak_MiB"] = PeakMib();
}

void BM_ReferenceSmallFiles(benchmark::State& state) {
    testsupport::TempRoot root;
    std::string folder = Host("C:\\Reference");
    fs::create_directories(folder);
    const auto& files = SmallFiles();
    size_t bytes = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < files.size(); ++i) {
            if (!SealInto(folder, "f" + std::to_string(i), files[i])) {
                state.SkipWithError("reference failed");
                return;
            }
            bytes += files[i].size();
        }
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["per_file_ms"] =
        benchmark::Counter(double(state.iterations() * files.size()) / 1000.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["peak_MiB"] = PeakMib();
}

void BM_Quarantine100MiB(benchmark::State& state) {
    Bench b;
    if (!b.ready) {
        state.SkipWithError("QuarManager.dll did not initialise");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        MakeFile("C:\\Scan\\big.bin", BigFile());
        state.ResumeTiming();
        UUID id{};
        if (int r = b.Quarantine("C:\\Scan\\big.bin", id)) {
            state.SkipWithError(("quarantine failed " + std::to_string(r)).c_str());
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BigFile().size()));
    state.counters["peak_MiB"] = PeakMib();
}

void BM_Reference100MiB(benchmark::State& state) {
    testsupport::TempRoot root;
    std::string folder = Host("C:\\Reference");
    fs::create_directories(folder);
    for (auto _ : state)
        if (!SealInto(folder, "big", BigFile())) {
            state.SkipWithError("reference failed");
            return;
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BigFile().size()));
    state.counters["peak_MiB"] = PeakMib();
}

std::map<int, std::unique_ptr<Bench>>& Stores() {
    static std::map<int, std::unique_ptr<Bench>> stores;
    return stores;
}

// A store of `n` small elements, made once per size.
Bench& StoreOf(int n) {
    auto& stores = Stores();
    // The lookup inserts an empty entry for a new size. A store whose filling failed stays in the
    // map with ready false, so it is reported again and not rebuilt.
    auto& b = stores[n];
    if (!b) {
        stores.clear(); // one machine root at a time
        // clear() destroyed the entry that b refers to, so the slot is looked up again and b must
        // not be used from here on. The earlier Bench is gone before the new one is constructed.
        auto& fresh = stores[n];
        fresh = std::make_unique<Bench>();
        for (int i = 0; fresh->ready && i < n; ++i) {
            std::string path = "C:\\Scan\\e" + std::to_string(i) + ".com";
            MakeFile(path, "MZ element " + std::to_string(i));
            UUID id{};
            // Clearing ready also ends the loop through its condition.
            if (fresh->Quarantine(path, id) != 0)
                fresh->ready = false;
        }
        return *fresh;
    }
    return *b;
}

void BM_ListElements(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    Bench& b = StoreOf(n);
    if (!b.ready) {
        state.SkipWithError("store not made");
        return;
    }
    Filter f;
    double walk_us = 0;
    for (auto _ : state) {
        // The walk alone first.
        auto t0 = std::chrono::steady_clock::now();
        UUID id{};
        intptr_t w = b.m.FindFirstQE(f.bytes, &id);
        // A handle of -1 means that nothing was found. Otherwise FindFirstQE has already delivered
        // one id, so the count starts at 1 and each successful FindNextQE adds one.
        int walked = w != -1 ? 1 : 0;
        while (w != -1 && b.m.FindNextQE(w, &id) == 0)
            ++walked;
        if (w != -1)
            b.m.FindQEClose(w);
        walk_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                       .count();
        benchmark::DoNotOptimize(walked);
        intptr_t h = b.m.FindFirstQE(f.bytes, &id);
        int seen = 0;
        while (h != -1) {
            void* e = b.m.Open(&id);
            QELEMENT_SUMMARY_INFO s{};
            s.size = sizeof(s);
            if (!e || b.m.GetSummaryInfo(e, &s) != 0) {
                state.SkipWithError("open or summary failed");
                return;
            }
            b.m.Close(e);
            ++seen;
            if (b.m.FindNextQE(h, &id) != 0)
                break;
        }
        if (h != -1)
            b.m.FindQEClose(h);
        // A walk that stops early would look fast, so a count other than n is reported as an error
        // and not as a time.
        if (seen != n) {
            state.SkipWithError("listing incomplete");
            return;
        }
    }
    // Both passes run inside the timed loop, so this figure covers the bare walk as well as the
    // full listing. For 1,000 elements in 0.5 s the value is 0.001, the rate 0.002 and the
    // inverted result 500 microseconds.
    state.counters["per_element_us"] =
        benchmark::Counter(double(state.iterations()) * n / 1e6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["walk_per_element_us"] = walk_us / (double(state.iterations()) * n);
}

} // namespace

// Registration order is the default run order, which matters for peak_MiB: later entries start
// from the peak left by earlier ones.
BENCHMARK(BM_QuarantineSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReferenceSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Quarantine100MiB)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Reference100MiB)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ListElements)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Written out in place of BENCHMARK_MAIN so that the stores can be released between the last run
// and the exit.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    Stores().clear(); // finalised while the layer is still there
    benchmark::Shutdown();
    return 0;
}
