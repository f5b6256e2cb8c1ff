// The system's "ListBox" class (see platform/win32/listbox.h): items and the selection per
// window in this process, rows of one height in the font WM_SETFONT gave, the selected row
// highlighted, the first shown row kept so that the selection is in view.
#include "controls.h"
#include "textitems.h"

#include "platform/win32/listbox.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace winlayer {
namespace {

// Answers the messages of list boxes from per-window state held in one map under a mutex.
// with_list() runs a short lambda on that state under the lock; measuring, painting and notifying
// the parent happen outside it. Clicks and keys both go through select(), which moves the
// selection, scrolls it into view and reports whether anything changed, and that result decides
// whether the parent hears of it. The item operations themselves are done by shared text item
// helpers. The mutex is not recursive, so a lambda given to with_list() must not call it again.
struct ListState {
    std::vector<TextItem> items;
    int selected = LB_ERR;
    int top = 0;
    HFONT font = nullptr;
};

struct Lists {
    std::mutex mu;
    std::map<HWND, ListState> state;
};
Lists& lists() {
    // Deliberately not freed, so the state outlasts static destruction for windows still receiving
    // messages.
    static auto* l = new Lists;
    return *l;
}

// Creates an empty state the first time a window is seen, so no creation handler is needed. The
// result is returned by value, and references to the state end with the lock.
template <class F> auto with_list(HWND h, F&& f) {
    std::lock_guard<std::mutex> lock(lists().mu);
    return f(lists().state[h]);
}

int visible_rows(HWND h, int height) {
    RECT r{0, 0, 0, 0};
    GetClientRect(h, &r);
    // Counts whole rows: 100 pixels at 16 per row give 6. A control lower than one row still
    // counts as 1, which the scrolling in select() relies on. The height must not be 0;
    // list_row_height() sees to that.
    return std::max(1, (r.bottom - r.top) / height);
}

void notify(HWND h, WORD code) {
    // A list box without LBS_NOTIFY stays silent towards its parent.
    if (static_cast<UINT>(GetWindowLongPtrA(h, GWL_STYLE)) & LBS_NOTIFY)
        notify_parent(h, code);
}

// Selects `index` (clamped to the items), brings it into view; true when it changed.
bool select(HWND h, int index) {
    // The font is copied out first so that the row measuring runs without the lock; the selection
    // is then changed under a second one.
    HFONT font = with_list(h, [](ListState& s) { return s.font; });
    const int rows = visible_rows(h, list_row_height(font));
    const bool changed = with_list(h, [&](ListState& s) {
        const int count = static_cast<int>(s.items.size());
        if (!count)
            return false;
        index = std::clamp(index, 0, count - 1);
        // Choosing the selected row again isn't a change, so it neither redraws nor leads to
        // LBN_SELCHANGE, and the view isn't scrolled either.
        if (index == s.selected)
            return false;
        s.selected = index;
        // Scrolls by the least amount that shows the row. With 5 rows and top 0, index 7 makes top
        // 3, so rows 3 to 7 are shown; index 1 would then make top 1.
        if (index < s.top)
            s.top = index;
        else if (index >= s.top + rows)
            s.top = index - rows + 1;
        return true;
    });
    if (changed)
        InvalidateRect(h, nullptr, TRUE);
    return changed;
}

void paint(HWND h) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    if (!dc)
        return;
    RECT r;
    GetClientRect(h, &r);
    FillRect(dc, &r, GetSysColorBrush(COLOR_WINDOW));
    // Rows are drawn from a copy of the items, so the lock isn't held while GDI runs.
    ListState s = with_list(h, [](ListState& st) { return st; });
    const int height = list_row_height(s.font);
    HGDIOBJ old = SelectObject(dc, s.font ? s.font : GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    const bool enabled = IsWindowEnabled(h);
    // Stops at the first row starting below the client area, so a partly visible last row is still
    // drawn.
    for (int i = s.top, y = 0; i < static_cast<int>(s.items.size()) && y < r.bottom;
         ++i, y += height) {
        RECT row{0, y, r.right, y + height};
        const bool chosen = i == s.selected;
        if (chosen)
            FillRect(dc, &row, GetSysColorBrush(COLOR_HIGHLIGHT));
        SetTextColor(dc, GetSysColor(!enabled ? COLOR_GRAYTEXT
                                     : chosen ? COLOR_HIGHLIGHTTEXT
                                              : COLOR_WINDOWTEXT));
        RECT text = row;
        text.left += 2;
        const std::string& t = s.items[static_cast<size_t>(i)].text;
        DrawTextA(dc, t.c_str(), static_cast<int>(t.size()), &text,
                  DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        if (chosen && GetFocus() == h)
            DrawFocusRect(dc, &row);
    }
    SelectObject(dc, old);
    EndPaint(h, &ps);
}

LRESULT insert(HWND h, int at, const char* text) {
    if (!text)
        return LB_ERR;
    const bool sorted = static_cast<UINT>(GetWindowLongPtrA(h, GWL_STYLE)) & LBS_SORT;
    // The position and the selection are handed over in the same locked step, so no other thread
    // sees the items and the selection out of step.
    const int index = with_list(
        h, [&](ListState& s) { return insert_text_item(s.items, at, text, sorted, s.selected); });
    if (index < 0)
        return LB_ERR;
    InvalidateRect(h, nullptr, TRUE);
    return index;
}

LRESULT find(HWND h, WPARAM start, const char* text, bool whole) {
    if (!text)
        return LB_ERR;
    const int i = with_list(h, [&](ListState& s) {
        return find_text_item(s.items, static_cast<int>(start), text, whole);
    });
    // Any negative result from the search is reported as LB_ERR.
    return i < 0 ? LB_ERR : i;
}

int row_at(HWND h, LPARAM l) {
    // The y coordinate is the signed high word, because a point above the client area has a
    // negative one.
    const int y = static_cast<short>((l >> 16) & 0xFFFF);
    HFONT font = with_list(h, [](ListState& s) { return s.font; });
    const int height = list_row_height(font);
    return with_list(h, [&](ListState& s) {
        // Negative y is handled apart because integer division rounds towards zero: -5 / 16 is 0
        // and would hit the top row. With top 3 and height 16, y = 40 gives row 5, and y = -5
        // gives row 2. A result outside the items becomes LB_ERR.
        const int i = s.top + (y < 0 ? -1 : y / height);
        return i >= 0 && i < static_cast<int>(s.items.size()) ? i : LB_ERR;
    });
}

LRESULT CALLBACK listbox_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case WM_PAINT:
        paint(h);
        return 0;
    case WM_ERASEBKGND:
        // paint() fills the whole client area, so a separate erase is suppressed.
        return 1;
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFONT:
        with_list(h, [&](ListState& s) { return s.font = reinterpret_cast<HFONT>(w); });
        if (l)
            InvalidateRect(h, nullptr, TRUE);
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(with_list(h, [](ListState& s) { return s.font; }));
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        // The state holds no focus flag; paint() asks GetFocus(), so a redraw is enough to add or
        // remove the focus rectangle.
        InvalidateRect(h, nullptr, FALSE);
        return 0;
    case WM_LBUTTONDOWN: {
        if (GetFocus() != h)
            SetFocus(h);
        const int i = row_at(h, l);
        if (i != LB_ERR && select(h, i))
            notify(h, LBN_SELCHANGE);
        return 0;
    }
    case WM_LBUTTONDBLCLK:
        if (row_at(h, l) != LB_ERR)
            notify(h, LBN_DBLCLK);
        return 0;
    case WM_KEYDOWN: {
        const int now = with_list(h, [](ListState& s) { return s.selected; });
        const int count =
            with_list(h, [](ListState& s) { return static_cast<int>(s.items.size()); });
        // The new index may run past either end, since select() clamps it. With nothing selected,
        // now is -1 and both Up and Down arrive at row 0. On the last row Down clamps back to the
        // same row, so nothing is reported. An empty list makes select() return false.
        int next = now;
        if (w == VK_UP)
            next = now < 0 ? 0 : now - 1;
        else if (w == VK_DOWN)
            next = now + 1;
        else if (w == VK_HOME)
            next = 0;
        else if (w == VK_END)
            next = count - 1;
        else
            return 0;
        if (select(h, next))
            notify(h, LBN_SELCHANGE);
        return 0;
    }
    case LB_ADDSTRING:
        return insert(h, -1, reinterpret_cast<const char*>(l));
    case LB_INSERTSTRING:
        return insert(h, static_cast<int>(w), reinterpret_cast<const char*>(l));
    case LB_DELETESTRING: {
        const LRESULT left = with_list(h, [&](ListState& s) -> LRESULT {
            if (!erase_text_item(s.items, w, s.selected))
                return LB_ERR;
            // Keeps top on an existing row after a removal: with top 9 and 8 items left it becomes
            // 7. For an emptied list the inner max gives 0.
            s.top = std::min(s.top, std::max(0, static_cast<int>(s.items.size()) - 1));
            return static_cast<LRESULT>(s.items.size());
        });
        if (left != LB_ERR)
            InvalidateRect(h, nullptr, TRUE);
        return left;
    }
    case LB_RESETCONTENT:
        with_list(h, [](ListState& s) {
            s.items.clear();
            s.selected = LB_ERR;
            s.top = 0;
            return 0;
        });
        InvalidateRect(h, nullptr, TRUE);
        return 0;
    case LB_SETCURSEL: {
        const int i = static_cast<int>(w);
        const int count =
            with_list(h, [](ListState& s) { return static_cast<int>(s.items.size()); });
        if (i < 0 || i >= count) { // -1 clears the selection; the answer is LB_ERR then too
            with_list(h, [](ListState& s) { return s.selected = LB_ERR; });
            InvalidateRect(h, nullptr, TRUE);
            return LB_ERR;
        }
        // A selection made by message doesn't notify the parent; LBN_SELCHANGE is sent for clicks
        // and keys.
        select(h, i);
        return i;
    }
    case LB_GETCURSEL:
        return with_list(h, [](ListState& s) { return s.selected; });
    case LB_GETCOUNT:
        return with_list(h, [](ListState& s) { return static_cast<LRESULT>(s.items.size()); });
    case LB_GETTEXTLEN:
    case LB_GETTEXT:
        return with_list(
            h, [&](ListState& s) { return text_item_text(s.items, w, l, msg == LB_GETTEXT); });
    case LB_GETITEMDATA:
    case LB_SETITEMDATA:
        return with_list(
            h, [&](ListState& s) { return text_item_data(s.items, w, msg == LB_SETITEMDATA, l); });
    case LB_GETTOPINDEX:
        return with_list(h, [](ListState& s) { return s.top; });
    case LB_SETTOPINDEX: {
        const LRESULT done = with_list(h, [&](ListState& s) -> LRESULT {
            // w is unsigned, so a negative index arrives as a huge value and is refused by this
            // one comparison.
            if (w >= s.items.size())
                return LB_ERR;
            s.top = static_cast<int>(w);
            return 0;
        });
        InvalidateRect(h, nullptr, TRUE);
        return done;
    }
    case LB_GETITEMHEIGHT:
        // The lock is released once the font has been copied, before the height is measured.
        return list_row_height(with_list(h, [](ListState& s) { return s.font; }));
    case LB_FINDSTRING:
    case LB_FINDSTRINGEXACT:
        return find(h, w, reinterpret_cast<const char*>(l), msg == LB_FINDSTRINGEXACT);
    case WM_NCDESTROY: {
        // Erased at the last message a window gets, because with_list() would create the entry
        // again for a message handled after an earlier erase.
        std::lock_guard<std::mutex> lock(lists().mu);
        lists().state.erase(h);
        break;
    }
    default:
        break;
    }
    return DefWindowProcA(h, msg, w, l);
}

} // namespace

int list_row_height(HFONT font) {
    HDC dc = CreateCompatibleDC(nullptr);
    // Without a DC the font can't be measured, and a fixed height keeps the rows usable.
    if (!dc)
        return 16;
    HGDIOBJ old = SelectObject(dc, font ? font : GetStockObject(DEFAULT_GUI_FONT));
    TEXTMETRICA tm{};
    GetTextMetricsA(dc, &tm);
    // The old font goes back before the DC is deleted, so the caller's font isn't left selected in
    // it.
    SelectObject(dc, old);
    DeleteDC(dc);
    // Adds 2 pixels to the font height, so 13 becomes 15. The minimum of 1 protects the divisions
    // by row height in visible_rows() and row_at().
    return std::max<int>(1, tm.tmHeight + 2);
}

bool ensure_listbox_class() {
    // CS_DBLCLKS is needed for WM_LBUTTONDBLCLK to arrive at all, and with it LBN_DBLCLK.
    return register_system_class("ListBox", listbox_proc, COLOR_WINDOW, CS_DBLCLKS);
}

} // namespace winlayer
