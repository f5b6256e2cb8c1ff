// TrackPopupMenu: a menu of menus.cpp shown in topmost popups of class "#32768" (one per open
// level), with a modal loop on the calling thread that takes the mouse (capture) and the keys
// of its queue until a choice or a cancel. See desktop.h.
#include "menudata.h"

#include "platform/win32.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace winlayer {
namespace {

// Runs a popup menu as a stack of topmost windows, one Level per open menu, and reports the item
// picked. track() checks its arguments, keeps a Tracker on its own stack, publishes it in
// t_tracker, opens level 0, takes the mouse capture and pumps the thread's messages until the
// Tracker is done. Mouse, key and character handlers change the hot item and pass picks to
// activate_item, which either opens a further level or records the chosen id. menu_proc gets no
// data of its own: it finds the Level to paint by looking up its window in t_tracker. Levels are
// added and removed only at the back of the vector.
constexpr int kItemHeight = 20;
constexpr int kSeparatorHeight = 8;
constexpr int kCheckColumn = 20;
constexpr int kArrowColumn = 20;
constexpr int kBorder = 3;
constexpr int kShortcutGap = 16;
// The limit also ends a chain of submenus that leads back to itself, which would otherwise go on
// opening levels.
constexpr size_t kMaxLevels = 16;
constexpr char kMenuClass[] = "#32768";

struct Level {
    HMENU menu = nullptr;
    std::vector<MenuItemView> items;
    std::vector<int> tops; // each item's top, window coordinates; one more for the bottom
    HWND hwnd = nullptr;
    RECT screen{0, 0, 0, 0};
    // Index of the highlighted item, -1 for none. A grayed item may be hot, a separator may not.
    int hot = -1;
    int text_width = 0; // the widest text before a tab
};

// State of one running menu. Once the loop has started, levels holds at least level 0: every
// close_above call in the handlers keeps one or more, so levels.back() is valid there.
struct Tracker {
    std::vector<Level> levels;
    HWND owner = nullptr;
    UINT flags = 0;
    bool done = false;
    // 0 stands for a cancel, so an item whose id is 0 ends the menu with the same result as a
    // cancel.
    UINT chosen = 0;
};

// Points at the Tracker on track()'s stack while a menu is open on this thread and is null
// otherwise. It serves both as the "menu already active" mark and as menu_proc's way to the
// levels.
thread_local Tracker* t_tracker = nullptr;

bool separator(const MenuItemView& i) {
    return i.flags & MF_SEPARATOR;
}
// Stricter than what the highlight needs: move_hot and on_mouse skip only separators, so a grayed
// item can be highlighted but activate_item ignores it.
bool selectable(const MenuItemView& i) {
    return !separator(i) && !(i.flags & (MF_GRAYED | MF_DISABLED));
}

// The text before and after the tab (the shortcut column).
std::pair<std::string, std::string> split_label(const std::string& text) {
    const size_t tab = text.find('\t');
    if (tab == std::string::npos)
        return {text, std::string()};
    // "Open\tCtrl+O" gives "Open" and "Ctrl+O". Only the first tab splits; later ones stay in the
    // second part.
    return {text.substr(0, tab), text.substr(tab + 1)};
}

// The letter after a single '&' (0 when there is none).
char mnemonic(const std::string& text) {
    // Stopping one short of the end keeps text[i + 1] in range and makes a trailing '&' count for
    // nothing. "Save &As" gives 'a'; in "R&&D" the pair is stepped over as a literal ampersand and
    // the result is 0.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&')
            continue;
        if (text[i + 1] == '&') {
            ++i;
            continue;
        }
        return static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 1])));
    }
    return 0;
}

int text_width(HDC dc, const std::string& text) {
    if (text.empty())
        return 0;
    RECT r{0, 0, 0, 0};
    // DT_CALCRECT only fills in the rectangle and draws nothing. As in paint_level, '&' is taken
    // as a prefix, so it adds no width of its own.
    DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_SINGLELINE | DT_CALCRECT);
    return r.right - r.left;
}

// Item positions and the popup's size.
SIZE measure(Level& l) {
    // The popup's window does not exist yet, so the text is measured on a memory DC with the same
    // font that paint_level selects. Without a DC the text widths stay 0 and the popup gets the
    // minimum width of 60.
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = dc ? SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT)) : nullptr;
    int left = 0, right = 0, y = kBorder;
    l.tops.clear();
    for (const MenuItemView& i : l.items) {
        l.tops.push_back(y);
        y += separator(i) ? kSeparatorHeight : kItemHeight;
        if (dc && !separator(i)) {
            const auto [before, after] = split_label(i.text);
            left = std::max(left, text_width(dc, before));
            right = std::max(right, text_width(dc, after));
        }
    }
    // The extra entry lets item i span tops[i] to tops[i + 1] with no special case for the last
    // one. Item, separator, item gives 3, 23, 31, 51 and a popup height of 54.
    l.tops.push_back(y);
    if (dc) {
        SelectObject(dc, old);
        DeleteDC(dc);
    }
    l.text_width = left;
    // With a widest label of 50 and a widest shortcut of 40 this is 6 + 20 + 50 + 16 + 40 + 20 =
    // 152. paint_level then has 106 pixels between the check and arrow columns, just enough for
    // both texts and the gap.
    const int width =
        kBorder * 2 + kCheckColumn + left + (right ? kShortcutGap + right : 0) + kArrowColumn;
    return SIZE{std::max(width, 60), y + kBorder};
}

// Takes a screen point and returns -1 beside the popup or on its top and bottom borders. The side
// borders count as part of the row.
int item_at(const Level& l, POINT screen) {
    const int y = screen.y - l.screen.top;
    if (screen.x < l.screen.left || screen.x >= l.screen.right)
        return -1;
    for (size_t i = 0; i < l.items.size(); ++i)
        if (y >= l.tops[i] && y < l.tops[i + 1])
            return static_cast<int>(i);
    return -1;
}

void draw_check(HDC dc, const MenuItemView& item, const RECT& box, COLORREF colour) {
    const bool checked = item.flags & MF_CHECKED;
    // A bitmap for the item's current state replaces the tick, and an unchecked item may have one
    // too. It is centred in the box and never stretched; a larger one is cut to the box's size.
    if (HBITMAP bmp = checked ? item.checked : item.unchecked) {
        BITMAP info{};
        if (GetObjectA(bmp, sizeof info, &info) == sizeof info) {
            HDC mem = CreateCompatibleDC(dc);
            HGDIOBJ old = SelectObject(mem, bmp);
            const int w = std::min<int>(info.bmWidth, box.right - box.left);
            const int h = std::min<int>(info.bmHeight, box.bottom - box.top);
            BitBlt(dc, box.left + (box.right - box.left - w) / 2,
                   box.top + (box.bottom - box.top - h) / 2, w, h, mem, 0, 0, SRCCOPY);
            // The bitmap has to be deselected before its DC is deleted; it belongs to the menu
            // item, so it is not deleted here.
            SelectObject(mem, old);
            DeleteDC(mem);
        }
        return;
    }
    if (!checked)
        return;
    HPEN pen = CreatePen(PS_SOLID, 1, colour);
    HGDIOBJ old = SelectObject(dc, pen);
    const int cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
    for (int d = 0; d < 3; ++d) { // a tick three pixels thick
        MoveToEx(dc, cx - 4, cy - 1 + d, nullptr);
        LineTo(dc, cx - 2, cy + 1 + d);
        LineTo(dc, cx + 4, cy - 5 + d);
    }
    SelectObject(dc, old);
    DeleteObject(pen);
}

void draw_arrow(HDC dc, const RECT& box, COLORREF colour) {
    HPEN pen = CreatePen(PS_SOLID, 1, colour);
    HGDIOBJ old = SelectObject(dc, pen);
    const int x = (box.left + box.right) / 2 - 2, cy = (box.top + box.bottom) / 2;
    // LineTo leaves out its end point, so the four columns are 7, 5, 3 and 1 pixels high and form
    // a triangle pointing right.
    for (int d = 0; d < 4; ++d) {
        MoveToEx(dc, x + d, cy - 3 + d, nullptr);
        LineTo(dc, x + d, cy + 4 - d);
    }
    SelectObject(dc, old);
    DeleteObject(pen);
}

// Draws in window coordinates, which match the client area since the popup has no system frame.
// The whole area is filled first, which is why menu_proc can skip background erasing.
void paint_level(HDC dc, const Level& l) {
    const int w = l.screen.right - l.screen.left, h = l.screen.bottom - l.screen.top;
    RECT all{0, 0, w, h};
    FillRect(dc, &all, GetSysColorBrush(COLOR_MENU));
    DrawEdge(dc, &all, EDGE_RAISED, BF_RECT);
    HGDIOBJ old_font = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    for (size_t i = 0; i < l.items.size(); ++i) {
        const MenuItemView& item = l.items[i];
        RECT row{kBorder, l.tops[i], w - kBorder, l.tops[i + 1]};
        if (separator(item)) {
            // An etched line is two pixels thick; starting 3 pixels down centres it in the 8 pixel
            // row.
            RECT line{row.left + 1, row.top + kSeparatorHeight / 2 - 1, row.right - 1, row.bottom};
            DrawEdge(dc, &line, EDGE_ETCHED, BF_TOP);
            continue;
        }
        const bool hot = static_cast<int>(i) == l.hot;
        if (hot)
            FillRect(dc, &row, GetSysColorBrush(COLOR_HIGHLIGHT));
        // Gray wins over the highlight colour, so a hot item that can't be chosen still looks
        // disabled.
        const COLORREF colour = (item.flags & (MF_GRAYED | MF_DISABLED))
                                    ? GetSysColor(COLOR_GRAYTEXT)
                                    : GetSysColor(hot ? COLOR_HIGHLIGHTTEXT : COLOR_MENUTEXT);
        SetTextColor(dc, colour);
        RECT check{row.left, row.top, row.left + kCheckColumn, row.bottom};
        draw_check(dc, item, check, colour);
        const auto [before, after] = split_label(item.text);
        RECT text{row.left + kCheckColumn, row.top, row.right - kArrowColumn, row.bottom};
        if (!before.empty())
            DrawTextA(dc, before.c_str(), static_cast<int>(before.size()), &text,
                      DT_SINGLELINE | DT_VCENTER | DT_LEFT);
        if (!after.empty())
            DrawTextA(dc, after.c_str(), static_cast<int>(after.size()), &text,
                      DT_SINGLELINE | DT_VCENTER | DT_RIGHT);
        if (item.flags & MF_POPUP)
            draw_arrow(dc, RECT{row.right - kArrowColumn, row.top, row.right, row.bottom}, colour);
    }
    SelectObject(dc, old_font);
}

LRESULT CALLBACK menu_proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        // A window that is not in the list, or a paint with no menu running, draws nothing, but
        // BeginPaint and EndPaint still validate the area so WM_PAINT does not keep coming.
        if (dc && t_tracker)
            for (const Level& level : t_tracker->levels)
                if (level.hwnd == hwnd)
                    paint_level(dc, level);
        EndPaint(hwnd, &ps);
        return 0;
    }
    if (msg == WM_ERASEBKGND)
        return 1;
    if (msg == WM_MOUSEACTIVATE)
        return 3; // MA_NOACTIVATE
    return DefWindowProcA(hwnd, msg, w, l);
}

bool register_class() {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = menu_proc;
    wc.lpszClassName = kMenuClass;
    // The class outlives the menu, so from the second menu on registration fails with "already
    // exists", which counts as success.
    return RegisterClassExA(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

RECT screen_box() {
    return RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

// Opens a level for `menu`: level 0 at the caller's point and alignment, a submenu beside the
// item of the level below that opened it.
bool open_level(Tracker& t, HMENU menu, int x, int y, UINT position) {
    if (t.levels.size() >= kMaxLevels)
        return false;
    // Sent before the items are read, so changes the owner makes to the menu in its handler show
    // up in this popup.
    if (!(t.flags & TPM_NONOTIFY))
        SendMessageA(t.owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu),
                     static_cast<LPARAM>(position));
    Level l;
    l.menu = menu;
    if (!menu_items(menu, l.items))
        return false;
    const SIZE size = measure(l);
    const RECT s = screen_box();
    int left = x, top = y;
    if (t.levels.empty()) {
        if (t.flags & TPM_RIGHTALIGN)
            left = x - size.cx;
        else if (t.flags & TPM_CENTERALIGN)
            left = x - size.cx / 2;
        if (t.flags & TPM_BOTTOMALIGN)
            top = y - size.cy;
        else if (t.flags & TPM_VCENTERALIGN)
            top = y - size.cy / 2;
        // Applies to every alignment. On a screen 1024 wide, a popup 152 wide asked for at x =
        // 1000 would end at 1152, so it goes to 848 and ends at the point.
        if (left + size.cx > s.right) // no room on the right: open to the left of the point
            left = x - size.cx;
        if (top + size.cy > s.bottom)
            top = y - size.cy;
    } else {
        // The last level is the parent here, because activate_item closes everything above the
        // parent first. A submenu that doesn't fit flips to the parent's left side, but vertically
        // it only slides up.
        const Level& below = t.levels.back();
        if (left + size.cx > s.right)
            left = below.screen.left - size.cx;
        if (top + size.cy > s.bottom)
            top = s.bottom - size.cy;
    }
    // The inner max keeps the upper bound from falling below 0, which std::clamp does not allow. A
    // popup larger than the screen starts at 0 and runs off the far edge.
    left = std::clamp<int>(left, 0, std::max<int>(0, s.right - size.cx));
    top = std::clamp<int>(top, 0, std::max<int>(0, s.bottom - size.cy));
    l.screen = RECT{left, top, left + size.cx, top + size.cy};
    l.hwnd =
        CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kMenuClass, "",
                        WS_POPUP, left, top, size.cx, size.cy, nullptr, nullptr, nullptr, nullptr);
    if (!l.hwnd)
        return false;
    // The level must be in the list before the window is shown, since menu_proc paints only
    // windows it finds there. SW_SHOWNA leaves the active window as it is.
    t.levels.push_back(std::move(l));
    ShowWindow(t.levels.back().hwnd, SW_SHOWNA);
    return true;
}

void close_above(Tracker& t, size_t keep) {
    while (t.levels.size() > keep) {
        DestroyWindow(t.levels.back().hwnd);
        t.levels.pop_back();
    }
}

void set_hot(Level& l, int hot) {
    // Mouse moves within one item end here, so they cause no repaint.
    if (l.hot == hot)
        return;
    l.hot = hot;
    InvalidateRect(l.hwnd, nullptr, FALSE);
}

// Enter on an item (or a click): a choice, or its submenu opened.
void activate_item(Tracker& t, size_t level, int index, bool from_key) {
    Level& l = t.levels[level];
    if (index < 0 || static_cast<size_t>(index) >= l.items.size())
        return;
    // A copy, because open_level adds to t.levels and may move the Level that l refers to.
    const MenuItemView item = l.items[static_cast<size_t>(index)];
    if (!selectable(item))
        return;
    if (item.flags & MF_POPUP) {
        // The submenu is already open, so moving the mouse along its item does not close and
        // reopen it.
        if (t.levels.size() > level + 1 && t.levels[level + 1].menu == item.submenu)
            return;
        close_above(t, level + 1);
        const Level& at = t.levels[level];
        // The submenu overlaps its parent by the border in both directions, which lines up its
        // first row with the opening item. With the parent at 100 and the item at 23, it opens at
        // 120 and its first row, 3 further down, is at 123.
        if (open_level(t, item.submenu, at.screen.right - kBorder,
                       at.screen.top + at.tops[static_cast<size_t>(index)] - kBorder,
                       static_cast<UINT>(index)) &&
            from_key)
            for (size_t i = 0; i < t.levels.back().items.size(); ++i)
                if (selectable(t.levels.back().items[i])) {
                    set_hot(t.levels.back(), static_cast<int>(i));
                    break;
                }
        return;
    }
    t.chosen = item.id;
    t.done = true;
}

void on_mouse(Tracker& t, UINT msg, POINT p) {
    const bool down = msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN || msg == WM_LBUTTONDBLCLK ||
                      msg == WM_RBUTTONDOWN + 2;
    const bool up = msg == WM_LBUTTONUP || msg == WM_RBUTTONUP;
    // Searches from the newest level down, because a submenu overlaps its parent and must win
    // where both contain the point.
    for (size_t k = t.levels.size(); k-- > 0;) {
        Level& l = t.levels[k];
        if (p.x < l.screen.left || p.x >= l.screen.right || p.y < l.screen.top ||
            p.y >= l.screen.bottom)
            continue;
        const int index = item_at(l, p);
        if (msg == WM_MOUSEMOVE || down) {
            // Hovering and pressing do the same thing: highlight, open a submenu, or close the
            // deeper levels. A choice is made only on release.
            set_hot(l, index >= 0 && !separator(l.items[static_cast<size_t>(index)]) ? index : -1);
            if (index >= 0 && (l.items[static_cast<size_t>(index)].flags & MF_POPUP))
                activate_item(t, k, index, false);
            else
                close_above(t, k + 1);
        } else if (up) {
            activate_item(t, k, index, false);
        }
        return;
    }
    // A release outside every level is ignored, so letting go of the button that brought up the
    // menu does not cancel it.
    if (down) { // a click outside every level
        t.chosen = 0;
        t.done = true;
    }
}

void move_hot(Level& l, int step) {
    const int n = static_cast<int>(l.items.size());
    int i = l.hot;
    for (int tries = 0; tries < n; ++tries) {
        // With nothing hot, down starts at the first item and up at the last. Adding n keeps the
        // remainder from going negative: from 0 upwards in 5 items, (0 - 1 + 5) % 5 is 4. At most
        // n tries are made, so a menu of separators only, or an empty one, ends with no change.
        i = i < 0 ? (step > 0 ? 0 : n - 1) : (i + step + n) % n;
        if (!separator(l.items[static_cast<size_t>(i)])) {
            set_hot(l, i);
            return;
        }
    }
}

void on_key(Tracker& t, int vk) {
    Level& top = t.levels.back();
    const size_t level = t.levels.size() - 1;
    switch (vk) {
    case VK_ESCAPE:
    case VK_LEFT:
        // level is the index of the deepest popup, so keeping that many closes just this one. On
        // the only level, Escape cancels the menu and Left does nothing.
        if (t.levels.size() > 1)
            close_above(t, level);
        else if (vk == VK_ESCAPE)
            t.done = true;
        break;
    case VK_UP:
        move_hot(top, -1);
        break;
    case VK_DOWN:
        move_hot(top, 1);
        break;
    case VK_RIGHT:
        if (top.hot >= 0 && (top.items[static_cast<size_t>(top.hot)].flags & MF_POPUP))
            activate_item(t, level, top.hot, true);
        break;
    case VK_RETURN:
        activate_item(t, level, top.hot, true);
        break;
    default:
        break;
    }
}

void on_char(Tracker& t, int c) {
    const char want = static_cast<char>(std::tolower(c & 0xFF));
    Level& top = t.levels.back();
    for (size_t i = 0; i < top.items.size(); ++i)
        if (!separator(top.items[i]) && mnemonic(top.items[i].text) == want) {
            set_hot(top, static_cast<int>(i));
            activate_item(t, t.levels.size() - 1, static_cast<int>(i), true);
            // Must return at once: activating may have added a level, after which top may no
            // longer be valid. The first matching item wins, even a grayed one.
            return;
        }
}

bool is_mouse(UINT msg) {
    // The range also covers the middle button and the wheel; on_mouse does nothing for them, so
    // they are swallowed while the menu is open.
    return msg >= WM_MOUSEMOVE && msg <= WM_MOUSEWHEEL;
}

BOOL track(HMENU menu, UINT flags, int x, int y, HWND owner) {
    // Stops a second menu on this thread, for example one started by the owner while it handles
    // WM_INITMENUPOPUP.
    if (t_tracker) {
        SetLastError(ERROR_POPUP_ALREADY_ACTIVE);
        return FALSE;
    }
    if (GetMenuItemCount(menu) < 0) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    if (!owner || !IsWindow(owner)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (!register_class())
        return FALSE;
    Tracker t;
    t.owner = owner;
    t.flags = flags;
    t_tracker = &t;
    // Cleans up on every way out, exceptions included. It is declared after t and so destroyed
    // before it, while the levels are still there to close.
    struct Reset {
        Tracker& t;
        ~Reset() {
            close_above(t, 0);
            ReleaseCapture();
            t_tracker = nullptr;
        }
    } reset{t};
    if (!open_level(t, menu, x, y, 0))
        return FALSE;
    // With the capture on level 0, moves and clicks outside the popups reach this loop too, which
    // is how an outside click is seen.
    SetCapture(t.levels.front().hwnd);
    while (!t.done) {
        MSG m;
        // No filter, so the thread's other windows keep getting their messages through
        // DispatchMessageA while the menu is open.
        const BOOL got = GetMessageA(&m, nullptr, 0, 0);
        if (got <= 0) {
            if (got == 0)
                PostQuitMessage(static_cast<int>(m.wParam)); // for the caller's loop
            t.chosen = 0;
            break;
        }
        if (is_mouse(m.message) && m.hwnd) {
            // Client coordinates are signed 16-bit values and go negative left of or above the
            // capturing window: 0xFFFB is -5, not 65531.
            POINT p{static_cast<short>(m.lParam & 0xFFFF),
                    static_cast<short>((m.lParam >> 16) & 0xFFFF)};
            ClientToScreen(m.hwnd, &p);
            on_mouse(t, m.message, p);
        } else if (m.message == WM_KEYDOWN) {
            on_key(t, static_cast<int>(m.wParam));
        } else if (m.message == WM_CHAR) {
            on_char(t, static_cast<int>(m.wParam));
        } else if (m.message != WM_KEYUP) {
            DispatchMessageA(&m);
        }
        // A dispatched message may have destroyed the owner; the menu then ends as a cancel and no
        // command is posted.
        if (!IsWindow(owner))
            t.done = true, t.chosen = 0;
    }
    const UINT chosen = t.chosen;
    if (!chosen)
        return 0;
    // Posted, not sent, so an owner on this thread handles the command after track() has returned
    // and the popups are gone.
    if (!(flags & TPM_NONOTIFY) && !(flags & TPM_RETURNCMD))
        PostMessageA(owner, WM_COMMAND, chosen, 0);
    return (flags & TPM_RETURNCMD) ? static_cast<BOOL>(chosen) : TRUE;
}

} // namespace
} // namespace winlayer

WL_API BOOL WINAPI TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND owner, LPTPMPARAMS) {
    try {
        return winlayer::track(menu, flags, x, y, owner);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

WL_API BOOL WINAPI TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner,
                                  const RECT*) {
    return TrackPopupMenuEx(menu, flags, x, y, owner, nullptr);
}
