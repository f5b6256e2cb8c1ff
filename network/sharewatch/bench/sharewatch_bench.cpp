// The driver sits in the filter's packet path: the cost of OnPacket per frame, for a frame it
// rejects at once (no SMB) and for an SMB message it accepts and parses, against the cost of
// reading one frame of the same capture with pcap_next_ex alone.
#include "filter.h"
#include "smb_builder.h"

#include "kshim/shim.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <memory>
#include <string>
#include "support/tree_path.h"

namespace {

const std::string kCapture = std::string(SHAREWATCH_CAPTURES) + "/session_qualifying.pcap";

struct Loaded {
    testsupport::TempRoot root;
    std::unique_ptr<sharewatch::FilterHarness> filter;
    PDRIVER_OBJECT driver = nullptr;
    Loaded() {
        const char* names[] = {
            "MFTPCEntries_Num",   "FILCAge_Sec",  "SFCLCAge_Sec",  "MRLCAge_Sec", "NFIEntries_Num",
            "NFISToDoHash_Bytes", "FTPCPoolNum",  "IBPoolNum",     "RIPoolNum",   "FTPSFCPoolNum",
            "FTPFIPoolNum",       "FTPMDPoolNum", "FTPNFIPoolNum", "RIHTSize"};
        unsigned values[] = {64, 600, 3600, 10, 16, 2048, 8, 1, 1, 8, 8, 8, 8, 1};
        for (int i = 0; i < 14; ++i)
            testsupport::reg_dword(
                "HKLM\\SYSTEM\\CurrentControlSet\\Services\\ShareWatch\\Parameters", names[i],
                values[i]);
        filter = std::make_unique<sharewatch::FilterHarness>();
        std::string path = testsupport::build_bin_dir() + "/ShareWatch.sys";
        KsLoadDriver(path.c_str(), "ShareWatchDriverEntry", u"ShareWatch", &driver);
    }
    ~Loaded() { KsUnloadDriver(driver); }
};

void BM_PcapNextEx(benchmark::State& state) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(kCapture.c_str(), error);
    pcap_pkthdr* header;
    const u_char* data;
    for (auto _ : state) {
        if (pcap_next_ex(p, &header, &data) != 1) {
            pcap_close(p);
            p = pcap_open_offline(kCapture.c_str(), error);
            pcap_next_ex(p, &header, &data);
        }
        benchmark::DoNotOptimize(data);
    }
    pcap_close(p);
}
BENCHMARK(BM_PcapNextEx);

// A TCP acknowledgement on port 445 without payload: rejected after a few header reads.
void BM_OnPacketNotSmb(benchmark::State& state) {
    Loaded m;
    swtest::Conversation c;
    swtest::Frame f = c.tcp_frame({}, true, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(m.filter->deliver(f.data(), f.size(), true));
}
BENCHMARK(BM_OnPacketNotSmb);

// A write request on a known flow: the same segment again is parsed again each time (its
// sequence number is the flow's next), validated and handed to the share tracker.
void BM_OnPacketSmbAccepted(benchmark::State& state) {
    Loaded m;
    swtest::Conversation c;
    swtest::Frame first = c.frame(swtest::Conversation::negotiate(false), true);
    m.filter->deliver(first.data(), first.size(), true);
    swtest::Frame f = c.frame(swtest::Conversation::write(7, std::vector<uint8_t>(512, 1)), true);
    for (auto _ : state)
        benchmark::DoNotOptimize(m.filter->deliver(f.data(), f.size(), true));
}
BENCHMARK(BM_OnPacketSmbAccepted);

} // namespace

BENCHMARK_MAIN();
