// Band regions (see region.h).
#include "region.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace winlayer {
namespace {

using Span = std::pair<int, int>; // [x0, x1)

// The spans of the band [y0, y1) of a band region.
std::vector<Span> spans_at(const std::vector<RECT>& rects, int y0, int y1) {
    // The caller takes y0 and y1 as neighbours from a list of all tops and bottoms, so a rectangle
    // covers the band wholly or not at all. The spans come out left to right because the
    // rectangles are stored that way.
    std::vector<Span> out;
    for (const RECT& r : rects)
        if (r.top <= y0 && r.bottom >= y1)
            out.emplace_back(r.left, r.right);
    return out;
}

bool inside(const std::vector<Span>& s, int x) {
    for (const Span& p : s)
        if (x >= p.first && x < p.second)
            return true;
    return false;
}

std::vector<Span> apply(const std::vector<Span>& a, const std::vector<Span>& b, int op) {
    // Cuts the row at each edge of both inputs. Between two neighbouring cuts neither input
    // changes, so testing the left end decides the whole piece. With a = [0,10) and b = [5,15) the
    // cuts are 0, 5, 10, 15; RGN_XOR keeps [0,5) and [10,15), RGN_AND keeps [5,10).
    std::vector<int> xs;
    for (const auto* s : {&a, &b})
        for (const Span& p : *s) {
            xs.push_back(p.first);
            xs.push_back(p.second);
        }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    std::vector<Span> out;
    for (size_t i = 0; i + 1 < xs.size(); ++i) {
        const bool ia = inside(a, xs[i]), ib = inside(b, xs[i]);
        bool in = false;
        switch (op) {
        case RGN_AND:
            in = ia && ib;
            break;
        case RGN_OR:
            in = ia || ib;
            break;
        case RGN_XOR:
            in = ia != ib;
            break;
        // RGN_DIFF, and also any value not listed above.
        default:
            in = ia && !ib;
        }
        if (!in)
            continue;
        // Joins pieces that touch, which keeps one form per area: RGN_OR of the example yields the
        // single span [0,15), not three.
        if (!out.empty() && out.back().second == xs[i])
            out.back().second = xs[i + 1];
        else
            out.emplace_back(xs[i], xs[i + 1]);
    }
    return out;
}

// Appends a band, merging it into the band above when the spans match and touch.
void push_band(std::vector<RECT>& rects, size_t& last_band, int y0, int y1,
               const std::vector<Span>& spans) {
    if (spans.empty())
        return;
    // last_band is the index of the newest band's first rectangle. SIZE_MAX, the callers' starting
    // value, fails the first test and means no band yet. After an empty stretch the bottom no
    // longer equals y0, so bands are not merged across a gap.
    if (last_band < rects.size() && rects[last_band].bottom == y0 &&
        rects.size() - last_band == spans.size()) {
        bool same = true;
        for (size_t i = 0; i < spans.size() && same; ++i)
            same = rects[last_band + i].left == spans[i].first &&
                   rects[last_band + i].right == spans[i].second;
        if (same) {
            for (size_t i = last_band; i < rects.size(); ++i)
                rects[i].bottom = y1;
            return;
        }
    }
    last_band = rects.size();
    for (const Span& s : spans)
        rects.push_back(RECT{s.first, y0, s.second, y1});
}

} // namespace

Region Region::rect(int left, int top, int right, int bottom) {
    Region r;
    if (left > right)
        std::swap(left, right);
    if (top > bottom)
        std::swap(top, bottom);
    // Swapped corners are put in order, and a rectangle without width or height gives the empty
    // region, so no empty rectangle is stored.
    if (left < right && top < bottom)
        r.rects_.push_back(RECT{left, top, right, bottom});
    return r;
}

Region Region::round_rect(int left, int top, int right, int bottom, int ew, int eh) {
    if (left > right)
        std::swap(left, right);
    if (top > bottom)
        std::swap(top, bottom);
    const int w = right - left, h = bottom - top;
    // Relies on the swaps above: clamp needs an upper bound that is not below zero.
    ew = std::clamp(std::abs(ew), 0, w);
    eh = std::clamp(std::abs(eh), 0, h);
    if (ew < 2 || eh < 2 || w <= 0 || h <= 0)
        return rect(left, top, right, bottom);
    Region r;
    size_t last_band = SIZE_MAX;
    const double rx = ew / 2.0, ry = eh / 2.0;
    // Rows within the corner ellipses' half height narrow; the middle rows are whole.
    const int corner_rows = eh / 2;
    for (int y = 0; y < h; ++y) {
        int inset = 0;
        // Counts rows from the nearer of the top and bottom edges, which makes the two ends mirror
        // each other; -1 marks the straight middle.
        const int from_edge = y < corner_rows ? y : (h - 1 - y < corner_rows ? h - 1 - y : -1);
        if (from_edge >= 0) {
            // Measures at the row's centre. For a 10 x 10 circle row 0 has dy = 4.5 and half =
            // 2.18, so the inset rounds to 3 and the row covers [3,7).
            const double dy = ry - (from_edge + 0.5);
            const double half = rx * std::sqrt(std::max(0.0, 1.0 - (dy * dy) / (ry * ry)));
            inset = static_cast<int>(std::lround(rx - half));
        }
        if (2 * inset >= w)
            continue;
        if (from_edge < 0) {
            // The straight middle: one band.
            const int y_end = h - corner_rows;
            push_band(r.rects_, last_band, top + y, top + y_end, {{left, right}});
            // The loop's own increment then lands on the first row of the lower corners.
            y = y_end - 1;
            continue;
        }
        push_band(r.rects_, last_band, top + y, top + y + 1, {{left + inset, right - inset}});
    }
    return r;
}

// Cuts both regions at all their tops and bottoms and combines them band by band. RGN_OR of
// {0,0,10,10} and {5,5,15,15} gives the bands 0-5, 5-10 and 10-15 with the spans [0,10), [0,15)
// and [5,15). Two empty inputs leave no cuts and give the empty region.
Region Region::combine(const Region& a, const Region& b, int op) {
    std::vector<int> ys;
    for (const Region* g : {&a, &b})
        for (const RECT& r : g->rects_) {
            ys.push_back(r.top);
            ys.push_back(r.bottom);
        }
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    Region out;
    size_t last_band = SIZE_MAX;
    for (size_t i = 0; i + 1 < ys.size(); ++i)
        push_band(
            out.rects_, last_band, ys[i], ys[i + 1],
            apply(spans_at(a.rects_, ys[i], ys[i + 1]), spans_at(b.rects_, ys[i], ys[i + 1]), op));
    return out;
}

int Region::kind() const {
    if (rects_.empty())
        return NULLREGION;
    // Counting is enough because a plain rectangular area is held as one rectangle.
    return rects_.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

RECT Region::box() const {
    if (rects_.empty())
        return RECT{0, 0, 0, 0};
    RECT b = rects_.front();
    for (const RECT& r : rects_) {
        b.left = std::min(b.left, r.left);
        b.top = std::min(b.top, r.top);
        b.right = std::max(b.right, r.right);
        b.bottom = std::max(b.bottom, r.bottom);
    }
    return b;
}

bool Region::contains(int x, int y) const {
    for (const RECT& r : rects_)
        if (x >= r.left && x < r.right && y >= r.top && y < r.bottom)
            return true;
    return false;
}

void Region::offset(int dx, int dy) {
    // Coordinates saturate instead of wrapping, so a far offset keeps the shape's order.
    auto move = [](LONG& v, int d) {
        const int64_t n = static_cast<int64_t>(v) + d;
        // Half the 32-bit range keeps differences in range too: the widest, 1073741823 -
        // (-1073741824), is just INT32_MAX.
        v = static_cast<LONG>(std::clamp<int64_t>(n, INT32_MIN / 2, INT32_MAX / 2));
    };
    for (RECT& r : rects_) {
        move(r.left, dx);
        move(r.right, dx);
        move(r.top, dy);
        move(r.bottom, dy);
    }
}

// Comparing the lists in order is enough only while equal areas have one form, so code that builds
// rects_ must keep the bands merged.
bool Region::operator==(const Region& o) const {
    if (rects_.size() != o.rects_.size())
        return false;
    for (size_t i = 0; i < rects_.size(); ++i)
        if (rects_[i].left != o.rects_[i].left || rects_[i].top != o.rects_[i].top ||
            rects_[i].right != o.rects_[i].right || rects_[i].bottom != o.rects_[i].bottom)
            return false;
    return true;
}

} // namespace winlayer
