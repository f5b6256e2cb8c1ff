// BMP file image layout (see bitmap_layout.h).
#include "bitmap_layout.h"

#include <cstdint>
#include <cstring>

namespace brandlabel {
namespace {

// Reads a BMP file image from front to back: file header, info header, masks, colour table, pixel
// bits. The position at moves past each part only after its length has been compared with the
// bytes left, so the subtractions from size cannot wrap. ParseBitmap fills one BitmapLayout or
// gives nothing, and PaletteEntries then works on that result alone.
constexpr size_t kFileHeader = 14;
constexpr LONG kMaxSide = 32767;

// Puts the value together byte by byte, low byte first, so p needs no alignment.
DWORD Dword(const unsigned char* p) {
    return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}

} // namespace

std::optional<BitmapLayout> ParseBitmap(const unsigned char* image, size_t size) {
    if (!image || size < kFileHeader + 40)
        return std::nullopt;
    BitmapLayout out;
    const unsigned char* info = image + kFileHeader;
    const DWORD header_size = Dword(info);
    if (header_size < 40 || header_size > size - kFileHeader)
        return std::nullopt;
    std::memcpy(&out.header, info, sizeof out.header);
    const BITMAPINFOHEADER& h = out.header;
    // A top-down image has a negative height; the most negative one has no positive value.
    const int64_t height = h.biHeight;
    if (h.biWidth <= 0 || h.biWidth > kMaxSide || height == 0 || height < -kMaxSide ||
        height > kMaxSide)
        return std::nullopt;
    const LONG rows = static_cast<LONG>(height < 0 ? -height : height);
    switch (h.biBitCount) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
        break;
    default:
        return std::nullopt;
    }
    out.bitfields = h.biCompression == BI_BITFIELDS;
    if (out.bitfields && h.biBitCount != 16 && h.biBitCount != 32)
        return std::nullopt;
    if (!out.bitfields && h.biCompression != BI_RGB)
        return std::nullopt;
    size_t at = kFileHeader + header_size;
    if (out.bitfields) {
        // The masks start at offset 40 of the info header, so three of them fit when it has 52
        // bytes or more. A shorter header has them behind it, ahead of any colour table.
        if (header_size >= 52) { // the masks are part of a V4 or V5 header
            for (int i = 0; i < 3; ++i)
                out.masks[i] = Dword(info + 40 + 4 * i);
        } else {
            if (size - at < 12)
                return std::nullopt;
            for (int i = 0; i < 3; ++i)
                out.masks[i] = Dword(image + at + 4 * i);
            at += 12;
        }
    }
    size_t count = h.biClrUsed;
    if (h.biBitCount <= 8) {
        // A count of 0 means the full table: 16 entries for 4 bits, 256 for 8.
        if (count == 0)
            count = size_t(1) << h.biBitCount;
        if (count > 256)
            return std::nullopt;
    }
    // Dividing the space left, rather than multiplying count by 4, keeps a huge biClrUsed from
    // overflowing.
    if (count > (size - at) / 4)
        return std::nullopt;
    out.colours.resize(count);
    if (count)
        std::memcpy(out.colours.data(), image + at, count * 4);
    const size_t after_table = at + count * 4;
    // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4 units, so
    // 16 bytes. At the largest size, 32767 by 32767 with 32 bits, the product with rows is
    // 4294705156, which still fits in 32 bits.
    const size_t stride = ((size_t(h.biWidth) * h.biBitCount + 31) / 32) * 4;
    out.bits_size = stride * size_t(rows);
    const DWORD off = Dword(image + 10);
    if (off >= kFileHeader + 40 && off < size && size - off >= out.bits_size)
        out.bits_offset = off;
    else if (after_table <= size && size - after_table >= out.bits_size)
        out.bits_offset = after_table;
    else
        return std::nullopt;
    return out;
}

size_t PaletteEntries(const BitmapLayout& layout) {
    size_t n = layout.colours.size();
    return n >= 1 && n <= 65535 ? n : 0;
}

} // namespace brandlabel
