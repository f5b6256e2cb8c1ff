// BMP layouts of the fixtures: headers, colour tables, masks and where the bits start.
#include "bitmap_layout.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include "support/tree_path.h"

namespace {

// Binary mode keeps line-end bytes as they are. A file that cannot be opened gives an empty
// string, which FixturesTable rejects before parsing.
std::string Fixture(const char* name) {
    std::ifstream in(std::string(BRANDLABEL_FIXTURES) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(BrandLabelLayout, FixturesTable) {
    struct Case {
        const char* file;
        bool valid;
        size_t colours;
        size_t palette;
        bool bitfields;
        // Counted from the start of the file. 54 is the 14-byte file header plus the 40-byte info
        // header; four colours of 4 bytes make it 70, sixteen make it 118, and three 4-byte masks
        // make it 66.
        size_t bits_offset;
    } cases[] = {
        {"bmp100.bmp", true, 0, 0, false, 54},    // 24-bit: no table, no palette
        {"bmp110.bmp", true, 4, 4, false, 70},    // 8-bit, four colours: bits at bfOffBits
        {"bmp111.bmp", true, 16, 16, false, 118}, // bfOffBits 0: bits after the 16 entries
        {"bmp120.bmp", true, 0, 0, true, 66},     // BI_BITFIELDS: the masks, then the bits
        {"bmp200.bmp", true, 0, 0, false, 54},    // top-down
        {"bmp130.bmp", false, 0, 0, false, 0},    // bits beyond the image's end
        {"bmp131.bmp", false, 0, 0, false, 0},    // header size beyond the image's end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string bytes = Fixture(c.file);
        ASSERT_FALSE(bytes.empty());
        auto layout = brandlabel::ParseBitmap(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              bytes.size());
        // Has to be an ASSERT: the checks further down dereference the layout, which is empty for
        // the refused files.
        ASSERT_EQ(layout.has_value(), c.valid);
        if (!c.valid)
            continue;
        EXPECT_EQ(layout->colours.size(), c.colours);
        EXPECT_EQ(brandlabel::PaletteEntries(*layout), c.palette);
        EXPECT_EQ(layout->bitfields, c.bitfields);
        EXPECT_EQ(layout->bits_offset, c.bits_offset);
        EXPECT_LE(layout->bits_offset + layout->bits_size, bytes.size());
    }
    std::string masks = Fixture("bmp120.bmp");
    auto layout =
        brandlabel::ParseBitmap(reinterpret_cast<const unsigned char*>(masks.data()), masks.size());
    ASSERT_TRUE(layout);
    // The masks come in the order red, green, blue. In 5-6-5 red takes the top five bits, 0xF800,
    // and blue the lowest five, 0x001F.
    EXPECT_EQ(layout->masks[0], 0xF800u);
    EXPECT_EQ(layout->masks[2], 0x001Fu);
    std::string palette = Fixture("bmp110.bmp");
    layout = brandlabel::ParseBitmap(reinterpret_cast<const unsigned char*>(palette.data()),
                                     palette.size());
    ASSERT_TRUE(layout);
    // A colour entry is stored blue first, so one red and one blue entry together would reveal
    // swapped channels.
    EXPECT_EQ(layout->colours[1].rgbRed, 255);
    EXPECT_EQ(layout->colours[3].rgbBlue, 255);
}

TEST(BrandLabelLayout, EveryTruncationIsRefusedOrInside) {
    for (const char* name : {"bmp100.bmp", "bmp110.bmp", "bmp111.bmp", "bmp120.bmp"}) {
        std::string bytes = Fixture(name);
        // Tries each length from 0 to one byte short of the whole. A cut file may be refused or
        // accepted, but an accepted layout must keep its bits within the n bytes given.
        for (size_t n = 0; n < bytes.size(); ++n) {
            auto layout =
                brandlabel::ParseBitmap(reinterpret_cast<const unsigned char*>(bytes.data()), n);
            if (layout) {
                EXPECT_LE(layout->bits_offset + layout->bits_size, n) << name << " " << n;
            }
        }
    }
}

} // namespace
