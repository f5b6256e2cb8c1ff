// The interface manager's request packet: a 12-byte header (signature, type, subtype, version,
// total size) followed by fixed-offset body fields that depend on the type. The packet holds no
// pointers; every reader goes through RequestPacketReader, which bounds each field by the
// packet's own size field and by the bytes the caller holds, so a short or lying packet reads
// missing numbers as 0 and missing texts as empty.
#pragma once

#include "common/byte_reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace common::request_packet {

inline constexpr uint32_t kSignature = 0x1ACA64A;
inline constexpr uint16_t kVersion = 8;
inline constexpr size_t kHeaderSize = 12;
// Largest packet the size field (16 bits) can describe.
inline constexpr size_t kMaxPacketSize = 0xFFFF;

// Header offsets.
inline constexpr size_t kOffSignature = 0;
inline constexpr size_t kOffType = 4;
inline constexpr size_t kOffSubtype = 6;
inline constexpr size_t kOffVersion = 8;
inline constexpr size_t kOffSize = 10;
// Two numbers handed unchanged to the alert window package.
inline constexpr size_t kOffValue68 = 68;
inline constexpr size_t kOffValue72 = 72;

// Packet types.
enum Type : int16_t {
    kDetection = 7819,
    kBufferOverflow = 7822,
    kFirewall = 7823,
    kBrowserRule = 7824,
    kScriptBlocked = 7825,
    kInsecureAccess = 7826,
    kDialerConnection = 7829,
    kSelfDiagnosis = 7830,
    kVulnerability = 7832,
    kUpdate = 7833,
    kScanSummary = 7836,
    kUnknownThreat = 7837,
    kGeneric = 7839,
    kConfidentialData = 7840,
    kQuarantineRestore = 7841,
};

// Body fields: offset and, for texts, the field width in bytes (terminator included).
struct Field {
    size_t offset;
    size_t width;
};
namespace detection { // 7819, subtypes 1 and 2 (and 4: the network virus)
inline constexpr Field kName{116, 256};
inline constexpr Field kDetectorKind{376, 4};
inline constexpr Field kConfiguredAction{384, 4};
inline constexpr Field kResult{388, 4};
inline constexpr Field kRestartPending{396, 4};
inline constexpr Field kObjectKind{972, 4};
inline constexpr Field kLocation{1232, 2048};
// Subtype 4.
inline constexpr Field kNetProtocol{988, 4};
inline constexpr Field kNetRemoteAddress{992, 34};
inline constexpr Field kNetLocalPort{1026, 2};
inline constexpr Field kNetMac{1028, 6};
} // namespace detection
namespace overflow {
inline constexpr Field kProgram{696, 260};
}
namespace firewall {
inline constexpr Field kProgram{116, 264};
inline constexpr Field kEvent{380, 4};
inline constexpr Field kState{384, 4};
inline constexpr Field kIncoming{396, 4};
inline constexpr Field kProtocol{400, 4};
inline constexpr Field kRemoteAddress{404, 32};
inline constexpr Field kOutgoingPort{436, 2};
inline constexpr Field kIncomingPort{438, 2};
inline constexpr Field kMac{440, 6};
} // namespace firewall
namespace browser_rule {
inline constexpr Field kEventClass{128, 580};
inline constexpr Field kProgram{708, 768};
inline constexpr Field kOperation{1476, 1040};
inline constexpr Field kSetting{2516, 1024};
} // namespace browser_rule
namespace script {
inline constexpr Field kLocation{680, 260};
}
namespace insecure_access {
inline constexpr Field kReviewMask{120, 4};
inline constexpr Field kActivationMask{124, 4};
inline constexpr Field kSignatures{132, 4};
} // namespace insecure_access
namespace dialer {
inline constexpr Field kProgram{680, 256};
inline constexpr Field kNumber{936, 256};
} // namespace dialer
namespace diagnosis {
inline constexpr Field kMinimum{116, 4};
inline constexpr Field kMaximum{120, 4};
inline constexpr Field kValue{124, 4};
inline constexpr Field kCode{128, 4};
inline constexpr Field kScanAdvised{132, 4};
} // namespace diagnosis
namespace vulnerability {
inline constexpr Field kName{116, 128};
inline constexpr Field kRemoved{244, 4};
inline constexpr Field kSeveral{764, 4};
inline constexpr size_t kListOffset = 768; // to the end of the packet
} // namespace vulnerability
namespace update {
inline constexpr Field kResult{116, 4};
inline constexpr Field kConfiguration{124, 4};
inline constexpr Field kSignatures{128, 4};
} // namespace update
namespace unknown_threat {
inline constexpr Field kFileName{116, 260};
inline constexpr Field kActionState{384, 4};
inline constexpr Field kEvent{388, 4};
inline constexpr Field kLocation{1232, 2048};
} // namespace unknown_threat
namespace generic {
inline constexpr Field kKind{116, 4};
inline constexpr Field kVariant{388, 4};
inline constexpr Field kAdapter{392, 4};
} // namespace generic
namespace confidential {
inline constexpr Field kCount{3720, 4};
inline constexpr Field kFirstKind{3724, 4};
inline constexpr Field kFirstDescription{3728, 256};
inline constexpr size_t kEntrySize = 260;
} // namespace confidential
namespace quarantine {
inline constexpr Field kState{136, 4};
inline constexpr Field kPath{404, 260};
} // namespace quarantine

// Reads fields of one packet. The bound is the smaller of the bytes the caller holds and the
// packet's size field (a packet shorter than its header has only the bytes given).
class RequestPacketReader {
public:
    RequestPacketReader(const uint8_t* data, size_t available) : all_(data, available) {
        uint16_t declared = 0;
        if (number(all_, kOffSize, 2, &declared) && declared >= kHeaderSize && declared < available)
            available = declared;
        bound_ = ByteReader(data, data ? available : 0);
        data_ = data;
        size_ = data ? available : 0;
    }
    // A packet known only by its pointer: the size field is the bound.
    static RequestPacketReader FromHeader(const uint8_t* data) {
        if (!data)
            return RequestPacketReader(nullptr, 0);
        size_t declared = size_t(data[kOffSize]) | size_t(data[kOffSize + 1]) << 8;
        return RequestPacketReader(data, declared < kHeaderSize ? kHeaderSize : declared);
    }

    size_t size() const { return size_; }
    int16_t type() const { return int16_t(u16(kOffType)); }
    int16_t subtype() const { return int16_t(u16(kOffSubtype)); }

    uint16_t u16(size_t offset) const {
        uint16_t v = 0;
        number(bound_, offset, 2, &v);
        return v;
    }
    uint32_t u32(size_t offset) const {
        uint32_t v = 0;
        number(bound_, offset, 4, &v);
        return v;
    }
    uint32_t u32(Field f) const { return u32(f.offset); }
    int32_t s32(Field f) const { return int32_t(u32(f.offset)); }
    uint16_t u16(Field f) const { return u16(f.offset); }
    // A zero-terminated text of at most `width` bytes (terminator included), cut at the packet's
    // end; empty when the field starts beyond it.
    std::string text(Field f) const {
        if (f.offset >= size_)
            return {};
        size_t limit = size_ - f.offset;
        if (f.width && f.width - 1 < limit)
            limit = f.width - 1;
        const char* p = reinterpret_cast<const char*>(data_ + f.offset);
        size_t n = 0;
        while (n < limit && p[n])
            ++n;
        return std::string(p, n);
    }
    // `count` bytes at `offset`, or false when they are not all inside the packet.
    bool bytes(size_t offset, size_t count, const uint8_t** out) const {
        ByteReader sub(nullptr, 0);
        if (!bound_.sub(offset, count, &sub))
            return false;
        return sub.bytes(count, out);
    }
    // The bytes from `offset` to the packet's end (empty beyond it).
    ByteReader tail(size_t offset) const {
        ByteReader sub(nullptr, 0);
        if (offset <= size_)
            bound_.sub(offset, size_ - offset, &sub);
        return sub;
    }

private:
    template <class T>
    static bool number(const ByteReader& r, size_t offset, size_t width, T* out) {
        ByteReader sub(nullptr, 0);
        const uint8_t* p;
        if (!r.sub(offset, width, &sub) || !sub.bytes(width, &p))
            return false;
        uint64_t v = 0;
        for (size_t i = 0; i < width; ++i)
            v |= uint64_t(p[i]) << (8 * i);
        *out = T(v);
        return true;
    }

    ByteReader all_;
    ByteReader bound_{nullptr, 0};
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Writes a header into `out` (at least kHeaderSize bytes): signature, type, subtype, version 8
// and the total size. False when the size is below the header or above 16 bits.
inline bool WriteHeader(uint8_t* out, int16_t type, int16_t subtype, size_t total) {
    if (!out || total < kHeaderSize || total > kMaxPacketSize)
        return false;
    store_u32le(out + kOffSignature, kSignature);
    auto put16 = [&](size_t off, uint16_t v) {
        out[off] = uint8_t(v);
        out[off + 1] = uint8_t(v >> 8);
    };
    put16(kOffType, uint16_t(type));
    put16(kOffSubtype, uint16_t(subtype));
    put16(kOffVersion, kVersion);
    put16(kOffSize, uint16_t(total));
    return true;
}

// Builds one packet in a zeroed buffer of its full size: the header is written at once, and
// every put is checked against the size, so a put beyond the packet writes nothing and marks
// the writer failed (ok() false) instead of reaching memory past it.
class RequestPacketWriter {
public:
    RequestPacketWriter(int16_t type, int16_t subtype, size_t size)
        : bytes_(size >= kHeaderSize && size <= kMaxPacketSize ? size : 0, 0) {
        ok_ = !bytes_.empty() && WriteHeader(bytes_.data(), type, subtype, size);
    }
    bool put32(size_t offset, uint32_t v) {
        uint8_t* p = at(offset, 4);
        if (p)
            store_u32le(p, v);
        return p != nullptr;
    }
    bool put16(size_t offset, uint16_t v) {
        uint8_t* p = at(offset, 2);
        if (p) {
            p[0] = uint8_t(v);
            p[1] = uint8_t(v >> 8);
        }
        return p != nullptr;
    }
    // A text cut to width - 1 bytes; the rest of the field stays zero.
    bool putText(size_t offset, size_t width, const char* text) {
        uint8_t* p = at(offset, width);
        if (!p || width == 0)
            return false;
        size_t n = 0;
        while (text && n + 1 < width && text[n])
            ++n;
        std::memcpy(p, text ? text : "", n);
        return true;
    }
    bool putBytes(size_t offset, const void* data, size_t n) {
        uint8_t* p = at(offset, n);
        if (p && n)
            std::memcpy(p, data, n);
        return p != nullptr;
    }
    bool ok() const { return ok_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    uint8_t* at(size_t offset, size_t n) {
        size_t end;
        if (!ok_ || !ByteReader::add(offset, n, &end) || end > bytes_.size()) {
            ok_ = false;
            return nullptr;
        }
        return bytes_.data() + offset;
    }
    std::vector<uint8_t> bytes_;
    bool ok_ = false;
};

} // namespace common::request_packet
