// Frames of an SMB1 conversation between a client and a server on port 445, built field by
// field for the driver tests: Ethernet II, IPv4, TCP, the NetBIOS framing and the message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace swtest {

using Frame = std::vector<uint8_t>;

// SMB fields are little-endian, so the low byte goes first: 0x1234 becomes 34 12. The IP, TCP and
// NetBIOS fields are big-endian and are written by hand instead.
inline void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, uint16_t(v));
    put16(b, uint16_t(v >> 16));
}
inline void put64(std::vector<uint8_t>& b, uint64_t v) {
    put32(b, uint32_t(v));
    put32(b, uint32_t(v >> 32));
}
// Overwrites bytes already there and does not grow the vector: at + 1 must lie inside it, and at +
// 3 for set32.
inline void set16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    set16(b, at, uint16_t(v));
    set16(b, at + 2, uint16_t(v >> 16));
}

// A message: the words (WordCount is their count / 2) and the bytes after ByteCount.
struct Smb {
    uint8_t command = 0;
    bool reply = false;
    uint32_t status = 0;
    std::vector<uint8_t> words;
    std::vector<uint8_t> bytes;
    // -1 means derived from words. Any value from 0 up is written as it stands, so a count that
    // disagrees with the words can be sent too.
    int word_count = -1; // written instead of words.size() / 2 when set
};

// The builders return a message without addresses or ids; frame() adds these from the fields below
// at the time of the call. Set tid, mid and the like before framing. Changing unicode between
// building a message and framing it would make the flag disagree with the strings.
class Conversation {
public:
    uint32_t client_ip = 0x0A000002, server_ip = 0x0A000001; // 10.0.0.2 -> 10.0.0.1
    uint16_t client_port = 50000, server_port = 445;
    // The next sequence number of each direction, advanced by frame() alone.
    uint32_t client_seq = 1000, server_seq = 5000;
    bool unicode = true;
    uint16_t uid = 100, pid = 200, tid = 0, mid = 1;

    // The frame of `m` from the client (or the server); the sender's sequence number moves on.
    Frame frame(const Smb& m, bool from_client) {
        // The header is 32 bytes: 12 written up to the flags, zeros up to 24, then the four 16-bit
        // ids.
        std::vector<uint8_t> smb = {0xFF, 'S', 'M', 'B', m.command};
        put32(smb, m.status);
        smb.push_back(uint8_t(0x18 | (m.reply ? 0x80 : 0)));
        // 0x8000 announces UTF-16 strings and must match the width text() was given.
        put16(smb, uint16_t(0x4003 | (unicode ? 0x8000 : 0)));
        smb.resize(24, 0);
        put16(smb, tid);
        put16(smb, pid);
        put16(smb, uid);
        put16(smb, mid);
        smb.push_back(uint8_t(m.word_count >= 0 ? m.word_count : int(m.words.size() / 2)));
        smb.insert(smb.end(), m.words.begin(), m.words.end());
        // ByteCount has 16 bits, so more than 65535 bytes would wrap.
        put16(smb, uint16_t(m.bytes.size()));
        smb.insert(smb.end(), m.bytes.begin(), m.bytes.end());
        // The length is big-endian and leaves out these four bytes. A negotiate has 32 + 1 + 2 =
        // 35 bytes, giving 0 0 0 35 and a payload of 39.
        std::vector<uint8_t> payload = {0, uint8_t(smb.size() >> 16), uint8_t(smb.size() >> 8),
                                        uint8_t(smb.size())};
        payload.insert(payload.end(), smb.begin(), smb.end());
        // A reference, so the addition below moves the sender's own counter. The frame carries the
        // value before it: after a first client payload of 39 bytes, client_seq goes from 1000 to
        // 1039.
        uint32_t& seq = from_client ? client_seq : server_seq;
        Frame f = tcp_frame(payload, from_client, seq);
        seq += uint32_t(payload.size());
        return f;
    }

    // Takes the sequence number from the caller and changes no state, so a payload can be split,
    // repeated or sent out of order. A caller that mixes this with frame() has to move the
    // counters itself.
    Frame tcp_frame(const std::vector<uint8_t>& payload, bool from_client, uint32_t seq) const {
        // The IP length covers both 20-byte headers and has 16 bits, so the payload can be at most
        // 65495 bytes.
        uint16_t total = uint16_t(20 + 20 + payload.size());
        uint32_t src = from_client ? client_ip : server_ip,
                 dst = from_client ? server_ip : client_ip;
        uint16_t sport = from_client ? client_port : server_port;
        uint16_t dport = from_client ? server_port : client_port;
        // Version 4 with a 20-byte header, don't-fragment set, protocol 6 (TCP). The checksum
        // stays zero, here and in the TCP header, so the frames suit only a reader that does not
        // verify it.
        const uint8_t ip[20] = {0x45,
                                0,
                                uint8_t(total >> 8),
                                uint8_t(total),
                                0,
                                1,
                                0x40,
                                0,
                                64,
                                6,
                                0,
                                0,
                                uint8_t(src >> 24),
                                uint8_t(src >> 16),
                                uint8_t(src >> 8),
                                uint8_t(src),
                                uint8_t(dst >> 24),
                                uint8_t(dst >> 16),
                                uint8_t(dst >> 8),
                                uint8_t(dst)};
        // The acknowledgment number is left zero although the flags 0x18 are PSH and ACK; 0x50
        // means a 20-byte header without options.
        const uint8_t tcp[20] = {uint8_t(sport >> 8),
                                 uint8_t(sport),
                                 uint8_t(dport >> 8),
                                 uint8_t(dport),
                                 uint8_t(seq >> 24),
                                 uint8_t(seq >> 16),
                                 uint8_t(seq >> 8),
                                 uint8_t(seq),
                                 0,
                                 0,
                                 0,
                                 0,
                                 0x50,
                                 0x18,
                                 0xFF,
                                 0xFF,
                                 0,
                                 0,
                                 0,
                                 0};
        // Ethernet takes bytes 0 to 13, IP starts at 14, TCP at 34 and the payload at 54. The MAC
        // addresses stay zero.
        Frame f(14 + 20 + 20 + payload.size(), 0);
        // Together with the zero in byte 13 this is EtherType 0x0800, IPv4.
        f[12] = 0x08;
        for (size_t i = 0; i < 20; ++i) {
            f[14 + i] = ip[i];
            f[34 + i] = tcp[i];
        }
        for (size_t i = 0; i < payload.size(); ++i)
            f[54 + i] = payload[i];
        return f;
    }

    // A string in the message's width, NUL-terminated.
    std::vector<uint8_t> text(const std::string& s, bool wide) const {
        // Widening adds a zero byte after each char, which is right for ASCII only: "A" becomes 41
        // 00 00 00 with its terminator.
        std::vector<uint8_t> b;
        for (char c : s) {
            b.push_back(uint8_t(c));
            if (wide)
                b.push_back(0);
        }
        b.push_back(0);
        if (wide)
            b.push_back(0);
        return b;
    }

    static Smb negotiate(bool reply) {
        Smb m;
        m.command = 0x72;
        m.reply = reply;
        return m;
    }
    // A failed reply carries no words and no bytes, only the status in the header.
    static Smb error_reply(uint8_t command, uint32_t status) {
        Smb m;
        m.command = command;
        m.reply = true;
        m.status = status;
        return m;
    }
    Smb tree_connect(const std::string& path) const {
        Smb m;
        m.command = 0x75;
        m.words = {0xFF, 0, 0, 0, 0, 0, 1, 0}; // no AndX, flags 0, password length 1
        // The one password byte also aligns the path: the bytes start at 32 + 1 + 8 + 2 = 43, so
        // the path falls on 44 and needs no pad.
        m.bytes = {0};
        auto p = text(path, unicode);
        m.bytes.insert(m.bytes.end(), p.begin(), p.end());
        // The service is a single-byte string even in a Unicode message.
        auto svc = text("?????", false);
        m.bytes.insert(m.bytes.end(), svc.begin(), svc.end());
        return m;
    }
    Smb tree_connect_reply(const std::string& service) const {
        Smb m;
        m.command = 0x75;
        m.reply = true;
        m.words.assign(14, 0);
        m.words[0] = 0xFF;
        m.bytes = text(service, false);
        auto fs = text("NTFS", unicode);
        m.bytes.insert(m.bytes.end(), fs.begin(), fs.end());
        return m;
    }
    Smb create(const std::string& name, uint32_t access, uint32_t share,
               uint32_t options = 0x40) const {
        Smb m;
        m.command = 0xA2;
        auto n = text(name, unicode);
        std::vector<uint8_t>& w = m.words;
        w = {0xFF, 0, 0, 0, 0};
        // The length includes the terminator, as n does: a wide "a" counts 4. The pad byte is not
        // part of it.
        put16(w, uint16_t(n.size()));
        put32(w, 0);      // flags
        put32(w, 0);      // root directory
        // Offsets in these comments count from the WordCount byte, so they are one more than the
        // index in w: 16 is w[15].
        put32(w, access); // DesiredAccess at parameter 16
        put64(w, 0);
        put32(w, 0x80);
        put32(w, share); // ShareAccess at 32
        put32(w, 1);
        put32(w, options); // CreateOptions at 40
        put32(w, 2);
        w.push_back(0); // security flags; WordCount 24 with this odd byte
        m.word_count = 24;
        // The bytes start at 32 + 1 + 48 + 2 = 83, so one pad byte puts a UTF-16 name on 84.
        // Single-byte names need none.
        if (unicode)
            m.bytes.push_back(0); // pad to an even offset
        m.bytes.insert(m.bytes.end(), n.begin(), n.end());
        return m;
    }
    static Smb create_reply(uint16_t fid, uint64_t size, uint8_t directory = 0, uint16_t type = 0) {
        Smb m;
        m.command = 0xA2;
        m.reply = true;
        std::vector<uint8_t>& w = m.words;
        w = {0xFF, 0, 0, 0, 0};
        put16(w, fid); // FID at 6
        put32(w, 1);
        // The four 64-bit file times.
        for (int i = 0; i < 4; ++i)
            put64(w, 0);
        put32(w, 0x80);
        put64(w, size); // AllocationSize
        put64(w, size); // EndOfFile at 56
        put16(w, type); // FileType at 64
        put16(w, 0);
        w.push_back(directory); // Directory at 68
        m.word_count = 34;
        return m;
    }
    static Smb read(uint16_t fid, uint64_t offset, uint16_t count) {
        Smb m;
        m.command = 0x2E;
        std::vector<uint8_t>& w = m.words;
        w = {0xFF, 0, 0, 0};
        put16(w, fid);
        // The 64-bit offset is split: the low half goes here, the high half in the last field.
        // 0x100000010 gives 0x10 and 1.
        put32(w, uint32_t(offset));
        put16(w, count);
        put16(w, count);
        put32(w, 0);
        put16(w, 0);
        put32(w, uint32_t(offset >> 32));
        return m;
    }
    static Smb read_reply(const std::vector<uint8_t>& data) {
        Smb m;
        m.command = 0x2E;
        m.reply = true;
        std::vector<uint8_t>& w = m.words;
        w = {0xFF, 0, 0, 0};
        put16(w, 0xFFFF);
        put16(w, 0);
        put16(w, 0);
        put16(w, uint16_t(data.size())); // DataLength at 11
        // Counted from the start of the SMB header, not of the frame. The 27 are WordCount, 24
        // bytes of words and ByteCount, so a field added to the words moves this number.
        put16(w, 60);                    // DataOffset at 13: header 32 + 27 + pad 1
        // The high part of the length: 70000 bytes are written as 4464 above and 1 here.
        put16(w, uint16_t(data.size() >> 16));
        put64(w, 0);
        m.bytes = {0};
        m.bytes.insert(m.bytes.end(), data.begin(), data.end());
        return m;
    }
    // Writes at file offset 0 in each call; both halves of the offset are zero.
    static Smb write(uint16_t fid, const std::vector<uint8_t>& data) {
        Smb m;
        m.command = 0x2F;
        std::vector<uint8_t>& w = m.words;
        w = {0xFF, 0, 0, 0};
        put16(w, fid);
        put32(w, 0);
        put32(w, 0);
        put16(w, 0);
        put16(w, 0);
        put16(w, 0);
        // Only the low 16 bits are filled in and the high part is zero, so data must stay below
        // 65536 bytes.
        put16(w, uint16_t(data.size()));
        put16(w, 64); // DataOffset at 23: header 32 + 31 + pad 1
        put32(w, 0);
        m.bytes = {0};
        m.bytes.insert(m.bytes.end(), data.begin(), data.end());
        return m;
    }
    static Smb write_reply() {
        Smb m;
        m.command = 0x2F;
        m.reply = true;
        m.words = {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        return m;
    }
    // Another command with the same leading FID can be passed in; give close_reply the same one so
    // that the reply matches.
    static Smb close(uint16_t fid, uint8_t command = 0x04) {
        Smb m;
        m.command = command;
        m.words = {0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
        // Replaces the two leading zeros and leaves the FF bytes of the time field alone.
        set16(m.words, 0, fid);
        return m;
    }
    static Smb close_reply(uint8_t command = 0x04) {
        Smb m;
        m.command = command;
        m.reply = true;
        return m;
    }
    // The tree is not named in the message: it is the tid the conversation holds when the frame is
    // built.
    static Smb tree_disconnect(bool reply) {
        Smb m;
        m.command = 0x71;
        m.reply = reply;
        return m;
    }
};

} // namespace swtest
