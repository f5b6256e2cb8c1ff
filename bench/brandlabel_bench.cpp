// BrandLabel_LoadStringBuffer on a 64 KiB string table (the whole document is read per call:
// the entry looked up is the last one) against xmlReadMemory of the same document alone.
#include "support/install.h"
#include "support/machine_root.h"

#include "platform/win32.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include "support/tree_path.h"

namespace {

// Binary mode keeps the byte count equal to the file's size, which both throughput figures rely
// on.
std::string Document() {
    std::ifstream in(BRANDLABEL_BENCH_XML, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void BM_LoadStringBuffer(benchmark::State& state) {
    testsupport::TempRoot root;
    const std::string folder = "C:\\QM\\";
    std::filesystem::create_directories(root.host(folder));
    std::filesystem::copy_file(BRANDLABEL_BENCH_RES, root.host(folder + "QMWLRes.dll"));
    // The library and the resource file go into the same folder, the one the registry value "Dir"
    // names below. All of this setup lies outside the timed loop.
    std::filesystem::copy_file(testsupport::build_bin_dir() + "/BrandLabel64.dll",
                               root.host(folder + "BrandLabel64.dll"));
    testsupport::reg_sz("HKLM\\SOFTWARE\\Wow6432Node\\Qimra Software\\Qimra Shield Basic", "Dir",
                        folder, 64);
    // With a full path, this flag makes the loader look for dependencies in the library's own
    // folder first.
    HMODULE module = LoadLibraryExA((folder + "BrandLabel64.dll").c_str(), nullptr,
                                    LOAD_WITH_ALTERED_SEARCH_PATH);
    auto load = reinterpret_cast<char* (*)(DWORD, WORD)>(
        GetProcAddress(module, "BrandLabel_LoadStringBuffer"));
    auto release =
        reinterpret_cast<bool (*)(char*)>(GetProcAddress(module, "BrandLabel_FreeStringBuffer"));
    if (!load || !release) {
        state.SkipWithError("BrandLabel64.dll not loaded");
        return;
    }
    for (auto _ : state) {
        char* text = load(260, 4); // German: the last block's last entry
        benchmark::DoNotOptimize(text);
        // Each returned buffer goes back through the library's own release function; that cost is
        // part of the measured time.
        release(text);
    }
    // Credits one whole document per call, the same measure as the plain parse below, so the two
    // rates can be compared.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Document().size()));
    FreeLibrary(module);
}
BENCHMARK(BM_LoadStringBuffer)->Unit(benchmark::kMicrosecond);

void BM_XmlReadMemory(benchmark::State& state) {
    // Read once before the loop, so only parsing and freeing the tree are timed.
    const std::string doc = Document();
    for (auto _ : state) {
        xmlDocPtr parsed = xmlReadMemory(doc.data(), int(doc.size()), nullptr, nullptr,
                                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        benchmark::DoNotOptimize(parsed);
        xmlFreeDoc(parsed);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_XmlReadMemory)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
