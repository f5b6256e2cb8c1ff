/*
 * Packs one object's result into a flat byte buffer for the client. BuildResultDetail first
 * measures the two paths, the mail extra data and the detection record, then writes nine
 * little-endian words, a flag byte, the variable parts and 16 trailing bytes in that fixed order.
 * The three helpers append to the same vector, so the order of the calls is the layout.
 */
#include "notify/result_detail.h"

#include "objects/analizable.h"

#include <cstring>
#include <new>

namespace scancore {

namespace {

uint32_t TextLength(const char* text) {
    return text ? uint32_t(std::strlen(text)) : 0;
}

void PutWord(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

void PutBytes(std::vector<uint8_t>& out, const void* bytes, size_t n) {
    if (n != 0)
        out.insert(out.end(), static_cast<const uint8_t*>(bytes),
                   static_cast<const uint8_t*>(bytes) + n);
}

} // namespace

std::vector<uint8_t> BuildResultDetail(const AnalizableInfo* info,
                                       const MalwareDetectionRecord* firstResult,
                                       const ExtraData* extra,
                                       const MalwareInfo* detection) noexcept {
    try {
        const char* first = info ? info->ansiPath : nullptr;
        const char* second = info ? info->memberPath : nullptr;
        uint32_t l1 = TextLength(first), l2 = TextLength(second), l3 = 0;
        // Extra data goes out for these two object classes only; for other classes l3 stays 0 even
        // when extra is given.
        bool mail = info && (info->objectClass == 0x80000004 || info->objectClass == 0x80000005);
        if (mail && extra && extra->bytes)
            l3 = extra->length;
        uint32_t l4 = detection ? uint32_t(sizeof(MalwareInfo)) : 0;
        // The fixed part is 9 words (36 bytes), 1 flag byte and 16 tail bytes, which makes 53;
        // with a 10-character path and nothing else the total is 63.
        uint32_t total = uint32_t(kDetailFixedBytes) + l1 + l2 + l3 + l4;

        std::vector<uint8_t> out;
        out.reserve(total);
        PutWord(out, total);
        PutWord(out, l1);
        PutWord(out, l2);
        PutWord(out, l3);
        PutWord(out, info ? info->objectClass : 0);
        PutWord(out, info ? info->kind : 0);
        PutWord(out, firstResult ? firstResult->publicType : 0);
        PutWord(out, firstResult ? firstResult->severity : 0);
        PutWord(out, l4);
        out.push_back(firstResult && firstResult->disinfectable != 0 ? 1 : 0);
        // The texts go out without a terminator, so a reader needs l1 and l2 to split them.
        PutBytes(out, first, l1);
        PutBytes(out, second, l2);
        if (l3)
            PutBytes(out, extra->bytes, l3);
        if (detection)
            PutBytes(out, detection, sizeof(MalwareInfo));
        // Zeroed first, so that the tail keeps its 16 bytes when there is no object record and the
        // total stays right.
        uint8_t tail[kDetailKindDataBytes] = {};
        if (info)
            std::memcpy(tail, info->kindData.raw + kDetailKindDataOffset, sizeof tail);
        PutBytes(out, tail, sizeof tail);
        return out;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

} // namespace scancore
