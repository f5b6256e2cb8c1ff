// A machine with the network filter and ShareWatch.sys loaded from the build, its parameters
// in the registry, and a client of its control device.
#pragma once

#include "filter.h"
#include "smb_builder.h"

#include "kshim/shim.h"
#include "support/install.h"
#include "advapi/token.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace swtest {

using sharewatch::NfiRecord;

// Returned by value, so a test can change or erase entries in its own copy. The driver tests show
// that a load fails when a value is missing.
inline std::map<std::string, unsigned> default_parameters() {
    return {{"MFTPCEntries_Num", 64}, {"FILCAge_Sec", 600},   {"SFCLCAge_Sec", 3600},
            {"MRLCAge_Sec", 10},      {"NFIEntries_Num", 16}, {"NFISToDoHash_Bytes", 2048},
            {"FTPCPoolNum", 4},       {"IBPoolNum", 1},       {"RIPoolNum", 1},
            {"FTPSFCPoolNum", 4},     {"FTPFIPoolNum", 4},    {"FTPMDPoolNum", 4},
            {"FTPNFIPoolNum", 4},     {"RIHTSize", 1}};
}

inline const char* kParamsKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\ShareWatch\\Parameters";

// Adds or overwrites only the names in the map. A name absent from it keeps whatever the registry
// already holds.
inline void write_parameters(const std::map<std::string, unsigned>& values) {
    for (auto& [name, value] : values)
        testsupport::reg_dword(kParamsKey, name, value);
}

// The outcome of one request for the next record. An information of 0 means no record was
// delivered, so status and information have to be checked before more and record are used.
struct Take {
    NTSTATUS status = 0;
    ULONG information = 0;
    uint8_t more = 0;
    NfiRecord record{};
};

// Base of both test classes. A test loads the driver, feeds it frames through the filter harness
// with send and its wrappers, and reads the resulting records through the control device with
// take. The driver is left unloaded by SetUp.
class DriverTest : public ::testing::Test {
protected:
    // The client of the control device is a LocalSystem service.
    void SetUp() override {
        // S-1-5-18 is the LocalSystem SID. Under an account outside the device's list, the control
        // requests would be denied.
        winlayer::set_process_token(winlayer::make_logon_token("S-1-5-18", 0));
        KsResetObjects();
        // Has to exist before load(), since the driver fails to load when it finds no filter.
        filter_ = std::make_unique<sharewatch::FilterHarness>();
    }
    void TearDown() override {
        // Runs while the filter still exists, because unloading also withdraws the driver's
        // registration from it.
        unload();
        filter_.reset();
        KsResetObjects();
        winlayer::reset_process_token();
    }

    NTSTATUS load(const std::map<std::string, unsigned>& params = default_parameters()) {
        write_parameters(params);
        return load_only();
    }
    // Takes the registry as the test left it, for tests that prepare missing or mistyped values.
    NTSTATUS load_only() {
        std::string path = testsupport::build_bin_dir() + "/ShareWatch.sys";
        return KsLoadDriver(path.c_str(), "ShareWatchDriverEntry", u"ShareWatch", &driver_);
    }
    void unload() {
        if (driver_)
            KsUnloadDriver(driver_);
        // Cleared so that TearDown does nothing more after a test has unloaded the driver itself.
        driver_ = nullptr;
    }

    NTSTATUS control(uint32_t code, const void* in, ULONG in_length, void* out, ULONG out_length,
                     ULONG* information = nullptr, bool internal = false) {
        ULONG info = 0;
        NTSTATUS st = KsDeviceIoControl(sharewatch::kControlLink, code, in, in_length, out,
                                        out_length, &info, internal);
        // The count is always stored, on failure too, so a caller never reads a value left from an
        // earlier request.
        if (information)
            *information = info;
        return st;
    }
    Take take() {
        uint8_t buffer[sharewatch::kTakeSize];
        // The fill keeps bytes the driver did not write from passing for zeros.
        std::memset(buffer, 0xCC, sizeof buffer);
        Take t;
        t.status = control(sharewatch::kIoctlGetNextRecord, nullptr, 0, buffer, sizeof buffer,
                           &t.information);
        t.more = buffer[0];
        // The flag byte comes first, so the record starts at offset 1, unaligned, and is copied
        // out instead of being read through a cast pointer.
        std::memcpy(&t.record, buffer + 1, sizeof(NfiRecord));
        return t;
    }
    std::vector<NfiRecord> take_all() {
        std::vector<NfiRecord> out;
        // The bound ends the loop even if the queue never reports itself empty. A failed take ends
        // it the same way as an empty queue.
        for (int i = 0; i < 100; ++i) {
            Take t = take();
            if (t.status != 0 || t.information == 0)
                break;
            out.push_back(t.record);
        }
        return out;
    }

    // Frames of `c` delivered as this computer's `role` sees them.
    void send(Conversation& c, const Smb& m, bool from_client,
              sharewatch::Role role = sharewatch::Role::Server) {
        Frame f = c.frame(m, from_client);
        // A frame is inbound when it comes from the other side. As server, the client's request
        // gives true == true, inbound, and the reply true == false, outbound. As client, the
        // request gives false == true, outbound, and the reply false == false, inbound.
        bool inbound = (role == sharewatch::Role::Server) == from_client;
        filter_->deliver(f.data(), f.size(), inbound);
    }
    // A request from the client and the server's reply, each direction's flow made first.
    void exchange(Conversation& c, const Smb& request, const Smb& reply,
                  sharewatch::Role role = sharewatch::Role::Server) {
        send(c, request, true, role);
        send(c, reply, false, role);
        // Request and reply must share one MID to be matched, so it moves on only after both were
        // sent.
        ++c.mid;
    }
    // The first segment of a new flow is not parsed. The negotiation uses it up in both
    // directions, so the messages after it are followed.
    void start(Conversation& c, sharewatch::Role role = sharewatch::Role::Server) {
        exchange(c, Conversation::negotiate(false), Conversation::negotiate(true), role);
    }
    // Negotiation, then a tree connect to `share` answered as a disk.
    void connect(Conversation& c, const std::string& share,
                 sharewatch::Role role = sharewatch::Role::Server) {
        start(c, role);
        // No tree exists yet, so the request carries 0xFFFF. The reply assigns 7, which later
        // messages use. Every conversation connected here gets the same TID, so tests tell them
        // apart by client port.
        c.tid = 0xFFFF;
        send(c, c.tree_connect(share), true, role);
        c.tid = 7;
        send(c, c.tree_connect_reply("A:"), false, role);
        ++c.mid;
    }

    testsupport::TempRoot root_;
    std::unique_ptr<sharewatch::FilterHarness> filter_;
    PDRIVER_OBJECT driver_ = nullptr;
};

// A UTF-16 field of a record (packed, so read byte by byte) as 8-bit text.
inline std::string narrow(const void* field) {
    const auto* p = static_cast<const uint8_t*>(field);
    std::string out;
    // Stops at the first 16-bit zero, so the field must be terminated. Only the low byte of each
    // unit is kept, which suits the plain ASCII names of these tests.
    for (size_t i = 0; p[i] || p[i + 1]; i += 2)
        out.push_back(char(p[i]));
    return out;
}

} // namespace swtest
