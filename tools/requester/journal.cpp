/*
 * Reads the packets added to a growing journal and decodes detections and summaries from them. A
 * caller takes JournalSize as its first offset, then polls ReadJournal, passing each returned end
 * as the next from. A packet still being written is therefore left alone and read whole by a later
 * call.
 */
#include "journal.h"

#include "common/byte_reader.h"
#include "common/request_packet.h"

#include "platform/win32.h"

namespace scanjournal {
namespace rp = common::request_packet;

uint64_t JournalSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
        return 0;
    // Widening before the shift keeps the high half: high 1 and low 5 give 4294967301.
    return uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

std::vector<Packet> ReadJournal(const std::string& path, uint64_t from, uint64_t* end) {
    std::vector<Packet> out;
    // Set before anything can fail, so a journal that cannot be opened leaves the caller's offset
    // where it was.
    if (end)
        *end = from;
    // Full sharing lets a writer keep appending while this handle is open.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return out;
    std::vector<uint8_t> bytes;
    LARGE_INTEGER at{};
    at.QuadPart = LONGLONG(from);
    if (SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) {
        uint8_t chunk[65536];
        DWORD n = 0;
        // One call stops at about 64 MiB; since end counts only parsed packets, the next call
        // carries on from there.
        while (ReadFile(file, chunk, sizeof chunk, &n, nullptr) && n > 0 &&
               bytes.size() < (64u << 20))
            bytes.insert(bytes.end(), chunk, chunk + n);
    }
    CloseHandle(file);
    size_t pos = 0;
    while (pos < bytes.size()) {
        common::ByteReader r(bytes.data() + pos, bytes.size() - pos);
        const uint8_t* h = nullptr;
        if (!r.bytes(rp::kHeaderSize, &h))
            break;
        const uint32_t signature =
            uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24;
        const uint16_t type = uint16_t(h[4] | h[5] << 8), subtype = uint16_t(h[6] | h[7] << 8);
        // Little-endian size of the whole packet, header included: bytes 34 02 (hex) mean 564.
        const size_t size = size_t(h[10]) | size_t(h[11]) << 8;
        // A size below the header's could be 0 and keep pos from advancing; one beyond the
        // remaining bytes marks a packet not yet whole.
        if (signature != rp::kSignature || size < rp::kHeaderSize || size > bytes.size() - pos)
            break;
        Packet p;
        p.type = int16_t(type);
        p.subtype = int16_t(subtype);
        p.bytes.assign(bytes.begin() + pos, bytes.begin() + pos + size);
        out.push_back(std::move(p));
        pos += size;
    }
    if (end)
        *end = from + pos;
    return out;
}

bool IsDetection(const Packet& p) {
    return p.type == rp::kDetection;
}

bool IsSummary(const Packet& p) {
    return p.type == rp::kScanSummary;
}

Detection DetectionOf(const Packet& p) {
    rp::RequestPacketReader r(p.bytes.data(), p.bytes.size());
    Detection d;
    d.name = r.text(rp::detection::kName);
    d.location = r.text(rp::detection::kLocation);
    d.configuredAction = r.u32(rp::detection::kConfiguredAction);
    d.result = r.u32(rp::detection::kResult);
    return d;
}

Summary SummaryOf(const Packet& p) {
    rp::RequestPacketReader r(p.bytes.data(), p.bytes.size());
    Summary s;
    // Two blocks of twelve words: scanned, infected, disinfected, -, deleted, renamed,
    // quarantined from word 2.
    for (size_t block : {size_t(396), size_t(476)}) {
        // Word n lies at block + 4n, so word 2 is at 404 and 484; word 5, at +20, is skipped.
        s.scanned += r.u32(block + 8);
        s.infected += r.u32(block + 12);
        s.disinfected += r.u32(block + 16);
        s.deleted += r.u32(block + 24);
        s.renamed += r.u32(block + 28);
        s.quarantined += r.u32(block + 32);
    }
    return s;
}

// These are result codes, not the settings values the requester writes: 3 is deleted here but
// rename there.
const char* ActionText(uint32_t code) {
    switch (code) {
    case 1:
        return "disinfected";
    case 2:
        return "quarantined";
    case 3:
        return "deleted";
    case 4:
        return "moved";
    case 5:
        return "renamed";
    case 8:
        return "asked";
    default:
        return "report only";
    }
}

} // namespace scanjournal
