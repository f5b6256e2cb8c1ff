// The control interface of the shared-file monitor driver ShareWatch.sys: device names, the
// five control codes, the record a client takes, and what the driver hands the network filter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sharewatch {

inline constexpr char16_t kControlDevice[] = u"\\Device\\QimraSoftware\\ShareWatch";
inline constexpr char16_t kControlLink[] = u"\\DosDevices\\QimraSoftware\\ShareWatch";
inline constexpr char16_t kDeviceDirectory[] = u"\\Device\\QimraSoftware";
inline constexpr char16_t kDosDirectory[] = u"\\DosDevices\\QimraSoftware";
inline constexpr char16_t kFilterDevice[] = u"\\Device\\NETFLT";
inline constexpr char kParametersKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\ShareWatch\\Parameters";
// Access list of the control device: LocalSystem and Administrators only.
inline constexpr char16_t kControlDeviceSddl[] = u"O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Control codes (device type 0x6A00, buffered).
inline constexpr uint32_t kIoctlSetMonitoring = 0x6A002804;
inline constexpr uint32_t kIoctlGetMonitoring = 0x6A002808;
inline constexpr uint32_t kIoctlGetNextRecord = 0x6A002820;
inline constexpr uint32_t kIoctlRegisterEvent = 0x6A002824;
inline constexpr uint32_t kIoctlUnregisterEvent = 0x6A002840;
// The guard a set request carries and a get request returns in its first four bytes.
inline constexpr uint32_t kGuard = 0x314D5753;
// The filter's request for its interface.
inline constexpr uint32_t kIoctlFilterInterface = 0x83006700;

// The fourteen REG_DWORD parameters, in the order they are read.
inline constexpr const char16_t* kParameterNames[14] = {
    u"MFTPCEntries_Num",   u"FILCAge_Sec",  u"SFCLCAge_Sec",  u"MRLCAge_Sec", u"NFIEntries_Num",
    u"NFISToDoHash_Bytes", u"FTPCPoolNum",  u"IBPoolNum",     u"RIPoolNum",   u"FTPSFCPoolNum",
    u"FTPFIPoolNum",       u"FTPMDPoolNum", u"FTPNFIPoolNum", u"RIHTSize"};

// A network file record: kind 1 a remote computer wrote into a share here, kind 0 this
// computer read a file of a remote share.
#pragma pack(push, 1)
struct NfiRecord {
    uint8_t kind;
    uint8_t unicode;
    uint8_t unicode2;
    char remote_ip[16];
    char16_t server_w[256];
    char server_a[256];
    char path_a[1025];
    char16_t path_w[1025];
    uint64_t digest;
    uint64_t size;
};
#pragma pack(pop)
static_assert(sizeof(NfiRecord) == 3878, "NfiRecord is 3878 bytes");
static_assert(offsetof(NfiRecord, server_w) == 19 && offsetof(NfiRecord, server_a) == 531 &&
                  offsetof(NfiRecord, path_a) == 787 && offsetof(NfiRecord, path_w) == 1812 &&
                  offsetof(NfiRecord, digest) == 3862 && offsetof(NfiRecord, size) == 3870,
              "NfiRecord layout");
// A take: the more-pending flag, then the record.
inline constexpr uint32_t kTakeSize = 1 + sizeof(NfiRecord);

// What the driver registers with the filter (104 bytes, left in place while registered).
using PacketCallback = int (*)(void* callback_record, void* packet_descriptor);
using TickCallback = int (*)(void* callback_record);
struct PluginRegistration {
    uint8_t filter_private[16];
    uint32_t value4;
    uint32_t value3;
    uint32_t size;
    uint32_t value10002;
    char name[32];
    PacketCallback on_packet;
    PacketCallback on_packet2;
    TickCallback on_tick;
    void* reserved1;
    void* reserved2;
};
static_assert(sizeof(PluginRegistration) == 104 && offsetof(PluginRegistration, on_packet) == 64 &&
                  offsetof(PluginRegistration, on_tick) == 80,
              "PluginRegistration layout");
// The filter's interface table: slot 0 registers, slot 1 unregisters (0: done).
using RegistrationSlot = int32_t (*)(PluginRegistration*);
struct FilterInterface {
    RegistrationSlot register_plugin;
    RegistrationSlot unregister_plugin;
};

// Callback record: flags at 0, status at 16.
inline constexpr uint32_t kFlagInbound = 0x08;
inline constexpr uint32_t kFlagOutbound = 0x40;
inline constexpr uint32_t kFlagAgeing = 0x20;
struct CallbackRecord {
    uint32_t flags;
    uint32_t reserved[3];
    uint32_t status;
    uint32_t reserved2[3];
};
// Packet descriptor: the fields the driver reads.
struct PacketDescriptor {
    uint8_t reserved0[24];
    uint32_t frame_length;
    uint32_t direction;
    uint8_t reserved1[4];
    uint8_t ip_protocol;
    uint8_t reserved2[11];
    const uint8_t* link_header;
    const uint8_t* ip_header;
    const uint8_t* tcp_header;
    uint8_t reserved3[16];
    const uint8_t* frame;
};
static_assert(offsetof(PacketDescriptor, frame_length) == 24 &&
                  offsetof(PacketDescriptor, direction) == 28 &&
                  offsetof(PacketDescriptor, ip_protocol) == 36 &&
                  offsetof(PacketDescriptor, link_header) == 48 &&
                  offsetof(PacketDescriptor, ip_header) == 56 &&
                  offsetof(PacketDescriptor, tcp_header) == 64 &&
                  offsetof(PacketDescriptor, frame) == 88,
              "PacketDescriptor layout");

} // namespace sharewatch
