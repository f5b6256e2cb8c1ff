// A small compressed-RTF encoder for the tests, from the published description of the format:
// the fixed dictionary prefix, runs of eight items (literal bytes and two-byte references of
// 2 to 17 bytes), the end reference at the write position, and the checksum of the body.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace mailtest {

// Bitwise form of the reflected CRC-32, but starting from 0 and without the final inversion, so
// its results differ from the usual CRC-32. Empty data gives 0.
inline uint32_t RtfCrc(const std::string& data) {
    uint32_t crc = 0;
    for (unsigned char b : data) {
        uint32_t c = (crc ^ b) & 0xFF;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        crc = c ^ (crc >> 8);
    }
    return crc;
}

// Lowest byte first whatever the host's order: 0x414C454D is written as the bytes "MELA".
inline void PutLe32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s += char((v >> (8 * i)) & 0xFF);
}

inline const std::string& RtfPrefix() {
    static const std::string p =
        "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss "
        "\\fmodern \\fscript \\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl"
        "\\red0\\green0\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
    return p;
}

// `references` false writes literals only.
inline std::string CompressRtf(const std::string& raw, bool references = true) {
    std::string dict(4096, '\0');
    const std::string& prefix = RtfPrefix();
    dict.replace(0, prefix.size(), prefix);
    // Counts every byte ever put in the dictionary and is not wrapped; only the index into the
    // 4096-byte ring is.
    size_t written = prefix.size();
    std::string body, run;
    uint8_t control = 0;
    int items = 0;
    auto flush = [&] {
        body += char(control);
        body += run;
        run.clear();
        control = 0;
        items = 0;
    };
    auto put = [&](uint8_t b) {
        dict[written % 4096] = char(b);
        ++written;
    };
    size_t i = 0;
    while (i < raw.size()) {
        size_t bestLength = 0, bestOffset = 0;
        // References are sought only until the ring has filled once. Up to then an offset is also
        // the position in the ring, and no old byte has been overwritten.
        if (references && written < 4096) {
            for (size_t off = 0; off < written; ++off) {
                size_t k = 0;
                // 17 is the longest run that fits, as four bits hold the length less 2. Staying
                // below the write position keeps a match within bytes the decoder already has.
                while (k < 17 && i + k < raw.size() && off + k < written &&
                       dict[(off + k) % 4096] == raw[i + k] && off + k < 4096)
                    ++k;
                if (k >= 2 && k > bestLength) {
                    bestLength = k;
                    bestOffset = off;
                }
            }
        }
        if (bestLength >= 2) {
            control |= uint8_t(1u << items);
            // Twelve bits of offset, then four of length less 2, high byte first: offset 100 with
            // length 5 gives 1600 + 3 = 0x0643, written as 06 43.
            uint16_t word = uint16_t(bestOffset << 4 | (bestLength - 2));
            run += char(word >> 8);
            run += char(word & 0xFF);
            // The copied bytes enter the dictionary too, as they do in the decoder; otherwise
            // later offsets would point elsewhere.
            for (size_t k = 0; k < bestLength; ++k)
                put(uint8_t(dict[(bestOffset + k) % 4096]));
            i += bestLength;
        } else {
            run += raw[i];
            put(uint8_t(raw[i]));
            ++i;
        }
        if (++items == 8)
            flush();
    }
    // A full run has just been flushed, so a free bit is left for the end reference, even for
    // empty input.
    control |= uint8_t(1u << items);
    uint16_t end = uint16_t((written % 4096) << 4);
    run += char(end >> 8);
    run += char(end & 0xFF);
    flush();
    std::string out;
    // The size leaves out its own four bytes but counts the other three header words, hence 12.
    PutLe32(out, uint32_t(body.size() + 12));
    PutLe32(out, uint32_t(raw.size()));
    PutLe32(out, 0x75465A4C);
    PutLe32(out, RtfCrc(body));
    return out + body;
}

// The stored ("MELA") form.
inline std::string StoreRtf(const std::string& raw) {
    std::string out;
    PutLe32(out, uint32_t(raw.size() + 12));
    PutLe32(out, uint32_t(raw.size()));
    PutLe32(out, 0x414C454D);
    PutLe32(out, 0);
    return out + raw;
}

} // namespace mailtest
