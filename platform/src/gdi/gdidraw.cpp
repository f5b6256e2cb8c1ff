// Lines, shapes, fills, raster operations and pixels on DCs (see gdi.h). Everything is painted
// pixel by pixel through a Painter, so the results follow GDI's pixel rules exactly.
#include "display/display.h"
#include "gdidraw.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace winlayer {

COLORREF from_argb(uint32_t argb) {
    uint32_t a = argb >> 24, r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
    if (a && a != 255) {
        r = r * 255 / a;
        g = g * 255 / a;
        b = b * 255 / a;
    }
    return RGB(r, g, b);
}

bool brush_color(HBRUSH brush, COLORREF& out) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(brush);
    if (v >= 1 && v <= 31) { // COLOR_* + 1
        out = GetSysColor(static_cast<int>(v - 1));
        return true;
    }
    GdiObject* b = gdi_lookup(brush, {GdiKind::Brush});
    if (!b)
        throw GdiFail{ERROR_INVALID_HANDLE};
    out = b->brush.color;
    return !b->brush.null;
}

Target dc_target(GdiObject& dc) {
    Target t;
    if (dc.surface) {
        Surface& s = *dc.surface;
        t.px = s.pixels;
        t.width = s.width;
        t.height = s.height;
        t.origin = POINT{dc.area.left, dc.area.top};
        t.limit = dc.area;
    } else if (dc.bitmap && !dc.screen) {
        Pixels& p = dc.bitmap->pixels;
        t.px = reinterpret_cast<uint32_t*>(p.argb.data());
        t.width = p.width;
        t.height = p.height;
        t.limit = RECT{0, 0, p.width, p.height};
    }
    t.limit.left = std::max<LONG>(t.limit.left, 0);
    t.limit.top = std::max<LONG>(t.limit.top, 0);
    t.limit.right = std::min<LONG>(t.limit.right, t.width);
    t.limit.bottom = std::min<LONG>(t.limit.bottom, t.height);
    return t;
}

uint32_t apply_rop2(uint32_t dst, uint32_t pen, int rop2) {
    switch (rop2) {
    case R2_BLACK:
        return 0xFF000000u;
    case R2_WHITE:
        return 0xFFFFFFFFu;
    case R2_NOT:
        return 0xFF000000u | (~dst & 0xFFFFFFu);
    case R2_XORPEN:
        return 0xFF000000u | ((dst ^ pen) & 0xFFFFFFu);
    default:
        return pen;
    }
}

Painter::Painter(GdiObject& dc) : dc_(dc), t_(dc_target(dc)) {
    if (!t_.px)
        return;
    clip_ = Region::rect(t_.limit.left, t_.limit.top, t_.limit.right, t_.limit.bottom);
    if (dc.state.has_clip) {
        Region c = dc.state.clip;
        c.offset(t_.origin.x, t_.origin.y);
        clip_ = Region::combine(clip_, c, RGN_AND);
    }
}

Painter::~Painter() {
    if (touched_ && dc_.surface)
        surface_touched(dc_);
}

void Painter::plot(int x, int y, COLORREF c, int rop2) {
    const POINT p = to_pixels(x, y);
    if (!t_.px || !clip_.contains(p.x, p.y))
        return;
    uint32_t& d = t_.px[size_t(p.y) * t_.width + p.x];
    d = apply_rop2(d, to_argb(c), rop2);
    touched_ = true;
}

void Painter::fill(const Region& logical, COLORREF c, int rop2) {
    if (!t_.px)
        return;
    Region r = logical;
    r.offset(dx(0) + t_.origin.x, dy(0) + t_.origin.y);
    r = Region::combine(r, clip_, RGN_AND);
    const uint32_t pen = to_argb(c);
    for (const RECT& b : r.rects())
        for (int y = b.top; y < b.bottom; ++y) {
            uint32_t* row = t_.px + size_t(y) * t_.width;
            for (int x = b.left; x < b.right; ++x)
                row[x] = apply_rop2(row[x], pen, rop2);
        }
    touched_ = touched_ || !r.empty();
}

void Painter::blend(int x, int y, int w, int h, const uint8_t* alpha, int stride, COLORREF c) {
    if (!t_.px)
        return;
    const POINT o = to_pixels(x, y);
    const uint32_t cr = GetRValue(c), cg = GetGValue(c), cb = GetBValue(c);
    const RECT box = clip_.box();
    for (int row = 0; row < h; ++row) {
        const int py = o.y + row;
        if (py < box.top || py >= box.bottom)
            continue;
        for (int col = 0; col < w; ++col) {
            const uint32_t a = alpha[size_t(row) * stride + col];
            const int px = o.x + col;
            if (!a || !clip_.contains(px, py))
                continue;
            uint32_t& d = t_.px[size_t(py) * t_.width + px];
            auto mix = [&](uint32_t s, int shift) {
                const uint32_t dv = (d >> shift) & 0xFF;
                return ((s * a + dv * (255 - a) + 127) / 255) << shift;
            };
            d = 0xFF000000u | mix(cr, 16) | mix(cg, 8) | mix(cb, 0);
            touched_ = true;
        }
    }
}

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

GdiObject& pen_of(GdiObject& dc) {
    return *dc.state.pen;
}

// Is the n-th pixel of a line drawn by this pen style?
bool dash_on(int style, int n) {
    switch (style) {
    case PS_DASH:
        return n % 24 < 18;
    case PS_DOT:
        return n % 6 < 3;
    default:
        return true;
    }
}

// A line from (x0,y0) to (x1,y1) without its last pixel.
void line(Painter& p, GdiObject& dc, int x0, int y0, int x1, int y1) {
    const PenInfo& pen = pen_of(dc).pen;
    if (pen.style == PS_NULL)
        return;
    const int w = pen.width;
    const int adx = std::abs(x1 - x0), ady = std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int err = adx - ady, x = x0, y = y0, n = 0;
    const int steps = std::max(adx, ady);
    if (steps > 1 << 16) { // huge coordinates: nothing that far can be on any target
        Region band = Region::rect(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1) + 1,
                                   std::max(y0, y1) + 1);
        if (adx == 0 || ady == 0)
            p.fill(band, pen.color, dc.state.rop2);
        return;
    }
    for (int i = 0; i < steps; ++i, ++n) {
        if (dash_on(pen.style, n)) {
            if (w == 1)
                p.plot(x, y, pen.color, dc.state.rop2);
            else
                p.fill(Region::rect(x - w / 2, y - w / 2, x - w / 2 + w, y - w / 2 + w), pen.color,
                       dc.state.rop2);
        }
        const int e2 = 2 * err;
        if (e2 > -ady) {
            err -= ady;
            x += sx;
        }
        if (e2 < adx) {
            err += adx;
            y += sy;
        }
    }
}

// The outline and inside of a closed shape: `outer` covers the shape, the pen draws what
// `outer` has beyond `inner`, the brush fills `inner`.
void shape(GdiObject& dc, const Region& outer, const Region& inner) {
    Painter p(dc);
    COLORREF brush = 0;
    if (dc.state.brush && brush_color(reinterpret_cast<HBRUSH>(dc.state.brush), brush))
        p.fill(inner, brush, dc.state.rop2);
    const PenInfo& pen = pen_of(dc).pen;
    if (pen.style != PS_NULL)
        p.fill(Region::combine(outer, inner, RGN_DIFF), pen.color, dc.state.rop2);
}

void norm(int& a, int& b) {
    if (a > b)
        std::swap(a, b);
}

uint32_t blt_op(uint32_t d, uint32_t s, DWORD rop, uint32_t pattern) {
    auto rgb = [](uint32_t v) { return 0xFF000000u | (v & 0xFFFFFFu); };
    switch (rop) {
    case SRCCOPY:
        return s;
    case SRCAND:
        return rgb(d & s);
    case SRCINVERT:
        return rgb(d ^ s);
    case SRCPAINT:
        return rgb(d | s);
    case DSTINVERT:
        return rgb(~d);
    case BLACKNESS:
        return 0xFF000000u;
    case WHITENESS:
        return 0xFFFFFFFFu;
    default: // PATCOPY
        return pattern;
    }
}

bool needs_source(DWORD rop) {
    return rop == SRCCOPY || rop == SRCAND || rop == SRCINVERT || rop == SRCPAINT;
}

BOOL stretch(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh,
             DWORD rop) {
    Lock lock(gdi_objects().mu);
    GdiObject* d = gdi_lookup(dst, {GdiKind::Dc});
    if (!d)
        throw GdiFail{ERROR_INVALID_HANDLE};
    if (rop != SRCCOPY && rop != SRCAND && rop != SRCINVERT && rop != SRCPAINT &&
        rop != DSTINVERT && rop != BLACKNESS && rop != WHITENESS && rop != PATCOPY)
        throw GdiFail{ERROR_INVALID_PARAMETER};
    Target from;
    POINT src_org{0, 0};
    if (needs_source(rop)) {
        GdiObject* s = gdi_lookup(src, {GdiKind::Dc});
        if (!s)
            throw GdiFail{ERROR_INVALID_HANDLE};
        from = dc_target(*s);
        src_org = POINT{from.origin.x + s->state.viewport.x, from.origin.y + s->state.viewport.y};
        if (!from.px)
            return TRUE;
    }
    if (w == 0 || h == 0 || (needs_source(rop) && (sw == 0 || sh == 0)))
        return TRUE;
    // Negative extents mirror: a destination of -w starts at x-w+1... as GDI, x is one edge.
    const bool mirror_x = (w < 0) != (sw < 0), mirror_y = (h < 0) != (sh < 0);
    int dl = x, dr = x + w;
    norm(dl, dr);
    int dt = y, db = y + h;
    norm(dt, db);
    int sl = sx, sr = sx + sw;
    norm(sl, sr);
    int st = sy, sb = sy + sh;
    norm(st, sb);
    const int dw = dr - dl, dh = db - dt, sww = sr - sl, shh = sb - st;
    if (dw > kMaxImageSide * 4 || dh > kMaxImageSide * 4)
        throw GdiFail{ERROR_INVALID_PARAMETER};
    Painter p(*d);
    if (!p.ok())
        return TRUE;
    COLORREF pat_colour = 0;
    if (rop == PATCOPY && d->state.brush &&
        !brush_color(reinterpret_cast<HBRUSH>(d->state.brush), pat_colour))
        return TRUE;
    const uint32_t pattern = to_argb(pat_colour);
    Target& t = p.target();
    bool any = false;
    for (int row = 0; row < dh; ++row)
        for (int col = 0; col < dw; ++col) {
            const POINT at = p.to_pixels(dl + col, dt + row);
            if (!p.clip().contains(at.x, at.y))
                continue;
            uint32_t s = 0;
            if (from.px) {
                int fc = needs_source(rop) ? col * sww / dw : 0;
                int fr = needs_source(rop) ? row * shh / dh : 0;
                if (mirror_x)
                    fc = sww - 1 - fc;
                if (mirror_y)
                    fr = shh - 1 - fr;
                const int fx = src_org.x + sl + fc, fy = src_org.y + st + fr;
                if (fx < 0 || fy < 0 || fx >= from.width || fy >= from.height)
                    continue;
                s = from.px[size_t(fy) * from.width + fx];
            }
            uint32_t& dpx = t.px[size_t(at.y) * t.width + at.x];
            dpx = blt_op(dpx, s, rop, pattern);
            any = true;
        }
    if (any && d->surface)
        surface_touched(*d);
    return TRUE;
}

} // namespace
} // namespace winlayer

using namespace winlayer;
using Lock = std::lock_guard<std::recursive_mutex>;

WL_API BOOL WINAPI MoveToEx(HDC dc, int x, int y, LPPOINT previous) {
    return with_dc<BOOL>(dc, FALSE, [&](GdiObject& d) {
        if (previous)
            *previous = d.state.pos;
        d.state.pos = POINT{x, y};
        return TRUE;
    });
}

WL_API BOOL WINAPI LineTo(HDC dc, int x, int y) {
    return with_dc<BOOL>(dc, FALSE, [&](GdiObject& d) {
        Painter p(d);
        line(p, d, d.state.pos.x, d.state.pos.y, x, y);
        d.state.pos = POINT{x, y};
        return TRUE;
    });
}

WL_API BOOL WINAPI Polyline(HDC dc, const POINT* points, int count) {
    return with_dc<BOOL>(dc, FALSE, [&](GdiObject& d) {
        if (!points || count < 2)
            throw GdiFail{ERROR_INVALID_PARAMETER};
        Painter p(d);
        for (int i = 0; i + 1 < count; ++i)
            line(p, d, points[i].x, points[i].y, points[i + 1].x, points[i + 1].y);
        return TRUE;
    });
}

WL_API BOOL WINAPI Rectangle(HDC dc, int l, int t, int r, int b) {
    return with_dc<BOOL>(dc, FALSE, [&](GdiObject& d) {
        norm(l, r);
        norm(t, b);
        const PenInfo& pen = pen_of(d).pen;
        if (pen.style == PS_NULL) { // the inside only, one pixel smaller
            const Region in = Region::rect(l, t, r - 1, b - 1);
            shape(d, in, in);
            return TRUE;
        }
        const int w = pen.width;
        shape(d, Region::rect(l, t, r, b), Region::rect(l + w, t + w, r - w, b - w));
        return TRUE;
    });
}

WL_API BOOL WINAPI RoundRect(HDC dc, int l, int t, int r, int b, int ew, int eh) {
    return with_dc<BOOL>(dc, FALSE, [&](GdiObject& d) {
        norm(l, r);
        norm(t, b);
        if (pen_of(d).pen.style == PS_NULL) {
            const Region in = Region::round_rect(l, t, r - 1, b - 1, ew, eh);
            shape(d, in, in);
            return TRUE;
        }
        const int w = pen_of(d).pen.width;
        shape(d, Region::round_rect(l, t, r, b, ew, eh),
              Region::round_rect(l + w, t + w, r - w, b - w, ew - 2 * w, eh - 2 * w));
        return TRUE;
    });
}

WL_API BOOL WINAPI Ellipse(HDC dc, int l, int t, int r, int b) {
    norm(l, r);
    norm(t, b);
    return RoundRect(dc, l, t, r, b, r - l, b - t);
}

WL_API int WINAPI FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    return with_dc<int>(dc, 0, [&](GdiObject& d) {
        if (!rect)
            throw GdiFail{ERROR_INVALID_PARAMETER};
        COLORREF c = 0;
        if (!brush_color(brush, c))
            return 1;
        Painter p(d);
        p.fill(Region::rect(rect->left, rect->top, rect->right, rect->bottom), c, R2_COPYPEN);
        return 1;
    });
}

WL_API BOOL WINAPI FillRgn(HDC dc, HRGN region, HBRUSH brush) {
    return with_dc<BOOL>(dc, FALSE, [&](GdiObject& d) {
        GdiObject* r = gdi_lookup(region, {GdiKind::Region});
        if (!r)
            throw GdiFail{ERROR_INVALID_HANDLE};
        COLORREF c = 0;
        if (brush_color(brush, c)) {
            Painter p(d);
            p.fill(r->region, c, R2_COPYPEN);
        }
        return TRUE;
    });
}

WL_API int WINAPI FrameRect(HDC dc, const RECT* rect, HBRUSH brush) {
    return with_dc<int>(dc, 0, [&](GdiObject& d) {
        if (!rect)
            throw GdiFail{ERROR_INVALID_PARAMETER};
        COLORREF c = 0;
        if (!brush_color(brush, c))
            return 1;
        const Region outer = Region::rect(rect->left, rect->top, rect->right, rect->bottom);
        const Region inner =
            Region::rect(rect->left + 1, rect->top + 1, rect->right - 1, rect->bottom - 1);
        Painter p(d);
        p.fill(Region::combine(outer, inner, RGN_DIFF), c, R2_COPYPEN);
        return 1;
    });
}

WL_API BOOL WINAPI DrawFocusRect(HDC dc, const RECT* rect) {
    return with_dc<BOOL>(dc, FALSE, [&](GdiObject& d) {
        if (!rect)
            throw GdiFail{ERROR_INVALID_PARAMETER};
        Painter p(d);
        const int l = rect->left, t = rect->top, r = rect->right - 1, b = rect->bottom - 1;
        if (r < l || b < t)
            return TRUE;
        // Every other pixel of the border, inverted: drawing it twice restores the pixels.
        auto dot = [&](int x, int y) {
            if ((x - l + y - t) % 2 == 0)
                p.plot(x, y, RGB(255, 255, 255), R2_XORPEN);
        };
        for (int x = l; x <= r; ++x) {
            dot(x, t);
            if (b != t)
                dot(x, b);
        }
        for (int y = t + 1; y < b; ++y) {
            dot(l, y);
            if (r != l)
                dot(r, y);
        }
        return TRUE;
    });
}

WL_API BOOL WINAPI DrawEdge(HDC dc, LPRECT rect, UINT edge, UINT flags) {
    return with_dc<BOOL>(dc, FALSE, [&](GdiObject& d) {
        if (!rect)
            throw GdiFail{ERROR_INVALID_PARAMETER};
        Painter p(d);
        RECT r = *rect;
        // Outer ring, then inner ring: (top-left colour, bottom-right colour).
        struct Ring {
            UINT raised, sunken;
            int raised_tl, raised_br, sunken_tl, sunken_br;
        };
        const Ring rings[2] = {{BDR_RAISEDOUTER, BDR_SUNKENOUTER, COLOR_3DLIGHT, COLOR_3DDKSHADOW,
                                COLOR_BTNSHADOW, COLOR_BTNHIGHLIGHT},
                               {BDR_RAISEDINNER, BDR_SUNKENINNER, COLOR_BTNHIGHLIGHT,
                                COLOR_BTNSHADOW, COLOR_3DDKSHADOW, COLOR_3DLIGHT}};
        for (const Ring& ring : rings) {
            if (!(edge & (ring.raised | ring.sunken)))
                continue;
            const bool raised = edge & ring.raised;
            const COLORREF tl = GetSysColor(raised ? ring.raised_tl : ring.sunken_tl);
            const COLORREF br = GetSysColor(raised ? ring.raised_br : ring.sunken_br);
            if (flags & BF_TOP)
                p.fill(Region::rect(r.left, r.top, r.right, r.top + 1), tl, R2_COPYPEN);
            if (flags & BF_LEFT)
                p.fill(Region::rect(r.left, r.top, r.left + 1, r.bottom), tl, R2_COPYPEN);
            if (flags & BF_BOTTOM)
                p.fill(Region::rect(r.left, r.bottom - 1, r.right, r.bottom), br, R2_COPYPEN);
            if (flags & BF_RIGHT)
                p.fill(Region::rect(r.right - 1, r.top, r.right, r.bottom), br, R2_COPYPEN);
            if (flags & BF_LEFT)
                r.left++;
            if (flags & BF_TOP)
                r.top++;
            if (flags & BF_RIGHT)
                r.right--;
            if (flags & BF_BOTTOM)
                r.bottom--;
        }
        if (flags & BF_ADJUST)
            *rect = r;
        return TRUE;
    });
}

WL_API BOOL WINAPI PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop) {
    return gdi_run<BOOL>(FALSE, [&] {
        if (needs_source(rop))
            throw GdiFail{ERROR_INVALID_PARAMETER};
        return stretch(dc, x, y, width, height, nullptr, 0, 0, width, height, rop);
    });
}

WL_API BOOL WINAPI BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy,
                          DWORD rop) {
    return gdi_run<BOOL>(
        FALSE, [&] { return stretch(dst, x, y, width, height, src, sx, sy, width, height, rop); });
}

WL_API BOOL WINAPI StretchBlt(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy,
                              int swidth, int sheight, DWORD rop) {
    return gdi_run<BOOL>(FALSE, [&] {
        return stretch(dst, x, y, width, height, src, sx, sy, swidth, sheight, rop);
    });
}

WL_API COLORREF WINAPI GetPixel(HDC dc, int x, int y) {
    return with_dc<COLORREF>(dc, CLR_INVALID, [&](GdiObject& d) -> COLORREF {
        Target t = dc_target(d);
        const int px = x + d.state.viewport.x + t.origin.x,
                  py = y + d.state.viewport.y + t.origin.y;
        if (!t.px || px < t.limit.left || py < t.limit.top || px >= t.limit.right ||
            py >= t.limit.bottom)
            return CLR_INVALID;
        return from_argb(t.px[size_t(py) * t.width + px]);
    });
}

WL_API COLORREF WINAPI SetPixel(HDC dc, int x, int y, COLORREF color) {
    return with_dc<COLORREF>(dc, CLR_INVALID, [&](GdiObject& d) -> COLORREF {
        if (d.bitmap == gdi_objects().stock_bitmap && !d.surface)
            return CLR_INVALID;
        Painter p(d);
        const POINT at = p.to_pixels(x, y);
        if (!p.ok() || !p.clip().contains(at.x, at.y))
            return CLR_INVALID;
        p.plot(x, y, color, R2_COPYPEN);
        return color & 0xFFFFFF;
    });
}

WL_API BOOL WINAPI DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height, UINT, HBRUSH,
                              UINT) {
    return with_dc<BOOL>(dc, FALSE, [&](GdiObject& d) {
        GdiObject* i = gdi_lookup(icon, {GdiKind::Icon, GdiKind::Cursor, GdiKind::Bitmap});
        if (!i)
            throw GdiFail{ERROR_INVALID_HANDLE};
        const Pixels& src = i->pixels;
        const int w = width > 0 ? width : src.width, h = height > 0 ? height : src.height;
        if (w > kMaxImageSide || h > kMaxImageSide || src.width <= 0 || src.height <= 0)
            throw GdiFail{ERROR_INVALID_PARAMETER};
        Painter p(d);
        Target& t = p.target();
        bool any = false;
        for (int row = 0; row < h; ++row)
            for (int col = 0; col < w; ++col) {
                const POINT at = p.to_pixels(x + col, y + row);
                if (!p.ok() || !p.clip().contains(at.x, at.y))
                    continue;
                const uint32_t s = src.argb[size_t(row * src.height / h) * src.width +
                                            size_t(col * src.width / w)];
                const uint32_t a = s >> 24;
                uint32_t& dp = t.px[size_t(at.y) * t.width + at.x];
                auto over = [&](int shift) {
                    const uint32_t sv = (s >> shift) & 0xFF, dv = (dp >> shift) & 0xFF;
                    return std::min<uint32_t>(255, sv + dv * (255 - a) / 255) << shift;
                };
                dp = 0xFF000000u | over(16) | over(8) | over(0);
                any = true;
            }
        if (any && d.surface)
            surface_touched(d);
        return TRUE;
    });
}

WL_API BOOL WINAPI DrawIcon(HDC dc, int x, int y, HICON icon) {
    return DrawIconEx(dc, x, y, icon, 0, 0, 0, nullptr, DI_NORMAL);
}

WL_API HBITMAP WINAPI CreateDIBSection(HDC, const BITMAPINFO* info, UINT, void** bits, HANDLE,
                                       DWORD) {
    return gdi_run<HBITMAP>(nullptr, [&] {
        if (!info || info->bmiHeader.biSize < 40 || info->bmiHeader.biBitCount != 32)
            throw GdiFail{ERROR_INVALID_PARAMETER};
        const int w = info->bmiHeader.biWidth;
        const int h = std::abs(info->bmiHeader.biHeight);
        if (w <= 0 || h <= 0 || w > kMaxImageSide || h > kMaxImageSide)
            throw GdiFail{ERROR_INVALID_PARAMETER};
        auto o = std::make_unique<GdiObject>();
        o->kind = GdiKind::Bitmap;
        o->pixels.width = w;
        o->pixels.height = h;
        o->pixels.argb.assign(size_t(w) * h, 0);
        if (bits)
            *bits = o->pixels.argb.data();
        return static_cast<HBITMAP>(gdi_add(std::move(o)));
    });
}

// ---- rectangles ----

WL_API BOOL WINAPI SetRect(LPRECT r, int left, int top, int right, int bottom) {
    if (!r)
        return FALSE;
    *r = RECT{left, top, right, bottom};
    return TRUE;
}

WL_API BOOL WINAPI SetRectEmpty(LPRECT r) {
    return SetRect(r, 0, 0, 0, 0);
}

WL_API BOOL WINAPI CopyRect(LPRECT dst, const RECT* src) {
    if (!dst || !src)
        return FALSE;
    *dst = *src;
    return TRUE;
}

WL_API BOOL WINAPI InflateRect(LPRECT r, int dx, int dy) {
    if (!r)
        return FALSE;
    r->left -= dx;
    r->right += dx;
    r->top -= dy;
    r->bottom += dy;
    return TRUE;
}

WL_API BOOL WINAPI OffsetRect(LPRECT r, int dx, int dy) {
    if (!r)
        return FALSE;
    r->left += dx;
    r->right += dx;
    r->top += dy;
    r->bottom += dy;
    return TRUE;
}

WL_API BOOL WINAPI IsRectEmpty(const RECT* r) {
    return !r || r->right <= r->left || r->bottom <= r->top;
}

WL_API BOOL WINAPI PtInRect(const RECT* r, POINT p) {
    return r && p.x >= r->left && p.x < r->right && p.y >= r->top && p.y < r->bottom;
}

WL_API BOOL WINAPI IntersectRect(LPRECT dst, const RECT* a, const RECT* b) {
    if (!dst || !a || !b)
        return FALSE;
    RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
           std::min(a->bottom, b->bottom)};
    if (IsRectEmpty(&r)) {
        *dst = RECT{0, 0, 0, 0};
        return FALSE;
    }
    *dst = r;
    return TRUE;
}

WL_API BOOL WINAPI UnionRect(LPRECT dst, const RECT* a, const RECT* b) {
    if (!dst || !a || !b)
        return FALSE;
    if (IsRectEmpty(a))
        *dst = *b;
    else if (IsRectEmpty(b))
        *dst = *a;
    else
        *dst = RECT{std::min(a->left, b->left), std::min(a->top, b->top),
                    std::max(a->right, b->right), std::max(a->bottom, b->bottom)};
    return !IsRectEmpty(dst);
}

WL_API BOOL WINAPI EqualRect(const RECT* a, const RECT* b) {
    return a && b && a->left == b->left && a->top == b->top && a->right == b->right &&
           a->bottom == b->bottom;
}
