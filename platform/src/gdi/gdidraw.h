// What the drawing files share: failures, the DC guard, where a DC's pixels are, and painting
// pixels with the DC's clipping and raster operation.
#pragma once

#include "gdiobj.h"

#include <algorithm>
#include <new>
#include <utility>

namespace winlayer {

struct GdiFail {
    DWORD code;
};

template <class T, class F> T gdi_run(T fail, F&& body) noexcept {
    try {
        return body();
    } catch (const GdiFail& f) {
        SetLastError(f.code);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
    }
    return fail;
}

// Runs `f` on the live DC under the table's lock; a handle that is not a DC fails with 6.
template <class T, class F> T with_dc(HDC dc, T fail, F&& f) noexcept {
    return gdi_run<T>(fail, [&]() -> T {
        std::lock_guard<std::recursive_mutex> lock(gdi_objects().mu);
        GdiObject* d = gdi_lookup(dc, {GdiKind::Dc});
        if (!d)
            throw GdiFail{ERROR_INVALID_HANDLE};
        return f(*d);
    });
}

GdiObject* make_dc_locked(std::unique_ptr<GdiObject> dc);
void delete_dc_locked(GdiObject* dc);

// The pixels a DC draws on: its bitmap, or its window's part of the top-level surface.
struct Target {
    uint32_t* px = nullptr; // null: nothing to draw on (the screen DC)
    int width = 0, height = 0;
    POINT origin{0, 0};     // device (0,0) in the pixels
    RECT limit{0, 0, 0, 0}; // in the pixels
};
Target dc_target(GdiObject& dc);

inline uint32_t to_argb(COLORREF c) {
    return 0xFF000000u | (uint32_t(GetRValue(c)) << 16) | (uint32_t(GetGValue(c)) << 8) |
           GetBValue(c);
}
COLORREF from_argb(uint32_t argb);

// A brush handle's colour (the system colour for COLOR_* + 1); false for a null brush.
bool brush_color(HBRUSH brush, COLORREF& out);

// Everything a drawing call paints goes through a Painter: logical coordinates in, the
// effective clip (DC clip, window limit, target bounds) applied, the raster operation done on
// the bits.
class Painter {
public:
    explicit Painter(GdiObject& dc);
    ~Painter();
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;
    bool ok() const { return t_.px != nullptr; }
    // Device coordinates of a logical point.
    int dx(int x) const { return x + dc_.state.viewport.x; }
    int dy(int y) const { return y + dc_.state.viewport.y; }
    // One pixel (logical), with raster operation rop2 (R2_*).
    void plot(int x, int y, COLORREF c, int rop2);
    // A region in logical coordinates.
    void fill(const Region& logical, COLORREF c, int rop2);
    // Coverage 0..255 over a box (logical), blended at `c` (text).
    void blend(int x, int y, int w, int h, const uint8_t* alpha, int stride, COLORREF c);
    // The clip in the target's pixel coordinates.
    const Region& clip() const { return clip_; }
    Target& target() { return t_; }
    POINT to_pixels(int x, int y) const { return POINT{dx(x) + t_.origin.x, dy(y) + t_.origin.y}; }

private:
    GdiObject& dc_;
    Target t_;
    Region clip_;
    bool touched_ = false;
};

uint32_t apply_rop2(uint32_t dst, uint32_t pen, int rop2);

} // namespace winlayer
