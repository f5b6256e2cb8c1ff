// Scroll bars: their values per window and bar, their drawing (arrow boxes at both ends, the
// track, the thumb sized by the page) and what a click on them sends.
#include "controls.h"
#include "display/display.h"
#include "core/guard.h"
#include "scrollbar.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace winlayer {
namespace {

// Keeps range, page and position for each window and bar in one map under a mutex, and draws and
// hit-tests bars from them. layout() turns the values and a length in pixels into arrow and thumb
// places; drawing and clicking both use it, so a click always meets the part that was drawn. A
// window's own bars are keyed SB_HORZ and SB_VERT, a "ScrollBar" control's SB_CTL. A click only
// sends WM_HSCROLL or WM_VSCROLL: the thumb moves when the receiver sets a new position through
// the Set functions, which clamp it and ask for a repaint.
constexpr int kBar = 17; // SM_CXVSCROLL / SM_CYHSCROLL

// These defaults, 0 to 100 at position 0 with no page, also apply to a bar whose values were never
// set.
struct Values {
    int min = 0, max = 100;
    UINT page = 0;
    int pos = 0;
};

struct Bars {
    // Not recursive, so it must not be held across calls that may paint or reach values_of.
    std::mutex mu;
    std::map<std::pair<HWND, int>, Values> values;
};
Bars& bars() {
    // Never deleted, so windows torn down late in process exit can still reach the map.
    static auto* b = new Bars;
    return *b;
}

// Returns a copy, so callers work on a consistent set without the lock. It uses find, so reading a
// bar adds no entry for it.
Values values_of(HWND h, int bar) {
    std::lock_guard<std::mutex> lock(bars().mu);
    auto it = bars().values.find({h, bar});
    return it == bars().values.end() ? Values{} : it->second;
}

int clamp_pos(const Values& v, int pos) {
    // The last position is the one where the final page is in view: with max 100 and a page of 10
    // it is 91. A page of 0 or 1 allows max itself, and a page that fills the range leaves only
    // min.
    const int top = v.max - std::max(0, static_cast<int>(v.page) - 1);
    return std::max(v.min, std::min(pos, std::max(v.min, top)));
}

// The parts along a bar of `length` pixels: the two arrow boxes, then the thumb's start and
// size inside the track.
struct Layout {
    int arrow, thumb_start, thumb_size;
};
Layout layout(const Values& v, int length) {
    // A bar shorter than two full boxes splits its length between them: 20 pixels give two boxes
    // of 10 and no track.
    Layout l{std::min(kBar, length / 2), 0, 0};
    const int track = length - 2 * l.arrow;
    const int range = v.max - v.min + 1;
    // Leaves thumb_size at 0, which callers take as "no thumb", and keeps the divisions below from
    // dividing by zero.
    if (track <= 0 || range <= 0)
        return l;
    // For 234 pixels the track is 200; with range 0 to 100 and a page of 10 the thumb is 200 * 10
    // / 101 = 19. It is at least 8 pixels and at most the track, and the 64-bit product keeps
    // large ranges from overflowing.
    l.thumb_size = v.page ? std::max(8, static_cast<int>(int64_t(track) * v.page / range)) : kBar;
    l.thumb_size = std::min(l.thumb_size, track);
    // The number of steps from min to the last position clamp_pos allows, 101 - 10 = 91 in the
    // same example. Position 45 puts the thumb at 17 + 45 * 181 / 91 = 106, and position 91 at
    // 198, so it ends at 217, right where the second arrow box starts.
    const int steps = range - std::max(1, static_cast<int>(v.page));
    const int free = track - l.thumb_size;
    l.thumb_start =
        l.arrow + (steps > 0 ? static_cast<int>(int64_t(v.pos - v.min) * free / steps) : 0);
    return l;
}

} // namespace

void draw_arrow_glyph(HDC dc, const RECT& box, bool vertical, bool first) {
    const int cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
    HPEN pen = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNTEXT));
    HGDIOBJ old = SelectObject(dc, pen);
    for (int i = 0; i < 4; ++i) { // a triangle of four rows
        // The rows grow from 1 to 7 pixels starting at the tip; this makes the first arrow point
        // up or left and the second one down or right.
        const int along = first ? -2 + i : 2 - i;
        if (vertical) {
            MoveToEx(dc, cx - i, cy + along, nullptr);
            LineTo(dc, cx + i + 1, cy + along);
        } else {
            MoveToEx(dc, cx + along, cy - i, nullptr);
            LineTo(dc, cx + along, cy + i + 1);
        }
    }
    SelectObject(dc, old);
    DeleteObject(pen);
}

void draw_scroll_bar(HDC dc, const RECT& r, bool vertical, HWND h, int bar) {
    const Values v = values_of(h, bar);
    const int length = vertical ? r.bottom - r.top : r.right - r.left;
    const Layout l = layout(v, length);
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNHIGHLIGHT)); // the track
    // Turns a start and size along the bar into a rectangle, so the code below needs no case for
    // each direction.
    const auto part = [&](int from, int size) {
        return vertical ? RECT{r.left, r.top + from, r.right, r.top + from + size}
                        : RECT{r.left + from, r.top, r.left + from + size, r.bottom};
    };
    RECT first = part(0, l.arrow), last = part(length - l.arrow, l.arrow);
    for (RECT* box : {&first, &last}) {
        FillRect(dc, box, GetSysColorBrush(COLOR_BTNFACE));
        RECT edge = *box;
        DrawEdge(dc, &edge, EDGE_RAISED, BF_RECT);
        draw_arrow_glyph(dc, *box, vertical, box == &first);
    }
    if (l.thumb_size > 0) {
        RECT thumb = part(l.thumb_start, l.thumb_size);
        FillRect(dc, &thumb, GetSysColorBrush(COLOR_BTNFACE));
        DrawEdge(dc, &thumb, EDGE_RAISED, BF_RECT);
    }
}

// Takes a distance in pixels from the bar's start. With the 234 pixel bar and its thumb at 106 to
// 124, 10 is a line up, 50 a page up, 110 nothing, 150 a page down and 220 a line down. "Nothing"
// is -1, since SB_LINEUP is 0. The codes serve horizontal bars too, as the left and right ones
// have the same values.
int scroll_code_at(HWND h, int bar, int length, int offset) {
    const Values v = values_of(h, bar);
    const Layout l = layout(v, length);
    if (offset < l.arrow)
        return SB_LINEUP;
    if (offset >= length - l.arrow)
        return SB_LINEDOWN;
    if (l.thumb_size <= 0)
        return -1;
    if (offset < l.thumb_start)
        return SB_PAGEUP;
    if (offset >= l.thumb_start + l.thumb_size)
        return SB_PAGEDOWN;
    return -1; // the thumb itself
}

// One click is one step followed by SB_ENDSCROLL. control is null for a window's own bars, which
// is how the receiver tells them from a control.
void send_scroll(HWND to, bool vertical, int code, HWND control) {
    const UINT msg = vertical ? WM_VSCROLL : WM_HSCROLL;
    SendMessageA(to, msg, static_cast<WPARAM>(code), reinterpret_cast<LPARAM>(control));
    SendMessageA(to, msg, SB_ENDSCROLL, reinterpret_cast<LPARAM>(control));
}

// Gives the bar in coordinates relative to the window's top left corner, not the client area's.
// Returns false and leaves out alone when the style lacks the bar.
bool window_bar_rect(const WindowRecord& r, int bar, RECT& out) {
    const RECT in = frame_insets(r.style, r.exstyle);
    const int w = r.rect[2] - r.rect[0], h = r.rect[3] - r.rect[1];
    const int border = std::min(in.left, in.bottom);
    const bool v = r.style & WS_VSCROLL, hz = r.style & WS_HSCROLL;
    // The bar begins where the inset on its side begins: in a window 300 wide with a right inset
    // of 20 it covers 280 to 297.
    if (bar == SB_VERT && v)
        out = RECT{w - in.right, in.top, w - in.right + kBar, h - in.bottom};
    else if (bar == SB_HORZ && hz)
        out = RECT{in.left, h - in.bottom, w - in.right, h - in.bottom + kBar};
    else
        return false;
    (void)border;
    return true;
}

int scroll_bar_hit(const WindowRecord& r, POINT screen) {
    RECT win;
    if (!screen_rect(r, win))
        return 0;
    const POINT p{screen.x - win.left, screen.y - win.top};
    for (int bar : {SB_VERT, SB_HORZ}) {
        RECT b;
        if (window_bar_rect(r, bar, b) && PtInRect(&b, p))
            return bar == SB_VERT ? HTVSCROLL : HTHSCROLL;
    }
    return 0;
}

// Expects a hit from scroll_bar_hit: anything but HTVSCROLL is taken as the horizontal bar. The
// screen point is reduced to a distance along the bar before it is looked up.
void window_scroll_click(HWND h, int hit, POINT screen) {
    WindowRecord r;
    RECT win, b;
    const int bar = hit == HTVSCROLL ? SB_VERT : SB_HORZ;
    if (!window_info(h, r) || !screen_rect(r, win) || !window_bar_rect(r, bar, b))
        return;
    const bool vertical = bar == SB_VERT;
    const int length = vertical ? b.bottom - b.top : b.right - b.left;
    const int offset = vertical ? screen.y - win.top - b.top : screen.x - win.left - b.left;
    const int code = scroll_code_at(h, bar, length, offset);
    if (code >= 0)
        send_scroll(h, vertical, code, nullptr);
}

void paint_window_scroll_bars(HWND h, HDC window_dc, const WindowRecord& r) {
    for (int bar : {SB_VERT, SB_HORZ}) {
        RECT b;
        if (window_bar_rect(r, bar, b))
            draw_scroll_bar(window_dc, b, bar == SB_VERT, h, bar);
    }
    RECT v, hz;
    // With both bars shown, neither covers the square where they would meet, so it is filled
    // separately from the columns of one and the rows of the other.
    if (window_bar_rect(r, SB_VERT, v) && window_bar_rect(r, SB_HORZ, hz)) {
        RECT corner{v.left, hz.top, v.right, hz.bottom};
        FillRect(window_dc, &corner, GetSysColorBrush(COLOR_BTNFACE));
    }
}

namespace {

bool is_control_bar(HWND h) {
    char cls[16] = {};
    // A longer class name is cut to 15 characters, which still can't equal the nine of
    // "ScrollBar". If the call fails, the buffer stays empty and the answer is false.
    GetClassNameA(h, cls, sizeof cls);
    return same_text_nocase(cls, "ScrollBar");
}

void redraw_bar(HWND h, int bar) {
    if (bar == SB_CTL)
        InvalidateRect(h, nullptr, FALSE);
    else
        RedrawWindow(h, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE);
}

LRESULT CALLBACK scrollbar_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    const bool vertical = GetWindowLongPtrA(h, GWL_STYLE) & SBS_VERT;
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        if (HDC dc = BeginPaint(h, &ps)) {
            RECT r;
            GetClientRect(h, &r);
            draw_scroll_bar(dc, r, vertical, h, SB_CTL);
            EndPaint(h, &ps);
        }
        return 0;
    }
    // draw_scroll_bar fills the whole client area, so erasing first would only add flicker.
    case WM_ERASEBKGND:
        return 1;
    case WM_LBUTTONDOWN:
    // In a quick series of clicks every second press arrives as a double click, and it has to
    // scroll as well.
    case WM_LBUTTONDBLCLK: {
        RECT r;
        GetClientRect(h, &r);
        const int x = static_cast<short>(l & 0xFFFF), y = static_cast<short>((l >> 16) & 0xFFFF);
        const int code = scroll_code_at(h, SB_CTL, vertical ? r.bottom : r.right, vertical ? y : x);
        if (code >= 0)
            if (HWND parent = GetParent(h))
                send_scroll(parent, vertical, code, h);
        return 0;
    }
    // Window handles can be reused; without this a new control could start with the old one's
    // values. The lock ends with this block, before DefWindowProcA runs.
    case WM_DESTROY: {
        std::lock_guard<std::mutex> lock(bars().mu);
        bars().values.erase({h, SB_CTL});
        break;
    }
    default:
        break;
    }
    return DefWindowProcA(h, msg, w, l);
}

// SB_CTL is accepted only for a window of the "ScrollBar" class, and SB_BOTH is refused because
// values belong to a single bar. Sets the last error on failure.
bool check_bar(HWND h, int bar) {
    if (!IsWindow(h)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (bar != SB_HORZ && bar != SB_VERT && !(bar == SB_CTL && is_control_bar(h))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

} // namespace

bool ensure_scrollbar_class() {
    return register_system_class("ScrollBar", scrollbar_proc, -1, 0);
}

// Erasing a key that is not there does nothing, so this works for windows that never had a bar.
void forget_scroll_bars(HWND h) {
    std::lock_guard<std::mutex> lock(bars().mu);
    bars().values.erase({h, SB_HORZ});
    bars().values.erase({h, SB_VERT});
    bars().values.erase({h, SB_CTL});
}

} // namespace winlayer

using namespace winlayer;

WL_API int WINAPI SetScrollInfo(HWND hwnd, int bar, LPCSCROLLINFO info, BOOL redraw) {
    return guarded<int>(0, [&]() -> int {
        if (!info || info->cbSize != sizeof(SCROLLINFO)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (!check_bar(hwnd, bar))
            return 0;
        int pos = 0;
        {
            std::lock_guard<std::mutex> lock(bars().mu);
            // Creates the entry with the defaults on first use, so a first call that sets only the
            // position is clamped to 0 to 100.
            Values& v = bars().values[{hwnd, bar}];
            // The order matters: the page is limited by the new range, and the position by both. A
            // maximum below the minimum is raised to it.
            if (info->fMask & SIF_RANGE) {
                v.min = info->nMin;
                v.max = std::max(info->nMin, info->nMax);
            }
            // For a range of 0 to 9, a page of 50 becomes 10.
            if (info->fMask & SIF_PAGE)
                v.page = std::min<UINT>(info->nPage, static_cast<UINT>(v.max - v.min + 1));
            if (info->fMask & SIF_POS)
                v.pos = info->nPos;
            // Done even when no position was passed: at position 80, narrowing the range to 0 to
            // 50 moves it to 50. The clamped value is what the caller gets back.
            v.pos = clamp_pos(v, v.pos);
            pos = v.pos;
        }
        // Outside the lock, since painting reads the values through values_of and would block on
        // the same mutex.
        if (redraw)
            redraw_bar(hwnd, bar);
        return pos;
    });
}

WL_API BOOL WINAPI GetScrollInfo(HWND hwnd, int bar, LPSCROLLINFO info) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!info || info->cbSize != sizeof(SCROLLINFO)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (!check_bar(hwnd, bar))
            return FALSE;
        const Values v = values_of(hwnd, bar);
        if (info->fMask & SIF_RANGE)
            info->nMin = v.min, info->nMax = v.max;
        if (info->fMask & SIF_PAGE)
            info->nPage = v.page;
        if (info->fMask & SIF_POS)
            info->nPos = v.pos;
        // No separate drag position is kept, so the track position is the current one.
        if (info->fMask & SIF_TRACKPOS)
            info->nTrackPos = v.pos;
        return TRUE;
    });
}

WL_API int WINAPI SetScrollPos(HWND hwnd, int bar, int pos, BOOL redraw) {
    // Read before the new value is stored, because the function returns the previous position.
    const int old = GetScrollPos(hwnd, bar);
    SCROLLINFO si{sizeof si, SIF_POS, 0, 0, 0, pos, 0};
    if (!check_bar(hwnd, bar))
        return 0;
    SetScrollInfo(hwnd, bar, &si, redraw);
    return old;
}

WL_API int WINAPI GetScrollPos(HWND hwnd, int bar) {
    SCROLLINFO si{sizeof si, SIF_POS, 0, 0, 0, 0, 0};
    // 0 is also the answer on failure, so a caller can't tell it from a real position 0 by the
    // result alone.
    return GetScrollInfo(hwnd, bar, &si) ? si.nPos : 0;
}

WL_API BOOL WINAPI SetScrollRange(HWND hwnd, int bar, int min, int max, BOOL redraw) {
    SCROLLINFO si{sizeof si, SIF_RANGE, min, max, 0, 0, 0};
    if (!check_bar(hwnd, bar))
        return FALSE;
    // Only the range is in the mask: the page stays as it was, and the position is clamped to the
    // new range.
    SetScrollInfo(hwnd, bar, &si, redraw);
    return TRUE;
}

WL_API BOOL WINAPI GetScrollRange(HWND hwnd, int bar, LPINT min, LPINT max) {
    SCROLLINFO si{sizeof si, SIF_RANGE, 0, 0, 0, 0, 0};
    if (!min || !max || !GetScrollInfo(hwnd, bar, &si))
        return FALSE;
    *min = si.nMin;
    *max = si.nMax;
    return TRUE;
}

WL_API BOOL WINAPI ShowScrollBar(HWND hwnd, int bar, BOOL show) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!IsWindow(hwnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // For a control, the bar is the window itself, so the whole window is shown or hidden.
        if (bar == SB_CTL)
            return is_control_bar(hwnd) ? (ShowWindow(hwnd, show ? SW_SHOW : SW_HIDE), TRUE)
                                        : FALSE;
        const LONG_PTR bits = bar == SB_VERT   ? WS_VSCROLL
                              : bar == SB_HORZ ? WS_HSCROLL
                              : bar == SB_BOTH ? (WS_VSCROLL | WS_HSCROLL)
                                               : 0;
        if (!bits) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const LONG_PTR style = GetWindowLongPtrA(hwnd, GWL_STYLE);
        const LONG_PTR next = show ? (style | bits) : (style & ~bits);
        // Style bits decide whether a window's own bar exists, so changing them is enough to show
        // or hide it; the stored values are left alone. When nothing changes, no repaint is asked
        // for.
        if (next != style) {
            SetWindowLongPtrA(hwnd, GWL_STYLE, next);
            RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE);
        }
        return TRUE;
    });
}
