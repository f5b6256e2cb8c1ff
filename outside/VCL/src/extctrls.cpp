// TImage.
#include "vcl/ExtCtrls.h"

#include <algorithm>

namespace vcl {

// Paints three simple controls: a picture, a geometric shape and a bevelled panel with a caption.
// Each Paint works from the control's present size, in coordinates that start at its own top left
// corner, and draws through Canvas. The picture comes from a module's resources, and loading it
// can resize the control and asks for a repaint.
bool TImage::LoadFromResourceName(HINSTANCE module, const char* name) {
    if (!Picture.LoadFromResourceName(module, name))
        return false;
    if (AutoSize)
        SetBounds(Left(), Top(), Picture.Width(), Picture.Height());
    Invalidate();
    return true;
}

void TImage::Paint() {
    if (Picture.Empty())
        return;
    if (Stretch) {
        Canvas.StretchDraw(RECT{0, 0, Width(), Height()}, Picture);
        return;
    }
    // A picture larger than the control gets a negative offset, so its middle stays in view: width
    // 50 and picture 80 give -15.
    const int x = Center ? (Width() - Picture.Width()) / 2 : 0;
    const int y = Center ? (Height() - Picture.Height()) / 2 : 0;
    Canvas.Draw(x, y, Picture);
}

void TShape::Paint() {
    int w = Width(), h = Height(), x = 0, y = 0;
    // These three shapes use the largest centred square: in 100 by 60 the side is 60, x is 20 and
    // y is 0.
    if (Shape == stSquare || Shape == stRoundSquare || Shape == stCircle) {
        const int side = std::min(w, h);
        x = (w - side) / 2;
        y = (h - side) / 2;
        w = h = side;
    }
    Canvas.Pen.Color = Pen.Color;
    Canvas.Pen.Width = Pen.Width;
    Canvas.Pen.Style = Pen.Style;
    Canvas.Brush.Color = Brush.Color;
    Canvas.Brush.Clear = Brush.Clear;
    // The pen lies inside the bounds, as wide as it is.
    const int inset = Pen.Width / 2;
    // With that square and a pen 3 wide, inset is 1 and the edges are 21, 1, 79 and 59.
    const int l = x + inset, t = y + inset, r = x + w - inset, b = y + h - inset;
    switch (Shape) {
    case stRectangle:
    case stSquare:
        Canvas.Rectangle(l, t, r, b);
        break;
    case stRoundRect:
    case stRoundSquare: {
        const int corner = std::min(w, h) / 4;
        Canvas.RoundRect(l, t, r, b, corner, corner);
        break;
    }
    case stEllipse:
    case stCircle:
        Canvas.Ellipse(l, t, r, b);
        break;
    }
}

void TPanel::Paint() {
    RECT r{0, 0, Width(), Height()};
    Canvas.Brush.Color = Color;
    Canvas.FillRect(r);
    if (BevelOuter != bvNone) { // one pixel: light above and left, shadow below and right
        // A lowered bevel is the raised one with its two colours swapped.
        const bool raised = BevelOuter == bvRaised;
        HBRUSH light = GetSysColorBrush(raised ? COLOR_BTNHIGHLIGHT : COLOR_BTNSHADOW);
        HBRUSH dark = GetSysColorBrush(raised ? COLOR_BTNSHADOW : COLOR_BTNHIGHLIGHT);
        const RECT top{0, 0, r.right, 1}, left{0, 0, 1, r.bottom};
        const RECT bottom{0, r.bottom - 1, r.right, r.bottom},
            right{r.right - 1, 0, r.right, r.bottom};
        ::FillRect(Canvas.Handle, &top, light);
        ::FillRect(Canvas.Handle, &left, light);
        ::FillRect(Canvas.Handle, &bottom, dark);
        ::FillRect(Canvas.Handle, &right, dark);
    }
    Canvas.TextRect(r, Caption(), DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
}

} // namespace vcl
