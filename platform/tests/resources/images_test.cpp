// Icons, bitmaps and pixel objects: icon groups by size and depth from the resource test
// library and its PE twin, .ico and .bmp files, DIBs of every depth, DCs, palettes and BitBlt.
#include "platform/win32.h"

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "support/tree_path.h"

namespace fs = std::filesystem;

namespace {

// Pixels are 0xAARRGGBB, so both colours are fully opaque.
constexpr uint32_t kRed = 0xFFFF0000u;
constexpr uint32_t kGreen = 0xFF00FF00u;

struct Image {
    WL_PIXELS px{};
    // Row 0 is the top row. There is no bounds check, so x and y must lie inside the image.
    uint32_t at(int x, int y) const { return px.pixels[y * px.width + x]; }
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. The tests check the
// handle first and read the pixels before destroying it.
Image pixels(HANDLE h) {
    Image i;
    EXPECT_TRUE(WlGetImagePixels(h, &i.px));
    return i;
}

class ImagesTest : public ::testing::Test {
protected:
    // Gives each test its own copies under a temporary root, where the Windows path C:\Img maps to
    // the host directory dir_. The libraries come from the build output and the images from the
    // source tree. copy_file throws if a source is missing, which fails the test.
    void SetUp() override {
        const std::string libs = testsupport::tests_bin_dir() + "/testlibs/";
        dir_ = root_.host("C:\\Img");
        fs::create_directories(dir_);
        for (const char* f : {"WlResTest.dll", "WlResTestPe.dll"})
            fs::copy_file(libs + f, dir_ + "/" + f);
        const std::string res = std::string(WLTEST_SOURCE_DIR) + "/data/";
        for (const char* f : {"app.ico", "logo.bmp"})
            fs::copy_file(res + f, dir_ + "/" + f);
    }
    testsupport::TempRoot root_;
    std::string dir_;
};

TEST_F(ImagesTest, IconGroupsBySizeAndDepth) {
    // Both libraries must give identical answers, so one set of expectations covers the two file
    // formats.
    for (const char* lib : {"C:\\Img\\WlResTest.dll", "C:\\Img\\WlResTestPe.dll"}) {
        HMODULE m = LoadLibraryA(lib);
        ASSERT_NE(m, nullptr) << lib;
        // The group holds 16, 32 and 48 pixel images. Asking for 24 matches none of them, yet the
        // result must still be 24 wide. The 0 by 0 case is loaded with LR_DEFAULTSIZE and must
        // give the standard 32.
        struct Case {
            int cx, cy;
            int width;
        } cases[] = {{32, 32, 32}, {16, 16, 16}, {48, 48, 48}, {24, 24, 24}, {0, 0, 32}};
        HICON icon = LoadIconA(m, MAKEINTRESOURCEA(100));
        ASSERT_NE(icon, nullptr) << lib;
        Image i = pixels(icon);
        EXPECT_EQ(i.px.width, 32);
        EXPECT_EQ(i.px.stride, 32 * 4);
        EXPECT_EQ(i.at(0, 0), kRed); // the 32-bit entry, not the 4-bit one of the same size
        EXPECT_EQ(i.at(1, 0), 0u);   // transparent, premultiplied
        EXPECT_TRUE(DestroyIcon(icon));
        // The first call ended the handle, so a second one must fail.
        EXPECT_FALSE(DestroyIcon(icon));
        for (const Case& c : cases) {
            HANDLE h = LoadImageA(m, MAKEINTRESOURCEA(100), IMAGE_ICON, c.cx, c.cy,
                                  c.cx ? 0 : LR_DEFAULTSIZE);
            ASSERT_NE(h, nullptr) << lib << " " << c.cx;
            Image p = pixels(h);
            EXPECT_EQ(p.px.width, c.width) << c.cx;
            EXPECT_EQ(p.at(0, 0), kRed) << c.cx; // BMP and PNG entries alike
            DestroyIcon(static_cast<HICON>(h));
        }
        EXPECT_EQ(LoadIconA(m, MAKEINTRESOURCEA(999)), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_NAME_NOT_FOUND);

        HBITMAP bmp = LoadBitmapA(m, MAKEINTRESOURCEA(300));
        ASSERT_NE(bmp, nullptr);
        BITMAP bm{};
        EXPECT_EQ(GetObjectA(bmp, sizeof bm, &bm), (int)sizeof bm);
        EXPECT_EQ(bm.bmWidth, 4);
        EXPECT_EQ(bm.bmHeight, 2);
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, bmp);
        EXPECT_NE(old, nullptr);
        EXPECT_EQ(GetPixel(dc, 1, 0), RGB(200, 0, 10)); // the file's last row is the top
        EXPECT_EQ(GetPixel(dc, 3, 1), RGB(200, 100, 30));
        // The bitmap is 4 wide, so x runs from 0 to 3 and 4 is the first column outside.
        EXPECT_EQ(GetPixel(dc, 4, 0), CLR_INVALID);
        EXPECT_FALSE(DeleteObject(bmp)); // still selected
        // Putting the old bitmap back releases this one from the DC, which is what lets the next
        // DeleteObject succeed.
        SelectObject(dc, old);
        EXPECT_TRUE(DeleteObject(bmp));
        DeleteDC(dc);
        FreeLibrary(m);
    }
}

TEST_F(ImagesTest, ExtractIconIndexes) {
    const char* lib = "C:\\Img\\WlResTestPe.dll";
    // Index -1 asks for the number of icons, returned in place of a handle.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ExtractIconA(nullptr, lib, static_cast<UINT>(-1))), 2u);
    // Indexes from 0 up are positions, and negative ones other than -1 are negated resource ids: 1
    // and -200 both reach the green icon, 0 and -100 the red one. Position 2 is past the two icons
    // and id 5 does not exist, so both give null.
    struct Case {
        int index;
        uint32_t colour; // 0: no icon
    } cases[] = {{0, kRed}, {1, kGreen}, {-200, kGreen}, {-100, kRed}, {2, 0}, {-5, 0}};
    for (const Case& c : cases) {
        HICON icon = ExtractIconA(nullptr, lib, static_cast<UINT>(c.index));
        if (!c.colour) {
            EXPECT_EQ(icon, nullptr) << c.index;
            continue;
        }
        ASSERT_NE(icon, nullptr) << c.index;
        EXPECT_EQ(pixels(icon).at(0, 0), c.colour) << c.index;
        DestroyIcon(icon);
    }
    EXPECT_EQ(ExtractIconA(nullptr, "C:\\Img\\absent.dll", 0), nullptr);
}

TEST_F(ImagesTest, FilesAndIconToolAgree) {
    // A .bmp file's bits start at bfOffBits, past a gap after the header.
    HANDLE bmp = LoadImageA(nullptr, "C:\\Img\\logo.bmp", IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE);
    ASSERT_NE(bmp, nullptr) << GetLastError();
    EXPECT_EQ(pixels(bmp).at(1, 0), 0xFFC8000Au); // R 200, G 0, B 10
    DeleteObject(bmp);
    HANDLE ico = LoadImageA(nullptr, "C:\\Img\\app.ico", IMAGE_ICON, 48, 48, LR_LOADFROMFILE);
    ASSERT_NE(ico, nullptr);
    EXPECT_EQ(pixels(ico).px.width, 48);
    DestroyIcon(static_cast<HICON>(ico));

    // The group resource and its images, written back as an .ico file, read by icotool.
    HMODULE m = LoadLibraryExA("C:\\Img\\WlResTest.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(m, nullptr);
    HRSRC g = FindResourceA(m, MAKEINTRESOURCEA(100), RT_GROUP_ICON);
    ASSERT_NE(g, nullptr);
    // Points into the loaded module, so everything needed is copied into file and images before
    // FreeLibrary.
    const auto* dir = static_cast<const uint8_t*>(LockResource(LoadResource(m, g)));
    // Bytes 4 and 5 of the header hold the image count, low byte first.
    const int count = dir[4] | dir[5] << 8;
    std::vector<uint8_t> file(dir, dir + 6);
    std::vector<uint8_t> images;
    for (int i = 0; i < count; ++i) {
        // A group entry has 14 bytes: 8 that describe the image, 4 of size and a 2-byte resource
        // id. An .ico entry has 16, with a 4-byte file offset in place of the id. So the first 8
        // bytes are copied as they are, and size and offset are written anew.
        const uint8_t* e = dir + 6 + i * 14;
        const int id = e[12] | e[13] << 8;
        HRSRC r = FindResourceA(m, MAKEINTRESOURCEA(id), RT_ICON);
        ASSERT_NE(r, nullptr);
        const uint32_t size = SizeofResource(m, r);
        // Image data follows the header and the whole entry table. With 4 images the first starts
        // at 6 + 16 * 4 = 70, and each later one after the images gathered so far.
        const uint32_t offset = 6 + 16 * count + static_cast<uint32_t>(images.size());
        file.insert(file.end(), e, e + 8);
        // Writes size, then offset, each as four bytes with the lowest first.
        for (uint32_t v : {size, offset})
            for (int b = 0; b < 4; ++b)
                file.push_back(static_cast<uint8_t>(v >> (8 * b)));
        const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(m, r)));
        images.insert(images.end(), bytes, bytes + size);
    }
    FreeLibrary(m);
    file.insert(file.end(), images.begin(), images.end());
    const std::string out = root_.path() + "/group.ico";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before icotool opens it.
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    // Error output is merged into the listing, so a failing or absent icotool shows up in the
    // comparison below.
    FILE* p = popen(("icotool -l '" + out + "' 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string listing;
    char line[256];
    while (fgets(line, sizeof line, p))
        listing += line;
    pclose(p);
    // Entries keep the group's order. The 4-bit 32x32 image comes before the 32-bit one, so the
    // first test would see the wrong pixels if the loader took the first match by size.
    EXPECT_EQ(listing, "--icon --index=1 --width=16 --height=16 --bit-depth=32 --palette-size=0\n"
                       "--icon --index=2 --width=32 --height=32 --bit-depth=4 --palette-size=16\n"
                       "--icon --index=3 --width=32 --height=32 --bit-depth=32 --palette-size=0\n"
                       "--icon --index=4 --width=48 --height=48 --bit-depth=32 --palette-size=0\n");
}

// A DIB of 2x2 pixels at the given depth; rows given top row first.
struct Dib {
    // The colour table must directly follow the header, because the struct is passed as a
    // BITMAPINFO.
    BITMAPINFOHEADER h{};
    RGBQUAD colours[16]{};
};

// Each case sets two opposite corners, so a flipped row order or wrong bit order shows. In the
// first, file row 0 is the bottom: 0x40 is binary 01000000, so its second pixel has index 1, red.
// The next row, 0x80, is the top and its first pixel is red. At 16 bits the layout is 5-5-5, where
// 0x7C00 is red and 0x001F blue.
TEST(ImagesDib, EveryDepthBothDirections) {
    struct Case {
        int bpp;
        bool top_down;
        std::vector<uint8_t> rows; // two rows of 4 bytes each (stride 4), file order
        COLORREF top_left, bottom_right;
    } cases[] = {
        {1, false, {0x40, 0, 0, 0, 0x80, 0, 0, 0}, RGB(255, 0, 0), RGB(255, 0, 0)},
        {1, true, {0x00, 0, 0, 0, 0x40, 0, 0, 0}, RGB(0, 0, 255), RGB(255, 0, 0)},
        {4, false, {0x01, 0, 0, 0, 0x20, 0, 0, 0}, RGB(0, 255, 0), RGB(255, 0, 0)},
        {8, true, {2, 0, 0, 0, 0, 1, 0, 0}, RGB(0, 255, 0), RGB(255, 0, 0)},
        {16, true, {0x00, 0x7C, 0, 0, 0, 0, 0x1F, 0x00}, RGB(255, 0, 0), RGB(0, 0, 255)},
    };
    for (const Case& c : cases) {
        Dib d;
        d.h.biSize = 40;
        d.h.biWidth = 2;
        // A negative height marks the rows as stored top first.
        d.h.biHeight = c.top_down ? -2 : 2;
        d.h.biPlanes = 1;
        d.h.biBitCount = static_cast<WORD>(c.bpp);
        // RGBQUAD lists blue, green, red, the reverse of RGB().
        d.colours[0] = {255, 0, 0, 0}; // blue
        d.colours[1] = {0, 0, 255, 0}; // red
        d.colours[2] = {0, 255, 0, 0}; // green
        // For 8 bits a zero would mean a full table of 256 colours, more than the 16 that Dib
        // holds.
        d.h.biClrUsed = c.bpp <= 8 ? 3 : 0;
        HBITMAP b = CreateDIBitmap(nullptr, &d.h, CBM_INIT, c.rows.data(),
                                   reinterpret_cast<const BITMAPINFO*>(&d), DIB_RGB_COLORS);
        ASSERT_NE(b, nullptr) << c.bpp;
        HDC dc = CreateCompatibleDC(nullptr);
        SelectObject(dc, b);
        EXPECT_EQ(GetPixel(dc, 0, 0), c.top_left) << c.bpp << " " << c.top_down;
        EXPECT_EQ(GetPixel(dc, 1, 1), c.bottom_right) << c.bpp << " " << c.top_down;
        // Deleting the DC also lets go of the bitmap still selected in it, so the DeleteObject
        // after it succeeds.
        DeleteDC(dc);
        EXPECT_TRUE(DeleteObject(b));
    }
    // 24 and 32 bits: one row of 2 pixels, bottom-up.
    Dib d;
    d.h.biSize = 40;
    d.h.biWidth = 2;
    d.h.biHeight = 1;
    d.h.biPlanes = 1;
    for (WORD bpp : {WORD(24), WORD(32)}) {
        d.h.biBitCount = bpp;
        // Two 24-bit pixels take 6 bytes, padded to 8 because rows end on a 4-byte boundary. Pixel
        // 1 is the bytes 4, 5, 6 in blue, green, red order, hence RGB(6, 5, 4); the 32-bit row
        // holds the same colours with a spare byte after each.
        const uint8_t row24[8] = {1, 2, 3, 4, 5, 6, 0, 0};
        const uint8_t row32[8] = {1, 2, 3, 0, 4, 5, 6, 0};
        HBITMAP b = CreateDIBitmap(nullptr, &d.h, CBM_INIT, bpp == 24 ? row24 : row32,
                                   reinterpret_cast<const BITMAPINFO*>(&d), DIB_RGB_COLORS);
        HDC dc = CreateCompatibleDC(nullptr);
        SelectObject(dc, b);
        EXPECT_EQ(GetPixel(dc, 1, 0), RGB(6, 5, 4)) << bpp;
        DeleteDC(dc);
        DeleteObject(b);
    }
    // No DIB format has 7 bits per pixel, so creation must fail.
    d.h.biBitCount = 7;
    EXPECT_EQ(CreateDIBitmap(nullptr, &d.h, CBM_INIT, "xxxxxxxx",
                             reinterpret_cast<const BITMAPINFO*>(&d), DIB_RGB_COLORS),
              nullptr);
}

TEST(ImagesDib, DcsPalettesAndBlits) {
    HDC screen = GetDC(nullptr);
    ASSERT_NE(screen, nullptr);
    HDC a = CreateCompatibleDC(screen), b = CreateCompatibleDC(screen);
    HBITMAP ba = CreateCompatibleBitmap(screen, 4, 4), bb = CreateCompatibleBitmap(screen, 2, 2);
    SelectObject(a, ba);
    SelectObject(b, bb);
    EXPECT_EQ(SetPixel(b, 0, 0, RGB(1, 2, 3)), RGB(1, 2, 3));
    EXPECT_EQ(SetPixel(b, 1, 1, RGB(9, 8, 7)), RGB(9, 8, 7));
    // Asks for 4x4 pixels, but only 2x2 remain right of and below (2, 2), and the source is 2x2 as
    // well. Source (0, 0) lands on (2, 2) and (1, 1) on (3, 3), while (0, 0) stays black.
    EXPECT_TRUE(BitBlt(a, 2, 2, 4, 4, b, 0, 0, SRCCOPY)); // clipped to both
    EXPECT_EQ(GetPixel(a, 2, 2), RGB(1, 2, 3));
    EXPECT_EQ(GetPixel(a, 3, 3), RGB(9, 8, 7));
    EXPECT_EQ(GetPixel(a, 0, 0), RGB(0, 0, 0));
    // WHITENESS reads no source, so a null source DC is allowed.
    EXPECT_TRUE(BitBlt(a, 0, 0, 1, 1, nullptr, 0, 0, WHITENESS));
    EXPECT_EQ(GetPixel(a, 0, 0), RGB(255, 255, 255));

    // LOGPALETTE declares room for one entry only; this struct has the same layout with space for
    // three.
    struct {
        WORD version, count;
        PALETTEENTRY e[3];
    } lp = {0x300, 3, {{255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}}};
    HPALETTE pal = CreatePalette(reinterpret_cast<const LOGPALETTE*>(&lp));
    ASSERT_NE(pal, nullptr);
    WORD n = 0;
    // For a palette GetObject yields only a WORD with the number of entries, so it returns 2
    // bytes.
    EXPECT_EQ(GetObjectA(pal, sizeof n, &n), 2);
    EXPECT_EQ(n, 3);
    EXPECT_NE(SelectPalette(a, pal, FALSE), nullptr);
    EXPECT_EQ(RealizePalette(a), 0u);
    // The DCs go first because they still have the palette and both bitmaps selected.
    DeleteDC(a);
    DeleteDC(b);
    EXPECT_TRUE(DeleteObject(pal));
    EXPECT_TRUE(DeleteObject(ba));
    EXPECT_TRUE(DeleteObject(bb));
    EXPECT_FALSE(DeleteObject(ba));
    EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
}

} // namespace
