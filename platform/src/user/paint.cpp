// Painting: update regions of the windows of this process, WM_PAINT made when nothing else
// waits, BeginPaint / EndPaint with WM_ERASEBKGND, and the non-client frame the layer draws
// (there is no window manager). See desktop.h.
#include "display/display.h"
#include "scrollbar.h"
#include "gdi/gdidraw.h"
#include "gdi/gdifont.h"
#include "advapi/identity.h"
#include "core/objects.h"
#include "msgqueue.h"

#include <cstring>
#include <map>

namespace winlayer {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// One window's pending paint work. BeginPaint() empties the region and clears the erase flag; tid
// lets next_paint_message() pick the calling thread's windows.
struct PaintState {
    Region update; // client coordinates
    bool erase = false;
    DWORD tid = 0;
};

// Keyed by the 32-bit window value. Every access must hold gdi_objects().mu, which is recursive,
// so a thread that already holds it may lock again.
std::map<uint32_t, PaintState>& states() {
    static auto* m = new std::map<uint32_t, PaintState>;
    return *m;
}

// Adds to a window's update region and wakes its thread; false with 1400 / 5.
bool invalidate(HWND hwnd, const Region* part, bool erase) {
    WindowRecord r;
    if (!window_info(hwnd, r))
        return false;
    // The update regions live in this process's memory, so a window of another process can't be
    // invalidated from here.
    if (r.pid != current_pid()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    const Region all = Region::rect(0, 0, client_width(r), client_height(r));
    {
        Lock lock(gdi_objects().mu);
        PaintState& s = states()[r.hwnd];
        s.tid = static_cast<DWORD>(r.tid);
        // The part is cut to the client area before it is added: in a 200 by 100 client, (150,
        // 50)-(300, 200) adds only (150, 50)-(200, 100). A null part adds everything.
        s.update =
            Region::combine(s.update, part ? Region::combine(*part, all, RGN_AND) : all, RGN_OR);
        // The flag is sticky: a later call without erase does not cancel an earlier request.
        s.erase = s.erase || erase;
    }
    // The empty task exists only for its wake-up. The lock is already released here, and a thread
    // without a queue keeps its region for later.
    post_thread_task(static_cast<DWORD>(r.tid), [] {}); // a sleeping GetMessage looks again
    // Children lie inside: they repaint too.
    for (const WindowRecord& c : list_windows(
             [&](const WindowRecord& w) { return w.parent == r.hwnd && (w.flags & kWinVisible); }))
        if (!part)
            invalidate(to_hwnd(c.hwnd), nullptr, erase);
    return true;
}

// True when the window and all its ancestors are visible. The limit of 64 levels ends the walk
// even if the parent links form a loop, and a parent that no longer exists counts as hidden.
bool visible_chain(const WindowRecord& r) {
    WindowRecord cur = r;
    for (int depth = 0; depth < 64; ++depth) {
        if (!(cur.flags & kWinVisible))
            return false;
        if (!cur.parent)
            return true;
        if (!window_info(to_hwnd(cur.parent), cur))
            return false;
    }
    return false;
}

// The frame and caption of a window with WS_CAPTION or a border.
void paint_frame(HWND hwnd, const WindowRecord& r) {
    const RECT in = frame_insets(r.style, r.exstyle);
    if (!in.left && !in.top && !in.right && !in.bottom)
        return;
    // This DC covers the whole window, so coordinates start at the window's corner and the client
    // area begins at (in.left, in.top).
    HDC dc = window_dc(hwnd, true);
    if (!dc)
        return;
    const int w = r.rect[2] - r.rect[0], h = r.rect[3] - r.rect[1];
    RECT all{0, 0, w, h};
    // The client area is the window's own to paint: the frame leaves what it shows alone.
    ExcludeClipRect(dc, in.left, in.top, w - in.right, h - in.bottom);
    // Win32 accepts a system colour index plus one in place of a brush handle, and such a value
    // needs no deletion.
    FillRect(dc, &all, reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_BTNFACE + 1)));
    if (in.left >= 2)
        DrawEdge(dc, &all, EDGE_RAISED, BF_RECT);
    else if (in.left == 1)
        FrameRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    paint_window_scroll_bars(hwnd, dc, r);
    // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so both must be tested; a window with
    // only a border has no caption bar.
    if ((r.style & WS_CAPTION) == WS_CAPTION) {
        // The side inset also serves as the border's thickness at the top. With in.left 3 and
        // in.top 22, the bar would run from y = 3 to 21.
        RECT cap{in.left, in.left, w - in.left, in.top - 1}; // the bars lie below it
        FillRect(dc, &cap,
                 reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_ACTIVECAPTION + 1)));
        LOGFONTA f{};
        // A negative height asks for a character height of 11 pixels, not a cell height.
        f.lfHeight = -11;
        f.lfWeight = FW_BOLD;
        HFONT font = CreateFontIndirectA(&f);
        HGDIOBJ old = SelectObject(dc, font);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(COLOR_CAPTIONTEXT));
        RECT text = cap;
        text.left += 3;
        DrawTextA(dc, r.title, -1, &text,
                  DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
        SelectObject(dc, old);
        DeleteObject(font);
    }
    ReleaseDC(hwnd, dc);
}

} // namespace

void window_needs_paint(uint32_t hwnd) {
    WindowRecord r;
    if (!window_info(to_hwnd(hwnd), r))
        return;
    // A visible window is repainted whole. A hidden one has nothing to draw itself, so its
    // top-level window is repainted to cover the place it held; a hidden top-level window goes to
    // x11_present() instead.
    if (r.flags & kWinVisible) {
        invalidate(to_hwnd(hwnd), nullptr, true);
    } else if (x11_active()) {
        POINT o;
        if (uint32_t top = toplevel_of(r, o))
            top == hwnd ? x11_present(top) : window_needs_paint(top);
    }
}

// Drops what this layer keeps for a window. Only top-level windows have a surface to drop;
// children pass false.
void forget_window_desktop(uint32_t hwnd, bool toplevel) {
    forget_scroll_bars(to_hwnd(hwnd));
    {
        Lock lock(gdi_objects().mu);
        states().erase(hwnd);
    }
    if (toplevel)
        drop_surface(hwnd);
}

bool next_paint_message(LPMSG out, HWND filter, UINT min, UINT max) {
    // WM_PAINT must lie in the caller's range, as for a queued message; 0 with 0 means no limit.
    if (!((min == 0 && max == 0) || (WM_PAINT >= min && WM_PAINT <= max)))
        return false;
    const DWORD tid = static_cast<DWORD>(current_tid());
    // Handles are collected under the lock and examined after it is released, so the window
    // lookups below don't hold up other threads.
    std::vector<uint32_t> candidates;
    {
        Lock lock(gdi_objects().mu);
        for (auto& [h, s] : states())
            if (s.tid == tid && !s.update.empty() && (!filter || hwnd_value(filter) == h))
                candidates.push_back(h);
    }
    for (uint32_t h : candidates) {
        WindowRecord r;
        if (!window_info(to_hwnd(h), r)) {
            Lock lock(gdi_objects().mu);
            // The window is gone but its entry remained; it is removed so that it doesn't come up
            // again.
            states().erase(h);
            continue;
        }
        // A hidden window keeps its update region and gets its WM_PAINT once it and its ancestors
        // are visible.
        if (!visible_chain(r))
            continue;
        MSG m{};
        m.hwnd = to_hwnd(h);
        m.message = WM_PAINT;
        m.time = static_cast<DWORD>(monotonic_ms());
        *out = m;
        return true; // WM_PAINT stays until the update region is validated
    }
    return false;
}

// Applies the same conditions as next_paint_message() with no filter, but makes no message and
// removes nothing.
bool paint_pending() {
    const DWORD tid = static_cast<DWORD>(current_tid());
    Lock lock(gdi_objects().mu);
    for (auto& [h, s] : states())
        if (s.tid == tid && !s.update.empty()) {
            WindowRecord r;
            if (window_info(to_hwnd(h), r) && visible_chain(r))
                return true;
        }
    return false;
}

// Returns true when the message was handled here, with the answer in result; false leaves the
// message and result to the caller.
bool desktop_default_proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l, LRESULT& result) {
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // The pair does no drawing of its own, but BeginPaint() empties the update region. Without
        // that a window that ignores WM_PAINT would be sent it endlessly.
        if (BeginPaint(hwnd, &ps))
            EndPaint(hwnd, &ps);
        result = 0;
        return true;
    }
    case WM_ERASEBKGND: {
        HBRUSH brush = class_background(hwnd_value(hwnd));
        result = 0;
        // Without a class brush nothing is erased, and the result 0 makes BeginPaint() leave
        // fErase set, which tells the window to paint its own background.
        if (!brush)
            return true;
        RECT r;
        GetClientRect(hwnd, &r);
        FillRect(reinterpret_cast<HDC>(w), &r, brush);
        result = 1;
        return true;
    }
    case WM_NCPAINT: {
        WindowRecord r;
        if (window_info(hwnd, r))
            paint_frame(hwnd, r);
        result = 0;
        return true;
    }
    case WM_NCHITTEST:
        result = HTCLIENT;
        return true;
    case WM_NCLBUTTONDOWN:
        if (w == HTVSCROLL || w == HTHSCROLL)
            window_scroll_click(
                hwnd, static_cast<int>(w),
                POINT{static_cast<short>(l & 0xFFFF), static_cast<short>((l >> 16) & 0xFFFF)});
        result = 0;
        return true;
    default:
        return false;
    }
}

} // namespace winlayer

using namespace winlayer;

WL_API BOOL WINAPI InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
    return gdi_run<BOOL>(FALSE, [&] {
        if (!rect)
            return invalidate(hwnd, nullptr, erase) ? TRUE : FALSE;
        const Region part = Region::rect(rect->left, rect->top, rect->right, rect->bottom);
        return invalidate(hwnd, &part, erase) ? TRUE : FALSE;
    });
}

WL_API BOOL WINAPI InvalidateRgn(HWND hwnd, HRGN region, BOOL erase) {
    return gdi_run<BOOL>(FALSE, [&] {
        if (!region)
            return invalidate(hwnd, nullptr, erase) ? TRUE : FALSE;
        Region part;
        {
            Lock lock(gdi_objects().mu);
            GdiObject* r = gdi_lookup(region, {GdiKind::Region});
            if (!r)
                throw GdiFail{ERROR_INVALID_HANDLE};
            // The region is copied under the lock, so the caller may change or delete its handle
            // afterwards without affecting the pending paint.
            part = r->region;
        }
        return invalidate(hwnd, &part, erase) ? TRUE : FALSE;
    });
}

WL_API BOOL WINAPI ValidateRect(HWND hwnd, const RECT* rect) {
    return gdi_run<BOOL>(FALSE, [&] {
        WindowRecord r;
        if (!window_info(hwnd, r))
            return FALSE;
        Lock lock(gdi_objects().mu);
        auto it = states().find(r.hwnd);
        // No entry means that nothing was ever invalidated, which counts as success.
        if (it == states().end())
            return TRUE;
        if (!rect) {
            it->second.update = Region();
            it->second.erase = false;
        } else {
            // Validating a part leaves the erase flag alone, because the rest of the region may
            // still need its background.
            it->second.update = Region::combine(
                it->second.update, Region::rect(rect->left, rect->top, rect->right, rect->bottom),
                RGN_DIFF);
        }
        return TRUE;
    });
}

WL_API BOOL WINAPI GetUpdateRect(HWND hwnd, LPRECT rect, BOOL) {
    return gdi_run<BOOL>(FALSE, [&] {
        WindowRecord r;
        if (!window_info(hwnd, r))
            return FALSE;
        Lock lock(gdi_objects().mu);
        auto it = states().find(r.hwnd);
        // Reports the bounding box, which can be larger than the region itself, and leaves the
        // region pending. The return value is FALSE when the box is empty.
        const RECT box = it == states().end() ? RECT{0, 0, 0, 0} : it->second.update.box();
        if (rect)
            *rect = box;
        return IsRectEmpty(&box) ? FALSE : TRUE;
    });
}

WL_API BOOL WINAPI UpdateWindow(HWND hwnd) {
    return gdi_run<BOOL>(FALSE, [&] {
        WindowRecord r;
        if (!window_info(hwnd, r))
            return FALSE;
        bool pending = false;
        {
            Lock lock(gdi_objects().mu);
            auto it = states().find(r.hwnd);
            pending = it != states().end() && !it->second.update.empty();
        }
        // Sent straight to the window procedure instead of waiting for the queue to run dry. The
        // lock is released first, since the procedure runs arbitrary code. A hidden window keeps
        // its region for later.
        if (pending && visible_chain(r))
            SendMessageA(hwnd, WM_PAINT, 0, 0);
        return TRUE;
    });
}

WL_API BOOL WINAPI RedrawWindow(HWND hwnd, const RECT* rect, HRGN region, UINT flags) {
    if (flags & RDW_INVALIDATE) {
        // A region takes precedence over the rectangle; with neither, the whole window is
        // invalidated.
        if (region ? !InvalidateRgn(hwnd, region, (flags & RDW_ERASE) != 0)
                   : !InvalidateRect(hwnd, rect, (flags & RDW_ERASE) != 0))
            return FALSE;
    }
    // Done after the invalidation, so that the area just added is painted before the call returns.
    if (flags & RDW_UPDATENOW)
        return UpdateWindow(hwnd);
    return TRUE;
}

WL_API HDC WINAPI BeginPaint(HWND hwnd, LPPAINTSTRUCT ps) {
    return gdi_run<HDC>(nullptr, [&]() -> HDC {
        if (!ps)
            throw GdiFail{ERROR_INVALID_PARAMETER};
        WindowRecord r;
        if (!window_info(hwnd, r))
            return nullptr;
        Region update;
        bool erase = false;
        {
            Lock lock(gdi_objects().mu);
            auto it = states().find(r.hwnd);
            if (it != states().end()) {
                update = it->second.update;
                erase = it->second.erase;
                // The region is taken over and emptied before any message is sent or anything is
                // drawn. An invalidation made during painting therefore starts a new region and
                // brings another WM_PAINT instead of being lost.
                it->second.update = Region();
                it->second.erase = false;
            }
        }
        // Top-level windows and children with a frame (an edit's border) draw it first.
        const RECT insets = frame_insets(r.style, r.exstyle);
        if (erase && (!r.parent || insets.left || insets.top || insets.right || insets.bottom))
            SendMessageA(hwnd, WM_NCPAINT, 1, 0);
        HDC dc = window_dc(hwnd, false);
        if (!dc)
            return nullptr;
        {
            Lock lock(gdi_objects().mu);
            GdiObject* d = gdi_lookup(dc, {GdiKind::Dc});
            // Drawing is limited to the area that was invalid. The clip is set before
            // WM_ERASEBKGND, so the erase is limited too, and an empty region lets nothing
            // through.
            d->state.clip = update;
            d->state.has_clip = true;
        }
        std::memset(ps, 0, sizeof *ps);
        ps->hdc = dc;
        // The bounding box in client coordinates; the DC's clip may be smaller.
        ps->rcPaint = update.box();
        ps->fErase = TRUE;
        if (erase && SendMessageA(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0))
            ps->fErase = FALSE;
        return dc;
    });
}

WL_API BOOL WINAPI EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
    if (!ps)
        return FALSE;
    // Only the DC is given back here; BeginPaint() has already validated the region, so anything
    // invalidated since stays pending.
    ReleaseDC(hwnd, ps->hdc);
    return TRUE;
}
