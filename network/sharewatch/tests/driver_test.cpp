// The driver's load, unload, control requests, record queue and event protocol.
#include "fixture.h"

#include "advapi/accounts.h"

#include <atomic>
#include <thread>

using namespace swtest;
using sharewatch::kGuard;

namespace {

// Each pool tag whose block count must be back at zero after an unload. A tag left out here would
// escape both leak checks below.
const ULONG kTags[] = {KsTag("FTPF"), KsTag("FTPR"), KsTag("FTPM"), KsTag("NFIW"), KsTag("IRPB")};

// Adds the monitoring and event requests to the fixture. A test begins with the driver not loaded
// and calls load() itself, so it can choose the parameters and the state of the filter first.
class SwDriver : public DriverTest {
public:
    // One kind-1 record: a write into a share of this computer, closed after the write.
    void write_file(Conversation& c, const std::string& name, uint16_t fid) {
        // Access 0x2 with sharing 0 qualifies the open for a record. The write between open and
        // close is needed too, since a file closed at once gives none.
        exchange(c, c.create(name, 0x2, 0), Conversation::create_reply(fid, 0));
        exchange(c, Conversation::write(fid, {1, 2, 3}), Conversation::write_reply());
        exchange(c, Conversation::close(fid), Conversation::close_reply());
    }
    // The input is two 32-bit words, the guard first and then the switch value, 8 bytes in all.
    NTSTATUS set_monitoring(uint32_t guard, uint32_t value) {
        uint32_t in[2] = {guard, value};
        return control(sharewatch::kIoctlSetMonitoring, in, 8, nullptr, 0);
    }
    uint32_t monitoring() {
        // Zeroed first, so a request that fails fails the guard check as well and returns 0
        // instead of stale stack bytes.
        uint32_t out[2] = {0, 0};
        EXPECT_EQ(control(sharewatch::kIoctlGetMonitoring, nullptr, 0, out, 8), STATUS_SUCCESS);
        EXPECT_EQ(out[0], kGuard);
        return out[1];
    }
    NTSTATUS register_event(HANDLE event) {
        // The request takes the handle itself as an 8-byte value, so it is widened and passed by
        // address.
        uint64_t in = reinterpret_cast<uint64_t>(event);
        return control(sharewatch::kIoctlRegisterEvent, &in, 8, nullptr, 0);
    }
};

} // namespace

TEST_F(SwDriver, LoadsAttachesAndUnloadsWithoutLeaks) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    EXPECT_TRUE(KsObjectExists(sharewatch::kControlDevice));
    EXPECT_TRUE(KsObjectExists(sharewatch::kControlLink));
    ASSERT_NE(filter_->registration(), nullptr);
    const sharewatch::PluginRegistration* r = filter_->registration();
    EXPECT_EQ(r->value4, 4u);
    EXPECT_EQ(r->value3, 3u);
    EXPECT_EQ(r->size, 104u);
    EXPECT_EQ(r->value10002, 10002u);
    EXPECT_STREQ(r->name, "ShareWatch Plugin NT");
    EXPECT_EQ(r->on_packet, r->on_packet2);
    EXPECT_EQ(monitoring(), 1u);
    EXPECT_EQ(KsPoolBlocks(KsTag("FTPF")), 4); // the flow pool is filled at load

    // The record made here is never taken, so the unload meets a live conversation and a queue
    // that is not empty. Both must be freed for the tag counts below to reach zero.
    Conversation c;
    connect(c, "\\\\srv\\share");
    write_file(c, "\\a.txt", 0x10);
    unload();
    EXPECT_EQ(filter_->registration(), nullptr);
    EXPECT_FALSE(KsObjectExists(sharewatch::kControlDevice));
    EXPECT_FALSE(KsObjectExists(sharewatch::kControlLink));
    for (ULONG tag : kTags)
        EXPECT_EQ(KsPoolBlocks(tag), 0) << std::string(reinterpret_cast<const char*>(&tag), 4);
}

TEST_F(SwDriver, BadParametersOrFilterFailTheLoadLeavingTheDirectories) {
    struct Case {
        const char* what;
        const char* value;
        int kind; // 0 missing, 1 string, 2 binary
    } cases[] = {{"missing first", "MFTPCEntries_Num", 0},
                 {"missing last", "RIHTSize", 0},
                 {"a string", "NFIEntries_Num", 1},
                 {"bytes", "FTPNFIPoolNum", 2}};
    // Each case first leaves one value out. Kinds 1 and 2 then put the same name back with the
    // wrong type, which must give a different status from a missing value.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Taking a name out of the map deletes nothing already in the registry, so each case gets
        // its own root and a fresh set of kernel objects.
        testsupport::TempRoot root;
        KsResetObjects();
        auto params = default_parameters();
        params.erase(k.value);
        write_parameters(params);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                                  "SYSTEM\\CurrentControlSet\\Services\\ShareWatch\\Parameters", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The 3 bytes are the two digits and the terminating null.
        if (k.kind == 1)
            RegSetValueExA(key, k.value, 0, REG_SZ, reinterpret_cast<const BYTE*>("16"), 3);
        if (k.kind == 2) {
            // These are the bytes a little-endian DWORD of 16 would have, so the stored type alone
            // makes the load fail.
            BYTE four[4] = {16, 0, 0, 0};
            RegSetValueExA(key, k.value, 0, REG_BINARY, four, 4);
        }
        RegCloseKey(key);
        // load() would write the full defaults as DWORDs over the value just prepared, so the
        // driver is loaded without touching the registry.
        NTSTATUS st = load_only();
        EXPECT_EQ(st, k.kind == 0 ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_TYPE_MISMATCH);
        EXPECT_TRUE(KsObjectExists(sharewatch::kDeviceDirectory));
        EXPECT_TRUE(KsObjectExists(sharewatch::kDosDirectory));
        EXPECT_FALSE(KsObjectExists(sharewatch::kControlDevice));
        EXPECT_FALSE(KsObjectExists(sharewatch::kControlLink));
        // Does nothing when the failed load left driver_ null, so it can be called whichever way
        // the load ended.
        unload();
        filter_ = std::make_unique<sharewatch::FilterHarness>();
    }

    // The filter: absent, refusing its interface, refusing the registration.
    filter_.reset();
    KsResetObjects();
    // load() writes the complete defaults again, so this status can no longer come from a missing
    // parameter as it did in the cases above. It comes from the absent filter.
    EXPECT_EQ(load(), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(KsObjectExists(sharewatch::kDeviceDirectory));
    EXPECT_FALSE(KsObjectExists(sharewatch::kControlDevice));
    unload();
    filter_ = std::make_unique<sharewatch::FilterHarness>();
    // The filter's own status must come back unchanged as the result of the load.
    filter_->fail_interface_request(STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(load(), STATUS_INVALID_DEVICE_REQUEST);
    unload();
    // Clears the refusal set above so that the load gets as far as the registration.
    filter_->fail_interface_request(STATUS_SUCCESS);
    filter_->registration_result(1);
    // As an NTSTATUS, 1 is not negative and NT_SUCCESS would accept it. The exact value and the
    // missing control device show that the load still counted as failed.
    EXPECT_EQ(load(), NTSTATUS(1));
    EXPECT_FALSE(KsObjectExists(sharewatch::kControlDevice));
    unload();
    // Loads that stopped at different steps lie behind this point, so each must have freed what it
    // had allocated before it failed.
    for (ULONG tag : kTags)
        EXPECT_EQ(KsPoolBlocks(tag), 0);
    // A null interface: loaded, not registered.
    filter_->registration_result(0);
    filter_->answer_null_interface(true);
    EXPECT_EQ(load(), STATUS_SUCCESS);
    EXPECT_EQ(filter_->registration(), nullptr);
}

TEST_F(SwDriver, ControlRequestsAnswerByTheTable) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    uint8_t big[sharewatch::kTakeSize];
    ULONG info = 99;
    // The set, get and register cases are one byte short of the 8 they need. The unregister case
    // is refused because no event is registered yet.
    struct Case {
        const char* what;
        uint32_t code;
        ULONG in, out;
        NTSTATUS status;
    } cases[] = {
        {"set, 7 bytes", sharewatch::kIoctlSetMonitoring, 7, 0, STATUS_BUFFER_TOO_SMALL},
        {"get, 7 bytes", sharewatch::kIoctlGetMonitoring, 0, 7, STATUS_BUFFER_TOO_SMALL},
        {"take, 3878 bytes", sharewatch::kIoctlGetNextRecord, 0, 3878, STATUS_BUFFER_TOO_SMALL},
        {"register, 7 bytes", sharewatch::kIoctlRegisterEvent, 7, 0, STATUS_BUFFER_TOO_SMALL},
        {"unregister, none", sharewatch::kIoctlUnregisterEvent, 0, 0,
         STATUS_INVALID_DEVICE_REQUEST},
        {"unknown code", 0x6A00280C, 8, 8, STATUS_INVALID_PARAMETER},
    };
    // Every row is sent both as a device control and as an internal device control, and the answer
    // must not depend on which.
    for (bool internal : {false, true})
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.what) + (internal ? " (internal)" : ""));
            std::memset(big, 0, sizeof big);
            EXPECT_EQ(control(k.code, big, k.in, big, k.out, &info, internal), k.status);
            EXPECT_EQ(info, 0u);
        }

    // Wrong guard: refused, switch unchanged; the right one switches.
    EXPECT_EQ(set_monitoring(kGuard + 1, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(monitoring(), 1u);
    EXPECT_EQ(set_monitoring(kGuard, 0), STATUS_SUCCESS);
    EXPECT_EQ(monitoring(), 0u);

    // Empty queue: success, nothing, the whole buffer zeroed.
    std::memset(big, 0xCC, sizeof big);
    EXPECT_EQ(control(sharewatch::kIoctlGetNextRecord, nullptr, 0, big, sizeof big, &info),
              STATUS_SUCCESS);
    EXPECT_EQ(info, 0u);

    // A handle that is no event cannot be referenced; a second registration is refused.
    EXPECT_NE(register_event(reinterpret_cast<HANDLE>(0x7777)), STATUS_SUCCESS);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Also shows that the failed attempt above did not occupy the one registration slot.
    EXPECT_EQ(register_event(event), STATUS_SUCCESS);
    EXPECT_EQ(register_event(event), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(control(sharewatch::kIoctlUnregisterEvent, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(control(sharewatch::kIoctlUnregisterEvent, nullptr, 0, nullptr, 0),
              STATUS_INVALID_DEVICE_REQUEST);
    CloseHandle(event);
}

TEST_F(SwDriver, RequestsOfAnAccountOutsideTheDeviceListAreRefused) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    winlayer::add_account("carol", false, "pw");
    HANDLE token = nullptr;
    ASSERT_TRUE(LogonUserA("carol", nullptr, "pw", LOGON32_LOGON_INTERACTIVE,
                           LOGON32_PROVIDER_DEFAULT, &token));
    // From here to RevertToSelf the thread's requests carry carol's token instead of the fixture's
    // LocalSystem token.
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    // Guard and length are valid, so only the account can be the cause of the refusal.
    uint32_t in[2] = {kGuard, 0};
    EXPECT_EQ(control(sharewatch::kIoctlSetMonitoring, in, 8, nullptr, 0), STATUS_ACCESS_DENIED);
    EXPECT_EQ(take().status, STATUS_ACCESS_DENIED);
    RevertToSelf();
    CloseHandle(token);
    // Read as LocalSystem again; the value is still 1, so the refused request did not reach the
    // switch.
    EXPECT_EQ(monitoring(), 1u);

    // A kernel component's internal request carries no token and passes; a user-mode request
    // without one does not.
    for (BOOLEAN internal : {TRUE, FALSE}) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, sharewatch::kControlDevice);
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        ASSERT_EQ(IoGetDeviceObjectPointer(&name, 0, &file, &device), STATUS_SUCCESS);
        uint32_t out[2] = {0, 0};
        IO_STATUS_BLOCK iosb{};
        // The internal flag selects the kind of request. No event is given, so iosb and out may be
        // read after the call only because the driver completes the request before returning.
        PIRP irp = IoBuildDeviceIoControlRequest(sharewatch::kIoctlGetMonitoring, device, nullptr,
                                                 0, out, 8, internal, nullptr, &iosb);
        ASSERT_NE(irp, nullptr);
        IofCallDriver(device, irp);
        EXPECT_EQ(iosb.Status, internal ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
        // A refused request must leave the zeroed buffer alone, while an accepted one reports the
        // switch as on.
        EXPECT_EQ(out[1], internal ? 1u : 0u);
        // IoGetDeviceObjectPointer returns a reference on the file object, and that is the one to
        // release, not the device.
        ObDereferenceObject(file);
    }
}

TEST_F(SwDriver, TheEventWakesAWaitingClientThatTakesUntilNothingIsPending) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    // Manual reset: the waits below only look at the event and do not consume its signal, so a
    // change back to unsignaled has to come from the driver.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(register_event(event), STATUS_SUCCESS);
    std::atomic<int> woken{0};
    std::thread waiter([&] {
        // The limit of ten seconds turns a missing signal into a failed check instead of a test
        // that hangs.
        if (WaitForSingleObject(event, 10000) == WAIT_OBJECT_0)
            woken = 1;
    });
    Conversation c;
    connect(c, "\\\\srv\\share");
    write_file(c, "\\one.txt", 0x11);
    waiter.join();
    EXPECT_EQ(woken.load(), 1);
    // The signal was spent: a second record leaves the event as it is (still set).
    write_file(c, "\\two.txt", 0x12);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    Take first = take();
    EXPECT_EQ(first.information, sharewatch::kTakeSize);
    // The record of two.txt is still queued, so the flag is 1 and the event has to stay set.
    EXPECT_EQ(first.more, 1);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    Take second = take();
    EXPECT_EQ(second.more, 0);
    EXPECT_EQ(narrow(second.record.path_w), "\\\\srv\\share\\two.txt");
    // The take that emptied the queue reset the event; the re-armed signal sets it again.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    write_file(c, "\\three.txt", 0x13);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(control(sharewatch::kIoctlUnregisterEvent, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    CloseHandle(event);
}

TEST_F(SwDriver, AFullQueueDropsItsOldestAndTheSwitchStopsNewRecords) {
    auto params = default_parameters();
    // With room for 3 records, the writes of f0 to f4 push out f0 and f1. What remains is f2, f3
    // and f4, in that order.
    params["NFIEntries_Num"] = 3;
    ASSERT_EQ(load(params), STATUS_SUCCESS);
    Conversation c;
    connect(c, "\\\\srv\\share");
    for (int i = 0; i < 5; ++i)
        write_file(c, "\\f" + std::to_string(i), uint16_t(0x20 + i));
    uint32_t off[2] = {kGuard, 0};
    ASSERT_EQ(control(sharewatch::kIoctlSetMonitoring, off, 8, nullptr, 0), STATUS_SUCCESS);
    // Had this write been recorded, it would have pushed out f2 and the first path below would be
    // f3. Records queued before the switch went off can still be taken.
    write_file(c, "\\ignored", 0x30);
    std::vector<NfiRecord> got = take_all();
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(narrow(got[i].path_w), "\\\\srv\\share\\f" + std::to_string(i + 2));
}
