// Region objects and the clipping of DCs (see gdi.h).
#include "gdidraw.h"

using namespace winlayer;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// Implements region objects and the clip of a DC on top of the Region type. The creating calls put
// a Region into the shared object table, and the others look handles up under the table's lock and
// change or read the Region in place. A DC keeps its own copy of a clip, in device coordinates, so
// the calls taking logical rectangles add the viewport origin first and GetClipBox subtracts it
// again.
HRGN new_region(Region r) {
    auto o = std::make_unique<GdiObject>();
    o->kind = GdiKind::Region;
    o->region = std::move(r);
    return static_cast<HRGN>(gdi_add(std::move(o)));
}

// The lock is held while f runs, so f may edit the region through the reference but must not keep
// it.
template <class T, class F> T with_region(HRGN h, T fail, F&& f) noexcept {
    return gdi_run<T>(fail, [&]() -> T {
        Lock lock(gdi_objects().mu);
        GdiObject* r = gdi_lookup(h, {GdiKind::Region});
        if (!r)
            throw GdiFail{ERROR_INVALID_HANDLE};
        return f(r->region);
    });
}

// The DC's clip in device coordinates, or the whole plane when it has none.
Region current_clip(GdiObject& d) {
    if (d.state.has_clip)
        return d.state.clip;
    // A quarter of the integer range, about 536 million either way, leaves room to offset the
    // result without overflow.
    return Region::rect(INT32_MIN / 4, INT32_MIN / 4, INT32_MAX / 4, INT32_MAX / 4);
}

} // namespace

WL_API HRGN WINAPI CreateRectRgn(int l, int t, int r, int b) {
    return gdi_run<HRGN>(nullptr, [&] { return new_region(Region::rect(l, t, r, b)); });
}

WL_API HRGN WINAPI CreateRectRgnIndirect(const RECT* r) {
    // Checked here because the fields are read before CreateRectRgn is entered.
    if (!r) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateRectRgn(r->left, r->top, r->right, r->bottom);
}

WL_API HRGN WINAPI CreateRoundRectRgn(int l, int t, int r, int b, int w, int h) {
    return gdi_run<HRGN>(nullptr, [&] { return new_region(Region::round_rect(l, t, r, b, w, h)); });
}

WL_API HRGN WINAPI CreateEllipticRgn(int l, int t, int r, int b) {
    return gdi_run<HRGN>(nullptr, [&] {
        // An ellipse is a rounded rectangle whose corners span the full sides: a 100 by 60 box
        // gets corners of 100 by 60. The absolute values keep these sizes positive when the edges
        // come swapped.
        return new_region(Region::round_rect(l, t, r, b, std::abs(r - l), std::abs(b - t)));
    });
}

WL_API int WINAPI CombineRgn(HRGN dst, HRGN a, HRGN b, int mode) {
    return gdi_run<int>(RGN_ERROR, [&]() -> int {
        Lock lock(gdi_objects().mu);
        GdiObject* d = gdi_lookup(dst, {GdiKind::Region});
        GdiObject* ra = gdi_lookup(a, {GdiKind::Region});
        // RGN_COPY ignores b, so a stands in for it and the null check below passes even without a
        // second region.
        GdiObject* rb = mode == RGN_COPY ? ra : gdi_lookup(b, {GdiKind::Region});
        if (!d || !ra || !rb || mode < RGN_AND || mode > RGN_COPY)
            return RGN_ERROR;
        // The result is complete before it is assigned, so dst may be the same region as a or b.
        d->region = mode == RGN_COPY ? ra->region : Region::combine(ra->region, rb->region, mode);
        return d->region.kind();
    });
}

WL_API int WINAPI OffsetRgn(HRGN h, int dx, int dy) {
    return with_region<int>(h, RGN_ERROR, [&](Region& r) {
        r.offset(dx, dy);
        return r.kind();
    });
}

WL_API BOOL WINAPI PtInRegion(HRGN h, int x, int y) {
    return with_region<BOOL>(h, FALSE, [&](Region& r) { return r.contains(x, y) ? TRUE : FALSE; });
}

WL_API int WINAPI GetRgnBox(HRGN h, LPRECT out) {
    return with_region<int>(h, RGN_ERROR, [&](Region& r) {
        if (!out)
            return RGN_ERROR;
        *out = r.box();
        return r.kind();
    });
}

WL_API BOOL WINAPI EqualRgn(HRGN a, HRGN b) {
    return gdi_run<BOOL>(RGN_ERROR, [&]() -> BOOL {
        Lock lock(gdi_objects().mu);
        GdiObject* ra = gdi_lookup(a, {GdiKind::Region});
        GdiObject* rb = gdi_lookup(b, {GdiKind::Region});
        // RGN_ERROR is 0, so a bad handle reads as FALSE, the same as unequal regions.
        if (!ra || !rb)
            return RGN_ERROR;
        return ra->region == rb->region ? TRUE : FALSE;
    });
}

WL_API BOOL WINAPI SetRectRgn(HRGN h, int l, int t, int r, int b) {
    return with_region<BOOL>(h, FALSE, [&](Region& reg) {
        // The contents are replaced and the handle stays the same.
        reg = Region::rect(l, t, r, b);
        return TRUE;
    });
}

WL_API int WINAPI SelectClipRgn(HDC dc, HRGN region) {
    return with_dc<int>(dc, RGN_ERROR, [&](GdiObject& d) -> int {
        // Having no clip differs from having an empty one: has_clip false means unrestricted,
        // while an empty region with has_clip true excludes everything.
        if (!region) {
            d.state.has_clip = false;
            d.state.clip = Region();
            return SIMPLEREGION;
        }
        GdiObject* r = gdi_lookup(region, {GdiKind::Region});
        if (!r)
            return RGN_ERROR;
        d.state.clip = r->region; // a copy, in device coordinates
        d.state.has_clip = true;
        return d.state.clip.kind();
    });
}

WL_API int WINAPI IntersectClipRect(HDC dc, int l, int t, int r, int b) {
    return with_dc<int>(dc, RGN_ERROR, [&](GdiObject& d) {
        Region box = Region::rect(l, t, r, b);
        // From logical to device coordinates: with the viewport at (10, 20), the box (0, 0, 50,
        // 50) becomes (10, 20, 60, 70).
        box.offset(d.state.viewport.x, d.state.viewport.y);
        d.state.clip = Region::combine(current_clip(d), box, RGN_AND);
        d.state.has_clip = true;
        return d.state.clip.kind();
    });
}

WL_API int WINAPI ExcludeClipRect(HDC dc, int l, int t, int r, int b) {
    return with_dc<int>(dc, RGN_ERROR, [&](GdiObject& d) {
        Region box = Region::rect(l, t, r, b);
        box.offset(d.state.viewport.x, d.state.viewport.y);
        // Without an earlier clip the box is cut out of the whole plane, and the DC has a clip
        // from then on.
        d.state.clip = Region::combine(current_clip(d), box, RGN_DIFF);
        d.state.has_clip = true;
        return d.state.clip.kind();
    });
}

WL_API int WINAPI GetClipBox(HDC dc, LPRECT out) {
    return with_dc<int>(dc, RGN_ERROR, [&](GdiObject& d) -> int {
        if (!out)
            return RGN_ERROR;
        Target t = dc_target(d);
        // Subtracting the origin puts the limits into the device coordinates of the clip, so the
        // two can be intersected. The viewport comes off last, giving the caller logical
        // coordinates.
        Region all = Region::rect(t.limit.left - t.origin.x, t.limit.top - t.origin.y,
                                  t.limit.right - t.origin.x, t.limit.bottom - t.origin.y);
        if (d.state.has_clip)
            all = Region::combine(all, d.state.clip, RGN_AND);
        all.offset(-d.state.viewport.x, -d.state.viewport.y);
        *out = all.box();
        return all.kind();
    });
}
