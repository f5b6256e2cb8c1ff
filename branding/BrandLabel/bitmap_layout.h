// Where the parts of a BMP file image lie, every one inside the image: the info header, the
// colour table or the three BI_BITFIELDS masks, and the pixel bits (at bfOffBits when that lies
// inside the image, else right after the header and the table or masks).
#pragma once

#include "platform/win32.h"

#include <optional>
#include <vector>

namespace brandlabel {

struct BitmapLayout {
    BITMAPINFOHEADER header{};    // the first 40 bytes of the info header
    std::vector<RGBQUAD> colours; // the colour table: biClrUsed entries, else 2^n for 8 bits
                                  // or fewer (none for deeper bitmaps without biClrUsed)
    bool bitfields = false;
    DWORD masks[3] = {};
    size_t bits_offset = 0; // from the start of the image
    size_t bits_size = 0;   // stride * rows
};

// nullopt for an image too short for its headers, table and bits, or with sizes that cannot
// be (width or height 0 or above 32767, a bit count other than 1, 4, 8, 16, 24, 32, a table
// above 256 entries for 8 bits or fewer).
std::optional<BitmapLayout> ParseBitmap(const unsigned char* image, size_t size);

// The palette entry count the library makes for the layout: 1..65535, else 0 (no palette).
size_t PaletteEntries(const BitmapLayout& layout);

} // namespace brandlabel
