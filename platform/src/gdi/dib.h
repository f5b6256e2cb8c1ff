// Decoders of the image formats resources and files carry: device-independent bitmaps (with
// the AND mask of icon entries), PNG icon entries, icon and cursor groups. Every size and
// offset is checked against the bytes given; images past kMaxImageSide are refused.
#pragma once

#include "core/byteview.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace winlayer {

constexpr int kMaxImageSide = 4096;
constexpr size_t kMaxIconEntries = 256;

// Premultiplied ARGB, top row first, stride width * 4.
struct Pixels {
    int width = 0;
    int height = 0;
    int hotspot_x = 0;
    int hotspot_y = 0;
    std::vector<uint32_t> argb;
};

// A DIB: header and colour table in `info`, the pixel rows in `bits` (for a packed DIB,
// `bits` is empty and the rows follow the colour table). `icon`: the height counts the XOR
// and AND images, and the AND mask gives transparency where the image has no alpha.
std::optional<Pixels> decode_dib(ByteView info, ByteView bits, bool icon);
// A PNG icon entry.
std::optional<Pixels> decode_png(ByteView data);
// An icon image of either kind (PNG signature or DIB).
std::optional<Pixels> decode_icon_image(ByteView data);

struct IconEntry {
    int width = 0, height = 0, bits = 0;
    uint16_t id = 0;               // group resources: the RT_ICON id
    uint32_t offset = 0, size = 0; // .ico files: the image's place
    int hotspot_x = 0, hotspot_y = 0;
};

// A group resource (GRPICONDIR, 14-byte entries) or an .ico/.cur file (16-byte entries).
std::optional<std::vector<IconEntry>> parse_icon_dir(ByteView data, bool file);

// The entry nearest the size asked, of the highest depth among the nearest.
const IconEntry* choose_icon(const std::vector<IconEntry>& entries, int cx, int cy);

// Nearest-neighbour scaling.
Pixels scale_pixels(const Pixels& in, int width, int height);

} // namespace winlayer
