// Packet intake: IPv4 TCP segments to or from port 139 or 445 that begin an SMB1 message, the
// flows that carry them (one table per direction), and the validation of the message inside
// the segment. Every field comes through the bounded reader over the frame, cut to what the
// IP header says it holds; a frame whose headers claim more than it has is dropped.
#include "message.h"

namespace sharewatch {

namespace {

// Counted in passes of intake_age_flows, each of which takes one off; a later segment of the flow
// sets it back to this value.
constexpr int32_t kFlowAge = 432000;
constexpr size_t kEthernet = 14;
constexpr size_t kSmbStart = 36; // NetBIOS framing (4) and SMB header (32)

// links must stay the first member: ageing and teardown hand the list entry's address to the pool
// as the address of the record.
struct FtpcEntry {
    LIST_ENTRY links;
    uint32_t src_ip, dst_ip;
    uint16_t src_port, dst_port;
    // Lower bound for the next segment, compared by signed difference: with 0xFFFFFFF0 here, a
    // segment at 0x10 is 32 ahead and passes, though its number is smaller.
    uint32_t next_sequence;
    int32_t age;
    uint32_t row[2];
    uint8_t outbound;
};

// Indexed by the outbound value, with a lock for each table.
LockedList flows[2]; // inbound, outbound
RecordPool flow_pool;
RecordPool message_pool;

// create_flow sets no age itself and relies on this preparation for a new flow's start value.
void prepare_flow(void* r) {
    static_cast<FtpcEntry*>(r)->age = kFlowAge;
}
// Reads the parameters, so they must be loaded before the message pool is set up.
void prepare_message(void* r) {
    static_cast<MrEntry*>(r)->age = int32_t(g_state.params.message_age);
}

// The headers of one segment, read once.
struct Segment {
    Bytes frame; // cut to the IP datagram's end
    uint32_t src_ip, dst_ip;
    uint16_t src_port, dst_port;
    uint32_t sequence;
    Bytes payload;
};

// Source and destination are not swapped, so the two directions of a connection are two flows, one
// in each table.
bool same_tuple(const FtpcEntry* f, const Segment& s) {
    return f->src_ip == s.src_ip && f->dst_ip == s.dst_ip && f->src_port == s.src_port &&
           f->dst_port == s.dst_port;
}

// The caller holds the table's lock, and the result may be used no longer than that: once the lock
// is released, the flow can be evicted or aged out.
FtpcEntry* find_flow(LockedList* table, const Segment& s) {
    for (PLIST_ENTRY e = table->head.Flink; e != &table->head; e = e->Flink) {
        auto* f = CONTAINING_RECORD(e, FtpcEntry, links);
        if (same_tuple(f, s))
            return f;
    }
    return nullptr;
}

bool create_flow(LockedList* table, const Segment& s, uint8_t outbound) {
    auto* f = static_cast<FtpcEntry*>(pool_take(&flow_pool));
    if (!f) {
        SW_TRACE(kTraceFlows, 2, "no flow record: the segment is dropped");
        return false;
    }
    f->src_ip = s.src_ip;
    f->dst_ip = s.dst_ip;
    f->src_port = s.src_port;
    f->dst_port = s.dst_port;
    f->outbound = outbound;
    f->next_sequence = s.sequence + uint32_t(s.payload.size());
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&table->lock);
    // New flows join at the tail, so the head is the one created first, even if it was used a
    // moment ago: a refreshed age does not move an entry. The empty test covers a limit of 0.
    if (ULONG(table->count) >= g_state.params.max_flows && !IsListEmpty(&table->head)) {
        auto* oldest = CONTAINING_RECORD(RemoveHeadList(&table->head), FtpcEntry, links);
        --table->count;
        // The evicted flow is already unlinked and the new one not yet linked, so no other
        // processor can find either while the lock is released.
        KeReleaseSpinLock(&table->lock, irql);
        SW_TRACE(kTraceFlows, 3, "flow table full: the oldest flow is dropped");
        pool_give_back(&flow_pool, oldest);
        irql = KeAcquireSpinLockRaiseToDpc(&table->lock);
    }
    InsertTailList(&table->head, &f->links);
    ++table->count;
    KeReleaseSpinLock(&table->lock, irql);
    return true;
}

// Fixed length of the message, without or with its data part (framing and header included).
bool fixed_length(const MrEntry& m, bool with_data, size_t* out) {
    // An error answer is taken to be framing and header alone, whatever its command.
    if (m.error) {
        *out = kSmbStart;
        return true;
    }
    // params starts at the word count, right behind the header, so offset x in it is offset x + 36
    // of the payload.
    const Bytes& p = m.params;
    uint16_t data_offset = 0;
    switch (m.command) {
    // The lengths are 36 + 1 for the word count + 2 per word + 2 for the byte count. A close
    // request has 3 words: 36 + 1 + 6 + 2 = 45; its reply has none: 39.
    case kSmbClose:
    case kSmbCloseAndTreeDisc:
        *out = m.reply ? 39 : 45;
        return true;
    case kSmbTreeDisconnect:
        *out = 39;
        return true;
    case kSmbReadAndX:
        if (!m.reply || !with_data) {
            *out = 63;
            return true;
        }
        // Data offsets count from the SMB header, so 4 is added for the framing. The smallest is
        // 59, which is 63 - 4: data cannot begin inside the 12 fixed words or the byte count.
        if (!p.u16le(13, &data_offset) || data_offset < 59)
            return false;
        *out = size_t(data_offset) + 4;
        return true;
    case kSmbWriteAndX:
        if (m.reply) {
            *out = 51;
            return true;
        }
        if (!with_data) {
            *out = 67;
            return true;
        }
        // The same rule for the 14 words of a write request: 67 - 4 = 63.
        if (!p.u16le(23, &data_offset) || data_offset < 63)
            return false;
        *out = size_t(data_offset) + 4;
        return true;
    case kSmbTreeConnectAndX:
        *out = m.reply ? 53 : 47;
        return true;
    case kSmbNtCreateAndX: {
        // A reply in the standard form (34 words) is as good as the extended form (whose
        // word count says 42 but which carries 50 words); the fields read are in both.
        uint8_t words = 0;
        *out = !m.reply ? 87 : (p.u8(0, &words) && words == 34 ? 107 : 139);
        return true;
    }
    default:
        *out = 0;
        return true;
    }
}

// Full length: the fixed length with the data part plus the byte count the driver assumes.
bool full_length(const MrEntry& m, size_t* out) {
    size_t fixed;
    if (!fixed_length(m, true, &fixed))
        return false;
    if (m.error) {
        *out = fixed;
        return true;
    }
    const Bytes& p = m.params;
    uint16_t v = 0, high = 0;
    // Offset of the byte count in params, the last two bytes of the fixed part, so it equals the
    // fixed length less 38: 45 gives 7 for a close request and 107 gives 69 for a create reply. A
    // change in fixed_length must be matched here.
    size_t at = 0;
    switch (m.command) {
    case kSmbClose:
    case kSmbCloseAndTreeDisc:
        at = m.reply ? 1 : 7;
        break;
    case kSmbTreeDisconnect:
        at = 1;
        break;
    case kSmbReadAndX:
        if (!m.reply) {
            at = 25;
            break;
        }
        // The data length comes in two halves: a high part of 1 and a low part of 0 add 65536
        // bytes. fixed already reaches to the data offset.
        if (!p.u16le(11, &v) || !p.u16le(15, &high))
            return false;
        *out = fixed + (size_t(high) << 16) + v;
        return true;
    case kSmbWriteAndX:
        // The length of a write request ends at its data offset; the file data behind it is not
        // counted.
        if (!m.reply) {
            *out = fixed;
            return true;
        }
        at = 13;
        break;
    case kSmbTreeConnectAndX:
        at = m.reply ? 15 : 9;
        break;
    case kSmbNtCreateAndX:
        at = !m.reply ? 49 : (fixed == 107 ? 69 : 101);
        break;
    default:
        *out = 0;
        return true;
    }
    if (!p.u16le(at, &v))
        return false;
    *out = fixed + v;
    return true;
}

// A NUL-terminated string view at `at` of `area`: its characters without the terminator.
bool string_view(const Bytes& area, size_t at, bool wide, Bytes* out, uint32_t* chars,
                 size_t* after) {
    size_t n = 0;
    if (!area.string_length(at, wide, &n))
        return false;
    // The terminator is skipped but not counted: three wide characters at offset 11 give a view of
    // 6 bytes, and the next field starts at 11 + 8 = 19.
    size_t unit = wide ? 2 : 1;
    if (!area.part(at, n * unit, out))
        return false;
    *chars = uint32_t(n);
    *after = at + (n + 1) * unit;
    return true;
}

// The views of the variable part, each inside the message (params ends at the message's end).
bool variable_views(MrEntry* m) {
    if (m->error)
        return true;
    const Bytes& p = m->params;
    bool wide = smb_unicode(*m);
    size_t after = 0;
    switch (m->command) {
    case kSmbReadAndX:
    case kSmbWriteAndX: {
        // File data travels in read replies and write requests; the opposite directions pass
        // without views.
        if (m->command == kSmbReadAndX ? !m->reply : m->reply)
            return true;
        size_t area = m->command == kSmbReadAndX ? 59 : 63;
        uint16_t data_offset = 0;
        if (!p.u16le(m->command == kSmbReadAndX ? 13 : 23, &data_offset) || data_offset < area)
            return false;
        // The bytes between the fixed part and the data: a write request with data offset 64 has
        // 64 - 63 = 1. The test above keeps the difference from going below zero.
        m->length1 = uint32_t(data_offset - area);
        if (!m->message.part(area, m->length1, &m->byte_area))
            return false;
        // The subtraction cannot wrap, because validate has cut the message at or behind the data
        // offset.
        if (!m->message.part(data_offset, m->message.size() - data_offset, &m->file_data))
            return false;
        return true;
    }
    case kSmbTreeConnectAndX:
        if (!m->reply) {
            uint16_t password_length = 0;
            if (!p.u16le(7, &password_length))
                return false;
            // The byte area starts at 11, after the word count, 4 words and the byte count, and
            // opens with the password. A password of 1 byte puts the path at 12.
            size_t path_at = 11 + size_t(password_length);
            if (wide) {
                if (!string_view(p, path_at, true, &m->string_w, &m->length1, &after))
                    return false;
            } else if (!string_view(p, path_at, false, &m->string_a, &m->length1, &after)) {
                return false;
            }
            // The service is read as single bytes even when the path is Unicode.
            return string_view(p, after, false, &m->string_a2, &m->length2, &after);
        }
        // The service; the native file-system name after it is not read.
        return string_view(p, 17, false, &m->string_a, &m->length1, &after);
    case kSmbNtCreateAndX: {
        if (m->reply)
            return true;
        uint16_t name_length = 0;
        if (!p.u16le(6, &name_length))
            return false;
        // The fixed part ends at 1 + 48 + 2 = 51, which is 83 from the SMB header. A wide name
        // skips one padding byte to start on an even offset.
        size_t at = wide ? 52 : 51;
        // Makes sure the start lies inside params, so that p.size() - at below cannot wrap.
        if (!p.has(at, 0))
            return false;
        // The name ends at its length, at the message's end or at its terminator.
        Bytes name = Bytes(p.data() + at, p.size() - at).prefix(name_length);
        // The division drops an odd last byte of a wide name: 7 bytes hold 3 characters.
        size_t unit = wide ? 2 : 1, chars = name.size() / unit;
        for (size_t i = 0; i < chars; ++i) {
            const uint8_t* c = name.data() + i * unit;
            if (c[0] == 0 && (!wide || c[1] == 0)) {
                chars = i;
                break;
            }
        }
        m->length1 = uint32_t(chars);
        name = name.prefix(chars * unit);
        if (wide)
            m->string_w = name;
        else
            m->string_a = name;
        return true;
    }
    default:
        return true;
    }
}

// The eight validation steps; false drops the message.
bool validate(MrEntry* m) {
    const Bytes& payload = m->payload;
    if (payload.size() < kSmbStart)
        return false;
    Bytes smb;
    // From here offsets count from the SMB header, without the 4 framing bytes.
    if (!payload.part(4, payload.size() - 4, &smb))
        return false;
    uint32_t status = 0;
    uint8_t error_class = 0, flags = 0;
    uint16_t error = 0;
    // Bytes 5 to 8 are read twice, as one 32-bit status and as an error class with a 16-bit code;
    // flags2 tells which reading holds.
    if (!smb.u8(4, &m->command) || !smb.u32le(5, &status) || !smb.u8(5, &error_class) ||
        !smb.u16le(7, &error) || !smb.u8(9, &flags) || !smb.u16le(10, &m->flags2) ||
        !smb.u16le(24, &m->tid) || !smb.u16le(26, &m->pid) || !smb.u16le(28, &m->uid) ||
        !smb.u16le(30, &m->mid))
        return false;
    m->reply = (flags & 0x80) ? 1 : 0;
    // Nonzero counts as an error here, so a warning status is also treated as a bare header.
    m->error = (m->flags2 & 0x4000) ? status != 0 : (error_class != 0 || error != 0);
    // Keep this list in step with fixed_length and full_length. They give 0 for other commands,
    // and full - 4 below would then wrap.
    switch (m->command) {
    case kSmbClose:
    case kSmbReadAndX:
    case kSmbWriteAndX:
    case kSmbCloseAndTreeDisc:
    case kSmbTreeDisconnect:
    case kSmbTreeConnectAndX:
    case kSmbNtCreateAndX:
        break;
    default:
        return false;
    }
    // Provisional views up to the segment's end, since the length functions read their fields
    // through params.
    m->message = smb;
    m->params = Bytes(smb.data() + 32, smb.size() - 32);
    size_t fixed = 0, fixed_data = 0, full = 0;
    // The three lengths grow as more fields are counted. A read reply with data offset 60 and 100
    // bytes of data needs 63, then 60 + 4 = 64, then 164; a segment too short for one of them is
    // dropped.
    if (!fixed_length(*m, false, &fixed) || payload.size() < fixed)
        return false;
    if (!fixed_length(*m, true, &fixed_data) || payload.size() < fixed_data)
        return false;
    if (!full_length(*m, &full) || payload.size() < full)
        return false;
    // Views end at the message's end.
    m->message = smb.prefix(full - 4);
    m->params = Bytes(m->message.data() + 32, m->message.size() - 32);
    return variable_views(m);
}

// The message record lives for this one call: it goes back to the pool at the end whether or not
// the segment was accepted, so handle_smb_message must not keep the pointer.
void process_segment(LockedList* table, const Segment& s, uint8_t outbound,
                     PacketDescriptor* descriptor) {
    auto* m = static_cast<MrEntry*>(pool_take(&message_pool));
    if (!m) {
        SW_TRACE(kTraceMessages, 2, "no message record: the segment is dropped");
        return;
    }
    m->src_ip = s.src_ip;
    m->dst_ip = s.dst_ip;
    m->src_port = s.src_port;
    m->dst_port = s.dst_port;
    m->outbound = outbound;
    // intake_packet has set direction to 2 or 3, and both have bit 1, so this comes out as 1
    // either way.
    m->framed = uint8_t((descriptor->direction >> 1) & 1);
    m->sequence = s.sequence;
    m->payload = s.payload;
    bool accepted = false;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&table->lock);
    // Looked up again because the lock was released since intake_packet found or created the flow,
    // and it may have been evicted meanwhile.
    FtpcEntry* f = find_flow(table, s);
    // Serial-number order: a segment before the flow's next sequence number is old, also
    // across the wrap of the 32-bit number.
    if (f && int32_t(s.sequence - f->next_sequence) >= 0 && validate(m)) {
        f->next_sequence = s.sequence;
        accepted = true;
    }
    // The handler runs without the flow table's lock; f must not be used after this point.
    KeReleaseSpinLock(&table->lock, irql);
    if (accepted)
        handle_smb_message(m);
    else
        SW_TRACE(kTraceMessages, 5, "segment not parsed");
    pool_give_back(&message_pool, m);
}

// Reads the headers; false for anything but an IPv4 TCP segment whose headers fit the frame.
bool read_segment(const PacketDescriptor* d, Segment* s) {
    Bytes frame(d->frame, d->frame_length);
    uint16_t ether_type = 0, total = 0;
    uint8_t version_ihl = 0, protocol = 0, data_offset = 0;
    if (!frame.u16be(12, &ether_type) || ether_type != 0x0800)
        return false;
    if (!frame.u8(kEthernet, &version_ihl) || (version_ihl >> 4) != 4)
        return false;
    // The header length counts 32-bit words: 5 means 20 bytes, the least allowed.
    size_t ihl = size_t(version_ihl & 0x0F) * 4;
    if (ihl < 20 || (d->frame_length & 0xFFFF) <= ihl)
        return false;
    if (!frame.u16be(kEthernet + 2, &total) || !frame.u8(kEthernet + 9, &protocol) || protocol != 6)
        return false;
    // The datagram must lie inside the frame; what follows it (padding) is not read.
    if (!frame.part(0, kEthernet + total, &s->frame))
        return false;
    size_t tcp = kEthernet + ihl;
    if (!s->frame.u32be(kEthernet + 12, &s->src_ip) ||
        !s->frame.u32be(kEthernet + 16, &s->dst_ip) || !s->frame.u16be(tcp, &s->src_port) ||
        !s->frame.u16be(tcp + 2, &s->dst_port) || !s->frame.u32be(tcp + 4, &s->sequence) ||
        !s->frame.u8(tcp + 12, &data_offset))
        return false;
    size_t tcp_length = size_t(data_offset >> 4) * 4;
    // Also keeps the payload length below from wrapping. With a total of 140 and two headers of 20
    // bytes, the payload is 100 bytes at frame offset 14 + 40 = 54.
    if (tcp_length < 20 || ihl + tcp_length > total)
        return false;
    return s->frame.part(tcp + tcp_length, size_t(total) - ihl - tcp_length, &s->payload);
}

} // namespace

bool smb_unicode(const MrEntry& m) {
    return (m.flags2 & 0x8000) != 0;
}

void intake_packet(ULONG flags, PacketDescriptor* d) {
    if (!d || !d->link_header || !d->frame || d->frame_length <= kEthernet || !d->ip_header ||
        d->ip_protocol != 6) {
        SW_TRACE(kTraceClassify, 5, "not an IPv4 TCP frame");
        return;
    }
    uint8_t outbound;
    // Inbound wins if both flags are set; a packet with neither is ignored.
    if (flags & kFlagInbound)
        outbound = 0;
    else if (flags & kFlagOutbound)
        outbound = 1;
    else
        return;
    Segment s;
    if (!read_segment(d, &s)) {
        SW_TRACE(kTraceClassify, 5, "frame dropped: not IPv4 TCP, or its lengths do not fit");
        return;
    }
    if (s.payload.size() == 0)
        return;
    if (s.src_port != 139 && s.src_port != 445 && s.dst_port != 139 && s.dst_port != 445)
        return;
    // The signature is the bytes FF 53 4D 42, \"SMB\" after 0xFF, read as a little-endian number.
    // A segment that continues a message fails here and neither creates nor refreshes a flow.
    uint32_t signature = 0;
    if (s.payload.size() < kSmbStart || !s.payload.u32le(4, &signature) || signature != 0x424D53FFu)
        return;
    LockedList* table = &flows[outbound];
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&table->lock);
    FtpcEntry* f = find_flow(table, s);
    // The flow is touched under the lock alone; after the release the pointer is just tested for
    // null.
    if (f)
        f->age = kFlowAge;
    KeReleaseSpinLock(&table->lock, irql);
    if (!f && !create_flow(table, s, outbound))
        return;
    // The descriptor belongs to the caller, so its direction is replaced for the one call and put
    // back.
    uint32_t saved = d->direction;
    d->direction = outbound ? 3 : 2;
    process_segment(table, s, outbound, d);
    d->direction = saved;
}

void intake_age_flows() {
    for (LockedList& table : flows) {
        // Expired flows collect here under the lock and return to the pool after its release.
        LIST_ENTRY expired;
        InitializeListHead(&expired);
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&table.lock);
        for (PLIST_ENTRY e = table.head.Flink; e != &table.head;) {
            auto* f = CONTAINING_RECORD(e, FtpcEntry, links);
            // Step on before the entry is unlinked: moving it to the expired list rewrites its
            // Flink.
            e = e->Flink;
            if (--f->age == 0) {
                RemoveEntryList(&f->links);
                --table.count;
                InsertTailList(&expired, &f->links);
            }
        }
        KeReleaseSpinLock(&table.lock, irql);
        while (!IsListEmpty(&expired))
            pool_give_back(&flow_pool, RemoveHeadList(&expired));
    }
}

void intake_init() {
    for (LockedList& t : flows)
        locked_list_init(&t);
    pool_init(&flow_pool, pool_tag("FTPF"), sizeof(FtpcEntry), g_state.params.flow_pool, nullptr,
              prepare_flow);
    pool_fill(&flow_pool);
    // Raised as soon as the flow pool stands, so a teardown knows what there is to release;
    // intake_teardown drains the message pool from stage 3 on.
    g_state.init_stage = 2;
    pool_init(&message_pool, pool_tag("FTPR"), sizeof(MrEntry), g_state.params.message_pool,
              nullptr, prepare_message);
    pool_fill(&message_pool);
    g_state.init_stage = 3;
}

// Takes no locks, so the callbacks must be unregistered first. Flows still in a table are freed
// directly and taken off the pool's count before the drain. Message records need no such walk, as
// process_segment returns each one itself.
void intake_teardown() {
    for (LockedList& t : flows) {
        while (!IsListEmpty(&t.head)) {
            ExFreePoolWithTag(RemoveHeadList(&t.head), flow_pool.tag);
            --t.count;
            --flow_pool.count;
        }
    }
    pool_drain(&flow_pool);
    if (g_state.init_stage >= 3)
        pool_drain(&message_pool);
}

} // namespace sharewatch
