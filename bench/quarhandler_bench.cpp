// QuarHandler on a 100 MiB random sample in disk mode: adding it and closing the element,
// opening the element and fetching the sample, beside EVP AES-256-GCM over the same buffer in
// the same run. Counters: MiB/s of each, and the process's peak resident size.
#include "crypto.h"
#include "outside_libs.h"
#include "quarhandler/quarhandler.h"
#include "vfile.h"

#include "support/machine_root.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <string>

// The library's objects are linked here: its outside libraries come from the build.
static const bool kOutsideLibraries = [] {
    // Runs during static initialisation, so the folder is set before main starts a benchmark. The
    // bool exists only to hold the lambda's result.
    quarhandler::set_library_folder(testsupport::build_bin_dir() + "/");
    return true;
}();

namespace {

constexpr size_t kSize = size_t(100) << 20;
// Adding and fetching use the same element name, so BM_OpenAndFetch finds what its single add()
// stored.
const char* const kName = "0123456789abcdef0123456789abcdef";

// Generated once per process and shared by the three benchmarks. The bytes differ from run to run,
// so the sample's id has to be computed and cannot be a constant.
const std::string& sample() {
    static const std::string s = [] {
        std::string b(kSize, '\0');
        quarhandler::crypto::random_bytes(reinterpret_cast<unsigned char*>(b.data()), b.size());
        return b;
    }();
    return s;
}

double peak_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

void set_rate(benchmark::State& state) {
    // With 3 iterations this reports 314,572,800 bytes, from which the library derives the rate.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
    state.counters["peak_MiB"] = peak_mib();
}

struct Store {
    testsupport::TempRoot root;
    void* h = nullptr;
    Store() {
        std::filesystem::create_directories(root.host("C:\\Quar"));
        h = QHSInitializeQuarantineHandlingSystem(0, QHS_STORAGE_DISK);
        // 7 is the number of characters in C:\Quar without the terminator; it has to change
        // together with the path.
        QHSSetConfigString(h, 1, "C:\\Quar", 7);
    }
    ~Store() { QHSFreeQuarantineHandlingSystem(h); }
    bool add() {
        auto file = vrx::open_memory(sample().data(), sample().size());
        void* e = QHSQE_Open(h, kName, 0);
        QHS_SAMPLE_ID* id = nullptr;
        bool ok = e && QHSQE_AddSample(h, e, file.get(), &id) == 0;
        if (ok)
            QHSQE_FreeSampleID(h, e, &id);
        // Close stands first in the expression so that it runs even when adding failed, and its
        // own failure makes add() fail too. The memory file is a local and is released only after
        // Close has returned.
        return QHSQE_Close(h, e) == 0 && ok;
    }
};

void BM_AddAndClose(benchmark::State& state) {
    // Generates the 100 MiB before the loop, so the first iteration does not pay for it.
    sample();
    Store s;
    for (auto _ : state)
        if (!s.add())
            state.SkipWithError("add failed");
    set_rate(state);
}

void BM_OpenAndFetch(benchmark::State& state) {
    Store s;
    if (!s.add()) {
        state.SkipWithError("add failed");
        return;
    }
    // The sample is fetched by the MD5 of its content in hex, computed once outside the timing.
    std::string id = quarhandler::crypto::md5_hex(sample());
    for (auto _ : state) {
        auto out = vrx::open_memory(nullptr, 0);
        void* e = QHSQE_Open(s.h, kName, 1);
        if (!e || QHSQE_FetchContent(s.h, e, id.c_str(), out.get()) != 0)
            state.SkipWithError("fetch failed");
        QHSQE_Close(s.h, e);
    }
    set_rate(state);
}

void BM_Aes256Gcm(benchmark::State& state) {
    // A private copy, because the loop encrypts in place and would otherwise alter the shared
    // sample. Later iterations encrypt the previous ciphertext, which costs the same since the
    // work depends on length and not on content.
    std::string buffer = sample();
    unsigned char key[32] = {1}, iv[12] = {2}, tag[16];
    for (auto _ : state) {
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        int n = 0;
        auto* p = reinterpret_cast<unsigned char*>(buffer.data());
        EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv);
        EVP_EncryptUpdate(c, p, &n, p, int(buffer.size()));
        // GCM has no final block to write, so passing the start of the buffer overwrites nothing.
        // The tag can be read only after this call.
        EVP_EncryptFinal_ex(c, p, &n);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
        EVP_CIPHER_CTX_free(c);
        benchmark::DoNotOptimize(tag);
    }
    set_rate(state);
}

BENCHMARK(BM_AddAndClose)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenAndFetch)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Aes256Gcm)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
