// Placement, window regions, the hit test, focus, capture, input through the layer's
// dispatcher and the work area (see desktop.h).
#include "display/display.h"
#include "scrollbar.h"
#include "gdi/gdidraw.h"
#include "advapi/identity.h"
#include "core/objects.h"

#include <algorithm>

namespace winlayer {
namespace {

// Every exported function that may throw runs its body through this, so no C++ exception reaches
// the calling program. R is named explicitly at each call because it is also the type of the
// failure value.
template <class R, class F> R guarded(R failure, F&& f) noexcept {
    try {
        return f();
    } catch (const GdiFail& e) {
        // A GdiFail carries the error code the caller should see, such as the ERROR_INVALID_HANDLE
        // thrown in SetWindowRgn.
        SetLastError(e.code);
    } catch (...) {
        // Anything else, for example std::bad_alloc from a growing vector, is reported as a lack
        // of memory.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return failure;
}

// Runs `f` on the record under the area's lock; false with 1400 for a window not there.
template <class F> bool with_record(HWND hwnd, F&& f) {
    auto area = windows_area();
    if (!area)
        return false;
    // The lock is held while `f` runs, so `f` should only touch the record and the table. Callers
    // collect flags inside it and send or post their messages after it returns.
    AreaLock lock(*area);
    WindowTable& t = window_table(*area);
    WindowRecord* r = find_window(lock, t, hwnd_value(hwnd));
    if (!r) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // Both references are valid only during this call. Values needed later must be copied out, as
    // activate does with `previous`.
    f(*r, t);
    return true;
}

// The same for callers that need no record. Without an area `f` does not run at all, so callers
// give their result variables a value beforehand.
template <class F> void with_table(F&& f) {
    auto area = windows_area();
    if (!area)
        return;
    AreaLock lock(*area);
    f(window_table(*area));
}

// Sort order from front to back: a topmost window with z-order 3 comes before an ordinary one with
// z-order 90, and within one band the higher number is in front.
bool on_top(const WindowRecord& a, const WindowRecord& b) {
    const bool ta = a.exstyle & WS_EX_TOPMOST, tb = b.exstyle & WS_EX_TOPMOST;
    if (ta != tb)
        return ta;
    return a.zorder > b.zorder;
}

// Right and bottom are exclusive: in a rectangle from 0 to 100, x = 99 is inside and x = 100 is
// not, so adjoining windows never share a pixel.
bool inside(const RECT& r, POINT p) {
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

// The deepest visible window under a screen point, and whether input may reach it.
uint32_t hit_test(POINT p, bool& enabled) {
    const uint32_t session = current_session_id();
    // A snapshot of the candidates. Message-only and minimised windows are left out because they
    // have no area that input could hit.
    std::vector<WindowRecord> tops = list_windows([&](const WindowRecord& r) {
        return r.parent == 0 && r.session == session && (r.flags & kWinVisible) &&
               !(r.flags & (kWinMessageOnly | kWinIconic));
    });
    std::sort(tops.begin(), tops.end(), on_top);
    for (const WindowRecord& t : tops) {
        RECT wr{t.rect[0], t.rect[1], t.rect[2], t.rect[3]};
        // The region is in coordinates relative to the window's corner. A point in a part cut out
        // by the region falls through to the next window behind.
        if (!inside(wr, p) || !window_region_contains(t.hwnd, p.x - wr.left, p.y - wr.top))
            continue;
        // Only the top-level window decides `enabled`. Disabled children are passed over below, so
        // their parent becomes the target instead.
        enabled = !(t.style & WS_DISABLED);
        WindowRecord cur = t;
        // Goes down one level per round; the limit ends the walk even if the parent links form a
        // loop.
        for (int depth = 0; depth < 64; ++depth) {
            std::vector<WindowRecord> kids = list_windows([&](const WindowRecord& r) {
                return r.parent == cur.hwnd && (r.flags & kWinVisible);
            });
            std::sort(kids.begin(), kids.end(), on_top);
            bool down = false;
            for (const WindowRecord& k : kids) {
                RECT kr;
                // Children go through screen_rect, while the top-level windows above use their
                // stored rectangle directly.
                if (screen_rect(k, kr) && inside(kr, p) && !(k.style & WS_DISABLED)) {
                    cur = k;
                    down = true;
                    break;
                }
            }
            // No child takes the point, so `cur` is the deepest window.
            if (!down)
                break;
        }
        return cur.hwnd;
    }
    enabled = false;
    return 0;
}

// The outer corner plus the frame's left and top insets. Mouse messages and both coordinate
// conversions depend on this one calculation.
POINT client_origin_on_screen(const WindowRecord& r) {
    RECT wr{0, 0, 0, 0};
    screen_rect(r, wr);
    const RECT in = frame_insets(r.style, r.exstyle);
    return POINT{wr.left + in.left, wr.top + in.top};
}

// Packs x into the low and y into the high 16 bits. The masks keep negative values from spilling
// over: x = -1, y = 5 gives 0x0005FFFF.
LPARAM point_param(int x, int y) {
    return static_cast<LPARAM>((static_cast<uint32_t>(y & 0xFFFF) << 16) |
                               static_cast<uint32_t>(x & 0xFFFF));
}

// Raises the top-level window that holds `hwnd`, makes it the foreground window and moves the
// focus. The table is changed under the lock, and the focus messages are posted afterwards.
void activate(uint32_t hwnd) {
    WindowRecord r;
    if (!window_info(to_hwnd(hwnd), r))
        return;
    POINT o;
    const uint32_t top = toplevel_of(r, o);
    WindowRecord t;
    // A window that refuses activation keeps everything as it was, including the focus.
    if (!top || !window_info(to_hwnd(top), t) || (t.exstyle & WS_EX_NOACTIVATE))
        return;
    // Activating a top-level window keeps the focus on a control of its own.
    uint32_t keep = 0;
    with_table([&](WindowTable& table) { keep = table.focus; });
    WindowRecord f;
    POINT fo;
    // This applies only when the top-level window itself was named. A click on a child passes the
    // child's handle, and then the child gets the focus.
    const bool inside = hwnd == top && keep && keep != top && window_info(to_hwnd(keep), f) &&
                        toplevel_of(f, fo) == top;
    const uint32_t focus = inside ? keep : hwnd;
    uint32_t previous = 0;
    // Z-order, foreground and focus change under one lock, so other users of the table never see
    // only some of them changed.
    with_record(to_hwnd(top), [&](WindowRecord& rec, WindowTable& table) {
        // next_z only counts up here, so the new number is above those handed out before.
        rec.zorder = ++table.next_z;
        table.foreground = top;
        previous = table.focus;
        table.focus = focus;
    });
    hwnd = focus;
    // The window that loses the focus and the one that gets it hear of it, as with SetFocus.
    if (previous != hwnd) {
        // The old focus window may have been destroyed in the meantime.
        if (previous && IsWindow(to_hwnd(previous)))
            PostMessageA(to_hwnd(previous), WM_KILLFOCUS, static_cast<WPARAM>(hwnd), 0);
        PostMessageA(to_hwnd(hwnd), WM_SETFOCUS, static_cast<WPARAM>(previous), 0);
    }
}

// Changed by SendInput when it dispatches the mouse itself. It belongs to this process and is not
// part of the shared window table.
uint32_t g_buttons = 0; // MK_* of the dispatcher's mouse

// The last button press, for double clicks: within 500 ms and 4 pixels on one window whose
// class asked for them.
struct LastPress {
    // Zero stands for no remembered press, which matches no real window.
    uint32_t hwnd = 0;
    UINT msg = 0;
    int64_t when = 0;
    POINT at{0, 0};
} g_last_press;

// Decides whether a press is the second half of a double click and remembers it otherwise.
// Positions are compared on the screen, so a window that moves between presses does not matter.
UINT press_message(const WindowRecord& r, UINT msg, POINT p) {
    const int64_t now = monotonic_ms();
    // The second press must have the same button, window and class flag. A press 400 ms later and
    // 3 pixels away counts, one 5 pixels away starts anew.
    const bool twice = (r.flags & kWinDoubleClicks) && g_last_press.hwnd == r.hwnd &&
                       g_last_press.msg == msg && now - g_last_press.when <= 500 &&
                       std::abs(p.x - g_last_press.at.x) <= 4 &&
                       std::abs(p.y - g_last_press.at.y) <= 4;
    if (twice) {
        // Forgetting the pair makes a third quick press a plain one: down, double click, down.
        g_last_press = LastPress{};
        // The double-click message lies two above the press message: 0x0204 + 2 = 0x0206 for the
        // right button.
        return msg == WM_LBUTTONDOWN ? WM_LBUTTONDBLCLK : msg + 2; // WM_RBUTTONDBLCLK
    }
    g_last_press = LastPress{r.hwnd, msg, now, p};
    return msg;
}

// Finds the window for a mouse event at screen point `p` and posts the message in that window's
// client coordinates.
void mouse_event_at(POINT p, UINT msg_in, WPARAM keys) {
    UINT msg = msg_in;
    uint32_t target = 0;
    with_table([&](WindowTable& t) { target = t.capture; });
    WindowRecord r;
    // A window with the capture gets the event wherever the pointer is and without the enabled
    // test. If it no longer exists, the hit test decides.
    if (!target || !window_info(to_hwnd(target), r)) {
        bool enabled = false;
        target = hit_test(p, enabled);
        if (!target || !enabled)
            return;
        if (!window_info(to_hwnd(target), r))
            return;
    }
    // Activation comes first, so the focus messages are queued before the press that caused them.
    if (msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN) {
        activate(target);
        if (msg == WM_LBUTTONDOWN)
            if (const int bar = scroll_bar_hit(r, p)) { // the window's own scroll bar
                // Non-client messages carry screen coordinates, so `p` is not converted here. The
                // press ends here and does not count towards a double click.
                PostMessageA(to_hwnd(target), WM_NCLBUTTONDOWN, static_cast<WPARAM>(bar),
                             point_param(p.x, p.y));
                return;
            }
        msg = press_message(r, msg, p);
    }
    // With the capture set, the point may lie left of or above the client area; the coordinates
    // are then negative.
    const POINT o = client_origin_on_screen(r);
    PostMessageA(to_hwnd(target), msg, keys, point_param(p.x - o.x, p.y - o.y));
}

// WM_CHAR of a key in the ANSI page: letters, digits, blank, Enter, Escape, Backspace, Tab.
int char_of(int vk, bool shift) {
    // Letter key codes equal the capital letters: 0x41 gives 'A' (0x41) with Shift and 'a' (0x61)
    // without.
    if (vk >= 'A' && vk <= 'Z')
        return shift ? vk : vk - 'A' + 'a';
    if ((vk >= '0' && vk <= '9') || vk == ' ' || vk == 0x0D || vk == 0x1B || vk == 0x08 ||
        vk == 0x09)
        return vk;
    // Tells SendInput to post no WM_CHAR for this key.
    return -1;
}

RECT screen_box() {
    return RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

// The screen minus the strip that a visible taskbar window covers; the whole screen when there is
// none.
RECT work_area() {
    RECT work = screen_box();
    HWND tray = FindWindowA("Shell_TrayWnd", nullptr);
    WindowRecord t;
    if (!tray || !window_info(tray, t) || !(t.flags & kWinVisible))
        return work;
    // The tests compare with the full screen, so this copy must not change while `work` shrinks.
    const RECT s = work;
    const RECT b{t.rect[0], t.rect[1], t.rect[2], t.rect[3]};
    // On a 1920 x 1080 screen a bar at {0, 1040, 1920, 1080} spans the width and starts below the
    // top, so work.bottom becomes 1040.
    if (b.left <= s.left && b.right >= s.right) { // across the screen: top or bottom
        if (b.bottom >= s.bottom && b.top > s.top)
            work.bottom = b.top;
        else if (b.top <= s.top)
            work.top = b.bottom;
    } else if (b.top <= s.top && b.bottom >= s.bottom) { // down the screen: left or right
        if (b.left <= s.left)
            work.left = b.right;
        else
            work.right = b.left;
    }
    // A bar that spans neither direction completely takes nothing away.
    return work;
}

// There is a single monitor with a constant handle, which is only compared and not dereferenced.
// GetMonitorInfoA accepts no other value, so the MonitorFrom functions must return this one.
HMONITOR primary_monitor() {
    return reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(0x10001));
}

} // namespace
} // namespace winlayer

using namespace winlayer;

WL_API BOOL WINAPI GetWindowRect(HWND hwnd, LPRECT rect) {
    return guarded<BOOL>(FALSE, [&] {
        WindowRecord r;
        if (!rect || !window_info(hwnd, r))
            return FALSE;
        return screen_rect(r, *rect) ? TRUE : FALSE;
    });
}

// Left and top are zero by definition, so right and bottom are the client width and height.
WL_API BOOL WINAPI GetClientRect(HWND hwnd, LPRECT rect) {
    return guarded<BOOL>(FALSE, [&] {
        WindowRecord r;
        if (!rect || !window_info(hwnd, r))
            return FALSE;
        *rect = RECT{0, 0, client_width(r), client_height(r)};
        return TRUE;
    });
}

// For a window at (100, 200) with insets of 4 and 23, the client point (10, 10) becomes (114,
// 233).
WL_API BOOL WINAPI ClientToScreen(HWND hwnd, LPPOINT p) {
    return guarded<BOOL>(FALSE, [&] {
        WindowRecord r;
        if (!p || !window_info(hwnd, r))
            return FALSE;
        const POINT o = client_origin_on_screen(r);
        p->x += o.x;
        p->y += o.y;
        return TRUE;
    });
}

WL_API BOOL WINAPI ScreenToClient(HWND hwnd, LPPOINT p) {
    return guarded<BOOL>(FALSE, [&] {
        WindowRecord r;
        if (!p || !window_info(hwnd, r))
            return FALSE;
        // The same origin as in ClientToScreen, subtracted, so the two functions undo each other
        // exactly.
        const POINT o = client_origin_on_screen(r);
        p->x -= o.x;
        p->y -= o.y;
        return TRUE;
    });
}

WL_API BOOL WINAPI SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
    return guarded<BOOL>(FALSE, [&] {
        bool resized = false, shown = false, hidden = false;
        // All record changes happen under the lock. The three flags carry out what has to be
        // repainted or announced once it is released.
        const bool ok = with_record(hwnd, [&](WindowRecord& r, WindowTable& t) {
            if (!(flags & SWP_NOMOVE)) {
                // Taken before the corner changes, so that a pure move keeps the size.
                const int w = r.rect[2] - r.rect[0], h = r.rect[3] - r.rect[1];
                r.rect[0] = x;
                r.rect[1] = y;
                r.rect[2] = x + w;
                r.rect[3] = y + h;
                resized = true;
            }
            if (!(flags & SWP_NOSIZE)) {
                // Runs after the move, so the size counts from the new corner: {10, 10, 110, 60}
                // with x = y = 50, cx = 200, cy = 80 ends as {50, 50, 250, 130}. Negative sizes
                // become zero.
                r.rect[2] = r.rect[0] + std::max(0, cx);
                r.rect[3] = r.rect[1] + std::max(0, cy);
                resized = true;
            }
            if (!(flags & SWP_NOZORDER)) {
                if (after == HWND_TOPMOST)
                    r.exstyle |= WS_EX_TOPMOST;
                else if (after == HWND_NOTOPMOST)
                    r.exstyle &= ~WS_EX_TOPMOST;
                // Numbers handed out by ++next_z start above zero, so zero lies behind them.
                if (after == HWND_BOTTOM)
                    r.zorder = 0;
                else
                    r.zorder = ++t.next_z;
            }
            if ((flags & SWP_SHOWWINDOW) && !(r.flags & kWinVisible)) {
                // Visibility is stored twice, in the layer's flag and in the window style. The two
                // must change together because readers use either one.
                r.flags |= kWinVisible;
                r.style |= WS_VISIBLE;
                shown = true;
            }
            if ((flags & SWP_HIDEWINDOW) && (r.flags & kWinVisible)) {
                r.flags &= ~kWinVisible;
                r.style &= ~WS_VISIBLE;
                hidden = true;
            }
            // Comes after showing and hiding, so it tests the new visibility. Children never
            // become the foreground window.
            if (!(flags & SWP_NOACTIVATE) && !(r.exstyle & WS_EX_NOACTIVATE) && !r.parent &&
                (r.flags & kWinVisible))
                t.foreground = r.hwnd;
        });
        if (!ok)
            return FALSE;
        if (resized || shown)
            window_needs_paint(hwnd_value(hwnd));
        if (hidden)
            window_needs_paint(hwnd_value(hwnd));
        if (resized) {
            // Read again because the record changed above. WM_SIZE is sent only within this
            // process and outside the lock, since the window procedure may call back into these
            // functions.
            WindowRecord r;
            if (window_info(hwnd, r) && r.pid == current_pid())
                SendMessageA(hwnd, WM_SIZE, 0, point_param(client_width(r), client_height(r)));
        }
        return TRUE;
    });
}

WL_API BOOL WINAPI MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL) {
    // The null handle has no effect, because SWP_NOZORDER skips the stacking step.
    return SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

WL_API HWND WINAPI GetParent(HWND hwnd) {
    WindowRecord r;
    if (!window_info(hwnd, r))
        return nullptr;
    // A child reports its parent; a top-level window reports its owner, if it has one.
    return r.parent ? to_hwnd(r.parent) : (r.owner ? to_hwnd(r.owner) : nullptr);
}

// Returns whether the window was disabled before, not whether the call succeeded; a missing window
// also gives FALSE.
WL_API BOOL WINAPI EnableWindow(HWND hwnd, BOOL enable) {
    return guarded<BOOL>(FALSE, [&] {
        BOOL was_disabled = FALSE;
        bool changed = false;
        with_record(hwnd, [&](WindowRecord& r, WindowTable&) {
            was_disabled = (r.style & WS_DISABLED) ? TRUE : FALSE;
            const uint32_t before = r.style;
            r.style = enable ? (r.style & ~WS_DISABLED) : (r.style | WS_DISABLED);
            changed = before != r.style;
        });
        // Only a real change is announced, and only after the lock is released.
        if (changed)
            SendMessageA(hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
        return was_disabled;
    });
}

WL_API BOOL WINAPI IsWindowEnabled(HWND hwnd) {
    WindowRecord r;
    return window_info(hwnd, r) && !(r.style & WS_DISABLED) ? TRUE : FALSE;
}

WL_API int WINAPI SetWindowRgn(HWND hwnd, HRGN region, BOOL redraw) {
    return guarded<int>(0, [&]() -> int {
        WindowRecord r;
        if (!window_info(hwnd, r))
            return 0;
        // Only top-level windows of this process can have a region.
        if (r.pid != current_pid() || r.parent) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        // A null region takes the shape away, so the window is a full rectangle again.
        if (!region) {
            set_surface_region(r.hwnd, nullptr);
        } else {
            Region copy;
            {
                // Held over lookup, copy and erase, so no other thread can delete the region in
                // between. set_surface_region then works on the copy without this lock.
                std::lock_guard<std::recursive_mutex> lock(gdi_objects().mu);
                GdiObject* o = gdi_lookup(region, {GdiKind::Region});
                // guarded turns this into ERROR_INVALID_HANDLE and a result of 0.
                if (!o)
                    throw GdiFail{ERROR_INVALID_HANDLE};
                // Must precede the erase below, after which `o` may no longer be used.
                copy = o->region;
                // The system owns the region from now on.
                if (!o->stock && o->selections == 0)
                    gdi_objects().live.erase(region);
            }
            set_surface_region(r.hwnd, &copy);
        }
        if (redraw)
            window_needs_paint(r.hwnd);
        return 1;
    });
}

WL_API HWND WINAPI WindowFromPoint(POINT p) {
    return guarded<HWND>(nullptr, [&] {
        bool enabled = false;
        // `enabled` is ignored, so a disabled top-level window is still reported.
        return to_hwnd(hit_test(p, enabled));
    });
}

WL_API BOOL WINAPI SetForegroundWindow(HWND hwnd) {
    return guarded<BOOL>(FALSE, [&] {
        WindowRecord r;
        if (!window_info(hwnd, r) || (r.exstyle & WS_EX_NOACTIVATE))
            return FALSE;
        // `hwnd` may be a child: its top-level window comes to the front and the child gets the
        // focus.
        activate(r.hwnd);
        return TRUE;
    });
}

WL_API HWND WINAPI GetForegroundWindow(void) {
    uint32_t h = 0;
    with_table([&](WindowTable& t) { h = t.foreground; });
    // The table can still name a window that has been destroyed, so the handle is checked before
    // it is handed out. GetFocus and GetCapture do the same.
    return h && IsWindow(to_hwnd(h)) ? to_hwnd(h) : nullptr;
}

WL_API HWND WINAPI SetFocus(HWND hwnd) {
    return guarded<HWND>(nullptr, [&]() -> HWND {
        uint32_t previous = 0;
        if (hwnd && !IsWindow(hwnd))
            return nullptr;
        // Reading and replacing happen under one lock, so `previous` is exactly the value this
        // call replaced.
        with_table([&](WindowTable& t) {
            previous = t.focus;
            t.focus = hwnd_value(hwnd);
        });
        // Setting the focus it already has sends nothing. A null `hwnd` clears the focus, and then
        // only the old window hears of it.
        if (previous && previous != hwnd_value(hwnd) && IsWindow(to_hwnd(previous)))
            PostMessageA(to_hwnd(previous), WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
        if (hwnd && previous != hwnd_value(hwnd))
            PostMessageA(hwnd, WM_SETFOCUS, static_cast<WPARAM>(previous), 0);
        return previous && IsWindow(to_hwnd(previous)) ? to_hwnd(previous) : nullptr;
    });
}

WL_API HWND WINAPI GetFocus(void) {
    uint32_t h = 0;
    with_table([&](WindowTable& t) { h = t.focus; });
    return h && IsWindow(to_hwnd(h)) ? to_hwnd(h) : nullptr;
}

// From now on mouse_event_at sends mouse messages to this window instead of asking the hit test.
WL_API HWND WINAPI SetCapture(HWND hwnd) {
    uint32_t previous = 0;
    with_table([&](WindowTable& t) {
        previous = t.capture;
        t.capture = hwnd_value(hwnd);
    });
    return previous && IsWindow(to_hwnd(previous)) ? to_hwnd(previous) : nullptr;
}

WL_API BOOL WINAPI ReleaseCapture(void) {
    with_table([&](WindowTable& t) { t.capture = 0; });
    return TRUE;
}

WL_API HWND WINAPI GetCapture(void) {
    uint32_t h = 0;
    with_table([&](WindowTable& t) { h = t.capture; });
    return h && IsWindow(to_hwnd(h)) ? to_hwnd(h) : nullptr;
}

WL_API BOOL WINAPI GetCursorPos(LPPOINT p) {
    if (!p) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *p = POINT{0, 0};
    // Without a window area the point stays at (0, 0).
    with_table([&](WindowTable& t) { *p = POINT{t.cursor[0], t.cursor[1]}; });
    return TRUE;
}

WL_API BOOL WINAPI SetCursorPos(int x, int y) {
    const RECT s = screen_box();
    with_table([&](WindowTable& t) {
        // Keeps the pointer on the last visible pixel: on a screen 1920 wide, x is at most 1919.
        t.cursor[0] = std::clamp<int>(x, 0, s.right - 1);
        t.cursor[1] = std::clamp<int>(y, 0, s.bottom - 1);
    });
    return TRUE;
}

// The key state is a bitmap of 32-bit words: key 0x41 (65) is bit 1 of word 2. Codes outside 0 to
// 255 count as not pressed.
WL_API SHORT WINAPI GetKeyState(int vk) {
    bool down = false;
    if (vk >= 0 && vk < 256)
        with_table([&](WindowTable& t) { down = t.key_down[vk / 32] & (1u << (vk % 32)); });
    // The top bit makes the result negative, which is what callers such as dialog_key test for.
    return down ? static_cast<SHORT>(0x8000) : 0;
}

WL_API UINT WINAPI SendInput(UINT count, LPINPUT inputs, int size) {
    return guarded<UINT>(0, [&]() -> UINT {
        if (!inputs || size != static_cast<int>(sizeof(INPUT))) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        const RECT s = screen_box();
        UINT done = 0;
        // `done` is advanced even by `continue`, so an event that found no target window still
        // counts as handled.
        for (UINT i = 0; i < count; ++i, ++done) {
            const INPUT& in = inputs[i];
            if (in.type == INPUT_MOUSE) {
                const MOUSEINPUT& m = in.mi;
                POINT p{0, 0};
                GetCursorPos(&p);
                // Absolute coordinates run over 65536 steps: dx = 32768 on a width of 1920 gives
                // 960. The product is formed in 64 bits so that it cannot overflow.
                if (m.dwFlags & MOUSEEVENTF_MOVE) {
                    if (m.dwFlags & MOUSEEVENTF_ABSOLUTE)
                        p = POINT{static_cast<LONG>(int64_t(m.dx) * s.right / 65536),
                                  static_cast<LONG>(int64_t(m.dy) * s.bottom / 65536)};
                    else
                        p = POINT{p.x + m.dx, p.y + m.dy};
                    SetCursorPos(p.x, p.y);
                    // SetCursorPos limits the position to the screen, so the result is read back
                    // before it is used for messages.
                    GetCursorPos(&p);
                }
                // One input may carry several flags. They are worked off in table order, so left
                // down and left up together form a click. x_button is the X11 number, where 1 is
                // left and 3 is right.
                struct {
                    DWORD flag;
                    UINT msg;
                    uint32_t button;
                    bool down;
                    int x_button;
                } const kButtons[] = {{MOUSEEVENTF_LEFTDOWN, WM_LBUTTONDOWN, MK_LBUTTON, true, 1},
                                      {MOUSEEVENTF_LEFTUP, WM_LBUTTONUP, MK_LBUTTON, false, 1},
                                      {MOUSEEVENTF_RIGHTDOWN, WM_RBUTTONDOWN, MK_RBUTTON, true, 3},
                                      {MOUSEEVENTF_RIGHTUP, WM_RBUTTONUP, MK_RBUTTON, false, 3}};
                // With X11 active the events go to the X server, and the layer's own dispatch
                // below is skipped.
                if (x11_active()) {
                    if (m.dwFlags & MOUSEEVENTF_MOVE)
                        x11_fake_mouse(p.x, p.y, 0, false, true);
                    for (const auto& b : kButtons)
                        if (m.dwFlags & b.flag)
                            x11_fake_mouse(p.x, p.y, b.x_button, b.down, false);
                    continue;
                }
                if (m.dwFlags & MOUSEEVENTF_MOVE)
                    mouse_event_at(p, WM_MOUSEMOVE, g_buttons);
                for (const auto& b : kButtons)
                    if (m.dwFlags & b.flag) {
                        // Updated before posting: a left press carries MK_LBUTTON in its keys, and
                        // the release no longer does.
                        g_buttons = b.down ? (g_buttons | b.button) : (g_buttons & ~b.button);
                        mouse_event_at(p, b.msg, g_buttons);
                    }
                // The wheel distance belongs in the high word: 120 becomes 0x00780000.
                if (m.dwFlags & MOUSEEVENTF_WHEEL)
                    mouse_event_at(p, WM_MOUSEWHEEL,
                                   static_cast<WPARAM>(static_cast<uint32_t>(m.mouseData) << 16));
            } else if (in.type == INPUT_KEYBOARD) {
                // The mask keeps the index within the 256 bits of the key table.
                const int vk = in.ki.wVk & 0xFF;
                const bool up = in.ki.dwFlags & KEYEVENTF_KEYUP;
                bool shift = false;
                // Updated with X11 active too, since GetKeyState reads this table. Shift is read
                // after the change, so it is current for this very key.
                with_table([&](WindowTable& t) {
                    if (up)
                        t.key_down[vk / 32] &= ~(1u << (vk % 32));
                    else
                        t.key_down[vk / 32] |= 1u << (vk % 32);
                    shift = t.key_down[0x10 / 32] & (1u << (0x10 % 32));
                });
                if (x11_active()) {
                    x11_fake_key(vk, !up);
                    continue;
                }
                // Keys go to the focus window, or to the foreground window when nothing has the
                // focus.
                HWND target = GetFocus();
                if (!target)
                    target = GetForegroundWindow();
                if (!target)
                    continue;
                // The final 1 is the repeat count. The character follows its key directly in the
                // queue, and only for a press.
                PostMessageA(target, up ? WM_KEYUP : WM_KEYDOWN, static_cast<WPARAM>(vk), 1);
                const int c = char_of(vk, shift);
                if (!up && c >= 0)
                    PostMessageA(target, WM_CHAR, static_cast<WPARAM>(c), 1);
            }
        }
        return done;
    });
}

WL_API BOOL WINAPI SystemParametersInfoA(UINT action, UINT, PVOID value, UINT) {
    return guarded<BOOL>(FALSE, [&] {
        if (action != SPI_GETWORKAREA || !value) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *static_cast<RECT*>(value) = work_area();
        return TRUE;
    });
}

WL_API HMONITOR WINAPI MonitorFromWindow(HWND hwnd, DWORD flags) {
    RECT r;
    // No usable window: the primary monitor, unless the caller asked for null.
    if (!GetWindowRect(hwnd, &r))
        return flags == MONITOR_DEFAULTTONULL ? nullptr : primary_monitor();
    const RECT s = screen_box();
    // The rectangles must really overlap; a window that only touches the screen's edge is not on
    // it.
    const bool on = r.right > s.left && r.left < s.right && r.bottom > s.top && r.top < s.bottom;
    return on || flags != MONITOR_DEFAULTTONULL ? primary_monitor() : nullptr;
}

WL_API HMONITOR WINAPI MonitorFromPoint(POINT p, DWORD flags) {
    const RECT s = screen_box();
    return inside(s, p) || flags != MONITOR_DEFAULTTONULL ? primary_monitor() : nullptr;
}

WL_API BOOL WINAPI GetMonitorInfoA(HMONITOR monitor, LPMONITORINFO info) {
    return guarded<BOOL>(FALSE, [&] {
        // A larger cbSize is accepted, so callers may pass an extended structure that begins with
        // MONITORINFO.
        if (monitor != primary_monitor() || !info || info->cbSize < sizeof(MONITORINFO)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        info->rcMonitor = screen_box();
        info->rcWork = work_area();
        info->dwFlags = MONITORINFOF_PRIMARY;
        return TRUE;
    });
}
