// Drawing off-screen: GDI calls on memory DCs checked at chosen pixels (edges, line ends,
// round corners, raster operations, mirrored blits), region kinds, text measures and the
// DrawTextA flags, and painting a window of the desktop into its surface.
#include "display/display.h"
#include "support/machine_root.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// GetPixel gives a plain COLORREF, so these constants can be compared with it directly. White
// doubles as the "not painted" marker throughout, which is why the surfaces are filled white
// before shapes are drawn.
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kBlue = RGB(0, 0, 255);

// A memory DC over a 40x30 bitmap cleared to white.
class Canvas : public ::testing::Test {
protected:
    // Each test gets a fresh DC with the default pen, brush, clip and raster operation. The DC's
    // first bitmap is kept in old because it has to go back before ours may be deleted. The fill
    // matters: row and the pixel checks take any pixel that isn't white as drawn.
    void SetUp() override {
        dc = CreateCompatibleDC(nullptr);
        bmp = CreateCompatibleBitmap(nullptr, 40, 30);
        old = SelectObject(dc, bmp);
        RECT all{0, 0, 40, 30};
        FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    }
    // Order counts here: a GDI object should not be deleted while a DC still has it selected, so
    // the first bitmap goes back in before ours is deleted.
    void TearDown() override {
        SelectObject(dc, old);
        DeleteObject(bmp);
        DeleteDC(dc);
    }
    // The pixels of a row as '#' (not white) and '.' (white), for pinning shapes.
    std::string row(int y, int from = 0, int to = 40) {
        std::string s;
        for (int x = from; x < to; ++x)
            s += GetPixel(dc, x, y) == kWhite ? '.' : '#';
        return s;
    }
    HDC dc = nullptr;
    HBITMAP bmp = nullptr;
    HGDIOBJ old = nullptr;
};

// One probe: a pixel, whether it should differ from white, and the text that names the case when
// it fails.
struct PixelCase {
    const char* what;
    int x, y;
    bool painted;
};

TEST_F(Canvas, RectangleAndFillsLeaveOutRightAndBottomEdges) {
    HBRUSH red = CreateSolidBrush(kRed);
    // Right and bottom are exclusive, so this box covers columns 2 to 9 and rows 3 to 7. The cases
    // below probe (9,7) as the last painted pixel, and x = 10 and y = 8 as the first ones left
    // alone.
    RECT r{2, 3, 10, 8};
    ASSERT_EQ(FillRect(dc, &r, red), 1);
    HGDIOBJ prev = SelectObject(dc, red);
    // The outline lies within the same half-open box: x = 20 and x = 27 carry the pen, and x = 28
    // stays white.
    ASSERT_TRUE(Rectangle(dc, 20, 3, 28, 8)); // black pen, red inside
    // The brush must be out of the DC before it is deleted at the end of the test.
    SelectObject(dc, prev);
    const PixelCase cases[] = {
        {"fill top-left", 2, 3, true},         {"fill last column", 9, 7, true},
        {"fill right edge out", 10, 5, false}, {"fill bottom edge out", 5, 8, false},
        {"rect border left", 20, 5, true},     {"rect border right", 27, 5, true},
        {"rect right edge out", 28, 5, false}, {"rect bottom out", 24, 8, false},
    };
    for (const PixelCase& c : cases)
        EXPECT_EQ(GetPixel(dc, c.x, c.y) != kWhite, c.painted) << c.what;
    EXPECT_EQ(GetPixel(dc, 20, 5), RGB(0, 0, 0));
    EXPECT_EQ(GetPixel(dc, 24, 5), kRed); // the brush inside the pen
    DeleteObject(red);
}

TEST_F(Canvas, LinesOmitTheirLastPixelAndPensDash) {
    MoveToEx(dc, 2, 2, nullptr);
    LineTo(dc, 10, 2);
    EXPECT_NE(GetPixel(dc, 2, 2), kWhite);
    EXPECT_NE(GetPixel(dc, 9, 2), kWhite);
    EXPECT_EQ(GetPixel(dc, 10, 2), kWhite); // the end point is left out
    // The corner (2,12) ends the first segment but begins the second, so it is painted all the
    // same. Only the last point of the whole polyline, (8,12), is left out; (7,12) is the last one
    // drawn.
    POINT pts[] = {{2, 5}, {2, 12}, {8, 12}};
    ASSERT_TRUE(Polyline(dc, pts, 3));
    EXPECT_NE(GetPixel(dc, 2, 11), kWhite);
    EXPECT_NE(GetPixel(dc, 7, 12), kWhite);
    EXPECT_EQ(GetPixel(dc, 8, 12), kWhite);
    // The dot pen is pinned at three pixels on and three off, so twelve pixels show two full
    // periods. Any change to the dash length or its starting phase breaks the string below.
    HPEN dot = CreatePen(PS_DOT, 1, kBlue);
    HGDIOBJ prev = SelectObject(dc, dot);
    MoveToEx(dc, 0, 20, nullptr);
    LineTo(dc, 12, 20);
    EXPECT_EQ(row(20, 0, 12), "###...###...");
    HPEN null_pen = static_cast<HPEN>(GetStockObject(NULL_PEN));
    // Selecting the null pen also takes the dotted one out of the DC. The default pen was saved in
    // prev before that, so it can still be put back and the dotted pen deleted.
    SelectObject(dc, null_pen);
    MoveToEx(dc, 0, 25, nullptr);
    LineTo(dc, 12, 25);
    EXPECT_EQ(row(25, 0, 12), "............");
    SelectObject(dc, prev);
    DeleteObject(dot);
}

TEST_F(Canvas, RoundCornersArePinned) {
    // With a black brush the inside counts as painted too, so each row shows the filled outline.
    // The default white brush would leave the inside as dots, the same as the paper.
    SelectObject(dc, GetStockObject(BLACK_BRUSH));
    // The two shapes share the bitmap without touching: this one takes rows 0 to 9 and the next
    // one rows 12 to 27, so row 10 must stay blank.
    ASSERT_TRUE(RoundRect(dc, 0, 0, 12, 10, 6, 6));
    ASSERT_TRUE(RoundRect(dc, 0, 12, 20, 28, 12, 12));
    // The corner ellipse is 12 wide, so each corner spans 6 columns and the straight edge covers
    // columns 6 to 13. On the top row the curve adds two more pixels on each side, giving columns
    // 4 to 15.
    EXPECT_EQ(row(12, 0, 20), "....############....");
    EXPECT_EQ(row(13, 0, 20), "..################..");
    // Row 27 is the last one painted, as the bottom edge at 28 is excluded. It must match the
    // first row, so the corners are symmetric.
    EXPECT_EQ(row(27, 0, 20), row(12, 0, 20));
    // The top rows of a 6x6 corner ellipse narrow in one pattern, mirrored at the bottom.
    EXPECT_EQ(row(0, 0, 12), ".##########.");
    EXPECT_EQ(row(1, 0, 12), "############");
    EXPECT_EQ(row(8, 0, 12), "############");
    EXPECT_EQ(row(9, 0, 12), row(0, 0, 12));
    EXPECT_EQ(row(10, 0, 12), "............");
}

TEST_F(Canvas, XorTwiceRestoresAndRasterOperationsWorkOnBits) {
    // XOR works on each channel: white FF,FF,FF with a red pen FF,00,00 gives 00,FF,FF on the
    // first pass, and the second pass turns it back into white.
    SetROP2(dc, R2_XORPEN);
    HPEN red = CreatePen(PS_SOLID, 1, kRed);
    HGDIOBJ prev = SelectObject(dc, red);
    for (int pass = 0; pass < 2; ++pass) {
        MoveToEx(dc, 0, 4, nullptr);
        LineTo(dc, 20, 4);
        EXPECT_EQ(GetPixel(dc, 5, 4), pass == 0 ? RGB(0, 255, 255) : kWhite);
    }
    // R2_NOT inverts what is already there and ignores the pen's colour, so white becomes black
    // although the red pen is still selected.
    SetROP2(dc, R2_NOT);
    MoveToEx(dc, 0, 6, nullptr);
    LineTo(dc, 5, 6);
    EXPECT_EQ(GetPixel(dc, 1, 6), RGB(0, 0, 0));
    SelectObject(dc, prev);
    DeleteObject(red);
    RECT focus{2, 10, 12, 16};
    // The focus frame is drawn with XOR, so the same call with the same rectangle removes it. Row
    // 15 is its bottom edge, since the 16 is excluded.
    DrawFocusRect(dc, &focus);
    EXPECT_NE(row(10, 2, 12), "..........");
    DrawFocusRect(dc, &focus);
    EXPECT_EQ(row(10, 2, 12), "..........");
    EXPECT_EQ(row(15, 2, 12), "..........");

    // Blits: SRCINVERT twice restores, SRCAND and SRCPAINT on the bits, DSTINVERT.
    HDC src = CreateCompatibleDC(nullptr);
    HBITMAP sb = CreateCompatibleBitmap(nullptr, 4, 4);
    HGDIOBJ sold = SelectObject(src, sb);
    // One source pixel serves every case below. Its channels have different bit patterns, so a
    // mix-up of channels or of operations would show in the result.
    SetPixel(src, 0, 0, RGB(0x0F, 0xF0, 0x33));
    // Each case sets its own starting pixel, so none depends on the one before. Worked by channel:
    // SRCAND gives 3C & 0F = 0C, 3C & F0 = 30 and FF & 33 = 33; SRCPAINT gives 30 | 0F = 3F;
    // DSTINVERT turns 10 into EF without looking at the source.
    struct {
        DWORD rop;
        COLORREF before, after;
    } const cases[] = {
        {SRCINVERT, RGB(0xFF, 0xFF, 0xFF), RGB(0xF0, 0x0F, 0xCC)},
        {SRCINVERT, RGB(0xF0, 0x0F, 0xCC), RGB(0xFF, 0xFF, 0xFF)},
        {SRCAND, RGB(0x3C, 0x3C, 0xFF), RGB(0x0C, 0x30, 0x33)},
        {SRCPAINT, RGB(0x30, 0x00, 0x00), RGB(0x3F, 0xF0, 0x33)},
        {DSTINVERT, RGB(0x10, 0x20, 0x30), RGB(0xEF, 0xDF, 0xCF)},
    };
    for (const auto& c : cases) {
        SetPixel(dc, 30, 20, c.before);
        ASSERT_TRUE(BitBlt(dc, 30, 20, 1, 1, src, 0, 0, c.rop));
        EXPECT_EQ(GetPixel(dc, 30, 20), c.after) << std::hex << c.rop;
    }
    SelectObject(src, sold);
    DeleteObject(sb);
    DeleteDC(src);
}

TEST_F(Canvas, StretchBltMirrorsOnNegativeExtents) {
    HDC src = CreateCompatibleDC(nullptr);
    HBITMAP sb = CreateCompatibleBitmap(nullptr, 3, 1);
    HGDIOBJ sold = SelectObject(src, sb);
    // The two ends differ in colour, so a mirrored copy can be told from a plain one by its end
    // pixels alone.
    SetPixel(src, 0, 0, kRed);
    SetPixel(src, 1, 0, kWhite);
    SetPixel(src, 2, 0, kBlue);
    ASSERT_TRUE(StretchBlt(dc, 0, 0, 3, 1, src, 0, 0, 3, 1, SRCCOPY));
    EXPECT_EQ(GetPixel(dc, 0, 0), kRed);
    EXPECT_EQ(GetPixel(dc, 2, 0), kBlue);
    // A width of -3 from x = 3 covers columns 0 to 2, filled from the right: source column 0 lands
    // on column 2 and source column 2 on column 0.
    ASSERT_TRUE(StretchBlt(dc, 3, 2, -3, 1, src, 0, 0, 3, 1, SRCCOPY)); // mirrored
    EXPECT_EQ(GetPixel(dc, 0, 2), kBlue);
    EXPECT_EQ(GetPixel(dc, 2, 2), kRed);
    // Each source column i fills columns 2i and 2i + 1, and the single source row fills rows 4 and
    // 5. Pixel (1,5) is therefore still red and (5,4) blue.
    ASSERT_TRUE(StretchBlt(dc, 0, 4, 6, 2, src, 0, 0, 3, 1, SRCCOPY)); // doubled
    EXPECT_EQ(GetPixel(dc, 1, 5), kRed);
    EXPECT_EQ(GetPixel(dc, 5, 4), kBlue);
    // An HDC value eight past the real one names no DC. The blit has to refuse it and set the last
    // error rather than use it as a pointer.
    EXPECT_FALSE(BitBlt(dc, 0, 0, 1, 1, reinterpret_cast<HDC>(reinterpret_cast<uintptr_t>(dc) + 8),
                        0, 0, SRCCOPY));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SelectObject(src, sold);
    DeleteObject(sb);
    DeleteDC(src);
}

TEST_F(Canvas, ClippingAndViewportMoveAndLimitDrawing) {
    HRGN clip = CreateRectRgn(5, 5, 10, 10);
    // The return value is the kind of the resulting clip, simple for one rectangle. The DC works
    // on a copy of the region, so the handle stays ours and is deleted further down.
    EXPECT_EQ(SelectClipRgn(dc, clip), SIMPLEREGION);
    RECT all{0, 0, 40, 30};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    // The fill asked for the whole bitmap but reaches only columns and rows 5 to 9. Reading is not
    // limited in the same way: pixels outside the clip are expected to come back as white, not as
    // CLR_INVALID.
    EXPECT_EQ(GetPixel(dc, 4, 5), kWhite);
    EXPECT_EQ(GetPixel(dc, 5, 5), RGB(0, 0, 0));
    EXPECT_EQ(GetPixel(dc, 10, 9), kWhite);
    // The saved state holds the clip and the viewport origin. The level returned here is what
    // RestoreDC needs to bring both back in one step.
    const int level = SaveDC(dc);
    SelectClipRgn(dc, nullptr);
    // Logical (0,0) now falls on device (20,10), so the 2x2 fill lands on device columns 20 and
    // 21, rows 10 and 11. The clip was removed first because that place lies outside it.
    SetViewportOrgEx(dc, 20, 10, nullptr);
    RECT one{0, 0, 2, 2};
    FillRect(dc, &one, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    EXPECT_EQ(GetPixel(dc, 1, 1), RGB(0, 0, 0)); // logical
    ASSERT_TRUE(RestoreDC(dc, level));
    EXPECT_EQ(GetPixel(dc, 21, 11), RGB(0, 0, 0)); // device, after the viewport is back
    EXPECT_EQ(GetPixel(dc, 22, 11), kWhite);
    DeleteObject(clip);
    // Huge and empty shapes draw nothing and fail nothing.
    EXPECT_TRUE(Rectangle(dc, -2000000000, -2000000000, 2000000000, 2000000000));
    // Left equals right and top equals bottom, so there is no pixel to paint, yet the call must
    // still report success with 1.
    RECT empty{5, 5, 5, 5};
    EXPECT_EQ(FillRect(dc, &empty, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))), 1);
}

TEST(GdiRegion, KindsOfCombinations) {
    // The two squares overlap in columns and rows 5 to 9, while the third lies clear of both. That
    // is enough to reach an empty, a simple and a complex result.
    HRGN a = CreateRectRgn(0, 0, 10, 10);
    HRGN b = CreateRectRgn(5, 5, 15, 15);
    HRGN far = CreateRectRgn(100, 100, 110, 110);
    // CombineRgn writes into a region that already exists, so dst has to be created first. Its old
    // contents are replaced by each call.
    HRGN dst = CreateRectRgn(0, 0, 0, 0);
    // Kind and bounding box are checked apart, since a complex region can share its box with a
    // plain rectangle. Taking b from a leaves an L shape whose box is still 0,0,10,10.
    struct {
        const char* what;
        HRGN x, y;
        int mode, kind;
        RECT box;
    } const cases[] = {
        {"and overlapping", a, b, RGN_AND, SIMPLEREGION, {5, 5, 10, 10}},
        {"or overlapping", a, b, RGN_OR, COMPLEXREGION, {0, 0, 15, 15}},
        {"xor", a, b, RGN_XOR, COMPLEXREGION, {0, 0, 15, 15}},
        {"diff", a, b, RGN_DIFF, COMPLEXREGION, {0, 0, 10, 10}},
        {"and apart", a, far, RGN_AND, NULLREGION, {0, 0, 0, 0}},
        {"diff itself", a, a, RGN_DIFF, NULLREGION, {0, 0, 0, 0}},
        {"copy", a, nullptr, RGN_COPY, SIMPLEREGION, {0, 0, 10, 10}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CombineRgn(dst, c.x, c.y, c.mode), c.kind) << c.what;
        RECT box{};
        GetRgnBox(dst, &box);
        EXPECT_TRUE(EqualRect(&box, &c.box)) << c.what;
    }
    // The last case left dst as a copy of a, so the union is built again for the point tests.
    CombineRgn(dst, a, b, RGN_OR);
    EXPECT_TRUE(PtInRegion(dst, 12, 12));
    // This point is inside the bounding box but in neither square, so a hit test that used the box
    // alone would fail here.
    EXPECT_FALSE(PtInRegion(dst, 12, 2));
    EXPECT_FALSE(PtInRegion(dst, 15, 15));                   // right and bottom edges excluded
    EXPECT_EQ(OffsetRgn(dst, 2000000000, 0), COMPLEXREGION); // saturates, no wrap
    // The number is no region handle, and the call must answer RGN_ERROR.
    EXPECT_EQ(CombineRgn(dst, a, reinterpret_cast<HRGN>(12345), RGN_OR), RGN_ERROR);
    HRGN ell = CreateEllipticRgn(0, 0, 20, 10);
    EXPECT_TRUE(PtInRegion(ell, 10, 5));
    EXPECT_FALSE(PtInRegion(ell, 0, 0));
    HRGN round = CreateRoundRectRgn(0, 0, 12, 10, 6, 6);
    // RGN_COPY uses no second source, so null is accepted there. The copy is made for its return
    // value, which tells the kind of the round region.
    EXPECT_EQ(CombineRgn(dst, round, nullptr, RGN_COPY), COMPLEXREGION);
    EXPECT_FALSE(PtInRegion(round, 0, 0));
    // Corners 6 wide take 3 columns on each side, so the straight top edge starts at x = 3 while
    // (0,0) is cut away.
    EXPECT_TRUE(PtInRegion(round, 3, 0));
    for (HRGN r : {a, b, far, dst, ell, round})
        EXPECT_TRUE(DeleteObject(r));
}

// A DC with an 11 pixel Tahoma selected, over a bitmap that is not cleared: a test that looks at
// pixels must fill it first.
class GdiText : public ::testing::Test {
protected:
    void SetUp() override {
        dc = CreateCompatibleDC(nullptr);
        bmp = CreateCompatibleBitmap(nullptr, 200, 60);
        old = SelectObject(dc, bmp);
        LOGFONTA lf{};
        // A negative height asks for the character height, not the line height. That is why a
        // later check allows a tmHeight of 11 or more.
        lf.lfHeight = -11;
        std::strcpy(lf.lfFaceName, "Tahoma");
        font = CreateFontIndirectA(&lf);
        old_font = SelectObject(dc, font);
    }
    // The font and the bitmap are both taken out of the DC before they are deleted.
    void TearDown() override {
        SelectObject(dc, old_font);
        DeleteObject(font);
        SelectObject(dc, old);
        DeleteObject(bmp);
        DeleteDC(dc);
    }
    // Measures in whatever font the DC holds at the time, so a test can switch fonts and keep
    // using it. The count is in bytes, which lets a caller measure a prefix or half a character; a
    // negative count measures up to the terminator.
    int width(const char* s, int n = -1) {
        SIZE sz{};
        EXPECT_TRUE(GetTextExtentPoint32A(dc, s, n < 0 ? int(std::strlen(s)) : n, &sz));
        return sz.cx;
    }
    HDC dc = nullptr;
    HBITMAP bmp = nullptr;
    HFONT font = nullptr;
    HGDIOBJ old = nullptr, old_font = nullptr;
};

TEST_F(GdiText, PrefixExtentsAreWholeAndMonotone) {
    const std::string text = "Analizando C:\\Archivos de programa\\Qimra\\informe final.txt";
    int previous = 0;
    // Adding a character may never make the text narrower, and the last prefix must be exactly as
    // wide as the whole string.
    for (size_t n = 1; n <= text.size(); ++n) {
        const int w = width(text.c_str(), int(n));
        EXPECT_GE(w, previous) << n;
        previous = w;
    }
    EXPECT_EQ(previous, width(text.c_str()));
    int fit = 0;
    std::vector<int> dx(text.size());
    SIZE all{};
    // fit counts the characters that end within 60 pixels. Entry fit - 1 of dx is thus the last
    // one at or below 60 and entry fit the first above it. The array is expected to be filled to
    // its end, beyond what fits, as its last entry must equal the full width.
    ASSERT_TRUE(
        GetTextExtentExPointA(dc, text.c_str(), int(text.size()), 60, &fit, dx.data(), &all));
    EXPECT_GT(fit, 0);
    EXPECT_LE(dx[size_t(fit - 1)], 60);
    EXPECT_GT(dx[size_t(fit)], 60);
    EXPECT_EQ(dx.back(), all.cx);
    TEXTMETRICA tm{};
    ASSERT_TRUE(GetTextMetricsA(dc, &tm));
    EXPECT_EQ(tm.tmHeight, all.cy);
    EXPECT_EQ(tm.tmOverhang, 0);
    EXPECT_GE(tm.tmHeight, 11);
}

TEST_F(GdiText, ShiftJisBytesCountInTheFontsCodePage) {
    // No face name is given, so the character set is what steers the choice of font.
    LOGFONTA lf{};
    lf.lfHeight = -12;
    lf.lfCharSet = SHIFTJIS_CHARSET;
    HFONT jp = CreateFontIndirectA(&lf);
    HGDIOBJ prev = SelectObject(dc, jp);
    const char kJapanese[] = "\x93\xfa\x96\x7b"; // two characters, four bytes
    const int two = width(kJapanese, 4);
    const int one = width(kJapanese, 2);
    EXPECT_GT(two, one);
    EXPECT_GT(one, 0);
    // A cut-off lead byte measures as one default character.
    EXPECT_EQ(width(kJapanese, 3), one + width("?", 1));
    int fit = 0;
    std::vector<int> dx(4);
    SIZE sz{};
    // The limit is exactly the width of the first character, which must still fit. Both of its
    // bytes carry the same extent, so a position between them can't be mistaken for a character
    // boundary.
    ASSERT_TRUE(GetTextExtentExPointA(dc, kJapanese, 4, one, &fit, dx.data(), &sz));
    EXPECT_EQ(fit, 2); // bytes
    EXPECT_EQ(dx[0], dx[1]);
    SelectObject(dc, prev);
    DeleteObject(jp);
    CHARSETINFO ci{};
    // With these flags the first argument is the number itself cast to a pointer, not the address
    // of one.
    ASSERT_TRUE(
        TranslateCharsetInfo(reinterpret_cast<DWORD*>(SHIFTJIS_CHARSET), &ci, TCI_SRCCHARSET));
    EXPECT_EQ(ci.ciACP, 932u);
    ASSERT_TRUE(TranslateCharsetInfo(reinterpret_cast<DWORD*>(1250), &ci, TCI_SRCCODEPAGE));
    EXPECT_EQ(ci.ciCharset, static_cast<UINT>(EASTEUROPE_CHARSET));
}

TEST_F(GdiText, DrawTextFlags) {
    TEXTMETRICA tm{};
    GetTextMetricsA(dc, &tm);
    const int h = tm.tmHeight;
    // Wanted widths come from measuring the text as it should appear, in the same font, so they
    // hold whatever font is found. Hidden ampersands are gone, CR and LF each count as one space
    // on a single line, and the tab after one letter is as wide as seven spaces. The word break
    // box fits "uno dos" but no third word, giving three lines.
    struct {
        const char* what;
        const char* text;
        UINT format;
        int box_w;
        int want_w; // -1: at most box_w
        int want_h;
    } const cases[] = {
        {"single line", "Aceptar", DT_SINGLELINE, 200, width("Aceptar"), h},
        {"prefix hidden", "&Aceptar", DT_SINGLELINE, 200, width("Aceptar"), h},
        {"double ampersand", "A&&B", DT_SINGLELINE, 200, width("A&B"), h},
        {"noprefix keeps it", "&Aceptar", DT_SINGLELINE | DT_NOPREFIX, 200, width("&Aceptar"), h},
        {"two lines", "uno\r\ndos", 0, 200, std::max(width("uno"), width("dos")), 2 * h},
        {"single line joins", "uno\r\ndos", DT_SINGLELINE, 200, width("uno  dos"), h},
        {"word break", "uno dos tres cuatro", DT_WORDBREAK, width("uno dos") + 2, -1, 3 * h},
        {"end ellipsis", "un texto muy largo para la caja", DT_SINGLELINE | DT_END_ELLIPSIS, 60, -1,
         h},
        {"tabs expand", "a\tb", DT_SINGLELINE | DT_EXPANDTABS, 200, width("a       b"), h},
    };
    for (const auto& c : cases) {
        RECT r{0, 0, c.box_w, 0};
        // With DT_CALCRECT nothing is drawn: the call writes the right and bottom edges of the
        // rectangle, which is why it can start with a height of zero.
        const int got_h = DrawTextA(dc, c.text, -1, &r, c.format | DT_CALCRECT);
        EXPECT_EQ(got_h, c.want_h) << c.what;
        EXPECT_EQ(r.bottom, c.want_h) << c.what;
        if (c.want_w >= 0)
            EXPECT_EQ(r.right, c.want_w) << c.what;
        else
            EXPECT_LE(r.right, c.box_w) << c.what;
    }
    // The path ellipsis keeps the file name.
    RECT r{0, 0, 120, 0};
    DrawTextA(dc, "C:\\Archivos de programa\\Qimra\\informe.txt", -1, &r,
              DT_SINGLELINE | DT_PATH_ELLIPSIS | DT_CALCRECT);
    EXPECT_LE(r.right, 120);
    // The lower bound is what shows that the name survives: if part of the file name were cut, the
    // text would be narrower than this.
    EXPECT_GE(r.right, width("...\\informe.txt"));

    // Drawn: centred and vertically centred text paints inside the box only.
    RECT all{0, 0, 200, 60};
    // The bitmap was not cleared before and the scan below takes every pixel that isn't white as
    // ink, so it needs white paper first.
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    SetBkMode(dc, TRANSPARENT);
    RECT box{50, 10, 150, 50};
    DrawTextA(dc, "Aceptar", -1, &box, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
    // The bounds start inside out, so the first ink pixel sets all four. If there is none, right
    // stays at -1 and the assertion after the loop stops the test.
    int left = 200, right = -1, top = 60, bottom = -1;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 200; ++x)
            if (GetPixel(dc, x, y) != kWhite) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    ASSERT_GE(right, 0) << "nothing drawn";
    const int w = width("Aceptar");
    // The box runs from 50 to 150 and from 10 to 50, so its centre is (100,30). The tolerance is
    // there because ink seldom fills the measured cell evenly on both sides.
    EXPECT_NEAR((left + right) / 2, 100, 3);
    EXPECT_LE(right - left + 1, w + 1);
    EXPECT_NEAR((top + bottom) / 2, 30, 4);
}

// Paints one red box at client columns 10 to 29 and rows 10 to 19 and leaves the rest to the class
// brush, so a test can tell the two kinds of painting apart.
LRESULT CALLBACK paint_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        // BeginPaint also validates the update region. Without it WM_PAINT would keep coming back
        // and the message loops below would not run dry.
        HDC dc = BeginPaint(h, &ps);
        RECT r{10, 10, 30, 20};
        HBRUSH red = CreateSolidBrush(kRed);
        FillRect(dc, &r, red);
        DeleteObject(red);
        EndPaint(h, &ps);
        return 0;
    }
    return DefWindowProcA(h, msg, w, l);
}

TEST(DesktopPaint, ShownWindowPaintsIntoTheScreen) {
    testsupport::TempRoot root;
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = paint_proc;
    // A system colour may stand in for a brush handle if one is added to its index.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_WINDOW + 1));
    wc.lpszClassName = "DesktopPaintClass";
    RegisterClassExA(&wc);
    // A popup without a caption has no frame, so client point (x, y) is screen point (100 + x, 50
    // + y).
    HWND w = CreateWindowExA(0, "DesktopPaintClass", "Paint", WS_POPUP, 100, 50, 80, 40, nullptr,
                             nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    ShowWindow(w, SW_SHOW);
    MSG m;
    int paints = 0;
    // Taking WM_PAINT with PM_REMOVE does not clear it; only validating the window does. The
    // assertion on the count keeps a paint that isn't validated from looping for ever.
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        paints += m.message == WM_PAINT;
        DispatchMessageA(&m);
        ASSERT_LT(paints, 2) << "WM_PAINT stays after the paint validated";
    }
    EXPECT_EQ(paints, 1);
    RECT gr;
    ASSERT_TRUE(GetWindowRect(w, &gr));
    EXPECT_EQ(gr.left, 100);
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    winlayer::Screen s = winlayer::composite_screen(session);
    ASSERT_EQ(s.width, 1024);
    // The mask drops the alpha byte. The picture is captured by reference, so once s is assigned
    // again further down the same lambda reads the new one.
    auto at = [&](int x, int y) { return s.argb[size_t(y) * s.width + x] & 0xFFFFFF; };
    EXPECT_EQ(at(100 + 15, 50 + 15), 0xFF0000u); // the red box
    EXPECT_EQ(at(100 + 5, 50 + 5), 0xFFFFFFu);   // the class brush
    EXPECT_NE(at(100 + 85, 50 + 5), 0xFFFFFFu);  // the desktop beside it
    // Invalidate: one more WM_PAINT; a window region hides the corner from the screen.
    HRGN rgn = CreateRectRgn(10, 10, 80, 40);
    // After success the window owns the region, so it must not be deleted here. The region is in
    // window coordinates and cuts off the first ten columns and rows; the TRUE asks for the redraw
    // that the next loop counts.
    ASSERT_EQ(SetWindowRgn(w, rgn, TRUE), 1);
    paints = 0;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        paints += m.message == WM_PAINT;
        DispatchMessageA(&m);
    }
    EXPECT_EQ(paints, 1);
    s = winlayer::composite_screen(session);
    EXPECT_NE(at(100 + 5, 50 + 5), 0xFFFFFFu);
    EXPECT_EQ(at(100 + 15, 50 + 15), 0xFF0000u);
    POINT p{100 + 5, 50 + 5};
    EXPECT_EQ(WindowFromPoint(p), nullptr); // outside the region
    p = POINT{100 + 15, 50 + 15};
    EXPECT_EQ(WindowFromPoint(p), w);
    const std::string png = root.path() + "/shot.png";
    EXPECT_EQ(winlayer::take_screenshot(session, png), 0u);
    FILE* f = std::fopen(png.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char sig[8] = {};
    EXPECT_EQ(std::fread(sig, 1, 8, f), 8u);
    std::fclose(f);
    // A PNG file has the letters PNG from its second byte on, so index 1 is enough to tell the
    // format.
    EXPECT_EQ(sig[1], 'P');
    DestroyWindow(w);
}

// A part of a framed window painted again: the frame is drawn anew, the rest of the client
// keeps what the window painted before.
TEST(DesktopPaint, PartOfAFramedWindowPaintedAgainKeepsTheRestOfItsClient) {
    testsupport::TempRoot root;
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = paint_proc;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_WINDOW + 1));
    wc.lpszClassName = "DesktopFramedPaintClass";
    RegisterClassExA(&wc);
    HWND w = CreateWindowExA(0, "DesktopFramedPaintClass", "Marco", WS_POPUP | WS_CAPTION, 100, 50,
                             120, 80, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    ShowWindow(w, SW_SHOW);
    // This loop has no limit of its own: it ends because paint_proc validates the window on each
    // WM_PAINT.
    auto pump = [] {
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&m);
    };
    pump();
    // One point lies in the red box, the other in the area invalidated later. The caption shifts
    // the client area, so both are mapped to the screen instead of being added to the window's
    // position.
    POINT red{15, 15}, part{55, 25};
    ClientToScreen(w, &red);
    ClientToScreen(w, &part);
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    auto at = [&](POINT p) {
        const winlayer::Screen s = winlayer::composite_screen(session);
        return s.argb[size_t(p.y) * s.width + p.x] & 0xFFFFFF;
    };
    ASSERT_EQ(at(red), 0xFF0000u);
    // Drawing in the next paint is clipped to this part. The procedure's red fill therefore can't
    // reach its box, and red found there afterwards must be left from the first paint.
    RECT again{50, 20, 60, 30}; // away from the red box
    ASSERT_TRUE(InvalidateRect(w, &again, TRUE));
    pump();
    EXPECT_EQ(at(red), 0xFF0000u) << "the frame's repaint wiped the client";
    EXPECT_EQ(at(part), 0xFFFFFFu) << "the part erased with the class brush";
    const COLORREF c = GetSysColor(COLOR_ACTIVECAPTION);
    // The point is ten rows below the window's top edge, in the caption. A COLORREF keeps red in
    // its low byte while the screen keeps it in the high one, so the channels are put together
    // again in the other order.
    EXPECT_EQ(at(POINT{160, 60}),
              uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c))
        << "the caption drawn again";
    DestroyWindow(w);
}

// The window goes away between BeginPaint and EndPaint, so the fill and EndPaint have to cope with
// a DC whose window is already gone.
LRESULT CALLBACK self_destroying_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(h, &ps);
        DestroyWindow(h); // gone in its own paint: the DC still draws, then goes
        RECT r{0, 0, 10, 10};
        FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        EndPaint(h, &ps);
        return 0;
    }
    return DefWindowProcA(h, msg, w, l);
}

TEST(DesktopPaint, WindowDestroyedInItsPaintAndBadWindows) {
    testsupport::TempRoot root;
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = self_destroying_proc;
    wc.lpszClassName = "SelfDestroyingClass";
    RegisterClassExA(&wc);
    HWND w = CreateWindowExA(0, "SelfDestroyingClass", "", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50,
                             nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    MSG m;
    // The limit of ten ends the test even if paint messages kept arriving for the destroyed
    // window.
    for (int i = 0; i < 10 && PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE); ++i)
        DispatchMessageA(&m);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) << "no WM_PAINT for a window gone";
    PAINTSTRUCT ps;
    // From here on w is a stale handle, and each call has to refuse it in its own way: null, false
    // and null.
    EXPECT_EQ(BeginPaint(w, &ps), nullptr);
    EXPECT_FALSE(InvalidateRect(w, nullptr, TRUE));
    EXPECT_EQ(GetDC(w), nullptr);
    // A window of no size gets a DC that draws nothing.
    HWND empty = CreateWindowExA(0, "SelfDestroyingClass", "", WS_POPUP, 0, 0, 0, 0, nullptr,
                                 nullptr, nullptr, nullptr);
    HDC dc = GetDC(empty);
    ASSERT_NE(dc, nullptr);
    RECT r{0, 0, 10, 10};
    // The fill reports success although there is no pixel to paint, and reading any point gives
    // CLR_INVALID.
    EXPECT_EQ(FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))), 1);
    EXPECT_EQ(GetPixel(dc, 1, 1), CLR_INVALID);
    ReleaseDC(empty, dc);
    DestroyWindow(empty);
}

// Messages recorded by input_proc in the order they were dispatched. Nothing empties it by itself,
// so a test clears it before each step whose messages it wants to count.
std::vector<MSG> g_input;

LRESULT CALLBACK input_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    // The range runs from mouse moves through the left button's messages, double click included,
    // to the right button's release. Key releases are not recorded, so a key press leaves two
    // entries at most.
    if ((msg >= WM_MOUSEMOVE && msg <= WM_RBUTTONUP) || msg == WM_KEYDOWN || msg == WM_CHAR) {
        MSG m{};
        m.hwnd = h;
        m.message = msg;
        m.wParam = w;
        m.lParam = l;
        g_input.push_back(m);
    }
    return DefWindowProcA(h, msg, w, l);
}

void click(int x, int y) {
    INPUT in[2] = {};
    in[0].type = INPUT_MOUSE;
    // Absolute positions run over 65536 steps for a 1024x768 screen. The added 1 makes up for the
    // division rounding down: y = 200 gives 17066, which maps back to 199, while 17067 maps back
    // to 200.
    in[0].mi.dx = x * 65536 / 1024 + 1;
    in[0].mi.dy = y * 65536 / 768 + 1;
    // Move and press travel in one event and the release in a second, so a click that reaches a
    // window is recorded as three messages: move, down, up.
    in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_LEFTDOWN;
    in[1].type = INPUT_MOUSE;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    ASSERT_EQ(SendInput(2, in, sizeof(INPUT)), 2u);
}

// Dispatches what is waiting, then lists everything recorded since the last clear, not just what
// this call added. Zero lists all kinds; asking for left presses also brings double clicks, which
// arrive in place of a press.
std::vector<UINT> drain(UINT only = 0) {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageA(&m);
    std::vector<UINT> out;
    for (const MSG& i : g_input)
        if (!only || i.message == only || (only == WM_LBUTTONDOWN && i.message == WM_LBUTTONDBLCLK))
            out.push_back(i.message);
    return out;
}

TEST(DesktopInput, DispatcherHitTestsClicksKeysAndDoubleClicks) {
    testsupport::TempRoot root;
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = input_proc;
    wc.lpszClassName = "DesktopInputClass";
    RegisterClassExA(&wc);
    HWND back = CreateWindowExA(0, "DesktopInputClass", "back", WS_POPUP | WS_VISIBLE, 100, 100,
                                200, 200, nullptr, nullptr, nullptr, nullptr);
    HWND front = CreateWindowExA(0, "DesktopInputClass", "front", WS_POPUP | WS_VISIBLE, 150, 150,
                                 100, 100, nullptr, nullptr, nullptr, nullptr);
    HWND child = CreateWindowExA(0, "DesktopInputClass", "child", WS_CHILD | WS_VISIBLE, 10, 10, 20,
                                 20, front, nullptr, nullptr, nullptr);
    ASSERT_TRUE(back && front && child);
    // Creating and showing the windows may leave messages behind, so they are dispatched and
    // forgotten before the first click.
    drain();
    g_input.clear();

    click(200, 200); // the front window covers the back one
    click(165, 165); // the child inside the front window
    click(120, 120); // only the back window there: it comes to the top
    drain();
    // With three messages a click, the presses are at 1, 4 and 7. The low word of lParam is x and
    // the high word y: 200 - 150 = 50 in the front window, and 165 - 160 = 5 in the child, whose
    // corner is at 150 + 10.
    ASSERT_EQ(g_input.size(), 9u); // move, down, up for each
    EXPECT_EQ(g_input[1].hwnd, front);
    EXPECT_EQ(g_input[1].lParam, (50 << 16) | 50); // client coordinates
    EXPECT_EQ(g_input[4].hwnd, child);
    EXPECT_EQ(g_input[4].lParam, (5 << 16) | 5);
    EXPECT_EQ(g_input[7].hwnd, back);
    EXPECT_EQ(GetForegroundWindow(), back);
    POINT p{};
    GetCursorPos(&p);
    EXPECT_EQ(p.x, 120);
    POINT covered{200, 200};
    // The same point went to the front window on the first click, so this answer shows that the
    // order has changed.
    EXPECT_EQ(WindowFromPoint(covered), back); // raised over the front window

    // Twice within 500 ms and 4 pixels: a double click, for a class that asks for them.
    g_input.clear();
    // The first press is ten pixels from the previous click and so stands alone. The second is two
    // pixels off and pairs with it, and the third starts afresh because the pair is used up.
    click(130, 130);
    click(132, 131);
    click(132, 131);
    EXPECT_EQ(drain(WM_LBUTTONDOWN),
              (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_LBUTTONDOWN}));

    // A disabled window takes no clicks; the capture takes them wherever they fall.
    g_input.clear();
    EnableWindow(back, FALSE);
    click(120, 120);
    EXPECT_TRUE(drain(WM_LBUTTONDOWN).empty());
    EnableWindow(back, TRUE);
    // The point lies on the back window, outside the front one, so only the capture can bring the
    // click to the front window.
    SetCapture(front);
    click(120, 120);
    ASSERT_EQ(drain(WM_LBUTTONDOWN).size(), 1u);
    EXPECT_EQ(g_input[1].hwnd, front);
    ReleaseCapture();

    // Keys go to the focus: WM_KEYDOWN and, for a letter, WM_CHAR.
    g_input.clear();
    SetFocus(child);
    INPUT key[2] = {};
    key[0].type = key[1].type = INPUT_KEYBOARD;
    key[0].ki.wVk = key[1].ki.wVk = 'A';
    key[1].ki.dwFlags = KEYEVENTF_KEYUP;
    ASSERT_EQ(SendInput(2, key, sizeof(INPUT)), 2u);
    // drain calls no TranslateMessage, so WM_CHAR has to come with the input itself. The letter is
    // lower case because no shift key is down.
    EXPECT_EQ(drain(), (std::vector<UINT>{WM_KEYDOWN, WM_CHAR}));
    EXPECT_EQ(g_input[1].wParam, static_cast<WPARAM>('a'));
    EXPECT_EQ(GetKeyState('A'), 0);
    EXPECT_EQ(SendInput(1, key, 3), 0u); // a wrong size
    // The child is destroyed along with its parent, the front window, and so is not listed.
    for (HWND w : {back, front})
        DestroyWindow(w);
}

} // namespace
