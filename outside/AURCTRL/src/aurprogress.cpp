// The progress bar.
#include "aurctrl/Aurprogress.h"

#include "aurdraw.h"

#include <algorithm>

namespace aurctrl {

TAurProgressBar::TAurProgressBar(vcl::TComponent* owner)
    : vcl::TCustomControl(owner), BarColor(static_cast<vcl::TColor>(draw::kProgress)) {
    Color = vcl::clWhite;
}

void TAurProgressBar::SetRange(int min, int max) {
    min_ = min;
    // Raising max to at least min keeps std::clamp in SetPosition valid, since it needs its low
    // bound not above its high one.
    max_ = std::max(min, max);
    SetPosition(position_);
    Invalidate();
}

void TAurProgressBar::SetPosition(int position) {
    position = std::clamp(position, min_, max_);
    if (position == position_)
        return;
    position_ = position;
    Invalidate();
}

// Scales the position to the width inside the one pixel frame. Width 102, range 0 to 200 and
// position 50 give 100 * 50 / 200 = 25. An empty range returns 0 before the division, and the
// product is long long because it can exceed an int.
int TAurProgressBar::FilledWidth() const {
    const int inner = std::max(0, Width() - 2);
    if (max_ == min_)
        return 0;
    return static_cast<int>(static_cast<long long>(inner) * (position_ - min_) / (max_ - min_));
}

void TAurProgressBar::Paint() {
    HDC dc = Canvas.Handle;
    const RECT r{0, 0, Width(), Height()};
    draw::fill(dc, r, vcl::ColorToRGB(Color));
    draw::frame(dc, r, draw::kFrame);
    const int w = FilledWidth();
    if (w > 0)
        draw::fill(dc, RECT{1, 1, 1 + w, Height() - 1}, vcl::ColorToRGB(BarColor));
}

} // namespace aurctrl
