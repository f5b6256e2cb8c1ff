// Load and unload of the driver, its parameters, the attachment to the network filter, the
// dispatch routines and the two callbacks the filter calls.
#include "driver.h"
#include "message.h"

#include <cstring>

namespace sharewatch {

DriverState g_state;

namespace {

// Creates an object directory, made temporary; one that exists already counts as made. The
// handle stays open, so the directory stays until the system stops.
NTSTATUS make_directory(const char16_t* name) {
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    OBJECT_ATTRIBUTES attr;
    InitializeObjectAttributes(&attr, &n, OBJ_EXCLUSIVE, nullptr, nullptr);
    HANDLE h = nullptr;
    NTSTATUS st = ZwCreateDirectoryObject(&h, DIRECTORY_ALL_ACCESS, &attr);
    if (st == STATUS_OBJECT_NAME_COLLISION)
        return STATUS_SUCCESS;
    if (!NT_SUCCESS(st))
        return st;
    ZwMakeTemporaryObject(h);
    return STATUS_SUCCESS;
}

// All or nothing: the values gather in a local array and reach g_state.params when the last one
// has been read. The order of kParameterNames must match the members of DriverParameters, as the
// array is copied over the structure whole.
NTSTATUS read_parameters() {
    UNICODE_STRING key_name;
    RtlInitUnicodeString(&key_name,
                         u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\ShareWatch"
                         u"\\Parameters");
    OBJECT_ATTRIBUTES attr;
    InitializeObjectAttributes(&attr, &key_name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key = nullptr;
    NTSTATUS st = ZwOpenKey(&key, KEY_READ, &attr);
    if (!NT_SUCCESS(st)) {
        SW_TRACE(kTraceLoad, 2, "parameters key cannot be opened: 0x%08x", unsigned(st));
        return st;
    }
    ULONG values[14] = {};
    // The first failure ends the loop and stays in st as the result.
    for (int i = 0; i < 14 && NT_SUCCESS(st); ++i) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, kParameterNames[i]);
        // Room for the 12-byte header and one 4-byte value, aligned because it is read as a
        // structure. A longer value comes back as STATUS_BUFFER_OVERFLOW.
        alignas(8) UCHAR buffer[16] = {};
        ULONG got = 0;
        st = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &got);
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
        // The buffer is looked at only after a success; a value too long for it is reported as a
        // wrong type.
        if (st == STATUS_BUFFER_OVERFLOW ||
            (NT_SUCCESS(st) && (info->Type != REG_DWORD || info->DataLength != 4)))
            st = STATUS_OBJECT_TYPE_MISMATCH;
        if (NT_SUCCESS(st))
            std::memcpy(&values[i], info->Data, 4);
        else
            SW_TRACE(kTraceLoad, 2, "parameter %d missing or not a REG_DWORD: 0x%08x", i + 1,
                     unsigned(st));
    }
    // Reached after a failed value too, so the key does not stay open.
    ZwClose(key);
    if (NT_SUCCESS(st))
        std::memcpy(&g_state.params, values, sizeof values);
    return st;
}

int on_packet(void* callback_record, void* descriptor) {
    auto* record = static_cast<CallbackRecord*>(callback_record);
    if (!record)
        return 0;
    // Set before the monitoring test, so the filter gets the same answer whether the packet is
    // examined or not.
    record->status = 16;
    // Read without control_lock: a change of the switch takes effect with a later packet, and one
    // already in intake runs to its end.
    if (g_state.monitoring == 0)
        return 0;
    intake_packet(record->flags, static_cast<PacketDescriptor*>(descriptor));
    return 0;
}

int on_periodic_tick(void* callback_record) {
    auto* record = static_cast<CallbackRecord*>(callback_record);
    if (!record)
        return 0;
    record->status = 16;
    // Ages are counted in these flagged ticks; other ticks leave flows and shares alone.
    if (record->flags & kFlagAgeing) {
        intake_age_flows();
        shares_age();
    }
    return 0;
}

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    // The request may be freed by this call, so the return value comes from the argument and not
    // from the request.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS dispatch_default(PDEVICE_OBJECT, PIRP irp) {
    return complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS dispatch_device_control(PDEVICE_OBJECT device, PIRP irp) {
    // The dispatch table serves the whole driver, so requests to another of its devices are turned
    // away here.
    if (device != g_state.control_device)
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    ULONG_PTR information = 0;
    // Input and output share the one system buffer, so the handler must read its input before it
    // writes an answer.
    NTSTATUS st = handle_control_request(
        irp, s->Parameters.DeviceIoControl.IoControlCode, irp->AssociatedIrp.SystemBuffer,
        s->Parameters.DeviceIoControl.InputBufferLength,
        s->Parameters.DeviceIoControl.OutputBufferLength, &information);
    return complete(irp, st, information);
}

NTSTATUS dispatch_system_control(PDEVICE_OBJECT device, PIRP irp) {
    if (device == g_state.control_device)
        return KsTraceSystemControl(device, irp);
    return complete(irp, STATUS_SUCCESS, 0);
}

// The filter's interface: an internal request answered synchronously.
NTSTATUS request_filter_interface() {
    // One buffer serves both ways: four bytes go in and an eight-byte pointer comes back over
    // them.
    union {
        uint32_t in;
        uint64_t out;
    } storage{};
    storage.in = 4;
    IO_STATUS_BLOCK iosb{};
    // TRUE makes this an internal device control request. No event is given and nothing waits, so
    // the filter must have finished with iosb and storage, both on this stack, when IofCallDriver
    // returns.
    PIRP irp = IoBuildDeviceIoControlRequest(kIoctlFilterInterface, g_state.filter_device, &storage,
                                             4, &storage, 8, TRUE, nullptr, &iosb);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    IofCallDriver(g_state.filter_device, irp);
    if (!NT_SUCCESS(iosb.Status))
        return iosb.Status;
    g_state.filter_interface = reinterpret_cast<FilterInterface*>(storage.out);
    return STATUS_SUCCESS;
}

void fill_registration() {
    // Lives in the global state because the unload hands the same address to unregister_plugin.
    PluginRegistration& r = g_state.registration;
    std::memset(&r, 0, sizeof r);
    r.value4 = 4;
    r.value3 = 3;
    r.size = sizeof(PluginRegistration);
    r.value10002 = 10002;
    std::memcpy(r.name, "ShareWatch Plugin NT", sizeof "ShareWatch Plugin NT");
    r.on_packet = on_packet;
    // Both packet slots lead to the same routine.
    r.on_packet2 = on_packet;
    r.on_tick = on_periodic_tick;
}

} // namespace

// Serves the system's unload and also cleans up after a failed load, so its steps test what was
// really made. Clearing the pointers and init_stage afterwards keeps a second run from releasing
// anything twice.
extern "C" __attribute__((visibility("default"))) void ShareWatchUnload(PDRIVER_OBJECT) {
    if (g_state.filter_file) {
        // Must precede the teardowns, since the callbacks use the tables freed below. A refused
        // registration has attached at 0 and is not undone.
        if (g_state.filter_interface && g_state.attached)
            g_state.filter_interface->unregister_plugin(&g_state.registration);
        // This reference keeps the filter's device usable, so it goes after the last call into the
        // filter.
        ObDereferenceObject(g_state.filter_file);
        g_state.filter_file = nullptr;
        g_state.filter_device = nullptr;
        g_state.filter_interface = nullptr;
    }
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kControlLink);
    // The result is ignored, as a load that failed early made no link.
    IoDeleteSymbolicLink(&link);
    g_state.signal_wanted = 0;
    // The stage tells how far the load came: 2 for flows, 3 for messages, 4 for shares, 5 for the
    // queue. intake_teardown reads it again to decide about the message pool, so it is zeroed
    // after the teardowns.
    if (g_state.init_stage >= 2)
        intake_teardown();
    if (g_state.init_stage >= 4)
        shares_teardown();
    if (g_state.init_stage >= 5)
        queue_teardown();
    g_state.init_stage = 0;
    // A client may leave its event registered; the reference from register_event is dropped here.
    if (g_state.event) {
        ObDereferenceObject(g_state.event);
        g_state.event = nullptr;
        g_state.event_registered = 0;
    }
    if (g_state.control_device) {
        IoWMIRegistrationControl(g_state.control_device, WMIREG_ACTION_DEREGISTER);
        IoDeleteDevice(g_state.control_device);
        g_state.control_device = nullptr;
    }
    SW_TRACE(kTraceLoad, 4, "unloaded");
}

extern "C" __attribute__((visibility("default"))) NTSTATUS
ShareWatchDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Starts from zero, so ShareWatchUnload can tell which steps were done wherever the load
    // fails.
    std::memset(static_cast<void*>(&g_state), 0, sizeof g_state);
    driver->DriverUnload = ShareWatchUnload;
    // From here on a step runs if st is still a success; a failure skips the rest and reaches the
    // single cleanup near the end.
    NTSTATUS st = make_directory(kDeviceDirectory);
    if (NT_SUCCESS(st))
        st = make_directory(kDosDirectory);
    if (NT_SUCCESS(st)) {
        UNICODE_STRING name, sddl;
        RtlInitUnicodeString(&name, kControlDevice);
        RtlInitUnicodeString(&sddl, kControlDeviceSddl);
        st = IoCreateDeviceSecure(driver, 0, &name, 0, 0, FALSE, &sddl, nullptr,
                                  &g_state.control_device);
    }
    if (NT_SUCCESS(st))
        IoWMIRegistrationControl(g_state.control_device, WMIREG_ACTION_REGISTER);
    if (NT_SUCCESS(st)) {
        UNICODE_STRING link, target;
        RtlInitUnicodeString(&link, kControlLink);
        RtlInitUnicodeString(&target, kControlDevice);
        st = IoCreateSymbolicLink(&link, &target);
    }
    if (NT_SUCCESS(st)) {
        // The default goes into each slot first; the three assignments after the loop then replace
        // theirs.
        for (auto& f : driver->MajorFunction)
            f = dispatch_default;
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_device_control;
        driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatch_device_control;
        driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = dispatch_system_control;
        // Must come before the init routines, which take their pool sizes from the parameters.
        st = read_parameters();
    }
    if (NT_SUCCESS(st)) {
        KeInitializeSpinLock(&g_state.control_lock);
        g_state.monitoring = 0;
        g_state.attached = 0;
        g_state.signal_wanted = 0;
        intake_init(); // flows (stage 2) and message records (stage 3)
        shares_init(); // stage 4
        queue_init();
        g_state.init_stage = 5;
        g_state.signal_wanted = 0;
        KeInitializeSpinLock(&g_state.registration_lock);
        g_state.event_registered = 0;
        UNICODE_STRING filter;
        RtlInitUnicodeString(&filter, kFilterDevice);
        // Hands out a referenced file object and a device pointer without a reference of its own,
        // so the unload dereferences just the file.
        st = IoGetDeviceObjectPointer(&filter, STANDARD_RIGHTS_ALL, &g_state.filter_file,
                                      &g_state.filter_device);
        if (!NT_SUCCESS(st))
            SW_TRACE(kTraceLoad, 2, "the network filter is not there: 0x%08x", unsigned(st));
    }
    if (NT_SUCCESS(st))
        st = request_filter_interface();
    if (NT_SUCCESS(st)) {
        g_state.attached = 1;
        if (g_state.filter_interface) {
            fill_registration();
            // Callbacks can arrive from here on, so tables, pools and locks are ready by now.
            // Monitoring starts at 0, and on_packet leaves packets alone until the switch is set.
            int32_t r = g_state.filter_interface->register_plugin(&g_state.registration);
            if (r != 0) {
                // Any nonzero answer fails the load, also one that reads as a success status.
                SW_TRACE(kTraceLoad, 2, "the filter refused the registration: %d", int(r));
                // Cleared first, so the unload does not unregister a plugin the filter never
                // accepted.
                g_state.attached = 0;
                ShareWatchUnload(driver);
                return NTSTATUS(r);
            }
        }
    }
    if (!NT_SUCCESS(st)) {
        ShareWatchUnload(driver);
        return st;
    }
    // The last step: packets are taken in once nothing can fail the load any more.
    g_state.monitoring = g_state.attached;
    SW_TRACE(kTraceLoad, 4, "loaded");
    return STATUS_SUCCESS;
}

} // namespace sharewatch
