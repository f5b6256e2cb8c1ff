// Fuzz target of the white-label readers: the first byte chooses the BMP layout reader or the
// string table (the next five bytes then give the entry number and the language index).
#include "bitmap_layout.h"
#include "string_table.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    if (data[0] == 'b') {
        auto layout = brandlabel::ParseBitmap(data + 1, size - 1);
        if (layout && layout->bits_offset + layout->bits_size > size - 1)
            __builtin_trap(); // the bits must lie inside the image
        if (layout)
            (void)brandlabel::PaletteEntries(*layout);
        return 0;
    }
    if (size < 6)
        return 0;
    uint32_t id = 0;
    std::memcpy(&id, data + 1, 4);
    const unsigned language = data[5] % 28;
    (void)brandlabel::SelectEntry(reinterpret_cast<const char*>(data + 6), size - 6, id, language);
    return 0;
}
