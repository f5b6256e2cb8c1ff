// ReportStore.dll's write and read path against plain stdio: 10,000 detection records written
// through ReportStore_Report_Write into the current detection file and read back as one
// collection, and the same file bytes written record by record with fwrite/fflush and read
// back with fread; a third run also hands the records back as the collection does, a fresh
// block of 10,000 flat 4848-byte records (48 MB the system must supply as new pages).
#include "reportstore/reportstore_api.h"
#include "report_objects.h"
#include "report_store.h"
#include "sample_records.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr unsigned kRecords = 10000;

std::vector<VQ_REPORTRECORD_DETECTION> Records() {
    std::vector<VQ_REPORTRECORD_DETECTION> out;
    for (unsigned i = 0; i < kRecords; ++i)
        out.push_back(rstest::SampleDetection(rstest::kDetectionKinds[i % 5], i));
    return out;
}

void BM_ReportStoreWriteAndCollect(benchmark::State& state) {
    testsupport::TempRoot root;
    std::filesystem::create_directories(root.host("C:\\Qimra"));
    testsupport::reg_sz("HKLM\\SOFTWARE\\Qimra Software\\Qimra Shield Basic", "Dir", "C:\\Qimra\\");
    const std::vector<VQ_REPORTRECORD_DETECTION> records = Records();
    for (auto _ : state) {
        void* f = ReportStore_ReportFile_OpenLast(2, kReportOpenAppend, 1);
        for (const auto& r : records)
            if (ReportStore_Report_Write(f, &r.header) != 0)
                state.SkipWithError("write failed");
        ReportStore_ReportFile_Close(f);
        f = ReportStore_ReportFile_OpenLast(2, kReportOpenRead, 0);
        VQReportRecordCollection* c = nullptr;
        ReportStore_Report_ReadCollection(f, &c);
        if (!c || c->count != kRecords)
            state.SkipWithError("collection short");
        ReportStore_Report_FreeCollection(c);
        ReportStore_ReportFile_Close(f);
        std::filesystem::remove(root.host("C:\\Qimra\\Rpt\\Detection.rpt"));
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ReportStoreWriteAndCollect)->Unit(benchmark::kMillisecond);

// The serialized objects of the records, as the report file holds them.
std::vector<std::string> SerializedObjects(const std::vector<VQ_REPORTRECORD_DETECTION>& records) {
    RegisterReportClasses();
    std::vector<std::string> objects;
    Serialization::BinaryFormatter formatter;
    for (const auto& r : records) {
        std::string bytes;
        formatter.Serialize(bytes, *RecordObjectFromFlat(r.header));
        objects.push_back(std::move(bytes));
    }
    return objects;
}

// Appends the objects one by one (each flushed) and reads the file back whole.
bool StdioWriteAndRead(const std::vector<std::string>& objects, const std::string& path,
                       std::vector<char>& back) {
    FILE* out = std::fopen(path.c_str(), "ab");
    if (!out)
        return false;
    for (const std::string& o : objects) {
        std::fwrite(o.data(), 1, o.size(), out);
        std::fflush(out);
    }
    std::fclose(out);
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in)
        return false;
    std::fseek(in, 0, SEEK_END);
    back.resize(static_cast<size_t>(std::ftell(in)));
    std::fseek(in, 0, SEEK_SET);
    const bool ok = std::fread(back.data(), 1, back.size(), in) == back.size();
    std::fclose(in);
    std::remove(path.c_str());
    return ok;
}

void BM_StdioSameBytes(benchmark::State& state) {
    const std::vector<std::string> objects = SerializedObjects(Records());
    const std::string path = "/tmp/reportstore_bench_" + std::to_string(getpid()) + ".rpt";
    std::vector<char> back;
    for (auto _ : state) {
        if (!StdioWriteAndRead(objects, path, back))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(back.data());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_StdioSameBytes)->Unit(benchmark::kMillisecond);

void BM_StdioSameBytesIntoFreshFlatRecords(benchmark::State& state) {
    const std::vector<VQ_REPORTRECORD_DETECTION> records = Records();
    const std::vector<std::string> objects = SerializedObjects(records);
    const std::string path = "/tmp/reportstore_bench_flat_" + std::to_string(getpid()) + ".rpt";
    std::vector<char> back;
    for (auto _ : state) {
        if (!StdioWriteAndRead(objects, path, back))
            state.SkipWithError("read failed");
        // The collection's block: every record written into fresh memory, as the reader does.
        auto* block = static_cast<char*>(std::calloc(kRecords, sizeof(VQ_REPORTRECORD_DETECTION)));
        for (unsigned i = 0; block && i < kRecords; ++i)
            std::memcpy(block + size_t(i) * sizeof(VQ_REPORTRECORD_DETECTION), &records[i],
                        sizeof(VQ_REPORTRECORD_DETECTION));
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_StdioSameBytesIntoFreshFlatRecords)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
