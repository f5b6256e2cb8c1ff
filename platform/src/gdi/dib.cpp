// Image decoders: DIBs of 1 to 32 bits, PNG entries through libpng, icon directories.
#include "dib.h"

#include <cstdlib>
#include <cstring>
#include <png.h>

namespace winlayer {
namespace {

uint32_t premultiply(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
    if (a != 255) {
        r = (r * a + 127) / 255;
        g = (g * a + 127) / 255;
        b = (b * a + 127) / 255;
    }
    return a << 24 | r << 16 | g << 8 | b;
}

// Shift and width of a channel mask, for BI_BITFIELDS.
void mask_shape(uint32_t mask, int& shift, int& bits) {
    shift = 0;
    bits = 0;
    if (!mask)
        return;
    while (!(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    while (mask & 1) {
        mask >>= 1;
        ++bits;
    }
}

uint32_t channel(uint32_t v, uint32_t mask, int shift, int bits) {
    if (!bits)
        return 0;
    uint32_t c = (v & mask) >> shift;
    return bits >= 8 ? c >> (bits - 8) : (c * 255) / ((1u << bits) - 1);
}

} // namespace

std::optional<Pixels> decode_dib(ByteView info, ByteView bits, bool icon) {
    uint32_t header_size, compression, colors_used;
    uint32_t w_raw, h_raw;
    uint16_t planes, bpp;
    if (!info.u32(0, header_size) || header_size < 40 || !info.u32(4, w_raw) ||
        !info.u32(8, h_raw) || !info.u16(12, planes) || !info.u16(14, bpp) ||
        !info.u32(16, compression) || !info.u32(32, colors_used))
        return std::nullopt;
    const int32_t width = static_cast<int32_t>(w_raw);
    int32_t height = static_cast<int32_t>(h_raw);
    const bool top_down = height < 0;
    if (top_down) {
        if (icon || height == INT32_MIN)
            return std::nullopt;
        height = -height;
    }
    if (icon)
        height /= 2;
    if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide)
        return std::nullopt;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return std::nullopt;
    if (compression != 0 && !(compression == 3 && (bpp == 16 || bpp == 32)))
        return std::nullopt;
    size_t table = header_size;
    uint32_t rmask = 0x7C00, gmask = 0x03E0, bmask = 0x001F, amask = 0;
    if (bpp == 32) {
        rmask = 0xFF0000;
        gmask = 0xFF00;
        bmask = 0xFF;
        amask = 0xFF000000u;
    }
    if (compression == 3) {
        if (!info.u32(40, rmask) || !info.u32(44, gmask) || !info.u32(48, bmask))
            return std::nullopt;
        amask = 0;
        if (header_size >= 56)
            info.u32(52, amask);
        if (header_size == 40)
            table += 12;
    }
    std::vector<uint32_t> palette;
    if (bpp <= 8) {
        size_t count = colors_used ? colors_used : (1u << bpp);
        if (count > 256)
            return std::nullopt;
        if (!info.has(table, count * 4))
            return std::nullopt;
        for (size_t i = 0; i < count; ++i) {
            uint32_t q;
            info.u32(table + i * 4, q);
            palette.push_back(q & 0xFFFFFF);
        }
        table += count * 4;
    }
    if (bits.size() == 0 && !info.sub(table, info.size() - std::min(table, info.size()), bits))
        return std::nullopt;
    const size_t stride = ((size_t(width) * bpp + 31) / 32) * 4;
    const size_t mask_stride = ((size_t(width) + 31) / 32) * 4;
    if (!bits.has(0, stride * height))
        return std::nullopt;
    const bool has_mask = icon && bits.has(stride * height, mask_stride * height);
    int rs, rb, gs, gb, bs, bb, as, ab;
    mask_shape(rmask, rs, rb);
    mask_shape(gmask, gs, gb);
    mask_shape(bmask, bs, bb);
    mask_shape(amask, as, ab);

    Pixels out;
    out.width = width;
    out.height = height;
    out.argb.resize(size_t(width) * height);
    bool any_alpha = false;
    const uint8_t* base = bits.data();
    for (int y = 0; y < height; ++y) {
        const int row = top_down ? y : height - 1 - y;
        const uint8_t* src = base + size_t(row) * stride;
        for (int x = 0; x < width; ++x) {
            uint32_t rgb = 0, a = 255;
            switch (bpp) {
            case 1:
            case 4:
            case 8: {
                const size_t bit = size_t(x) * bpp;
                const uint32_t index = (src[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
                rgb = index < palette.size() ? palette[index] : 0;
                break;
            }
            case 16:
            case 32: {
                uint32_t v = bpp == 16 ? uint32_t(src[x * 2] | src[x * 2 + 1] << 8)
                                       : uint32_t(src[x * 4]) | uint32_t(src[x * 4 + 1]) << 8 |
                                             uint32_t(src[x * 4 + 2]) << 16 |
                                             uint32_t(src[x * 4 + 3]) << 24;
                rgb = channel(v, rmask, rs, rb) << 16 | channel(v, gmask, gs, gb) << 8 |
                      channel(v, bmask, bs, bb);
                if (ab) {
                    a = channel(v, amask, as, ab);
                    any_alpha = any_alpha || a != 0;
                }
                break;
            }
            case 24:
                rgb = uint32_t(src[x * 3]) | uint32_t(src[x * 3 + 1]) << 8 |
                      uint32_t(src[x * 3 + 2]) << 16;
                break;
            }
            out.argb[size_t(y) * width + x] = a << 24 | rgb;
        }
    }
    // Icons: an image without alpha takes it from the AND mask; bitmaps are opaque unless
    // they carry alpha.
    const bool use_mask = icon && !any_alpha;
    for (int y = 0; y < height; ++y) {
        const int row = top_down ? y : height - 1 - y;
        for (int x = 0; x < width; ++x) {
            uint32_t& p = out.argb[size_t(y) * width + x];
            uint32_t a = p >> 24;
            if (!any_alpha)
                a = 255;
            if (use_mask && has_mask) {
                const uint8_t* m = base + stride * height + size_t(row) * mask_stride;
                if ((m[x / 8] >> (7 - x % 8)) & 1)
                    a = 0;
            }
            p = premultiply(a, (p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
        }
    }
    return out;
}

std::optional<Pixels> decode_png(ByteView data) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size()))
        return std::nullopt;
    if (image.width == 0 || image.height == 0 || image.width > kMaxImageSide ||
        image.height > kMaxImageSide) {
        png_image_free(&image);
        return std::nullopt;
    }
    image.format = PNG_FORMAT_BGRA;
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    Pixels out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.argb.resize(size_t(out.width) * out.height);
    for (size_t i = 0; i < out.argb.size(); ++i) {
        const uint8_t* p = &rgba[i * 4];
        out.argb[i] = premultiply(p[3], p[2], p[1], p[0]);
    }
    return out;
}

std::optional<Pixels> decode_icon_image(ByteView data) {
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (data.has(0, 8) && std::memcmp(data.data(), kPng, 8) == 0)
        return decode_png(data);
    return decode_dib(data, ByteView(), true);
}

std::optional<std::vector<IconEntry>> parse_icon_dir(ByteView data, bool file) {
    uint16_t reserved, type, count;
    if (!data.u16(0, reserved) || !data.u16(2, type) || !data.u16(4, count) || reserved != 0 ||
        (type != 1 && type != 2) || count == 0 || count > kMaxIconEntries)
        return std::nullopt;
    const size_t entry = file ? 16 : 14;
    std::vector<IconEntry> out;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = 6 + i * entry;
        uint8_t w, h, colors;
        uint16_t planes, bits;
        IconEntry e;
        if (!data.u8(at, w) || !data.u8(at + 1, h) || !data.u8(at + 2, colors) ||
            !data.u16(at + 4, planes) || !data.u16(at + 6, bits) || !data.u32(at + 8, e.size))
            return std::nullopt;
        e.width = w ? w : 256;
        e.height = h ? h : 256;
        e.bits = bits ? bits : (colors == 2 ? 1 : colors == 16 ? 4 : 8);
        if (type == 2) { // cursors: the hotspot stands where icons keep planes and depth
            e.hotspot_x = planes;
            e.hotspot_y = bits;
            e.bits = 32;
        }
        if (file) {
            if (!data.u32(at + 12, e.offset) || !data.has(e.offset, e.size))
                return std::nullopt;
        } else if (!data.u16(at + 12, e.id)) {
            return std::nullopt;
        }
        out.push_back(e);
    }
    return out;
}

const IconEntry* choose_icon(const std::vector<IconEntry>& entries, int cx, int cy) {
    const IconEntry* best = nullptr;
    long best_distance = 0;
    for (const IconEntry& e : entries) {
        const long d = std::labs(e.width - cx) + std::labs(e.height - cy);
        if (!best || d < best_distance || (d == best_distance && e.bits > best->bits)) {
            best = &e;
            best_distance = d;
        }
    }
    return best;
}

Pixels scale_pixels(const Pixels& in, int width, int height) {
    if (width == in.width && height == in.height)
        return in;
    Pixels out;
    out.width = width;
    out.height = height;
    out.hotspot_x = in.hotspot_x * width / std::max(in.width, 1);
    out.hotspot_y = in.hotspot_y * height / std::max(in.height, 1);
    out.argb.resize(size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out.argb[size_t(y) * width + x] =
                in.argb[size_t(y * in.height / height) * in.width + (x * in.width / width)];
    return out;
}

} // namespace winlayer
