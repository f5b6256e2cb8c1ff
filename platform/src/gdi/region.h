// Regions as bands of rectangles: every rectangle of a band spans the band's rows, bands are
// sorted top to bottom and rectangles left to right, none overlapping, so equal areas have one
// form and huge coordinates cost nothing. Right and bottom edges are excluded, as in GDI.
#pragma once

#include "platform/win32.h"

#include <vector>

namespace winlayer {

class Region {
public:
    Region() = default;
    static Region rect(int left, int top, int right, int bottom);
    // The pixels of a rectangle with corners of ellipses `ew` x `eh` (an ellipse when they are
    // the rectangle's size), as CreateRoundRectRgn and CreateEllipticRgn cover them.
    static Region round_rect(int left, int top, int right, int bottom, int ew, int eh);

    // RGN_AND 1, RGN_OR 2, RGN_XOR 3, RGN_DIFF 4 (RGN_COPY is the caller's).
    static Region combine(const Region& a, const Region& b, int op);

    bool empty() const { return rects_.empty(); }
    // NULLREGION 1, SIMPLEREGION 2, COMPLEXREGION 3.
    int kind() const;
    RECT box() const;
    bool contains(int x, int y) const;
    void offset(int dx, int dy);
    const std::vector<RECT>& rects() const { return rects_; }
    bool operator==(const Region& o) const;

private:
    std::vector<RECT> rects_;
};

} // namespace winlayer
