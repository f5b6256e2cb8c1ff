// Share connections (one per tree connect to a disk share) and the file opens inside them,
// followed through requests and replies; a finished network file record is queued. Kind 1: a
// remote computer wrote into a share here (queued at the close reply); kind 0: this computer
// read a remote file (queued once the sample of its first bytes is complete).
#include "digest.h"
#include "message.h"

#include <cstdio>
#include <cstring>

namespace sharewatch {

namespace {

// Counted in characters; the path buffers add one more for the terminator.
constexpr size_t kMaxPath = 1024;

// One tree connect and the opens made through it. The links stay first, as the pool treats a
// record's address as that of its links.
struct SfcEntry {
    LIST_ENTRY links;
    uint32_t src_ip, dst_ip;
    uint16_t src_port, dst_port;
    uint8_t outbound;
    uint32_t row;
    // mid is that of the connect request and later of the disconnect request, so that the reply
    // can be matched; tid stays 0 until the connect reply brings it.
    uint16_t pid, uid, tid, mid;
    uint16_t state; // 1 connect requested, 2 connected to a disk share, 3 disconnect requested
    uint8_t unicode;
    // create_share copies the path without a terminator; the zeroed record supplies it.
    char path_a[kMaxPath + 1];
    char16_t path_w[kMaxPath + 1];
    char service[15];
    LIST_ENTRY files;
    LONG file_count;
    int32_t age;
};

// The order counts: a close request is accepted in the states from kOpen to kWriteAnswered, tested
// as a range.
enum FileState : uint16_t {
    kOpenRequested = 5,
    kOpen = 6,
    kReadRequested = 7,
    kReadAnswered = 8,
    kWriteRequested = 9,
    kWriteAnswered = 10,
    kCloseRequested = 11,
};

// One file open inside a share. Requests after the open find it by fid, replies by pending_mid,
// since read, write and close replies carry no fid.
struct FiEntry {
    LIST_ENTRY links;
    uint16_t pending_mid;
    uint16_t fid;
    uint16_t state;
    uint8_t use_digest;
    uint8_t sample_complete;
    uint32_t sample_target;
    uint64_t read_offset;
    // The bytes collected so far are sample_target - still_to_collect, which is also the one
    // offset from which a read can extend the sample.
    uint32_t still_to_collect;
    // Owned by the record; release_file frees it.
    uint8_t* sample;
    NfiRecord record;
    uint8_t queued;
    int32_t age;
};

const ULONG kShareTag = pool_tag("FTPM");
// Each table's lock also guards the shares and opens reached from it.
LockedList tables[2]; // server side, client side
RecordPool share_pool;
RecordPool file_pool;

void release_file(void* r) {
    auto* f = static_cast<FiEntry*>(r);
    if (f->sample) {
        ExFreePoolWithTag(f->sample, kShareTag);
        f->sample = nullptr;
    }
}
void prepare_file(void* r) {
    static_cast<FiEntry*>(r)->age = int32_t(g_state.params.file_open_age);
}

// Returns the opens first, so that their records and samples are not lost when the share is zeroed
// or freed. This takes file_pool's lock; share_pool's is not held then, because pool_give_back
// calls release before locking.
void release_share(void* r) {
    auto* s = static_cast<SfcEntry*>(r);
    while (!IsListEmpty(&s->files)) {
        pool_give_back(&file_pool, RemoveHeadList(&s->files));
        --s->file_count;
    }
}
void prepare_share(void* r) {
    auto* s = static_cast<SfcEntry*>(r);
    InitializeListHead(&s->files);
    s->age = int32_t(g_state.params.share_age);
}

size_t wide_length(const char16_t* s) {
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// A reply has the endpoints of its request swapped, so both directions count: a share stored as
// port 50000 to 445 also matches a packet from 445 to 50000.
bool same_connection(const SfcEntry* s, const MrEntry& m) {
    bool same = s->src_ip == m.src_ip && s->dst_ip == m.dst_ip && s->src_port == m.src_port &&
                s->dst_port == m.dst_port;
    bool swapped = s->src_ip == m.dst_ip && s->dst_ip == m.src_ip && s->src_port == m.dst_port &&
                   s->dst_port == m.src_port;
    return same || swapped;
}

// The request's tree-connect path against the stored one, in the message's width.
bool same_share_path(const SfcEntry* s, const MrEntry& m) {
    if (smb_unicode(m)) {
        // The view's size is in bytes: 20 bytes are compared with a stored path of 10 UTF-16
        // units.
        size_t n = m.string_w.size() / 2;
        if (wide_length(s->path_w) != n)
            return false;
        for (size_t i = 0; i < n; ++i) {
            uint16_t c = 0;
            m.string_w.u16le(i * 2, &c);
            if (s->path_w[i] != c)
                return false;
        }
        return true;
    }
    // An empty path of the packet may come without storage: nothing to compare then.
    const size_t n = m.string_a.size();
    return std::strlen(s->path_a) == n &&
           (n == 0 || std::memcmp(s->path_a, m.string_a.data(), n) == 0);
}

// Type 0 serves a connect reply, when the tid is not stored yet; 1 serves ordinary messages; 2 a
// disconnect reply, whose mid must be that of the disconnect request; 3 a connect request, to spot
// a repeated one by its path. A hit restarts the share's age, even if the caller then ignores the
// message.
SfcEntry* find_share(LockedList* table, const MrEntry& m, int type) {
    for (PLIST_ENTRY e = table->head.Flink; e != &table->head; e = e->Flink) {
        auto* s = CONTAINING_RECORD(e, SfcEntry, links);
        if (!same_connection(s, m))
            continue;
        bool match = false;
        switch (type) {
        case 0:
            match = s->pid == m.pid && s->uid == m.uid && s->mid == m.mid;
            break;
        case 1:
            match = s->uid == m.uid && s->tid == m.tid;
            break;
        case 2:
            match = s->uid == m.uid && s->mid == m.mid && s->tid == m.tid;
            break;
        default:
            match = s->pid == m.pid && s->uid == m.uid && s->mid == m.mid && same_share_path(s, m);
            break;
        }
        if (match) {
            s->age = int32_t(g_state.params.share_age);
            return s;
        }
    }
    return nullptr;
}

// The share and its opens must not be used after this call, as the record may be freed at once.
void remove_share(LockedList* table, SfcEntry* s) {
    RemoveEntryList(&s->links);
    --table->count;
    pool_give_back(&share_pool, s);
}

void remove_file(SfcEntry* s, FiEntry* f) {
    RemoveEntryList(&f->links);
    --s->file_count;
    pool_give_back(&file_pool, f);
}

// The full path of an open: the share path followed by the request's file name, in the
// message's width; false when it would have 1025 characters or more.
bool build_path(const SfcEntry* s, const MrEntry& m, NfiRecord* r) {
    // The parts are joined without a separator: share \\srv\docs and name \a.txt give
    // \\srv\docs\a.txt. A share path of 1000 characters leaves room for a name of 24, not 25.
    size_t name = m.length1;
    if (smb_unicode(m)) {
        size_t share = wide_length(s->path_w);
        if (share + name > kMaxPath)
            return false;
        // The record is packed: its UTF-16 path is written byte by byte.
        auto* out = reinterpret_cast<uint8_t*>(r->path_w);
        std::memcpy(out, s->path_w, share * 2);
        std::memcpy(out + share * 2, m.string_w.data(), name * 2);
        out[(share + name) * 2] = out[(share + name) * 2 + 1] = 0;
        return true;
    }
    size_t share = std::strlen(s->path_a);
    if (share + name > kMaxPath)
        return false;
    std::memcpy(r->path_a, s->path_a, share);
    std::memcpy(r->path_a + share, m.string_a.data(), name);
    r->path_a[share + name] = 0;
    return true;
}

// Type 0 looks for a repeated open request by mid and full path, type 1 for the open a reply
// belongs to, type 2 for a request's open by fid. A hit restarts the open's age.
FiEntry* find_file(SfcEntry* s, const MrEntry& m, int type) {
    uint16_t fid = 0;
    if (type == 2) {
        if (m.reply)
            return nullptr;
        // Offsets count from the WordCount byte: four AndX bytes precede the fid in a read or
        // write, while a close has it right behind WordCount. A fid of 0 is refused because opens
        // still waiting for their reply hold 0.
        size_t at = (m.command == kSmbReadAndX || m.command == kSmbWriteAndX) ? 5 : 1;
        if (!m.params.u16le(at, &fid) || fid == 0)
            return nullptr;
    }
    NfiRecord wanted;
    if (type == 0) {
        // The comparison below covers the whole arrays, so the bytes behind the terminator must be
        // zero on both sides.
        std::memset(&wanted, 0, sizeof wanted);
        if (!build_path(s, m, &wanted))
            return nullptr;
    }
    for (PLIST_ENTRY e = s->files.Flink; e != &s->files; e = e->Flink) {
        auto* f = CONTAINING_RECORD(e, FiEntry, links);
        bool match = false;
        if (type == 0)
            match = f->pending_mid == m.mid &&
                    std::memcmp(f->record.path_a, wanted.path_a, sizeof wanted.path_a) == 0 &&
                    std::memcmp(f->record.path_w, wanted.path_w, sizeof wanted.path_w) == 0;
        else if (type == 1)
            match = f->pending_mid == m.mid;
        else
            match = f->fid == fid;
        if (match) {
            f->age = int32_t(g_state.params.file_open_age);
            return f;
        }
    }
    return nullptr;
}

// Prints the top byte first: 0xC0A80005 becomes 192.168.0.5. The longest result has 15 characters,
// so with its terminator it fits the 16 bytes.
void format_ip(uint32_t address, char* out) {
    std::snprintf(out, 16, "%d.%d.%d.%d", int(address >> 24), int((address >> 16) & 0xFF),
                  int((address >> 8) & 0xFF), int(address & 0xFF));
}

// The server name of a kind-0 path: after its first two characters, up to the next backslash.
// The record is packed: its UTF-16 fields are read and written byte by byte.
void copy_server_name(NfiRecord* r) {
    size_t unit = r->unicode ? 2 : 1;
    const uint8_t* path = r->unicode ? reinterpret_cast<const uint8_t*>(r->path_w)
                                     : reinterpret_cast<uint8_t*>(r->path_a);
    size_t limit = r->unicode ? sizeof r->path_w / 2 : sizeof r->path_a;
    auto at = [&](size_t i) {
        return unit == 2 ? uint16_t(path[2 * i] | path[2 * i + 1] << 8) : path[i];
    };
    // Keeps the scan from starting behind the terminator of a shorter path.
    if (at(0) == 0 || at(1) == 0)
        return;
    size_t n = 0;
    while (2 + n < limit && at(2 + n) != 0 && at(2 + n) != '\\')
        ++n;
    // For \\srv\docs\a.txt n is 3 and srv is copied. A name not ended by a backslash, or longer
    // than 255 characters, leaves the field empty. The terminator comes from the zeroed record.
    if (2 + n >= limit || at(2 + n) != '\\' || n > 255)
        return;
    void* out = r->unicode ? static_cast<void*>(r->server_w) : static_cast<void*>(r->server_a);
    std::memcpy(out, path + 2 * unit, n * unit);
}

// Tree connect request: a new share connection, unless the path is too long.
void create_share(LockedList* table, const MrEntry& m) {
    if (m.length1 > kMaxPath)
        return;
    // Taken before the oldest share is dropped, so a failed allocation costs no followed
    // connection.
    auto* s = static_cast<SfcEntry*>(pool_take(&share_pool));
    if (!s) {
        SW_TRACE(kTraceShares, 2, "no share record: the tree connect is not followed");
        return;
    }
    s->src_ip = m.src_ip;
    s->dst_ip = m.dst_ip;
    s->src_port = m.src_port;
    s->dst_port = m.dst_port;
    s->outbound = m.outbound;
    s->row = m.row;
    s->pid = m.pid;
    s->uid = m.uid;
    s->mid = m.mid;
    s->state = 1;
    s->unicode = smb_unicode(m) ? 1 : 0;
    if (s->unicode) {
        for (size_t i = 0; i < m.length1; ++i) {
            uint16_t c = 0;
            m.string_w.u16le(i * 2, &c);
            s->path_w[i] = char16_t(c);
        }
    } else {
        std::memcpy(s->path_a, m.string_a.data(), m.length1);
    }
    // Connections are bounded like flows: the oldest gives way.
    if (ULONG(table->count) >= g_state.params.max_flows && !IsListEmpty(&table->head)) {
        SW_TRACE(kTraceShares, 3, "share table full: the oldest connection is dropped");
        // New shares go to the tail and a hit does not move them, so the head is the earliest
        // connected, not the least recently used.
        remove_share(table, CONTAINING_RECORD(table->head.Flink, SfcEntry, links));
    }
    InsertTailList(&table->head, &s->links);
    ++table->count;
}

void connect_reply(LockedList* table, SfcEntry* s, const MrEntry& m) {
    // "A:" is the SMB service name of a disk share; an error or another service ends the tracking.
    // The length test comes first so that memcmp stays inside the view.
    if (!m.error && m.length1 == 2 && std::memcmp(m.string_a.data(), "A:", 2) == 0) {
        s->state = 2;
        // Later messages on this share are matched by this tid.
        s->tid = m.tid;
        std::memcpy(s->service, "A:", 3);
        return;
    }
    remove_share(table, s);
}

void open_request(SfcEntry* s, const MrEntry& m) {
    uint32_t access = 0, share_access = 0, options = 0;
    if (!m.params.u32le(16, &access) || !m.params.u32le(32, &share_access) ||
        !m.params.u32le(40, &options))
        return;
    if (!(options & 0x40) || (options & 0x800))
        return;
    uint8_t kind;
    // An inbound open with access 0x40000000 and share_access 0 becomes kind 1; an outbound one
    // with access 0x80000000 and share_access 1 becomes kind 0. The same access with another
    // share_access is not followed.
    if (!m.outbound && (access & 0x40000006u) && share_access == 0)
        kind = 1;
    else if (m.outbound && (access & 0x80000001u) && share_access == 1)
        kind = 0;
    else
        return;
    // The path is built in a scratch record first, so that one too long, or a repeat of a request
    // already followed, costs neither a pool record nor an older open.
    NfiRecord path;
    std::memset(&path, 0, sizeof path);
    if (!build_path(s, m, &path) || find_file(s, m, 0))
        return;
    // Opens in one connection are bounded like the connections.
    if (ULONG(s->file_count) >= g_state.params.max_flows && !IsListEmpty(&s->files))
        remove_file(s, CONTAINING_RECORD(s->files.Flink, FiEntry, links));
    auto* f = static_cast<FiEntry*>(pool_take(&file_pool));
    if (!f) {
        SW_TRACE(kTraceShares, 2, "no file-open record: the open is not followed");
        return;
    }
    f->pending_mid = m.mid;
    f->state = kOpenRequested;
    NfiRecord& r = f->record;
    // Copied in full, zeros included, because find_file compares whole arrays.
    std::memcpy(r.path_a, path.path_a, sizeof r.path_a);
    std::memcpy(r.path_w, path.path_w, sizeof r.path_w);
    r.unicode = r.unicode2 = smb_unicode(m) ? 1 : 0;
    r.kind = kind;
    // The remote side is the sender of an inbound open and the receiver of an outbound one.
    format_ip(kind == 1 ? m.src_ip : m.dst_ip, r.remote_ip);
    if (kind == 0)
        copy_server_name(&r);
    InsertTailList(&s->files, &f->links);
    ++s->file_count;
}

// The sample of a kind-0 open of `size` bytes: its target, whether it is digested, its buffer.
bool prepare_sample(FiEntry* f, uint64_t size) {
    uint64_t n = g_state.params.sample_bytes;
    uint64_t target;
    // With sample_bytes 1024, a size of 5 gives target 5 and a size of 13 gives 8, both without
    // digest; 20 gives 16 and 5000 gives 1024, both digested. Targets are cut to multiples of 8
    // because collect passes them on in 8-byte units.
    if (size <= 8) {
        target = size;
        f->use_digest = 0;
    } else if (size < n) {
        target = size & ~uint64_t(7);
        f->use_digest = target > 8 ? 1 : 0;
    } else {
        target = n & ~uint64_t(7);
        f->use_digest = 1;
    }
    f->sample_target = uint32_t(target);
    f->still_to_collect = uint32_t(target);
    // Non-paged, as the buffer is used under the table's spin lock. An empty file still gets one
    // byte, so null means failure alone; with target 0 no read completes its sample.
    f->sample =
        static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, target ? target : 1, kShareTag));
    if (!f->sample)
        return false;
    std::memset(f->sample, 0, target ? target : 1);
    return true;
}

void open_reply(SfcEntry* s, FiEntry* f, const MrEntry& m) {
    if (m.error) {
        remove_file(s, f);
        return;
    }
    uint8_t directory = 0;
    uint16_t file_type = 0, fid = 0;
    uint64_t size = 0;
    // A short reply, a directory or a non-zero file type leaves the entry in kOpenRequested with
    // fid 0, where read, write and close requests do not find it; it stays until it ages out or is
    // dropped.
    if (!m.params.u8(68, &directory) || !m.params.u16le(64, &file_type) ||
        !m.params.u16le(6, &fid) || !m.params.u64le(56, &size))
        return;
    if (directory || file_type)
        return;
    f->fid = fid;
    f->state = kOpen;
    // Kind 1 keeps no size or sample; its record waits for the close.
    if (f->record.kind != 0)
        return;
    f->record.size = size;
    if (!prepare_sample(f, size)) {
        SW_TRACE(kTraceShares, 2, "no sample buffer: the open is not followed");
        remove_file(s, f);
    }
}

// A read reply that continues the sample exactly adds its data; the first read and every
// later read that starts where the sample stands extend it, so files longer than one read
// complete their sample too.
void collect(FiEntry* f, const MrEntry& m) {
    if (f->sample_complete)
        return;
    uint64_t d = f->read_offset;
    uint64_t collected = f->sample_target - f->still_to_collect;
    // With target 1024, a read at 0 that brings 600 bytes leaves 424 to collect. Then a read at
    // 600 counts, and its data is cut to 424 bytes to stay inside the buffer; reads at 512 or 2048
    // are passed over.
    if (d >= f->sample_target || d != collected)
        return;
    size_t n = m.file_data.size();
    if (n > f->still_to_collect)
        n = f->still_to_collect;
    std::memcpy(f->sample + d, m.file_data.data(), n);
    f->still_to_collect -= uint32_t(n);
    if (f->still_to_collect != 0)
        return;
    if (f->use_digest) {
        // The sample length goes in as 8-byte units: 1024 bytes as 128.
        f->record.digest = jenkins_hash2(f->sample, f->sample_target / 8, f->record.size);
    } else {
        // At most 8 bytes get here, packed with the first one lowest: hex 41 42 43 gives 0x434241.
        uint64_t v = 0;
        for (uint32_t i = f->sample_target; i-- > 0;)
            v = v << 8 | f->sample[i];
        f->record.digest = v;
    }
    f->sample_complete = 1;
}

void file_message(SfcEntry* s, const MrEntry& m) {
    if (m.command == kSmbNtCreateAndX) {
        if (!m.reply) {
            if (!m.error)
                open_request(s, m);
            return;
        }
        FiEntry* f = find_file(s, m, 1);
        if (f && f->state == kOpenRequested)
            open_reply(s, f, m);
        return;
    }
    // A failed read, write or close changes no state, so a refused close queues no record.
    if (m.error)
        return;
    FiEntry* f = find_file(s, m, m.reply ? 1 : 2);
    if (!f)
        return;
    switch (m.command) {
    case kSmbReadAndX:
        // One request per open is followed at a time: a read sent before the last one is answered
        // is passed over, as its mid would replace the awaited one.
        if (!m.reply && (f->state == kOpen || f->state == kReadAnswered)) {
            uint32_t low = 0, high = 0;
            m.params.u32le(7, &low);
            // A message too short for the high half leaves it 0. High 1 and low 0x10 give offset
            // 0x100000010.
            m.params.u32le(21, &high);
            f->state = kReadRequested;
            f->pending_mid = m.mid;
            f->read_offset = uint64_t(high) << 32 | low;
        } else if (m.reply && f->state == kReadRequested) {
            f->state = kReadAnswered;
            if (f->record.kind == 0 && f->sample) {
                collect(f, m);
                // sample_complete stays set, so queued is what keeps later read replies from
                // queuing the record again.
                if (f->sample_complete && !f->queued) {
                    queue_nfi_record(f->record);
                    f->queued = 1;
                }
            }
        }
        return;
    case kSmbWriteAndX:
        if (!m.reply && (f->state == kOpen || f->state == kWriteAnswered)) {
            f->state = kWriteRequested;
            f->pending_mid = m.mid;
        } else if (m.reply && f->state == kWriteRequested) {
            f->state = kWriteAnswered;
        }
        return;
    default: // CLOSE, CLOSE_AND_TREE_DISC
        if (!m.reply && f->state >= kOpen && f->state <= kWriteAnswered) {
            // No read or write was followed, so the open goes without a record and without waiting
            // for the reply.
            if (f->state == kOpen) {
                remove_file(s, f);
                return;
            }
            f->state = kCloseRequested;
            f->pending_mid = m.mid;
        } else if (m.reply && f->state == kCloseRequested) {
            // A kind-0 record is queued on the read path instead. Queuing comes before
            // remove_file, which wipes or frees the record.
            if (f->record.kind == 1) {
                queue_nfi_record(f->record);
                f->queued = 1;
            }
            remove_file(s, f);
        }
        return;
    }
}

// Runs under the table's lock, held by the caller. The type picks the fields by which find_share
// can recognise this message.
void handle_in_table(LockedList* table, MrEntry* m) {
    int type = 1;
    if (m->command == kSmbTreeConnectAndX)
        type = m->reply ? 0 : 3;
    else if (m->command == kSmbTreeDisconnect && m->reply)
        type = 2;
    SfcEntry* s = find_share(table, *m, type);
    switch (m->command) {
    case kSmbTreeConnectAndX:
        if (!m->reply) {
            // A repeated request finds its share and adds no second one.
            if (!s && !m->error)
                create_share(table, *m);
        } else if (s && s->state == 1) {
            connect_reply(table, s, *m);
        }
        return;
    case kSmbTreeDisconnect:
        if (!s || m->error)
            return;
        if (!m->reply && s->state == 2) {
            s->state = 3;
            // The disconnect reply is looked up by this mid. State 3 also keeps further opens,
            // reads and writes on the share from being followed.
            s->mid = m->mid;
        } else if (m->reply && s->state == 3) {
            remove_share(table, s);
        }
        return;
    case kSmbCloseAndTreeDisc:
        if (!s || m->error)
            return;
        if (!m->reply && s->state == 2) {
            file_message(s, *m);
            s->state = 3;
            s->mid = m->mid;
        } else if (m->reply && s->state == 3) {
            // The close reply is handled first: remove_share takes the open with it, and its
            // record would not be queued.
            file_message(s, *m);
            remove_share(table, s);
        }
        return;
    default:
        if (s && s->state == 2)
            file_message(s, *m);
        return;
    }
}

} // namespace

void handle_smb_message(MrEntry* m) {
    // Server side: this computer answers (an inbound request or an outbound reply).
    bool server_side = m->outbound == m->reply;
    // A request in and its reply out use table 0, a request out and its reply in table 1, so both
    // halves of an exchange meet in one table.
    LockedList* table = &tables[server_side ? 0 : 1];
    // Held for the whole message, because another processor could otherwise free the share or open
    // in use. Pool locks are taken inside this one.
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&table->lock);
    handle_in_table(table, m);
    KeReleaseSpinLock(&table->lock, irql);
}

void shares_age() {
    for (int t : {1, 0}) {
        LockedList* table = &tables[t];
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&table->lock);
        for (PLIST_ENTRY e = table->head.Flink; e != &table->head;) {
            auto* s = CONTAINING_RECORD(e, SfcEntry, links);
            // Stepped on first, as the removal may free the entry.
            e = e->Flink;
            // The age counts calls of this function since the last match: 3 means removal on the
            // third. Removing the share returns its opens too, so their loop is skipped.
            if (--s->age == 0) {
                remove_share(table, s);
                continue;
            }
            for (PLIST_ENTRY fe = s->files.Flink; fe != &s->files;) {
                auto* f = CONTAINING_RECORD(fe, FiEntry, links);
                fe = fe->Flink;
                if (--f->age == 0)
                    remove_file(s, f);
            }
        }
        KeReleaseSpinLock(&table->lock, irql);
    }
}

void shares_init() {
    for (LockedList& t : tables)
        locked_list_init(&t);
    // g_state.params must be filled in by now: it gives the pool limits, and the prepare callbacks
    // run by pool_fill copy the ages from it.
    pool_init(&file_pool, kShareTag, sizeof(FiEntry), g_state.params.file_open_pool, release_file,
              prepare_file);
    pool_init(&share_pool, kShareTag, sizeof(SfcEntry), g_state.params.share_pool, release_share,
              prepare_share);
    pool_fill(&file_pool);
    pool_fill(&share_pool);
    g_state.init_stage = 4;
}

void shares_teardown() {
    // No lock is taken, so packet handling and ageing must have stopped.
    for (LockedList& t : tables) {
        while (!IsListEmpty(&t.head)) {
            auto* s = CONTAINING_RECORD(RemoveHeadList(&t.head), SfcEntry, links);
            --t.count;
            // Shares are freed directly instead of going through pool_give_back, so the count is
            // adjusted by hand. Their opens return to file_pool, which is therefore drained after
            // this loop.
            release_share(s);
            --share_pool.count;
            ExFreePoolWithTag(s, kShareTag);
        }
    }
    pool_drain(&share_pool);
    pool_drain(&file_pool);
}

} // namespace sharewatch
