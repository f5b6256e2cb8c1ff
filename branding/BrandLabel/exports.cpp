// The eight exports of BrandLabel.dll / BrandLabel64.dll (one source, two builds).
#include "bitmap_layout.h"
#include "resource_library.h"
#include "string_table.h"

#include "platform/win32.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace brandlabel {
namespace {

// Hands out the bitmaps, icons and strings of the white-label resource library. A bitmap resource
// passes through ParseBitmap and becomes a device bitmap; a string is picked from one XML document
// by SelectEntry and converted by ToAnsi. Exceptions from these helpers are caught in the exports
// and become null or false, as they must not leave an extern "C" function for a caller that may
// not handle them.
constexpr WORD kBitmapType = 0x7200;
constexpr WORD kStringType = 0x7000;
constexpr WORD kStringTable = 0x7001;
constexpr WORD kDefaultIcon = 0x7101;

HPALETTE MakePalette(const BitmapLayout& layout) {
    const size_t n = PaletteEntries(layout);
    if (n == 0)
        return nullptr;
    // LOGPALETTE already contains one entry, so the buffer has room for one more than n.
    // CreatePalette copies the entries, so the buffer can go on return.
    std::vector<unsigned char> bytes(sizeof(LOGPALETTE) + n * sizeof(PALETTEENTRY));
    auto* palette = reinterpret_cast<LOGPALETTE*>(bytes.data());
    palette->palVersion = 0x300;
    palette->palNumEntries = WORD(n);
    for (size_t i = 0; i < n; ++i) {
        palette->palPalEntry[i].peRed = layout.colours[i].rgbRed;
        palette->palPalEntry[i].peGreen = layout.colours[i].rgbGreen;
        palette->palPalEntry[i].peBlue = layout.colours[i].rgbBlue;
        palette->palPalEntry[i].peFlags = 0;
    }
    return CreatePalette(palette);
}

HBITMAP BitmapFrom(WORD id) {
    const unsigned char* image = nullptr;
    size_t size = 0;
    if (!ResourceBytes(kBitmapType, id, image, size))
        return nullptr;
    auto layout = ParseBitmap(image, size);
    if (!layout)
        return nullptr;
    // The description handed on: the plain 40-byte header, then the masks or the table.
    std::vector<unsigned char> info(sizeof(BITMAPINFOHEADER) + 12 + layout->colours.size() * 4);
    BITMAPINFOHEADER header = layout->header;
    header.biSize = sizeof header;
    // For 8 bits or fewer the count is always written out: a 4-bit image with biClrUsed 0 gets 16
    // here. Deeper images get 0, because their table is not copied.
    header.biClrUsed = DWORD(header.biBitCount <= 8 ? layout->colours.size() : 0);
    std::memcpy(info.data(), &header, sizeof header);
    size_t at = sizeof header;
    // ParseBitmap accepts masks only with 16 or 32 bits, so the masks and the table are never both
    // written.
    if (layout->bitfields) {
        std::memcpy(info.data() + at, layout->masks, 12);
        at += 12;
    }
    if (header.biBitCount <= 8)
        std::memcpy(info.data() + at, layout->colours.data(), layout->colours.size() * 4);
    HPALETTE palette = MakePalette(*layout);
    HDC screen = GetDC(nullptr);
    HPALETTE previous = nullptr;
    if (palette && screen) {
        // The palette has to be selected and realized before CreateDIBitmap, which maps the
        // image's colours through the device context.
        previous = SelectPalette(screen, palette, FALSE);
        RealizePalette(screen);
    }
    HBITMAP bitmap =
        CreateDIBitmap(screen, &header, CBM_INIT, image + layout->bits_offset,
                       reinterpret_cast<const BITMAPINFO*>(info.data()), DIB_RGB_COLORS);
    if (screen) {
        // The old palette goes back first, because a palette still selected into a device context
        // must not be deleted.
        if (previous)
            SelectPalette(screen, previous, FALSE);
        ReleaseDC(nullptr, screen);
    }
    if (palette)
        DeleteObject(palette);
    return bitmap;
}

// False means no out, a language above 26 or no string table. A number without an entry still
// gives true, with an empty string.
bool LoadBrandString(std::string* out, DWORD id, WORD language) {
    if (!out || language > 26)
        return false;
    const unsigned char* document = nullptr;
    size_t size = 0;
    if (!ResourceBytes(kStringType, kStringTable, document, size))
        return false;
    *out = ToAnsi(SelectEntry(reinterpret_cast<const char*>(document), size, id, language));
    return true;
}

} // namespace
} // namespace brandlabel

extern "C" {

HBITMAP BrandLabel_LoadBitmap(DWORD id) {
    try {
        return brandlabel::BitmapFrom(WORD(id & 0xFFFF));
    } catch (...) {
        return nullptr;
    }
}

// The variant for a language lies at id + language + 1: for id 100, language 0 is 101 and language
// 2 is 103. When that one is missing or cannot be parsed, the bitmap at id itself is used.
HBITMAP BrandLabel_LoadBitmapLang(DWORD id, WORD language) {
    try {
        if (HBITMAP variant = brandlabel::BitmapFrom(WORD((id + language + 1) & 0xFFFF)))
            return variant;
        return brandlabel::BitmapFrom(WORD(id & 0xFFFF));
    } catch (...) {
        return nullptr;
    }
}

HICON BrandLabel_LoadIcon(DWORD id) {
    try {
        HMODULE module = brandlabel::WhiteLabelResources();
        // Icons from LoadIconA are shared, so the caller must not destroy them.
        return module ? LoadIconA(module, MAKEINTRESOURCEA(id & 0xFFFF)) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

HICON BrandLabel_LoadIconDefault() {
    return BrandLabel_LoadIcon(brandlabel::kDefaultIcon);
}

// Looks at each pixel in turn, so the time grows with the area. The right and bottom edges are
// excluded: an area from (0,0) to (2,2) covers four pixels.
void BrandLabel_ChangeColor(HDC dc, RECT& area, DWORD from, DWORD to) {
    try {
        for (LONG y = area.top; y < area.bottom; ++y)
            for (LONG x = area.left; x < area.right; ++x)
                if (GetPixel(dc, x, y) == from)
                    SetPixel(dc, x, y, to);
    } catch (...) {
    }
}

bool BrandLabel_LoadString(std::string* out, DWORD id, WORD language) {
    try {
        return brandlabel::LoadBrandString(out, id, language);
    } catch (...) {
        return false;
    }
}

// The caller owns the returned buffer and gives it back through BrandLabel_FreeStringBuffer, so
// that malloc and free come from the same runtime. An unknown number gives an empty string, not
// null.
char* BrandLabel_LoadStringBuffer(DWORD id, WORD language) {
    try {
        std::string text;
        if (!brandlabel::LoadBrandString(&text, id, language))
            return nullptr;
        char* buffer = static_cast<char*>(std::malloc(text.size() + 1));
        if (buffer)
            std::memcpy(buffer, text.c_str(), text.size() + 1);
        return buffer;
    } catch (...) {
        return nullptr;
    }
}

bool BrandLabel_FreeStringBuffer(char* buffer) {
    if (!buffer)
        return false;
    std::free(buffer);
    return true;
}
}
