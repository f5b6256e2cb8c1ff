// One SMB1 message of a segment (lives while its packet is processed), the intake and the
// parameter views the share tracker reads.
#pragma once

#include "driver.h"
#include "reader.h"

namespace sharewatch {

enum SmbCommand : uint8_t {
    kSmbClose = 0x04,
    kSmbReadAndX = 0x2E,
    kSmbWriteAndX = 0x2F,
    kSmbCloseAndTreeDisc = 0x31,
    kSmbTreeDisconnect = 0x71,
    kSmbTreeConnectAndX = 0x75,
    kSmbNtCreateAndX = 0xA2,
};

struct MrEntry {
    LIST_ENTRY links;
    uint32_t src_ip, dst_ip; // network byte order, as in the header
    uint16_t src_port, dst_port;
    uint8_t outbound; // 0 inbound, 1 outbound
    uint8_t framed;   // a 4-byte NetBIOS header precedes the SMB header
    uint32_t row;
    uint64_t sequence;
    Bytes payload; // the TCP payload, bounded by the frame and the IP total length
    uint64_t consumed;
    uint8_t error;
    uint8_t command;
    uint8_t reply;
    uint16_t flags2;
    uint16_t tid, pid, uid, mid;
    Bytes message; // from the SMB header to the message's end
    Bytes params;  // from the WordCount byte to the message's end
    // Views of the variable part.
    Bytes string_a;  // tree connect: the path (8-bit) / reply: the service
    Bytes string_w;  // tree connect: the path (UTF-16) / create: the file name
    Bytes string_a2; // tree connect request: the service
    Bytes byte_area;
    Bytes file_data;
    uint32_t length1, length2;
    int32_t age;
};

bool smb_unicode(const MrEntry& m);

// Intake of one packet from OnPacket, the ageing of the flow tables, pool set-up.
void intake_packet(ULONG flags, PacketDescriptor* descriptor);
void intake_age_flows();
void intake_init();
void intake_teardown();

// Share tracker (the next stage).
void handle_smb_message(MrEntry* m);
void shares_age();
void shares_init();
void shares_teardown();

} // namespace sharewatch
