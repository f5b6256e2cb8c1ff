/*
 * Stands in for the network filter: it publishes a device and answers the driver's internal
 * control request with the address of its table. The driver then calls the table's first slot with
 * its registration block, and deliver and tick reach the driver through the callbacks in that
 * block. The static dispatch and slot functions find their object through the shared pointer
 * current, so one harness serves at a time. A capture replay turns file records into the same
 * deliver and tick calls.
 */
#include "filter.h"

#include "kshim/shim.h"

#include <cstring>
#include <pcap/pcap.h>
#include <memory>

namespace sharewatch {

namespace {
// The slots of the interface table carry no context: the one harness alive answers them.
FilterHarness* current = nullptr;
} // namespace

FilterHarness::FilterHarness() {
    current = this;
    table_.register_plugin = register_slot;
    table_.unregister_plugin = unregister_slot;
    driver_ = KsCreateDriverObject();
    driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatch;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kFilterDevice);
    IoCreateDevice(driver_, 0, &name, 0x8300, 0, FALSE, &device_);
}

FilterHarness::~FilterHarness() {
    IoDeleteDevice(device_);
    KsDeleteDriverObject(driver_);
    // A harness built later has already taken over current, so destroying an older one must not
    // clear it.
    if (current == this)
        current = nullptr;
}

NTSTATUS FilterHarness::dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS st = STATUS_INVALID_DEVICE_REQUEST;
    ULONG_PTR info = 0;
    uint32_t request = 0;
    if (current && s->Parameters.DeviceIoControl.IoControlCode == kIoctlFilterInterface &&
        s->Parameters.DeviceIoControl.InputBufferLength >= 4 &&
        s->Parameters.DeviceIoControl.OutputBufferLength >= 8) {
        // The system buffer holds the input and later the output, so the request is copied out
        // before the eight-byte pointer overwrites it.
        std::memcpy(&request, irp->AssociatedIrp.SystemBuffer, 4);
        st = request == 4 ? current->interface_status_ : STATUS_INVALID_PARAMETER;
        if (NT_SUCCESS(st)) {
            FilterInterface* table = current->null_interface_ ? nullptr : &current->table_;
            std::memcpy(irp->AssociatedIrp.SystemBuffer, &table, 8);
            info = 8;
        }
    }
    // Status and Information must be set before completion, after which the IRP is no longer ours;
    // hence the return from the local st.
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

int32_t FilterHarness::register_slot(PluginRegistration* r) {
    if (!current || !r || r->size != sizeof(PluginRegistration))
        return -1;
    // A refusal comes before any state changes, so the kept block and the counter stay as they
    // were.
    if (current->registration_result_ != 0)
        return current->registration_result_;
    // Only the pointer is kept, so the block must stay in place until it is unregistered. A second
    // registration replaces the first.
    current->registration_ = r;
    ++current->registrations_;
    return 0;
}

int32_t FilterHarness::unregister_slot(PluginRegistration* r) {
    if (!current || r != current->registration_)
        return -1;
    current->registration_ = nullptr;
    return 0;
}

int FilterHarness::deliver(const uint8_t* frame, size_t length, bool inbound) {
    if (!registration_)
        return -1;
    CallbackRecord record{};
    record.flags = inbound ? kFlagInbound : kFlagOutbound;
    PacketDescriptor d{};
    d.frame_length = uint32_t(length);
    d.frame = frame;
    d.link_header = frame;
    // The filter points at the headers where an IPv4 frame would have them; the driver
    // trusts none of them beyond the frame's length.
    if (frame && length > 14) {
        d.ip_header = frame + 14;
        if (length >= 14 + 20) {
            d.ip_protocol = frame[14 + 9];
            // The header length counts four-byte words: a first byte of 0x45 gives 5 * 4 = 20, so
            // TCP starts at offset 34.
            d.tcp_header = frame + 14 + size_t(frame[14] & 0x0F) * 4;
        }
    }
    d.direction = 0x55;
    registration_->on_packet(&record, &d);
    return int(record.status);
}

void FilterHarness::tick() {
    if (!registration_)
        return;
    CallbackRecord record{};
    record.flags = kFlagAgeing;
    registration_->on_tick(&record);
}

bool FilterHarness::replay(const std::string& path, Role role, size_t* frames) {
    if (frames)
        *frames = 0;
    char error[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_open_offline(path.c_str(), error);
    if (!p)
        return false;
    if (pcap_datalink(p) != DLT_EN10MB) {
        pcap_close(p);
        return false;
    }
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    long last_second = -1;
    while (pcap_next_ex(p, &header, &data) == 1) {
        long second = long(header->ts.tv_sec);
        // Ticks catch up before the frame is delivered: frames at seconds 10 and 13 give three
        // ticks between them. The first frame gives none, nor does a step back in time.
        if (last_second >= 0)
            for (long s = last_second; s < second; ++s)
                tick();
        last_second = second;
        // The frame travels in a block of its own size, so a read past its end is seen.
        size_t n = header->caplen;
        std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
        std::memcpy(copy.get(), data, n);
        uint16_t dst_port = 0;
        if (n >= 14 + 20 && copy[12] == 0x08 && copy[13] == 0x00) {
            size_t tcp = 14 + size_t(copy[14] & 0x0F) * 4;
            // Four bytes cover both ports; 0x01 0xBD in the last two gives 256 + 189 = 445.
            // Otherwise the port stays 0 and the frame counts as not for the server.
            if (n >= tcp + 4)
                dst_port = uint16_t(copy[tcp + 2] << 8 | copy[tcp + 3]);
        }
        bool to_server = dst_port == 139 || dst_port == 445;
        deliver(copy.get(), n, role == Role::Server ? to_server : !to_server);
        if (frames)
            ++*frames;
    }
    pcap_close(p);
    return true;
}

} // namespace sharewatch
