// The package's drawing pieces over the layer's GDI.
#include "aurdraw.h"

namespace aurctrl::draw {

// Draws the controls' flat look with plain GDI calls. The composite pieces, such as check boxes,
// arrows and expand buttons, are built from fill, frame and line. Each function creates the pens
// and brushes it needs, and puts back what it selected into the caller's device context before
// deleting its own objects.
void fill(HDC dc, const RECT& r, COLORREF c) {
    HBRUSH b = CreateSolidBrush(c);
    FillRect(dc, &r, b);
    DeleteObject(b);
}

void frame(HDC dc, const RECT& r, COLORREF c) {
    HBRUSH b = CreateSolidBrush(c);
    FrameRect(dc, &r, b);
    DeleteObject(b);
}

// LineTo leaves out the end point, so callers pass one pixel beyond the last they want: x 3 to 5
// paints 3 and 4.
void line(HDC dc, int x0, int y0, int x1, int y1, COLORREF c) {
    HPEN p = CreatePen(PS_SOLID, 1, c);
    HGDIOBJ old = SelectObject(dc, p);
    MoveToEx(dc, x0, y0, nullptr);
    LineTo(dc, x1, y1);
    SelectObject(dc, old);
    DeleteObject(p);
}

void check_box(HDC dc, int x, int y, int state, bool enabled) {
    const RECT box{x, y, x + 13, y + 13};
    fill(dc, box, enabled ? RGB(0xFF, 0xFF, 0xFF) : kFace);
    frame(dc, box, enabled ? kFrame : kDisabled);
    const COLORREF mark = enabled ? kMark : kDisabled;
    if (state == 1) { // a tick of two strokes, two pixels thick
        for (int d = 0; d < 2; ++d) {
            // The short stroke paints (3,5) and (4,6); the long one starts at (5,7) and rises to
            // (9,3). The second pass repeats both one pixel lower.
            line(dc, x + 3, y + 5 + d, x + 5, y + 7 + d, mark);
            line(dc, x + 5, y + 7 + d, x + 10, y + 2 + d, mark);
        }
    } else if (state == 2) {
        fill(dc, RECT{x + 3, y + 3, x + 10, y + 10}, enabled ? kFrame : kDisabled);
    }
}

void radio_box(HDC dc, int x, int y, bool checked, bool enabled) {
    HPEN p = CreatePen(PS_SOLID, 1, enabled ? kFrame : kDisabled);
    HBRUSH b = CreateSolidBrush(enabled ? RGB(0xFF, 0xFF, 0xFF) : kFace);
    HGDIOBJ op = SelectObject(dc, p), ob = SelectObject(dc, b);
    Ellipse(dc, x, y, x + 13, y + 13);
    // A pen or brush must be out of the device context before it is deleted.
    SelectObject(dc, op);
    SelectObject(dc, ob);
    DeleteObject(p);
    DeleteObject(b);
    if (checked) {
        const COLORREF mark = enabled ? kMark : kDisabled;
        HPEN mp = CreatePen(PS_SOLID, 1, mark);
        HBRUSH mb = CreateSolidBrush(mark);
        op = SelectObject(dc, mp);
        ob = SelectObject(dc, mb);
        Ellipse(dc, x + 4, y + 4, x + 9, y + 9);
        SelectObject(dc, op);
        SelectObject(dc, ob);
        DeleteObject(mp);
        DeleteObject(mb);
    }
}

void down_arrow(HDC dc, const RECT& r, COLORREF c) {
    const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2 - 1;
    for (int i = 0; i < 4; ++i) // rows of 7, 5, 3 and 1 pixels
        line(dc, cx - 3 + i, cy + i, cx + 4 - i, cy + i, c);
}

void expand_button(HDC dc, int cx, int cy, bool expanded) {
    const RECT box{cx - 4, cy - 4, cx + 5, cy + 5};
    fill(dc, box, RGB(0xFF, 0xFF, 0xFF));
    frame(dc, box, kFrame);
    line(dc, cx - 2, cy, cx + 3, cy, kMark);
    if (!expanded)
        line(dc, cx, cy - 2, cx, cy + 3, kMark);
}

void text(HDC dc, HFONT f, const std::string& s, RECT r, UINT format, COLORREF c) {
    if (s.empty())
        return;
    HGDIOBJ old = SelectObject(dc, f);
    const int mode = SetBkMode(dc, TRANSPARENT);
    const COLORREF colour = SetTextColor(dc, c);
    // DT_NOPREFIX draws an ampersand as itself instead of underlining the next letter.
    DrawTextA(dc, s.c_str(), static_cast<int>(s.size()), &r, format | DT_NOPREFIX);
    SetTextColor(dc, colour);
    SetBkMode(dc, mode);
    SelectObject(dc, old);
}

SIZE text_size(HFONT f, const std::string& s) {
    SIZE size{0, 0};
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, f);
    // An empty string would measure with no height, so a space stands in; the caller gets the
    // font's line height and a width of 0.
    const std::string measured = s.empty() ? std::string(" ") : s;
    GetTextExtentPoint32A(dc, measured.c_str(), static_cast<int>(measured.size()), &size);
    if (s.empty())
        size.cx = 0;
    SelectObject(dc, old);
    DeleteDC(dc);
    return size;
}

} // namespace aurctrl::draw
