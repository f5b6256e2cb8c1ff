// comctl32's image lists off-screen: strips cut into images, transparency from a mask colour
// or a mask bitmap only with ILC_MASK, icons appended and replaced, drawing, bad arguments.
#include "support/machine_root.h"

#include "platform/win32.h"
#include "platform/win32/commctrl.h"

#include <gtest/gtest.h>

namespace {

// A 32-bit top-down DIB section of `w` x `h`, filled by `colour(x, y)` (0xRRGGBB).
struct Dib {
    HBITMAP bitmap = nullptr;
    uint32_t* bits = nullptr;
    int width = 0;
    template <class F> Dib(int w, int h, F&& colour) : width(w) {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = w;
        bi.bmiHeader.biHeight = -h;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        void* b = nullptr;
        bitmap = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &b, nullptr, 0);
        bits = static_cast<uint32_t*>(b);
        for (int y = 0; bits && y < h; ++y)
            for (int x = 0; x < w; ++x)
                bits[y * w + x] = colour(x, y);
    }
    ~Dib() { DeleteObject(bitmap); }
    uint32_t at(int x, int y) const { return bits[y * width + x] & 0xFFFFFF; }
};

constexpr uint32_t kRed = 0xFF0000, kBlue = 0x0000FF, kMagenta = 0xFF00FF, kWhite = 0xFFFFFF;

// Draws image `index` on white and answers the pixel at (x, y).
uint32_t drawn(HIMAGELIST list, int index, int x, int y) {
    Dib canvas(16, 16, [](int, int) { return kWhite; });
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, canvas.bitmap);
    EXPECT_TRUE(ImageList_Draw(list, index, dc, 0, 0, ILD_NORMAL));
    SelectObject(dc, old);
    DeleteDC(dc);
    return canvas.at(x, y);
}

TEST(ImageLists, StripsMasksIconsAndDrawing) {
    testsupport::TempRoot root;
    // Two images side by side: red, and a blue centre on magenta.
    Dib strip(32, 16, [](int x, int y) {
        if (x < 16)
            return kRed;
        return (x >= 20 && x < 28 && y >= 4 && y < 12) ? kBlue : kMagenta;
    });
    ASSERT_NE(strip.bitmap, nullptr);
    HIMAGELIST masked = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 4, 4);
    HIMAGELIST plain = ImageList_Create(16, 16, ILC_COLOR24, 4, 4);
    ASSERT_TRUE(masked && plain);
    EXPECT_EQ(ImageList_AddMasked(masked, strip.bitmap, RGB(255, 0, 255)), 0);
    EXPECT_EQ(ImageList_GetImageCount(masked), 2);
    EXPECT_EQ(ImageList_AddMasked(plain, strip.bitmap, RGB(255, 0, 255)), 0);
    const struct {
        const char* what;
        HIMAGELIST list;
        int index, x, y;
        uint32_t want;
    } cases[] = {
        {"the first image", masked, 0, 8, 8, kRed},
        {"the second image's centre", masked, 1, 8, 8, kBlue},
        {"the mask colour shows through", masked, 1, 1, 1, kWhite},
        {"no ILC_MASK: the colour stays", plain, 1, 1, 1, kMagenta},
    };
    for (const auto& c : cases)
        EXPECT_EQ(drawn(c.list, c.index, c.x, c.y), c.want) << c.what;

    // A mask bitmap: white leaves the place transparent.
    Dib mask(16, 16, [](int x, int) { return x < 8 ? kWhite : 0u; });
    EXPECT_EQ(ImageList_Add(masked, strip.bitmap, mask.bitmap), 2) << "two more images";
    EXPECT_EQ(drawn(masked, 2, 2, 8), kWhite);
    EXPECT_EQ(drawn(masked, 2, 12, 8), kRed);

    // Icons: appended (scaled to the list's size) and replaced.
    HICON icon = LoadIconA(nullptr, IDI_APPLICATION);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(ImageList_ReplaceIcon(masked, -1, icon), 4);
    EXPECT_EQ(ImageList_ReplaceIcon(masked, 0, icon), 0);
    EXPECT_NE(drawn(masked, 0, 8, 8), kRed) << "the red image is gone";
    EXPECT_EQ(ImageList_GetImageCount(masked), 5);
    int cx = 0, cy = 0;
    EXPECT_TRUE(ImageList_GetIconSize(masked, &cx, &cy));
    EXPECT_EQ(cx, 16);
    EXPECT_EQ(cy, 16);

    // Bad arguments.
    EXPECT_EQ(ImageList_Create(0, 16, ILC_MASK, 1, 1), nullptr);
    EXPECT_EQ(ImageList_Create(16, 5000, ILC_MASK, 1, 1), nullptr);
    EXPECT_EQ(ImageList_ReplaceIcon(masked, 9, icon), -1);
    EXPECT_EQ(ImageList_AddMasked(masked, nullptr, 0), -1);
    HDC dc = CreateCompatibleDC(nullptr);
    EXPECT_FALSE(ImageList_Draw(masked, 5, dc, 0, 0, ILD_NORMAL));
    DeleteDC(dc);
    EXPECT_TRUE(ImageList_Destroy(masked));
    EXPECT_FALSE(ImageList_Destroy(masked)) << "a destroyed list is no list";
    EXPECT_EQ(ImageList_GetImageCount(masked), 0);
    EXPECT_TRUE(ImageList_Destroy(plain));

    // The functions are comctl32's exports.
    HMODULE comctl = LoadLibraryA("comctl32.dll");
    ASSERT_NE(comctl, nullptr);
    EXPECT_NE(GetProcAddress(comctl, "ImageList_Create"), nullptr);
}

} // namespace
