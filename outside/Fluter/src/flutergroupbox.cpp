// The group box.
#include "fluter/Flutergroupbox.h"

namespace fluter {

namespace {

// Measures the caption and lays out the frame around it. Painting and the client area use the same
// measurement, so children placed in that area start below the caption.
SIZE caption_size(vcl::TFont& font, const std::string& text) {
    SIZE s{0, 0};
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font.Handle());
    // A space stands in for an empty caption to get the line height; its width is then dropped.
    const std::string measured = text.empty() ? std::string(" ") : text;
    GetTextExtentPoint32A(dc, measured.c_str(), static_cast<int>(measured.size()), &s);
    if (text.empty())
        s.cx = 0;
    SelectObject(dc, old);
    DeleteDC(dc);
    return s;
}

} // namespace

TFluterGroupBox::TFluterGroupBox(vcl::TComponent* owner) : vcl::TCustomControl(owner) {
    Font.Style = vcl::fsBold;
}

RECT TFluterGroupBox::ClientArea() {
    const SIZE s = caption_size(Font, Caption());
    // A caption 16 high puts the top at 20. The maxima keep a tiny box from giving an inverted
    // rectangle.
    return RECT{6, s.cy + 4, std::max(6, Width() - 6), std::max<int>(s.cy + 4, Height() - 6)};
}

void TFluterGroupBox::Paint() {
    HDC dc = Canvas.Handle;
    const RECT all{0, 0, Width(), Height()};
    HBRUSH face = CreateSolidBrush(vcl::ColorToRGB(Color));
    FillRect(dc, &all, face);
    const SIZE s = caption_size(Font, Caption());
    const int line_y = s.cy / 2;
    HPEN pen = CreatePen(PS_SOLID, 1, vcl::ColorToRGB(FrameColor));
    HGDIOBJ old_pen = SelectObject(dc, pen);
    HGDIOBJ old_brush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    RoundRect(dc, 0, line_y, Width(), Height(), 7, 7);
    SelectObject(dc, old_brush);
    SelectObject(dc, old_pen);
    DeleteObject(pen);
    if (!Caption().empty()) {
        // Erases the frame line behind the caption, with 3 pixels spare on either side of the
        // text.
        const RECT gap{8, 0, 8 + s.cx + 6, s.cy};
        FillRect(dc, &gap, face);
        Canvas.Font.Color = Enabled() ? Font.Color : vcl::clGray;
        Canvas.TextRect(RECT{11, 0, 11 + s.cx, s.cy}, Caption(),
                        DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);
    }
    DeleteObject(face);
}

} // namespace fluter
