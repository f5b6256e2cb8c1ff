// Delivering a message with one 1 MiB attachment through the analysis client against
// AVS_DetectVirus on the same file through EngineAccess.dll directly, in one run, and the read
// of a message the analysed-message cache already holds. The difference of the first two is
// the extension's own cost per message (parsing, saving the parts, the walk, the counters).
#include "KLTEXCOM.h"
#include "mailconfig/config_block.h"
#include "mailstorescan/bindings.h"
#include "mailstorescan/client.h"
#include "mailstorescan/file_cache.h"
#include "test_patterns.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

// Passes a pointer as the integer argument the library calls take; ownership does not move, so the
// pointee must outlive its use by the callee.
intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

struct EngineInit {
    uint32_t size;
    const char* identity1;
    const char* identity2;
};

// State that main prepares once and the benchmarks reach through g. It lives on main's stack, so g
// is valid only while main runs.
struct Setup {
    std::unique_ptr<testsupport::TempRoot> root;
    std::string install, message;
    void* context = nullptr;
    mailcfg::MailClientConfig block{};
};
Setup* g = nullptr;

std::string Base64(const std::string& bytes) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes; the resize to n drops that NUL. For 1 MiB this gives 349526 groups, or 1398104
    // characters, without line breaks.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

// Fills 1 MiB with a repeatable byte pattern by keeping bits 13 to 20 of a multiplied index: byte
// 0 is 0, byte 1 is 187.
std::string Attachment() {
    std::string bytes(1u << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 2654435761u) >> 13);
    return bytes;
}

void Put(const std::string& windows, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the file is written out before
    // the caller goes on.
    std::ofstream(g->root->host(windows), std::ios::binary | std::ios::trunc) << content;
}

// Runs one mail event: opens a folder walk with code 1, hands the message reference it yields to a
// new client, then calls again with code 3 on the same walk. The reference is used only between
// those two calls. When the first call returns non-zero, nothing is analysed, and the benchmark
// would time just that failed call. Building the client is part of the measured cost.
void Event(int mode) {
    KltexWalk walk;
    KltexMessageRef* ref = nullptr;
    if (_Ex_ObtenerMensajesEnCarpeta(W("C:\\Store\\Inbox"), 1, W(&walk), W(&ref)) != 0)
        return;
    mailscan::CCliente client(g->context, mailscan::kRealTime, mode, g->block.bytes, 2);
    client.AnalizarIncomingDoc(ref, "Personal", "Inbox");
    _Ex_ObtenerMensajesEnCarpeta(0, 3, W(&walk), 0);
}

void DeliverOneMiBAttachment(benchmark::State& state) {
    for (auto _ : state) {
        // The message is written afresh before each delivery, whatever the previous one did to the
        // file, and the pause keeps that write out of the result.
        state.PauseTiming();
        Put("C:\\Store\\Inbox\\m1.eml", g->message);
        state.ResumeTiming();
        Event(mailscan::kDelivered);
    }
}
BENCHMARK(DeliverOneMiBAttachment)->Unit(benchmark::kMillisecond);

void DetectVirusDirect(benchmark::State& state) {
    for (auto _ : state) {
        // Opening and closing the file stay inside the timed loop, so the direct figure covers
        // them as well as detection.
        void* f = reinterpret_cast<void*>(
            AS_VFOpen(W(g->context), W("DIS"), W("C:\\Store\\big.bin"), W("rb")));
        // The array must hold as many entries as the record's default capacity, which is the same
        // constant, 10. Both are new in each iteration, so no earlier result carries over.
        mailscan::DetectionEntry entries[mailscan::kDetectionCapacity] = {};
        mailscan::DetectionRecord record;
        record.entries = entries;
        benchmark::DoNotOptimize(AVS_DetectVirus(W(g->context), W(f), W(&record)));
        AS_VFClose(W(g->context), W(f));
    }
}
BENCHMARK(DetectVirusDirect)->Unit(benchmark::kMillisecond);

void CacheHitRead(benchmark::State& state) {
    // Written once and left alone during the loop, unlike in DeliverOneMiBAttachment, so the timed
    // reads follow an event on the same message.
    Put("C:\\Store\\Inbox\\m1.eml", g->message);
    Event(mailscan::kOpened); // analysed once, kept in the cache
    for (auto _ : state)
        Event(mailscan::kOpened);
}
BENCHMARK(CacheHitRead)->Unit(benchmark::kMicrosecond);

} // namespace

// Prepares the temporary root, the engine, the counters and the mail library, runs the benchmarks,
// then takes everything down. The benchmarks rely on the context, the configuration block and the
// message being ready, so all setup comes before RunSpecifiedBenchmarks.
int main(int argc, char** argv) {
    Setup setup;
    g = &setup;
    setup.root = std::make_unique<testsupport::TempRoot>();
    setup.install = testsupport::install_build();
    // The signature file is put in place before the engine starts from this folder.
    std::ofstream(setup.root->host(setup.install + "klt.sig"), std::ios::binary)
        << testpatterns::test_sigfile();
    fs::create_directories(setup.root->host("C:\\Store\\Inbox"));
    fs::create_directories(setup.root->host("C:\\Shield"));
    testsupport::reg_sz("HKLM\\Software\\Qimra Software\\Qimra Mail Shield", "PATH", "C:\\Shield");
    CargarEngineAccess(nullptr, setup.install.c_str(), 0, nullptr);
    // The install path ends in a separator, as the file name appended to it above shows; the
    // engine start gets the folder without it.
    std::string folder = setup.install.substr(0, setup.install.size() - 1);
    static EngineInit init{12, "mail", "bench"};
    setup.context =
        reinterpret_cast<void*>(AS_InitializeAnalysisSystem(W(&init), W(folder.c_str()), 0));
    if (!setup.context)
        return 1;
    AVS_InitializeAntiviralSubsystem(W(setup.context), 0, 0);
    FSS_InitializeFileScanningSubsystem(W(setup.context), 0, 0);
    CargarKltCntrs(0, setup.install.c_str());
    KLTCOUNT_Initialize();
    CargarKltExCom(0, setup.install.c_str(), 0);
    Cache().ResetearCache();
    mailscan::CCliente::OlvidarConfiguracion();
    // Defaults go in first so that the single settings written below are kept.
    mailcfg::FillDefaults(setup.block, setup.install, 2);
    setup.block.bytes[mailcfg::field::kNotices] = 1;
    setup.block.bytes[mailcfg::field::kRealTimeOn] = 1;
    setup.block.bytes[mailcfg::field::kRealTimeVirus] = 1;
    setup.block.bytes[42588] = 1;
    mailcfg::WriteU32(setup.block, mailcfg::field::kRealTimeAction, 2);
    std::string attachment = Attachment();
    // The same bytes go plain into big.bin and Base64-coded into the message, so the direct and
    // the client benchmarks judge equal content.
    std::ofstream(setup.root->host("C:\\Store\\big.bin"), std::ios::binary) << attachment;
    setup.message = "From: a@example.test\r\nTo: b@example.test\r\nSubject: Big\r\nMIME-Version: "
                    "1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\n"
                    "Content-Type: text/plain\r\n\r\nSee the file.\r\n--XX\r\nContent-Type: "
                    "application/octet-stream\r\nContent-Disposition: attachment; "
                    "filename=\"big.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                    Base64(attachment) + "\r\n--XX--\r\n";
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Teardown runs from the outer layers inwards: the subsystems are freed while their context
    // still exists, and the engine library is unloaded last because the calls before it still need
    // it.
    DescargarKltExCom();
    KLTCOUNT_Finalize();
    DescargarKltCntrs();
    AVS_FreeAntiviralSubsystem(W(setup.context));
    FSS_FreeFileScanningSubsystem(W(setup.context));
    AS_FreeAnalysisSystem(W(setup.context));
    DescargarEngineAccess();
    return 0;
}
