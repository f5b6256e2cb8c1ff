// The drawing objects' table, stock objects, pens, brushes, DCs and their state (see gdi.h).
#include "gdiobj.h"
#include "gdidraw.h"

#include <cstring>

namespace winlayer {
namespace {

// Keeps the process-wide table that owns the drawing objects and implements the calls that create,
// select, query and delete them, along with the settings a DC carries. A handle is the object's
// address and is looked up in the table, under one recursive mutex, before it is used. Bitmaps,
// pens, brushes and fonts count the DCs and saved states holding them: SelectObject, SaveDC,
// RestoreDC and DC deletion keep that count, and DeleteObject refuses while it is above zero.
// Stock objects are built together with the table and stay in it.
std::unique_ptr<GdiObject> make_stock_pen(int style, COLORREF c) {
    auto o = std::make_unique<GdiObject>();
    o->kind = GdiKind::Pen;
    o->pen = PenInfo{style, 1, c};
    o->stock = true;
    return o;
}

// The stock mark makes DeleteObject report success and leave the brush in place; GetSysColorBrush
// relies on that for the brushes it caches.
std::unique_ptr<GdiObject> make_stock_brush(bool null, COLORREF c) {
    auto o = std::make_unique<GdiObject>();
    o->kind = GdiKind::Brush;
    o->brush = BrushInfo{null, c};
    o->stock = true;
    return o;
}

// The log record starts zeroed and at most LF_FACESIZE - 1 characters are copied, so the face name
// keeps its terminator. By the LOGFONT convention a positive height is a cell height and a
// negative one an em height.
std::unique_ptr<GdiObject> make_stock_font(const char* face, int height) {
    auto o = std::make_unique<GdiObject>();
    o->kind = GdiKind::Font;
    o->font.log.lfHeight = height;
    o->font.log.lfWeight = FW_NORMAL;
    o->font.log.lfCharSet = DEFAULT_CHARSET;
    std::strncpy(o->font.log.lfFaceName, face, LF_FACESIZE - 1);
    o->stock = true;
    return o;
}

} // namespace

// Built on first use; initialization of the static runs once even when threads race for it. The
// table is not destroyed, so a call made during process exit still finds it. Stock slots not
// filled here stay null.
Objects& gdi_objects() {
    static Objects* o = [] {
        auto* t = new Objects;
        auto put = [&](std::unique_ptr<GdiObject> obj) {
            // The address is read first, because obj is empty once it has moved into the map.
            GdiObject* raw = obj.get();
            t->live.emplace(raw, std::move(obj));
            return raw;
        };
        auto stock = std::make_unique<GdiObject>();
        stock->kind = GdiKind::Bitmap;
        stock->pixels.width = stock->pixels.height = 1;
        stock->pixels.argb = {0xFF000000u};
        stock->stock = true;
        t->stock_bitmap = put(std::move(stock));
        t->stock[WHITE_BRUSH] = put(make_stock_brush(false, RGB(255, 255, 255)));
        t->stock[LTGRAY_BRUSH] = put(make_stock_brush(false, RGB(192, 192, 192)));
        t->stock[GRAY_BRUSH] = put(make_stock_brush(false, RGB(128, 128, 128)));
        t->stock[DKGRAY_BRUSH] = put(make_stock_brush(false, RGB(64, 64, 64)));
        t->stock[BLACK_BRUSH] = put(make_stock_brush(false, RGB(0, 0, 0)));
        t->stock[NULL_BRUSH] = put(make_stock_brush(true, 0));
        t->stock[WHITE_PEN] = put(make_stock_pen(PS_SOLID, RGB(255, 255, 255)));
        t->stock[BLACK_PEN] = put(make_stock_pen(PS_SOLID, RGB(0, 0, 0)));
        t->stock[NULL_PEN] = put(make_stock_pen(PS_NULL, 0));
        t->stock[SYSTEM_FONT] = put(make_stock_font("System", 16));
        t->stock[DEFAULT_GUI_FONT] = put(make_stock_font("MS Shell Dlg", -11));
        return t;
    }();
    return *o;
}

// The handle serves purely as a map key and is not dereferenced, so a null or already deleted
// handle gives null. The result may be used only while the lock is held, since another thread
// could delete the object afterwards.
GdiObject* gdi_lookup(void* handle, std::initializer_list<GdiKind> kinds) {
    auto& live = gdi_objects().live;
    auto it = live.find(handle);
    if (it == live.end())
        return nullptr;
    for (GdiKind k : kinds)
        if (it->second->kind == k)
            return it->second.get();
    return nullptr;
}

// The kind must be set beforehand, because gdi_lookup matches on it. The mutex is recursive, so a
// caller already holding it can add too.
void* gdi_add(std::unique_ptr<GdiObject> obj) {
    std::lock_guard<std::recursive_mutex> lock(gdi_objects().mu);
    void* h = obj.get();
    gdi_objects().live.emplace(h, std::move(obj));
    return h;
}

// The stock pen, brush and font go in without raising their selection counts; unuse allows for
// this by stopping at zero.
DcState default_dc_state() {
    Objects& t = gdi_objects();
    DcState s;
    s.pen = t.stock[BLACK_PEN];
    s.brush = t.stock[WHITE_BRUSH];
    s.font = t.stock[SYSTEM_FONT];
    return s;
}

// Kind and state are overwritten here, while members such as the bitmap are kept as the caller set
// them.
GdiObject* make_dc_locked(std::unique_ptr<GdiObject> dc) {
    dc->kind = GdiKind::Dc;
    dc->state = default_dc_state();
    GdiObject* raw = dc.get();
    gdi_objects().live.emplace(raw, std::move(dc));
    return raw;
}

namespace {

// The floor at zero covers the stock objects that default_dc_state put in uncounted. Reaching zero
// frees nothing; that takes a DeleteObject call.
void unuse(GdiObject* o) {
    if (o && o->selections > 0)
        o->selections--;
}

void use(GdiObject* o) {
    if (o)
        o->selections++;
}

void release_state(DcState& s) {
    unuse(s.pen);
    unuse(s.brush);
    unuse(s.font);
}

// Called on a state that was just copied, so that the copy holds its own counts on its pen, brush
// and font.
void retain_state(DcState& s) {
    use(s.pen);
    use(s.brush);
    use(s.font);
}

} // namespace

// The printer hook runs first, while the DC is still whole. Then the counts of the bitmap, the
// live state and the saved states are dropped; one left behind would make DeleteObject refuse that
// object from then on. The erase comes last because it frees o.
void delete_dc_locked(GdiObject* o) {
    if (o->printer)
        printer_dc_deleted(*o);
    if (o->bitmap && o->bitmap != gdi_objects().stock_bitmap)
        o->bitmap->selections--;
    release_state(o->state);
    for (DcState& s : o->saved)
        release_state(s);
    gdi_objects().live.erase(o);
}

} // namespace winlayer

using namespace winlayer;
using Lock = std::lock_guard<std::recursive_mutex>;

// A style outside the four listed becomes solid instead of failing, and the width is forced into 1
// to 1000, so 0 becomes 1. The color keeps its low 24 bits: 0x01123456 is stored as 0x123456.
WL_API HPEN WINAPI CreatePen(int style, int width, COLORREF color) {
    return gdi_run<HPEN>(nullptr, [&] {
        if (style != PS_SOLID && style != PS_DASH && style != PS_DOT && style != PS_NULL)
            style = PS_SOLID;
        auto o = std::make_unique<GdiObject>();
        o->kind = GdiKind::Pen;
        o->pen = PenInfo{style, std::clamp(width, 1, 1000), color & 0xFFFFFF};
        return static_cast<HPEN>(gdi_add(std::move(o)));
    });
}

WL_API HBRUSH WINAPI CreateSolidBrush(COLORREF color) {
    return gdi_run<HBRUSH>(nullptr, [&] {
        auto o = std::make_unique<GdiObject>();
        o->kind = GdiKind::Brush;
        o->brush = BrushInfo{false, color & 0xFFFFFF};
        return static_cast<HBRUSH>(gdi_add(std::move(o)));
    });
}

WL_API HGDIOBJ WINAPI GetStockObject(int index) {
    Lock lock(gdi_objects().mu);
    // The bound is the size of the stock array; an index within it that has no object also gives
    // null.
    if (index < 0 || index >= 20)
        return nullptr;
    return gdi_objects().stock[index];
}

WL_API HDC WINAPI CreateCompatibleDC(HDC) {
    return gdi_run<HDC>(nullptr, [&] {
        Lock lock(gdi_objects().mu);
        auto dc = std::make_unique<GdiObject>();
        // Shared by new DCs and left uncounted, which is why SelectObject and delete_dc_locked
        // skip this bitmap when they adjust counts.
        dc->bitmap = gdi_objects().stock_bitmap;
        return reinterpret_cast<HDC>(make_dc_locked(std::move(dc)));
    });
}

WL_API BOOL WINAPI DeleteDC(HDC dc) {
    return gdi_run<BOOL>(FALSE, [&] {
        Lock lock(gdi_objects().mu);
        GdiObject* o = gdi_lookup(dc, {GdiKind::Dc});
        if (!o)
            throw GdiFail{ERROR_INVALID_HANDLE};
        delete_dc_locked(o);
        return TRUE;
    });
}

WL_API HGDIOBJ WINAPI SelectObject(HDC dc, HGDIOBJ object) {
    return gdi_run<HGDIOBJ>(nullptr, [&]() -> HGDIOBJ {
        Lock lock(gdi_objects().mu);
        GdiObject* d = gdi_lookup(dc, {GdiKind::Dc});
        GdiObject* o = gdi_lookup(object, {GdiKind::Bitmap, GdiKind::Palette, GdiKind::Pen,
                                           GdiKind::Brush, GdiKind::Font, GdiKind::Region});
        if (!d || !o)
            throw GdiFail{ERROR_INVALID_HANDLE};
        GdiObject** slot = nullptr;
        switch (o->kind) {
        // Palettes are not counted; DeleteObject searches the table for a holder instead.
        case GdiKind::Palette: {
            GdiObject* previous = d->selected_palette;
            d->selected_palette = o;
            return previous;
        }
        // The region is copied into the clip, so it needs no count, and the value returned is a
        // region kind such as SIMPLEREGION, not a handle.
        case GdiKind::Region:
            return reinterpret_cast<HGDIOBJ>(
                static_cast<intptr_t>(SelectClipRgn(dc, static_cast<HRGN>(object))));
        case GdiKind::Bitmap: {
            if (d->screen || d->surface)
                return nullptr;
            // The old bitmap loses its count before the new one gains it, so selecting the same
            // bitmap again goes from 1 to 0 and back to 1.
            GdiObject* previous = d->bitmap;
            if (previous && previous != gdi_objects().stock_bitmap)
                previous->selections--;
            d->bitmap = o;
            if (o != gdi_objects().stock_bitmap)
                o->selections++;
            return previous;
        }
        case GdiKind::Pen:
            slot = &d->state.pen;
            break;
        case GdiKind::Brush:
            slot = &d->state.brush;
            break;
        default:
            slot = &d->state.font;
        }
        // Pens, brushes and fonts live in DcState, so SaveDC and RestoreDC cover them, and they
        // share this counted swap.
        GdiObject* previous = *slot;
        unuse(previous);
        *slot = o;
        use(o);
        return previous;
    });
}

WL_API int WINAPI GetObjectA(HANDLE object, int size, LPVOID out) {
    return gdi_run<int>(0, [&]() -> int {
        Lock lock(gdi_objects().mu);
        GdiObject* o = gdi_lookup(object, {GdiKind::Bitmap, GdiKind::Palette, GdiKind::Pen,
                                           GdiKind::Brush, GdiKind::Font});
        if (!o)
            return 0;
        // The size rule shared by the kinds: a null buffer asks for the bytes needed, and one that
        // is too small yields 0 and is left untouched.
        auto give = [&](const void* data, int n) {
            if (!out)
                return n;
            if (size < n)
                return 0;
            std::memcpy(out, data, static_cast<size_t>(n));
            return n;
        };
        switch (o->kind) {
        case GdiKind::Palette: {
            // A palette answers with its number of entries as a WORD, not with the entries.
            const WORD n = static_cast<WORD>(o->palette.size());
            return give(&n, sizeof n);
        }
        case GdiKind::Font:
            return give(&o->font.log, sizeof(LOGFONTA));
        case GdiKind::Pen: {
            // Laid out like LOGPEN, where the width is a POINT of which x alone is used.
            struct {
                UINT style;
                POINT width;
                COLORREF color;
            } lp{static_cast<UINT>(o->pen.style), {o->pen.width, 0}, o->pen.color};
            return give(&lp, sizeof lp);
        }
        case GdiKind::Brush: {
            // Laid out like LOGBRUSH; style 1 is BS_NULL and 0 is BS_SOLID.
            struct {
                UINT style;
                COLORREF color;
                ULONG_PTR hatch;
            } lb{o->brush.null ? 1u : 0u, o->brush.color, 0};
            return give(&lb, sizeof lb);
        }
        default: {
            // Pixels take 4 bytes, so a row of a bitmap 10 wide takes 40. bmBits points into the
            // object's own storage and dies with the bitmap.
            BITMAP bm{};
            bm.bmWidth = o->pixels.width;
            bm.bmHeight = o->pixels.height;
            bm.bmWidthBytes = o->pixels.width * 4;
            bm.bmPlanes = 1;
            bm.bmBitsPixel = 32;
            bm.bmBits = o->pixels.argb.data();
            return give(&bm, sizeof bm);
        }
        }
    });
}

// DCs are not among the accepted kinds; they go through DeleteDC.
WL_API BOOL WINAPI DeleteObject(HGDIOBJ object) {
    return gdi_run<BOOL>(FALSE, [&] {
        Lock lock(gdi_objects().mu);
        GdiObject* o = gdi_lookup(object, {GdiKind::Bitmap, GdiKind::Palette, GdiKind::Pen,
                                           GdiKind::Brush, GdiKind::Font, GdiKind::Region});
        if (!o)
            throw GdiFail{ERROR_INVALID_HANDLE};
        if (o->stock)
            return TRUE; // stock objects stay
        // Saved states count as well: a pen replaced after SaveDC is still held by the saved copy
        // and stays undeletable until that level is gone.
        if (o->selections > 0)
            return FALSE;
        if (o->kind == GdiKind::Palette)
            for (auto& [h, other] : gdi_objects().live)
                if (other->selected_palette == o)
                    return FALSE;
        gdi_objects().live.erase(object);
        return TRUE;
    });
}

// ---- state ----

WL_API COLORREF WINAPI SetTextColor(HDC dc, COLORREF color) {
    // Stored colors are cut to 24 bits, so a previous color can't be mistaken for the failure
    // value CLR_INVALID, 0xFFFFFFFF.
    return with_dc<COLORREF>(dc, CLR_INVALID, [&](GdiObject& d) {
        return std::exchange(d.state.text_color, color & 0xFFFFFF);
    });
}

WL_API COLORREF WINAPI SetBkColor(HDC dc, COLORREF color) {
    return with_dc<COLORREF>(dc, CLR_INVALID, [&](GdiObject& d) {
        return std::exchange(d.state.bk_color, color & 0xFFFFFF);
    });
}

WL_API int WINAPI SetBkMode(HDC dc, int mode) {
    return with_dc<int>(dc, 0, [&](GdiObject& d) {
        // The valid modes are 1 and 2, which leaves 0 free to mean failure.
        if (mode != TRANSPARENT && mode != OPAQUE)
            throw GdiFail{ERROR_INVALID_PARAMETER};
        return std::exchange(d.state.bk_mode, mode);
    });
}

WL_API int WINAPI SetROP2(HDC dc, int mode) {
    return with_dc<int>(dc, 0, [&](GdiObject& d) {
        if (mode < R2_BLACK || mode > R2_WHITE)
            throw GdiFail{ERROR_INVALID_PARAMETER};
        return std::exchange(d.state.rop2, mode);
    });
}

WL_API int WINAPI SaveDC(HDC dc) {
    return with_dc<int>(dc, 0, [&](GdiObject& d) {
        d.saved.push_back(d.state);
        retain_state(d.saved.back());
        // The new depth doubles as the level number that brings RestoreDC back to this state.
        return static_cast<int>(d.saved.size());
    });
}

WL_API BOOL WINAPI RestoreDC(HDC dc, int level) {
    return with_dc<BOOL>(dc, FALSE, [&](GdiObject& d) {
        const int depth = static_cast<int>(d.saved.size());
        // A positive level is absolute and a negative one counts back from the top: with three
        // saved states, -1 means 3 and -3 means 1. Level 0 or -4 gives 0, which is refused with
        // nothing changed.
        const int target = level < 0 ? depth + level + 1 : level;
        if (target < 1 || target > depth)
            return FALSE;
        // The saved copy's counts pass to the DC with the assignment, so that copy is neither
        // retained nor released. The copies above it are released and dropped: with depth 3 and
        // target 1, entries 1 and 2 are released and the list ends empty.
        release_state(d.state);
        d.state = d.saved[static_cast<size_t>(target - 1)];
        for (int i = target; i < depth; ++i)
            release_state(d.saved[static_cast<size_t>(i)]);
        d.saved.resize(static_cast<size_t>(target - 1));
        return TRUE;
    });
}

WL_API BOOL WINAPI SetViewportOrgEx(HDC dc, int x, int y, LPPOINT previous) {
    return with_dc<BOOL>(dc, FALSE, [&](GdiObject& d) {
        if (previous)
            *previous = d.state.viewport;
        d.state.viewport = POINT{x, y};
        return TRUE;
    });
}

WL_API BOOL WINAPI GetViewportOrgEx(HDC dc, LPPOINT out) {
    return with_dc<BOOL>(dc, FALSE, [&](GdiObject& d) {
        if (!out)
            return FALSE;
        *out = d.state.viewport;
        return TRUE;
    });
}

WL_API int WINAPI GetDeviceCaps(HDC dc, int index) {
    return with_dc<int>(dc, 0, [&](GdiObject& d) {
        // A printer DC is asked first; an index it declines falls through to the shared answers.
        if (int value = 0; d.printer && printer_device_caps(index, value))
            return value;
        switch (index) {
        case BITSPIXEL:
            return 32;
        case PLANES:
            return 1;
        case NUMCOLORS:
            return -1;
        case LOGPIXELSX:
        case LOGPIXELSY:
            return 96;
        case HORZRES:
            // A memory DC reports the size of its bitmap, so a fresh one answers 1, while screen
            // and window DCs report the screen.
            return d.bitmap && !d.screen && !d.surface ? d.bitmap->pixels.width
                                                       : GetSystemMetrics(SM_CXSCREEN);
        case VERTRES:
            return d.bitmap && !d.screen && !d.surface ? d.bitmap->pixels.height
                                                       : GetSystemMetrics(SM_CYSCREEN);
        default:
            return 0;
        }
    });
}

WL_API DWORD WINAPI GetSysColor(int index) {
    static const COLORREF kColors[] = {
        RGB(200, 200, 200), RGB(58, 110, 165),  RGB(10, 36, 106),   RGB(128, 128, 128),
        RGB(212, 208, 200), RGB(255, 255, 255), RGB(0, 0, 0),       RGB(0, 0, 0),
        RGB(0, 0, 0),       RGB(255, 255, 255), RGB(212, 208, 200), RGB(212, 208, 200),
        RGB(128, 128, 128), RGB(10, 36, 106),   RGB(255, 255, 255), RGB(212, 208, 200),
        RGB(128, 128, 128), RGB(128, 128, 128), RGB(0, 0, 0),       RGB(212, 208, 200),
        RGB(255, 255, 255), RGB(64, 64, 64),    RGB(212, 208, 200), RGB(0, 0, 0),
        RGB(255, 255, 225)};
    // Out of range gives 0, which is also the value of black.
    if (index < 0 || index >= static_cast<int>(sizeof kColors / sizeof kColors[0]))
        return 0;
    return kColors[index];
}

// A brush is made on the first request for its index and the same handle is returned afterwards.
// The array size must match the number of colors in GetSysColor.
WL_API HBRUSH WINAPI GetSysColorBrush(int index) {
    static HBRUSH brushes[25] = {};
    if (index < 0 || index >= 25)
        return nullptr;
    Lock lock(gdi_objects().mu);
    if (!brushes[index]) {
        auto o = make_stock_brush(false, GetSysColor(index));
        brushes[index] = reinterpret_cast<HBRUSH>(o.get());
        gdi_objects().live.emplace(o.get(), std::move(o));
    }
    return brushes[index];
}
