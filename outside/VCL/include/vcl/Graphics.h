// Fonts, pens, brushes, bitmaps and the canvas that draws with them on a device context.
#pragma once

#include "vcl/Classes.h"

#include "platform/win32.h"

#include <string>

namespace vcl {

// An RGB value (0x00BBGGRR), or a system colour: 0x80000000 | COLOR_* index.
using TColor = int32_t;
constexpr TColor clBlack = 0x000000, clWhite = 0xFFFFFF, clRed = 0x0000FF, clNavy = 0x800000,
                 clGray = 0x808080;
constexpr TColor SystemColor(int index) {
    return static_cast<TColor>(0x80000000u | static_cast<uint32_t>(index));
}
constexpr TColor clBtnFace = SystemColor(COLOR_BTNFACE), clWindow = SystemColor(COLOR_WINDOW),
                 clWindowText = SystemColor(COLOR_WINDOWTEXT),
                 clBtnText = SystemColor(COLOR_BTNTEXT);
COLORREF ColorToRGB(TColor colour);

enum TFontStyle : unsigned { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };

// A font by face, size in points (or Height in pixels when set, negative = em pixels), style
// bits and character set; the handle follows the properties.
class TFont {
public:
    TFont() = default;
    ~TFont();
    TFont(const TFont&) = delete;
    TFont& operator=(const TFont&);
    std::string Name = "MS Sans Serif";
    int Size = 8;
    int Height = 0;
    unsigned Style = 0;
    BYTE Charset = DEFAULT_CHARSET;
    TColor Color = clWindowText;
    HFONT Handle(); // owned by the font

private:
    LOGFONTA made_{};
    HFONT handle_ = nullptr;
};

class TPen {
public:
    ~TPen();
    TColor Color = clBlack;
    int Width = 1;
    int Style = PS_SOLID;
    HPEN Handle();

private:
    TColor made_colour_ = 0;
    int made_width_ = 0, made_style_ = 0;
    HPEN handle_ = nullptr;
};

class TBrush {
public:
    ~TBrush();
    TColor Color = clWhite;
    bool Clear = false; // a hollow brush
    HBRUSH Handle();

private:
    TColor made_ = 0;
    bool made_clear_ = false;
    HBRUSH handle_ = nullptr;
};

// A bitmap: empty, or one loaded from a module's resources.
class TBitmap : public TObject {
public:
    TBitmap() = default;
    ~TBitmap() override;
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;
    const char* ClassName() const override { return "TBitmap"; }
    bool LoadFromResourceName(HINSTANCE module, const char* name);
    bool LoadFromResourceID(HINSTANCE module, int id);
    // Takes a bitmap of the program's (freed with this one).
    void SetHandle(HBITMAP bitmap);
    // A new bitmap of that size in the screen's format, filled with white.
    void SetSize(int width, int height);
    HBITMAP Handle() const { return handle_; }
    bool Empty() const { return !handle_; }
    int Width() const { return width_; }
    int Height() const { return height_; }

private:
    bool take(HBITMAP b);
    HBITMAP handle_ = nullptr;
    int width_ = 0, height_ = 0;
};

// An icon: loaded from a module's resources, taken from an image list or handed over; the
// icon is freed with the object unless released.
class TIcon : public TObject {
public:
    TIcon() = default;
    ~TIcon() override;
    TIcon(const TIcon&) = delete;
    TIcon& operator=(const TIcon&) = delete;
    const char* ClassName() const override { return "TIcon"; }
    bool LoadFromResourceName(HINSTANCE module, const char* name);
    bool LoadFromResourceID(HINSTANCE module, int id);
    HICON Handle() const { return handle_; }
    void SetHandle(HICON icon, int width = 32, int height = 32);
    HICON ReleaseHandle(); // the caller owns it then
    bool Empty() const { return !handle_; }
    int Width() const { return width_; }
    int Height() const { return height_; }

private:
    HICON handle_ = nullptr;
    int width_ = 32, height_ = 32;
};

// Draws on a device context lent by its owner (a paint, a printer page): each call selects
// the canvas's font, pen and brush as it needs them and leaves the context as it found it.
class TCanvas : public TObject {
public:
    const char* ClassName() const override { return "TCanvas"; }
    HDC Handle = nullptr;
    TFont Font;
    TPen Pen;
    TBrush Brush;

    void FillRect(const RECT& r);
    void FrameRect(const RECT& r);
    void Rectangle(int left, int top, int right, int bottom);
    void MoveTo(int x, int y);
    void LineTo(int x, int y);
    void TextOut(int x, int y, const std::string& text);
    // DrawTextA with the canvas's font and colour, transparent background.
    void TextRect(RECT r, const std::string& text, UINT format);
    SIZE TextExtent(const std::string& text);
    int TextWidth(const std::string& text) { return TextExtent(text).cx; }
    int TextHeight(const std::string& text) { return TextExtent(text).cy; }
    void Draw(int x, int y, const TBitmap& bitmap);
    void Draw(int x, int y, const TIcon& icon);
    void Ellipse(int left, int top, int right, int bottom);
    void RoundRect(int left, int top, int right, int bottom, int cx, int cy);
    void StretchDraw(const RECT& r, const TBitmap& bitmap);
};

} // namespace vcl
