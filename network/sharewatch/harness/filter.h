// The outside network filter as the driver meets it: the device "\Device\NETFLT", its answer
// to the interface request, the registration it keeps, and the packets and ageing ticks it
// delivers. Replays pcap captures (Ethernet II only) as the server or the client side.
#pragma once

#include "sharewatch/control.h"

#include "kshim/ntddk.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace sharewatch {

enum class Role { Server, Client };

class FilterHarness {
public:
    FilterHarness();  // creates the filter's device
    ~FilterHarness(); // deletes it
    FilterHarness(const FilterHarness&) = delete;
    FilterHarness& operator=(const FilterHarness&) = delete;

    // Test controls: the interface request fails with `status`, answers a null interface, or
    // the registration slot answers `result`.
    void fail_interface_request(NTSTATUS status) { interface_status_ = status; }
    void answer_null_interface(bool on) { null_interface_ = on; }
    void registration_result(int32_t result) { registration_result_ = result; }

    // The registration the driver handed over (null when none is registered).
    const PluginRegistration* registration() const { return registration_; }
    int registrations() const { return registrations_; }

    // One frame through the packet callback, inbound or outbound. Answers the callback record's
    // status (16 once the driver saw it), -1 without a registration.
    int deliver(const uint8_t* frame, size_t length, bool inbound);
    // One periodic callback with the ageing flag.
    void tick();

    // Every frame of the capture in order, each inbound or outbound by `role` (a frame to port
    // 139 or 445 reaches the server), one ageing tick per second of capture time. False when
    // the file cannot be read or is not Ethernet II; *frames gets the number delivered.
    bool replay(const std::string& path, Role role, size_t* frames = nullptr);

private:
    static NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp);
    static int32_t register_slot(PluginRegistration* r);
    static int32_t unregister_slot(PluginRegistration* r);

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    FilterInterface table_{};
    PluginRegistration* registration_ = nullptr;
    int registrations_ = 0;
    NTSTATUS interface_status_ = STATUS_SUCCESS;
    bool null_interface_ = false;
    int32_t registration_result_ = 0;
};

} // namespace sharewatch
