// Compressed RTF: a 16-byte header (compressed size, raw size, kind, checksum), then either
// the RTF itself ("MELA") or runs of eight items, each a literal byte or a two-byte reference
// into a 4096-byte dictionary that starts with a fixed RTF prefix ("LZFu").
#include "mailstorescan/rtf_text.h"

#include "common/byte_reader.h"

#include <array>
#include <cstring>

namespace mailscan {

namespace {

constexpr uint32_t kCompressed = 0x75465A4C;   // "LZFu"
constexpr uint32_t kUncompressed = 0x414C454D; // "MELA"
constexpr size_t kDictionary = 4096;

constexpr char kPrefix[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern "
    "\\fscript \\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0"
    "\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
static_assert(kPrefixLength == 207);

uint32_t Crc(const uint8_t* data, size_t size) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

} // namespace

int DescomprimirRtf(const uint8_t* data, size_t size, std::string& out, size_t cap) {
    out.clear();
    common::ByteReader header(data, size);
    uint32_t compressedSize = 0, rawSize = 0, kind = 0, crc = 0;
    if (!header.u32le(&compressedSize) || !header.u32le(&rawSize) || !header.u32le(&kind) ||
        !header.u32le(&crc))
        return kMimeNoText;
    // The compressed size counts everything after its own field.
    const uint8_t* body = nullptr;
    if (compressedSize < 12 || rawSize > cap || !header.bytes(size_t(compressedSize) - 12, &body))
        return kMimeNoText;
    const size_t bodySize = size_t(compressedSize) - 12;
    if (kind == kUncompressed) {
        if (bodySize < rawSize)
            return kMimeNoText;
        out.assign(reinterpret_cast<const char*>(body), rawSize);
        return kMimeOk;
    }
    if (kind != kCompressed || Crc(body, bodySize) != crc)
        return kMimeNoText;
    try {
        out.reserve(rawSize);
    } catch (...) {
        return kMimeNoMemory;
    }
    uint8_t dictionary[kDictionary] = {};
    std::memcpy(dictionary, kPrefix, kPrefixLength);
    size_t written = kPrefixLength; // dictionary bytes ever written
    size_t at = 0;
    while (at < bodySize) {
        const uint8_t control = body[at++];
        for (int bit = 0; bit < 8; ++bit) {
            if (at >= bodySize)
                return kMimeNoText; // the end marker is missing
            if (!(control & (1u << bit))) {
                if (out.size() >= rawSize)
                    return kMimeNoText;
                out.push_back(char(body[at]));
                dictionary[written % kDictionary] = body[at];
                ++written;
                ++at;
                continue;
            }
            if (at + 2 > bodySize)
                return kMimeNoText;
            const uint32_t word = uint32_t(body[at]) << 8 | body[at + 1];
            at += 2;
            const size_t offset = word >> 4, length = (word & 0xF) + 2;
            if (offset == written % kDictionary)
                return out.size() == rawSize ? kMimeOk : kMimeNoText; // the end
            for (size_t i = 0; i < length; ++i) {
                const size_t from = (offset + i) % kDictionary;
                // Before the dictionary has wrapped, a position not written yet lies before
                // the output's start.
                if (written < kDictionary && from >= written)
                    return kMimeNoText;
                if (out.size() >= rawSize)
                    return kMimeNoText;
                const uint8_t b = dictionary[from];
                out.push_back(char(b));
                dictionary[written % kDictionary] = b;
                ++written;
            }
        }
    }
    return kMimeNoText;
}

} // namespace mailscan
