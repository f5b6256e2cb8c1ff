// TImage.
#include "vcl/ExtCtrls.h"

namespace vcl {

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
    const int x = Center ? (Width() - Picture.Width()) / 2 : 0;
    const int y = Center ? (Height() - Picture.Height()) / 2 : 0;
    Canvas.Draw(x, y, Picture);
}

} // namespace vcl
