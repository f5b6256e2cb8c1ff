// One frame from outside through the driver's packet callback and the share tracker: the
// driver is loaded once, and a conversation leaves a share connection with open files on both
// sides, so a fuzzed frame of that flow reaches every state. The first input byte picks the
// direction and whether the frame joins the prepared flow (its addresses, ports and a
// sequence number ahead of the flow's) or travels as it is.
#include "filter.h"
#include "smb_builder.h"

#include "kshim/shim.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" NTSTATUS ShareWatchDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

namespace {

using swtest::Conversation;

struct Machine {
    std::unique_ptr<sharewatch::FilterHarness> filter;
    Conversation c;

    Machine() {
        static char root_template[] = "/tmp/sharewatch-fuzz-XXXXXX";
        if (const char* root = mkdtemp(root_template))
            setenv("WINLAYER_ROOT", root, 1);
        HKEY key = nullptr;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                        "SYSTEM\\CurrentControlSet\\Services\\ShareWatch\\Parameters", 0, nullptr,
                        0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        const char* names[] = {
            "MFTPCEntries_Num",   "FILCAge_Sec",  "SFCLCAge_Sec",  "MRLCAge_Sec", "NFIEntries_Num",
            "NFISToDoHash_Bytes", "FTPCPoolNum",  "IBPoolNum",     "RIPoolNum",   "FTPSFCPoolNum",
            "FTPFIPoolNum",       "FTPMDPoolNum", "FTPNFIPoolNum", "RIHTSize"};
        DWORD values[] = {8, 100, 100, 10, 8, 64, 2, 1, 1, 2, 2, 2, 2, 1};
        for (int i = 0; i < 14; ++i)
            RegSetValueExA(key, names[i], 0, REG_DWORD, reinterpret_cast<BYTE*>(&values[i]), 4);
        RegCloseKey(key);
        filter = std::make_unique<sharewatch::FilterHarness>();
        PDRIVER_OBJECT driver = nullptr;
        if (!NT_SUCCESS(KsStartDriver(ShareWatchDriverEntry, u"ShareWatch", &driver)))
            std::abort();
        prepare();
    }

    void send(const swtest::Smb& m, bool from_client, bool server_role) {
        swtest::Frame f = c.frame(m, from_client);
        filter->deliver(f.data(), f.size(), server_role == from_client);
    }

    // Both roles: a share connection and opens waiting for replies and reads.
    void prepare() {
        for (bool server_role : {true, false}) {
            send(Conversation::negotiate(false), true, server_role);
            send(Conversation::negotiate(true), false, server_role);
            c.tid = 0xFFFF;
            send(c.tree_connect("\\\\srv\\share"), true, server_role);
            c.tid = 7;
            send(c.tree_connect_reply("A:"), false, server_role);
            ++c.mid;
            send(c.create("\\w.bin", 0x2, 0), true, server_role);
            send(Conversation::create_reply(0x4001, 5000), false, server_role);
            ++c.mid;
            send(c.create("\\r.bin", 0x1, 1), true, server_role);
            send(Conversation::create_reply(0x4002, 5000), false, server_role);
            ++c.mid;
            send(Conversation::read(0x4002, 0, 16), true, server_role);
            c.client_port = 50001;
        }
        c.client_port = 50000;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Machine* machine = new Machine();
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    std::unique_ptr<uint8_t[]> frame(new uint8_t[size - 1 ? size - 1 : 1]);
    std::memcpy(frame.get(), data + 1, size - 1);
    size_t length = size - 1;
    if ((mode & 2) && length >= 14 + 20 + 20) {
        // Join the prepared flow: addresses, ports and a sequence number ahead of it.
        Conversation& c = machine->c;
        bool from_client = mode & 4;
        uint32_t src = from_client ? c.client_ip : c.server_ip;
        uint32_t dst = from_client ? c.server_ip : c.client_ip;
        uint16_t sport = from_client ? c.client_port : c.server_port;
        uint16_t dport = from_client ? c.server_port : c.client_port;
        uint32_t seq = (from_client ? c.client_seq : c.server_seq) + 1;
        uint8_t* ip = frame.get() + 14;
        size_t ihl = size_t(ip[0] & 0x0F) * 4;
        for (int i = 0; i < 4; ++i) {
            ip[12 + i] = uint8_t(src >> (24 - 8 * i));
            ip[16 + i] = uint8_t(dst >> (24 - 8 * i));
        }
        if (14 + ihl + 8 <= length) {
            uint8_t* tcp = ip + ihl;
            tcp[0] = uint8_t(sport >> 8);
            tcp[1] = uint8_t(sport);
            tcp[2] = uint8_t(dport >> 8);
            tcp[3] = uint8_t(dport);
            for (int i = 0; i < 4; ++i)
                tcp[4 + i] = uint8_t(seq >> (24 - 8 * i));
        }
    }
    machine->filter->deliver(frame.get(), length, mode & 1);
    if ((mode & 0xF8) == 0xF8) // now and then an ageing tick
        machine->filter->tick();
    return 0;
}
