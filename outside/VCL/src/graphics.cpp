// Fonts, pens, brushes, bitmaps and the canvas over the layer's GDI.
#include "vcl/Graphics.h"

#include <cstring>

namespace vcl {

// Wraps GDI objects and draws with them. Fonts, pens and brushes hold plain properties, and their
// Handle methods build the GDI object on demand, rebuilding it only when the properties have
// changed. Bitmaps and icons own the handle given to them and free it when it is replaced or they
// are destroyed. TCanvas selects these objects into its device context for one call at a time and,
// apart from measuring text, does nothing without a context. A colour with the top bit set is a
// system colour index in its low byte: 0x8000000F asks for index 15.
COLORREF ColorToRGB(TColor colour) {
    const auto c = static_cast<uint32_t>(colour);
    if (c & 0x80000000u)
        return GetSysColor(static_cast<int>(c & 0xFF));
    return c & 0xFFFFFF;
}

TFont::~TFont() {
    if (handle_)
        DeleteObject(handle_);
}

// Copies the description but not the handle, as two fonts owning one handle would delete it twice.
// Handle notices the difference at its next call.
TFont& TFont::operator=(const TFont& other) {
    Name = other.Name;
    Size = other.Size;
    Height = other.Height;
    Style = other.Style;
    Charset = other.Charset;
    Color = other.Color;
    return *this;
}

// The returned handle belongs to the font and is valid until a call after a property change
// replaces it, so callers should ask again rather than keep it.
HFONT TFont::Handle() {
    LOGFONTA f{};
    // Points at the screen's 96 dpi, rounded as the system does.
    f.lfHeight = Height ? Height : -((Size * 96 + 36) / 72);
    f.lfWeight = (Style & fsBold) ? FW_BOLD : FW_NORMAL;
    f.lfItalic = (Style & fsItalic) ? 1 : 0;
    f.lfUnderline = (Style & fsUnderline) ? 1 : 0;
    f.lfStrikeOut = (Style & fsStrikeOut) ? 1 : 0;
    f.lfCharSet = Charset;
    // The structure starts as zeros, so leaving out the last byte keeps the name terminated,
    // cutting it if too long.
    std::strncpy(f.lfFaceName, Name.c_str(), sizeof f.lfFaceName - 1);
    // Comparing bytes works because the structure was zeroed and strncpy fills the rest of its
    // range with zeros.
    if (handle_ && std::memcmp(&f, &made_, sizeof f) == 0)
        return handle_;
    if (handle_)
        DeleteObject(handle_);
    handle_ = CreateFontIndirectA(&f);
    made_ = f;
    return handle_;
}

TPen::~TPen() {
    if (handle_)
        DeleteObject(handle_);
}

HPEN TPen::Handle() {
    // The three values the pen was made from decide whether it can be used again.
    if (handle_ && made_colour_ == Color && made_width_ == Width && made_style_ == Style)
        return handle_;
    if (handle_)
        DeleteObject(handle_);
    handle_ = CreatePen(Style, Width, ColorToRGB(Color));
    made_colour_ = Color;
    made_width_ = Width;
    made_style_ = Style;
    return handle_;
}

TBrush::~TBrush() {
    if (handle_)
        DeleteObject(handle_);
}

HBRUSH TBrush::Handle() {
    // The stock brush isn't stored in handle_, so the destructor never deletes it and a colour
    // brush made earlier remains for when Clear is turned off.
    if (Clear)
        return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
    if (handle_ && made_ == Color && !made_clear_)
        return handle_;
    if (handle_)
        DeleteObject(handle_);
    handle_ = CreateSolidBrush(ColorToRGB(Color));
    made_ = Color;
    made_clear_ = false;
    return handle_;
}

TBitmap::~TBitmap() {
    if (handle_)
        DeleteObject(handle_);
}

// Takes ownership of `b`. A handle that isn't a bitmap is deleted at once, and on failure the
// present picture stays, so a failed load changes nothing.
bool TBitmap::take(HBITMAP b) {
    if (!b)
        return false;
    BITMAP info{};
    if (GetObjectA(b, sizeof info, &info) != sizeof info) {
        DeleteObject(b);
        return false;
    }
    if (handle_)
        DeleteObject(handle_);
    handle_ = b;
    width_ = info.bmWidth;
    height_ = info.bmHeight;
    return true;
}

bool TBitmap::LoadFromResourceName(HINSTANCE module, const char* name) {
    return take(LoadBitmapA(module, name));
}

bool TBitmap::LoadFromResourceID(HINSTANCE module, int id) {
    return take(LoadBitmapA(module, MAKEINTRESOURCEA(id)));
}

void TBitmap::SetHandle(HBITMAP bitmap) {
    // Passing the bitmap's own handle must stop here, since take would delete it and then keep it.
    if (bitmap == handle_)
        return;
    if (!take(bitmap) && handle_) { // none or not a bitmap: empty
        DeleteObject(handle_);
        handle_ = nullptr;
        width_ = height_ = 0;
    }
}

// Starts a new white picture and doesn't keep the old one; a width or height of zero or less
// leaves the bitmap empty.
void TBitmap::SetSize(int width, int height) {
    HDC screen = GetDC(nullptr);
    HBITMAP b = width > 0 && height > 0 ? CreateCompatibleBitmap(screen, width, height) : nullptr;
    ReleaseDC(nullptr, screen);
    if (b) { // white, as a new picture starts
        HDC mem = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(mem, b);
        const RECT r{0, 0, width, height};
        ::FillRect(mem, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        // A bitmap can be selected into only one context at a time, so it is let go before anyone
        // else draws with it.
        SelectObject(mem, old);
        DeleteDC(mem);
    }
    SetHandle(b);
}

// ---- TIcon

TIcon::~TIcon() {
    if (handle_)
        DestroyIcon(handle_);
}

// Takes ownership of the icon. Given the same handle again, it only updates the size.
void TIcon::SetHandle(HICON icon, int width, int height) {
    if (handle_ && handle_ != icon)
        DestroyIcon(handle_);
    handle_ = icon;
    width_ = width;
    height_ = height;
}

// Hands the icon to the caller, who must destroy it; the destructor then finds nothing to free.
HICON TIcon::ReleaseHandle() {
    HICON h = handle_;
    handle_ = nullptr;
    return h;
}

bool TIcon::LoadFromResourceName(HINSTANCE module, const char* name) {
    HICON icon = static_cast<HICON>(LoadImageA(module, name, IMAGE_ICON, 32, 32, 0));
    if (!icon)
        return false;
    SetHandle(icon, 32, 32);
    return true;
}

bool TIcon::LoadFromResourceID(HINSTANCE module, int id) {
    // The macro packs the number into a name pointer, which the system tells apart from a real
    // string.
    return LoadFromResourceName(module, MAKEINTRESOURCEA(id));
}

namespace {

// Selects an object for the scope of one drawing call.
class Selected {
public:
    Selected(HDC dc, HGDIOBJ obj) : dc_(dc), old_(SelectObject(dc, obj)) {}
    // Puts the old object back, because GDI can't properly delete one that is still selected and
    // the pen, brush or font may replace its handle later.
    ~Selected() {
        if (old_)
            SelectObject(dc_, old_);
    }
    // A copy would restore the old object a second time.
    Selected(const Selected&) = delete;
    Selected& operator=(const Selected&) = delete;

private:
    HDC dc_;
    HGDIOBJ old_;
};

} // namespace

void TCanvas::FillRect(const RECT& r) {
    if (Handle && !Brush.Clear)
        ::FillRect(Handle, &r, Brush.Handle());
}

void TCanvas::FrameRect(const RECT& r) {
    if (Handle && !Brush.Clear)
        ::FrameRect(Handle, &r, Brush.Handle());
}

void TCanvas::Rectangle(int left, int top, int right, int bottom) {
    if (!Handle)
        return;
    Selected p(Handle, Pen.Handle()), b(Handle, Brush.Handle());
    ::Rectangle(Handle, left, top, right, bottom);
}

void TCanvas::MoveTo(int x, int y) {
    if (Handle)
        MoveToEx(Handle, x, y, nullptr);
}

// Draws from the position left by MoveTo or the previous LineTo, which the device context keeps;
// the end pixel itself is not drawn.
void TCanvas::LineTo(int x, int y) {
    if (!Handle)
        return;
    Selected p(Handle, Pen.Handle());
    ::LineTo(Handle, x, y);
}

void TCanvas::TextOut(int x, int y, const std::string& text) {
    if (!Handle)
        return;
    Selected f(Handle, Font.Handle());
    SetTextColor(Handle, ColorToRGB(Font.Color));
    // The mode is set on every call because it stays in the context, where an earlier TextRect may
    // have left it transparent.
    if (Brush.Clear) {
        SetBkMode(Handle, TRANSPARENT);
    } else {
        SetBkMode(Handle, OPAQUE);
        SetBkColor(Handle, ColorToRGB(Brush.Color));
    }
    TextOutA(Handle, x, y, text.c_str(), static_cast<int>(text.size()));
}

void TCanvas::TextRect(RECT r, const std::string& text, UINT format) {
    if (!Handle)
        return;
    Selected f(Handle, Font.Handle());
    SetTextColor(Handle, ColorToRGB(Font.Color));
    SetBkMode(Handle, TRANSPARENT);
    DrawTextA(Handle, text.c_str(), static_cast<int>(text.size()), &r, format);
}

SIZE TCanvas::TextExtent(const std::string& text) {
    SIZE s{0, 0};
    // Text can be measured before there is anything to draw on, through a temporary memory
    // context.
    HDC dc = Handle ? Handle : CreateCompatibleDC(nullptr);
    if (!dc)
        return s;
    {
        // The inner scope puts the old font back before the context is deleted.
        Selected f(dc, Font.Handle());
        GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &s);
    }
    if (!Handle)
        DeleteDC(dc);
    return s;
}

void TCanvas::Ellipse(int left, int top, int right, int bottom) {
    if (!Handle)
        return;
    Selected p(Handle, Pen.Handle()), b(Handle, Brush.Handle());
    ::Ellipse(Handle, left, top, right, bottom);
}

void TCanvas::RoundRect(int left, int top, int right, int bottom, int cx, int cy) {
    if (!Handle)
        return;
    Selected p(Handle, Pen.Handle()), b(Handle, Brush.Handle());
    ::RoundRect(Handle, left, top, right, bottom, cx, cy);
}

void TCanvas::Draw(int x, int y, const TIcon& icon) {
    if (Handle && !icon.Empty())
        DrawIconEx(Handle, x, y, icon.Handle(), icon.Width(), icon.Height(), 0, nullptr, DI_NORMAL);
}

void TCanvas::Draw(int x, int y, const TBitmap& bitmap) {
    // Source and target have the same size here, so nothing is scaled.
    StretchDraw(RECT{x, y, x + bitmap.Width(), y + bitmap.Height()}, bitmap);
}

void TCanvas::StretchDraw(const RECT& r, const TBitmap& bitmap) {
    if (!Handle || bitmap.Empty())
        return;
    HDC mem = CreateCompatibleDC(Handle);
    if (!mem)
        return;
    {
        // As in TextExtent, the scope releases the bitmap before its context goes, which leaves it
        // free for the next drawing.
        Selected b(mem, bitmap.Handle());
        StretchBlt(Handle, r.left, r.top, r.right - r.left, r.bottom - r.top, mem, 0, 0,
                   bitmap.Width(), bitmap.Height(), SRCCOPY);
    }
    DeleteDC(mem);
}

} // namespace vcl
