// The system's "ComboBox" class (see platform/win32/combobox.h): the items and the choice per
// window in this process; the dropped list is a topmost "ListBox" popup filled from them while
// it is shown (CBS_SIMPLE: a "ListBox" child always shown), the edit field an "Edit" child
// whose keys the combo box takes first. While dropped the combo box holds the capture, so every
// click reaches it; the choice changes when an item is taken, not while the list is browsed.
#include "controls.h"
#include "scrollbar.h"
#include "textitems.h"

#include "platform/win32/combobox.h"
#include "platform/win32/listbox.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#ifndef VK_F4
#define VK_F4 0x73
#endif
#ifndef VK_MENU
#define VK_MENU 0x12
#endif

namespace winlayer {
namespace {

// These are the control ids given to the edit field and to the list of a CBS_SIMPLE box.
// on_command tells the two apart by window handle, not by id.
constexpr int kEditId = 1001, kListId = 1000;
constexpr int kFrame = 2; // the sunken edge around the field

// Everything kept for one combo box window. It is read and written under the mutex through
// with_combo, and most functions work on a copy, so a copy goes stale once a message or
// notification has changed the box.
struct ComboState {
    std::vector<TextItem> items;
    // Either CB_ERR (-1) or a valid index into items. choice_changed and paint index items after
    // testing only for >= 0, so code that shrinks items must correct this under the same lock.
    int selected = CB_ERR;
    HFONT font = nullptr;
    // edit stays null for a drop-down list. list is a lasting child for CBS_SIMPLE, but for the
    // other kinds it is set only while the popup is dropped.
    HWND edit = nullptr, list = nullptr;
    bool dropped = false;
    int dropped_height = 0; // the whole height asked for, list included
    bool focused = false;
    // Set while keep_field_height resizes the window, so that the WM_SIZE this causes is not taken
    // for a new dropped height.
    bool resizing = false;
    bool setting_edit = false; // the edit's text is changed by the combo box itself
    size_t limit = 0;
};

// State shared by all combo boxes of the process. The one mutex guards both maps and edit_proc.
struct Combos {
    std::mutex mu;
    std::map<HWND, ComboState> state;
    std::map<HWND, HWND> edit_owner; // an edit field -> its combo box
    WNDPROC edit_proc = nullptr;     // the "Edit" class's procedure under the fields
};
Combos& combos() {
    // Allocated once and never deleted, so window procedures that still run while static objects
    // are destroyed find a live mutex and maps.
    static auto* c = new Combos;
    return *c;
}

LRESULT CALLBACK combo_edit_proc(HWND edit, UINT msg, WPARAM w, LPARAM l);
void focus_changed(HWND h, bool in, HWND other);

// Runs f on the window's state under the lock and returns its result by value. The mutex is not
// recursive, so f must not send messages, notify the parent or call with_combo or copy_of, since a
// handler that needs the state would then lock it again. A window not yet known gets a default
// entry, which is how the state first comes into being.
template <class F> auto with_combo(HWND h, F&& f) {
    std::lock_guard<std::mutex> lock(combos().mu);
    return f(combos().state[h]);
}

// Takes a snapshot, items included, so that the caller can send messages without holding the lock.
// Changes made to the copy are lost.
ComboState copy_of(HWND h) {
    return with_combo(h, [](ComboState& s) { return s; });
}

UINT kind_of(HWND h) {
    // The low two bits of the style hold the kind: CBS_SIMPLE is 1, CBS_DROPDOWN 2 and
    // CBS_DROPDOWNLIST 3. They are a number, not flags, so compare them with == rather than
    // testing bits.
    return static_cast<UINT>(GetWindowLongPtrA(h, GWL_STYLE)) & 3u;
}

int field_height(HFONT font) {
    // One text row plus the edge and one more pixel above and below: a row of 16 gives 16 + 4 + 2
    // = 22. place_children takes the same 6 pixels off again for the edit field.
    return list_row_height(font) + 2 * kFrame + 2;
}

int button_width() {
    return GetSystemMetrics(SM_CXVSCROLL);
}

void notify(HWND h, int code) {
    notify_parent(h, code);
}

std::string edit_text(HWND edit) {
    const LRESULT n = SendMessageA(edit, WM_GETTEXTLENGTH, 0, 0);
    // One byte more than the length leaves room for the terminator. A negative answer counts as 0,
    // and the string is then cut to what was really copied.
    std::string t(static_cast<size_t>(std::max<LRESULT>(0, n)) + 1, '\0');
    const LRESULT got = SendMessageA(edit, WM_GETTEXT, t.size(), reinterpret_cast<LPARAM>(&t[0]));
    t.resize(static_cast<size_t>(std::max<LRESULT>(0, got)));
    return t;
}

// The combo box's text: the edit's, or the chosen item's for a drop-down list.
std::string text_of(HWND h) {
    const ComboState s = copy_of(h);
    if (s.edit)
        return edit_text(s.edit);
    return s.selected >= 0 && static_cast<size_t>(s.selected) < s.items.size()
               ? s.items[static_cast<size_t>(s.selected)].text
               : std::string();
}

// The window table's copy of the text (what GetWindowText of another process reads).
void mirror(HWND h) {
    const std::string t = text_of(h);
    // Goes straight to DefWindowProcA, because a WM_SETTEXT sent to the window would come back to
    // combobox_proc and set the edit or change the choice again.
    DefWindowProcA(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(t.c_str()));
}

void set_edit(HWND h, HWND edit, const std::string& text) {
    // The edit sends EN_CHANGE while it handles WM_SETTEXT, and on_command drops it as long as
    // this flag is set, so the parent gets no CBN_EDITCHANGE for text it did not see typed. The
    // flag is set and cleared under separate locks because on_command itself takes the lock in
    // between.
    with_combo(h, [](ComboState& s) { return s.setting_edit = true; });
    SendMessageA(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    // The range 0 to -1 selects the whole text, so the next typed character replaces it.
    SendMessageA(edit, EM_SETSEL, 0, static_cast<LPARAM>(-1));
    with_combo(h, [](ComboState& s) { return s.setting_edit = false; });
}

// Refills a list window from the items and marks the choice.
void fill_list(HWND list, const ComboState& s) {
    SendMessageA(list, LB_RESETCONTENT, 0, 0);
    for (const TextItem& i : s.items)
        SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(i.text.c_str()));
    // With no choice this passes -1, which clears the list's mark.
    SendMessageA(list, LB_SETCURSEL, static_cast<WPARAM>(s.selected), 0);
}

// Everything the choice shows in: the edit, the list, the face and the table's text.
void choice_changed(HWND h) {
    const ComboState s = copy_of(h);
    if (s.edit)
        set_edit(h, s.edit, s.selected >= 0 ? s.items[static_cast<size_t>(s.selected)].text : "");
    if (s.list)
        SendMessageA(s.list, LB_SETCURSEL, static_cast<WPARAM>(s.selected), 0);
    mirror(h);
    InvalidateRect(h, nullptr, TRUE);
}

// Brings the list and the face up to date after items were added or removed. The edit's text and
// the mirrored text are left alone, so a caller that lost the choice must also call
// choice_changed.
void items_changed(HWND h) {
    const ComboState s = copy_of(h);
    if (s.list)
        fill_list(s.list, s);
    InvalidateRect(h, nullptr, TRUE);
}

// Selects `index` (-1 clears); true when the choice changed.
bool choose(HWND h, int index) {
    const bool changed = with_combo(h, [&](ComboState& s) {
        const int count = static_cast<int>(s.items.size());
        // An index outside the items clears the choice instead of failing: with 3 items, 2 is
        // taken but 3 and -1 both become CB_ERR.
        const int now = index >= 0 && index < count ? index : CB_ERR;
        if (now == s.selected)
            return false;
        s.selected = now;
        return true;
    });
    // Runs after the lock is released, since choice_changed takes it again and sends messages.
    if (changed)
        choice_changed(h);
    return changed;
}

RECT button_rect(HWND h) {
    RECT r;
    GetClientRect(h, &r);
    // In client coordinates, inside the edge: a client area of 100 by 22 with a button 16 wide
    // gives left 82, top 2, right 98 and bottom 20.
    return RECT{r.right - kFrame - button_width(), r.top + kFrame, r.right - kFrame,
                r.bottom - kFrame};
}

void place_children(HWND h) {
    const ComboState s = copy_of(h);
    RECT r;
    GetClientRect(h, &r);
    const int field = field_height(s.font);
    if (s.edit) {
        // A simple box has no button, so its edit runs up to the right edge. Otherwise it ends one
        // pixel short of the button: with the button's left at 82 the edit starts at 3 and is 78
        // wide, ending at 81.
        const int right = kind_of(h) == CBS_SIMPLE ? r.right - kFrame : button_rect(h).left;
        SetWindowPos(s.edit, nullptr, kFrame + 1, kFrame + 1, std::max(0, right - kFrame - 1 - 1),
                     std::max(0, std::min<int>(field, r.bottom) - 2 * kFrame - 2),
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // Only the lasting child list is laid out here, below the field. A dropped popup gets its
    // place on the screen in drop.
    if (s.list && kind_of(h) == CBS_SIMPLE)
        SetWindowPos(s.list, nullptr, 0, field, r.right, std::max<int>(0, r.bottom - field),
                     SWP_NOZORDER | SWP_NOACTIVATE);
}

// Keeps a drop-down's window at the field's height; a height asked for is the dropped one.
void keep_field_height(HWND h, int asked) {
    if (kind_of(h) == CBS_SIMPLE)
        return;
    const int field = field_height(copy_of(h).font);
    // A height equal to the field's is no request for a dropped height, so the remembered one
    // stays. This is also what normally ends the round of WM_SIZE set off by the resize below.
    if (asked == field)
        return;
    // The test and the set share one lock, so a nested call sees resizing and leaves
    // dropped_height alone. A box created 150 high with a field of 22 remembers 150 and shrinks to
    // 22.
    const bool again = with_combo(h, [&](ComboState& s) {
        if (s.resizing)
            return false;
        s.dropped_height = asked;
        s.resizing = true;
        return true;
    });
    if (!again)
        return;
    RECT r;
    GetClientRect(h, &r);
    SetWindowPos(h, nullptr, 0, 0, r.right, field, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    with_combo(h, [](ComboState& s) { return s.resizing = false; });
}

void drop(HWND h) {
    if (kind_of(h) == CBS_SIMPLE || copy_of(h).dropped || !IsWindowEnabled(h))
        return;
    // Sent before the state is copied, so that items the parent adds in answer to CBN_DROPDOWN are
    // counted and shown.
    notify(h, CBN_DROPDOWN);
    const ComboState s = copy_of(h);
    const int row = list_row_height(s.font);
    const int field = field_height(s.font);
    // How many rows fit in the height asked for: 150 with a field of 22 and rows of 16 gives 128 /
    // 16 = 8. At least 1 is kept, even if no height was left for the list, and std::clamp below
    // needs its upper bound to be no less than 1.
    const int room_rows = std::max(1, (s.dropped_height - field) / row);
    // With room for 8 rows, 3 items give 3 rows, 20 items give 8, and an empty box still shows one
    // blank row.
    const int rows = std::clamp(static_cast<int>(s.items.size()), 1, room_rows);
    RECT w;
    GetWindowRect(h, &w);
    // The 2 extra pixels are for the one-pixel border above and below the rows.
    const int height = rows * row + 2;
    int top = w.bottom;
    // On a screen 1080 high, a field from 978 to 1000 with a list of 130 would reach 1130, so the
    // list goes to 848. If it fits neither below nor above, it stays below.
    if (top + height > GetSystemMetrics(SM_CYSCREEN) && w.top - height >= 0)
        top = w.top - height; // no room below: above the field
    HWND list = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, "ListBox", "",
                                WS_POPUP | WS_BORDER, w.left, top, w.right - w.left, height,
                                nullptr, nullptr, nullptr, nullptr);
    if (!list)
        return;
    SendMessageA(list, WM_SETFONT, reinterpret_cast<WPARAM>(s.font), FALSE);
    fill_list(list, s);
    // The state is marked as dropped before the list is shown and the capture taken, so messages
    // caused by those calls already meet a dropped box.
    with_combo(h, [&](ComboState& st) {
        st.list = list;
        st.dropped = true;
        return 0;
    });
    // SW_SHOWNA shows the popup without activating it, so the focus and the keys stay with the
    // combo box or its edit.
    ShowWindow(list, SW_SHOWNA);
    SetCapture(h);
    InvalidateRect(h, nullptr, TRUE);
}

// Closes the dropped list; `take` >= 0 chooses that item first.
void close_up(HWND h, bool ok, int take) {
    // Testing and clearing happen under one lock, before any message is sent. A nested or repeated
    // call, such as one from a focus change, finds nothing dropped and returns without a second
    // round of notifications.
    HWND list = with_combo(h, [](ComboState& s) -> HWND {
        if (!s.dropped)
            return nullptr;
        HWND l = s.list;
        s.dropped = false;
        s.list = nullptr;
        return l;
    });
    if (!list)
        return;
    if (GetCapture() == h)
        ReleaseCapture();
    DestroyWindow(list);
    InvalidateRect(h, nullptr, TRUE);
    // By now the state's list is null, so choice_changed does not write to the destroyed popup.
    // The parent gets CBN_SELCHANGE only for a real change, then CBN_SELENDOK or CBN_SELENDCANCEL,
    // and CBN_CLOSEUP last. With ok and take -1 the choice stays as it is, yet CBN_SELENDOK is
    // sent.
    if (ok && take >= 0 && choose(h, take))
        notify(h, CBN_SELCHANGE);
    notify(h, ok ? CBN_SELENDOK : CBN_SELENDCANCEL);
    notify(h, CBN_CLOSEUP);
}

// The row of the dropped list under a point of the combo box's client area, or -1.
int list_row_at(HWND h, HWND list, LPARAM l) {
    // The 16-bit halves are read as signed, because with the capture held the mouse may be left of
    // or above the window: 0xFFFB means -5, not 65531.
    POINT p{static_cast<short>(l & 0xFFFF), static_cast<short>((l >> 16) & 0xFFFF)};
    ClientToScreen(h, &p);
    ScreenToClient(list, &p);
    RECT c;
    GetClientRect(list, &c);
    if (p.x < 0 || p.y < 0 || p.x >= c.right || p.y >= c.bottom)
        return -1;
    const int row = static_cast<int>(SendMessageA(list, LB_GETITEMHEIGHT, 0, 0));
    // With top index 4, y 35 and rows 16 high this is 4 + 35 / 16 = 6. std::max keeps a row height
    // of 0 or an error from dividing badly.
    const int i =
        static_cast<int>(SendMessageA(list, LB_GETTOPINDEX, 0, 0)) + p.y / std::max(1, row);
    // A point in the blank space below the last item belongs to no row.
    return i < static_cast<int>(SendMessageA(list, LB_GETCOUNT, 0, 0)) ? i : -1;
}

void on_mouse(HWND h, UINT msg, LPARAM l) {
    const ComboState s = copy_of(h);
    // While dropped, moving or pressing only moves the list's mark, and releasing over a row takes
    // it. The release of the click that opened the list falls on the field, where row is -1, so
    // the list stays open.
    if (s.dropped) {
        const int row = list_row_at(h, s.list, l);
        if (msg == WM_MOUSEMOVE || msg == WM_LBUTTONDOWN) {
            if (row >= 0)
                SendMessageA(s.list, LB_SETCURSEL, static_cast<WPARAM>(row), 0);
            else if (msg == WM_LBUTTONDOWN)
                close_up(h, false, -1); // a click on the field or outside closes the list
        } else if (msg == WM_LBUTTONUP && row >= 0) {
            close_up(h, true, row);
        }
        return;
    }
    // A fast second press arrives as a double click, so it counts as a press here and can open the
    // list again.
    if (msg != WM_LBUTTONDOWN && msg != WM_LBUTTONDBLCLK)
        return;
    const UINT kind = kind_of(h);
    if (kind == CBS_SIMPLE)
        return;
    const POINT p{static_cast<short>(l & 0xFFFF), static_cast<short>((l >> 16) & 0xFFFF)};
    const RECT b = button_rect(h);
    // In an editable drop-down only the button opens the list. In a drop-down list the whole field
    // does.
    if (kind == CBS_DROPDOWN && p.x < b.left)
        return;
    // Keys must go to the edit if there is one. Telling focus_changed at once puts CBN_SETFOCUS
    // before CBN_DROPDOWN, and the later focus message finds focused already set and does nothing.
    HWND target = s.edit ? s.edit : h;
    SetFocus(target);
    if (GetFocus() == target) // told before the list drops, as its focus message comes later
        focus_changed(h, true, nullptr);
    drop(h);
}

// Moves the choice (closed) or the dropped list's mark by a key; true when the key was one.
bool move_by_key(HWND h, WPARAM vk) {
    const ComboState s = copy_of(h);
    const int count = static_cast<int>(s.items.size());
    // While dropped, the move starts from the list's mark, which may differ from the choice until
    // an item is taken.
    const int now =
        s.dropped ? static_cast<int>(SendMessageA(s.list, LB_GETCURSEL, 0, 0)) : s.selected;
    int next = now;
    if (vk == VK_UP)
        next = now < 0 ? 0 : now - 1;
    else if (vk == VK_DOWN)
        next = now + 1;
    else if (vk == VK_HOME)
        next = 0;
    else if (vk == VK_END)
        next = count - 1;
    else
        return false;
    // An empty box still takes the key. It must return here, because std::clamp with an upper
    // bound of -1 would be undefined.
    if (!count)
        return true;
    // Stops at both ends: Down on the last item gives the same index, choose returns false and no
    // CBN_SELCHANGE is sent.
    next = std::clamp(next, 0, count - 1);
    if (s.dropped)
        SendMessageA(s.list, LB_SETCURSEL, static_cast<WPARAM>(next), 0);
    else if (choose(h, next))
        notify(h, CBN_SELCHANGE);
    return true;
}

// The combo box's keys, from itself or its edit field; true when taken.
bool on_key(HWND h, WPARAM vk) {
    const ComboState s = copy_of(h);
    // GetKeyState sets the top bit of its short while the key is down, which makes the value
    // negative.
    const bool alt = GetKeyState(VK_MENU) < 0;
    // Return, F4 and Alt+Up take the marked item, and Escape closes without a change. The mark is
    // read as an argument, before close_up destroys the list.
    if (s.dropped) {
        if (vk == VK_RETURN || vk == VK_F4 || (vk == VK_UP && alt))
            close_up(h, true, static_cast<int>(SendMessageA(s.list, LB_GETCURSEL, 0, 0)));
        else if (vk == VK_ESCAPE)
            close_up(h, false, -1);
        else
            return move_by_key(h, vk);
        return true;
    }
    if (vk == VK_F4 || (vk == VK_DOWN && alt)) {
        drop(h);
        return true;
    }
    return move_by_key(h, vk);
}

// A typed letter in a drop-down list chooses the next item starting with it.
void on_char(HWND h, WPARAM w) {
    const char c = static_cast<char>(w & 0xFF);
    // Control characters such as Return, Escape and Backspace also arrive as WM_CHAR and are
    // skipped. The unsigned cast keeps letters from 0x80 up, which would be negative as a signed
    // char.
    if (static_cast<unsigned char>(c) < 0x20)
        return;
    const ComboState s = copy_of(h);
    const int now =
        s.dropped ? static_cast<int>(SendMessageA(s.list, LB_GETCURSEL, 0, 0)) : s.selected;
    const int i = find_text_item(s.items, now, std::string(1, c), false);
    if (i < 0)
        return;
    if (s.dropped)
        SendMessageA(s.list, LB_SETCURSEL, static_cast<WPARAM>(i), 0);
    else if (choose(h, i))
        notify(h, CBN_SELCHANGE);
}

void paint(HWND h) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    if (!dc)
        return;
    const ComboState s = copy_of(h);
    const UINT kind = kind_of(h);
    RECT r;
    GetClientRect(h, &r);
    const bool enabled = IsWindowEnabled(h);
    // For a simple box only the field on top is painted, as the child list covers the rest.
    RECT field{0, 0, r.right, kind == CBS_SIMPLE ? field_height(s.font) : r.bottom};
    FillRect(dc, &field, GetSysColorBrush(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
    RECT edge = field;
    DrawEdge(dc, &edge, EDGE_SUNKEN, BF_RECT);
    if (kind != CBS_SIMPLE) {
        RECT b = button_rect(h);
        FillRect(dc, &b, GetSysColorBrush(COLOR_BTNFACE));
        RECT be = b;
        DrawEdge(dc, &be, s.dropped ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
        draw_arrow_glyph(dc, b, true, false);
    }
    if (kind == CBS_DROPDOWNLIST) {
        RECT text{kFrame + 1, kFrame + 1, button_rect(h).left - 1, field.bottom - kFrame - 1};
        // The highlight moves from the field to the list while it is dropped, so the field shows
        // it only when closed, focused and enabled.
        const bool marked = s.focused && !s.dropped && enabled;
        if (marked)
            FillRect(dc, &text, GetSysColorBrush(COLOR_HIGHLIGHT));
        HGDIOBJ old = SelectObject(dc, s.font ? s.font : GetStockObject(DEFAULT_GUI_FONT));
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(!enabled ? COLOR_GRAYTEXT
                                     : marked ? COLOR_HIGHLIGHTTEXT
                                              : COLOR_WINDOWTEXT));
        if (s.selected >= 0) {
            const std::string& t = s.items[static_cast<size_t>(s.selected)].text;
            RECT at = text;
            at.left += 2;
            DrawTextA(dc, t.c_str(), static_cast<int>(t.size()), &at,
                      DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        }
        if (marked)
            DrawFocusRect(dc, &text);
        // The old font goes back before EndPaint, so the caller's font is not left selected in the
        // device context.
        SelectObject(dc, old);
    }
    EndPaint(h, &ps);
}

LRESULT insert(HWND h, int at, const char* text) {
    if (!text)
        return CB_ERR;
    // The style is read before with_combo, and the list is refilled only after the lock is
    // released, since items_changed locks again.
    const bool sorted = static_cast<UINT>(GetWindowLongPtrA(h, GWL_STYLE)) & CBS_SORT;
    const int index = with_combo(
        h, [&](ComboState& s) { return insert_text_item(s.items, at, text, sorted, s.selected); });
    if (index < 0)
        return CB_ERR;
    items_changed(h);
    return index;
}

LRESULT find(HWND h, WPARAM start, const char* text, bool whole) {
    if (!text)
        return CB_ERR;
    const int i = with_combo(h, [&](ComboState& s) {
        // The cast turns a WPARAM of -1 back into the int -1, the usual way to ask for a search
        // from the first item.
        return find_text_item(s.items, static_cast<int>(start), text, whole);
    });
    return i < 0 ? CB_ERR : i;
}

// Runs during WM_CREATE. Until the handles are stored at the end, on_command matches neither
// child, so notifications sent while they are being created are ignored.
void create_children(HWND h, const CREATESTRUCTA* cs) {
    const UINT kind = static_cast<UINT>(cs->style) & 3u;
    HINSTANCE inst = cs->hInstance;
    HWND edit = nullptr, list = nullptr;
    if (kind != CBS_DROPDOWNLIST) {
        edit = CreateWindowExA(
            0, "Edit", cs->lpszName ? cs->lpszName : "", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 0,
            0, 0, 0, h, reinterpret_cast<HMENU>(static_cast<intptr_t>(kEditId)), inst, nullptr);
        if (edit) {
            // The owner, the new procedure and the old one are recorded under one lock, so
            // combo_edit_proc cannot look them up half set. The first old procedure serves for all
            // fields, as they share the "Edit" class.
            std::lock_guard<std::mutex> lock(combos().mu);
            combos().edit_owner[edit] = h;
            WNDPROC old = reinterpret_cast<WNDPROC>(
                SetWindowLongPtrA(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(combo_edit_proc)));
            if (!combos().edit_proc)
                combos().edit_proc = old;
        }
    }
    if (kind == CBS_SIMPLE)
        list = CreateWindowExA(0, "ListBox", "", WS_CHILD | WS_VISIBLE | WS_BORDER | LBS_NOTIFY, 0,
                               0, 0, 0, h, reinterpret_cast<HMENU>(static_cast<intptr_t>(kListId)),
                               inst, nullptr);
    with_combo(h, [&](ComboState& s) {
        s.edit = edit;
        s.list = list;
        // The height given at creation is the dropped one. keep_field_height then shrinks the
        // window itself.
        s.dropped_height = cs->cy;
        return 0;
    });
}

LRESULT on_command(HWND h, WPARAM w, LPARAM l) {
    const ComboState s = copy_of(h);
    const HWND from = reinterpret_cast<HWND>(l);
    const WORD code = HIWORD(w);
    // A null sender is ruled out first: menu commands carry none and would otherwise match a null
    // edit or list. The text is mirrored before the parent is told, so it reads the new text.
    if (from && from == s.edit && code == EN_CHANGE && !s.setting_edit) {
        mirror(h);
        notify(h, CBN_EDITUPDATE);
        notify(h, CBN_EDITCHANGE);
    } else if (from && from == s.list && kind_of(h) == CBS_SIMPLE) {
        const int i = static_cast<int>(SendMessageA(s.list, LB_GETCURSEL, 0, 0));
        if (code == LBN_SELCHANGE && choose(h, i))
            notify(h, CBN_SELCHANGE);
        else if (code == LBN_DBLCLK)
            notify(h, CBN_DBLCLK);
    }
    return 0;
}

void focus_changed(HWND h, bool in, HWND other) {
    const ComboState s = copy_of(h);
    // Focus passing between the combo box, its edit and its list is no loss. When WM_SETFOCUS
    // hands the focus to the edit, the box's own WM_KILLFOCUS names the edit and is ignored.
    const bool within = other && (other == h || other == s.edit || other == s.list);
    if (in) {
        if (!s.focused) {
            with_combo(h, [](ComboState& st) { return st.focused = true; });
            InvalidateRect(h, nullptr, FALSE);
            notify(h, CBN_SETFOCUS);
        }
        return;
    }
    if (within || !s.focused)
        return;
    // Losing the focus cancels a dropped list first, so CBN_CLOSEUP reaches the parent before
    // CBN_KILLFOCUS.
    close_up(h, false, -1);
    with_combo(h, [](ComboState& st) { return st.focused = false; });
    InvalidateRect(h, nullptr, FALSE);
    notify(h, CBN_KILLFOCUS);
}

LRESULT item_message(HWND h, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case CB_ADDSTRING:
        return insert(h, -1, reinterpret_cast<const char*>(l));
    case CB_INSERTSTRING:
        return insert(h, static_cast<int>(w), reinterpret_cast<const char*>(l));
    case CB_DELETESTRING: {
        bool lost_choice = false;
        const LRESULT left = with_combo(h, [&](ComboState& s) -> LRESULT {
            const int before = s.selected;
            if (!erase_text_item(s.items, w, s.selected))
                return CB_ERR;
            // True only if the erased item was the chosen one. Then the edit and the mirrored text
            // must be emptied too, which items_changed does not do.
            lost_choice = before >= 0 && s.selected < 0;
            return static_cast<LRESULT>(s.items.size());
        });
        if (left != CB_ERR) {
            items_changed(h);
            if (lost_choice)
                choice_changed(h);
        }
        return left;
    }
    case CB_RESETCONTENT:
        with_combo(h, [](ComboState& s) {
            s.items.clear();
            s.selected = CB_ERR;
            return 0;
        });
        items_changed(h);
        // Called even if nothing was chosen, so typed text in the edit is cleared along with the
        // items.
        choice_changed(h);
        return CB_OKAY;
    case CB_SETCURSEL: {
        const int i = static_cast<int>(w);
        choose(h, i);
        // Answers by range, not by change: choosing the current item again returns its index,
        // while -1 clears the choice and still returns CB_ERR.
        return i >= 0 && i < static_cast<int>(copy_of(h).items.size()) ? i : CB_ERR;
    }
    case CB_GETCURSEL:
        return with_combo(h, [](ComboState& s) { return s.selected; });
    case CB_GETCOUNT:
        return with_combo(h, [](ComboState& s) { return static_cast<LRESULT>(s.items.size()); });
    case CB_GETLBTEXTLEN:
    case CB_GETLBTEXT:
        return with_combo(
            h, [&](ComboState& s) { return text_item_text(s.items, w, l, msg == CB_GETLBTEXT); });
    case CB_GETITEMDATA:
    case CB_SETITEMDATA:
        return with_combo(
            h, [&](ComboState& s) { return text_item_data(s.items, w, msg == CB_SETITEMDATA, l); });
    case CB_FINDSTRING:
    case CB_FINDSTRINGEXACT:
        return find(h, w, reinterpret_cast<const char*>(l), msg == CB_FINDSTRINGEXACT);
    case CB_SELECTSTRING: {
        const LRESULT i = find(h, w, reinterpret_cast<const char*>(l), false);
        if (i != CB_ERR)
            choose(h, static_cast<int>(i));
        return i;
    }
    default:
        return CB_ERR;
    }
}

LRESULT CALLBACK combobox_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case CB_ADDSTRING:
    case CB_INSERTSTRING:
    case CB_DELETESTRING:
    case CB_RESETCONTENT:
    case CB_SETCURSEL:
    case CB_GETCURSEL:
    case CB_GETCOUNT:
    case CB_GETLBTEXT:
    case CB_GETLBTEXTLEN:
    case CB_GETITEMDATA:
    case CB_SETITEMDATA:
    case CB_FINDSTRING:
    case CB_FINDSTRINGEXACT:
    case CB_SELECTSTRING:
        return item_message(h, msg, w, l);
    case WM_CREATE: {
        const auto* cs = reinterpret_cast<const CREATESTRUCTA*>(l);
        if (!cs)
            return -1;
        create_children(h, cs);
        keep_field_height(h, cs->cy);
        place_children(h);
        mirror(h);
        return 0;
    }
    case WM_SIZE:
        // The height is the signed high word of l. For drop-down kinds any height but the field's
        // becomes the new dropped height, and the window shrinks back.
        keep_field_height(h, static_cast<short>((l >> 16) & 0xFFFF));
        place_children(h);
        return 0;
    case WM_PAINT:
        paint(h);
        return 0;
    // Reports the background as erased, since paint fills the field itself and erasing first would
    // flicker.
    case WM_ERASEBKGND:
        return 1;
    case WM_GETDLGCODE:
        // While dropped, all keys are claimed, so that in a dialog Return and Escape act on the
        // list instead of pressing the default or cancel button.
        return DLGC_WANTARROWS | DLGC_WANTCHARS | (copy_of(h).dropped ? DLGC_WANTALLKEYS : 0);
    case WM_SETFONT: {
        const ComboState s = with_combo(h, [&](ComboState& st) {
            // Stored first, because the field height below is worked out from it. Only the handle
            // is kept, and it is not deleted here.
            st.font = reinterpret_cast<HFONT>(w);
            return st;
        });
        if (s.edit)
            SendMessageA(s.edit, WM_SETFONT, w, l);
        if (s.list)
            SendMessageA(s.list, WM_SETFONT, w, l);
        // Passing the remembered height refits the field to the new font without losing the
        // dropped height.
        keep_field_height(h, s.dropped_height);
        place_children(h);
        if (l)
            InvalidateRect(h, nullptr, TRUE);
        return 0;
    }
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(copy_of(h).font);
    case WM_SETTEXT: {
        const ComboState s = copy_of(h);
        const char* in = reinterpret_cast<const char*>(l);
        if (s.edit) {
            set_edit(h, s.edit, in ? in : "");
            // The EN_CHANGE of this change was ignored, so the mirrored text must be updated here.
            mirror(h);
            return TRUE;
        }
        // A drop-down list shows only its items: the text chooses the item that is it.
        const LRESULT i = find(h, static_cast<WPARAM>(-1), in ? in : "", true);
        if (i == CB_ERR)
            return CB_ERR;
        choose(h, static_cast<int>(i));
        return TRUE;
    }
    case WM_GETTEXT: {
        // w counts the terminator too, and w - 1 would wrap round for 0. With w = 5, "Monday" is
        // copied as "Mond" plus the terminator and 4 is returned.
        if (!w || !l)
            return 0;
        const std::string t = text_of(h);
        const size_t n = std::min<size_t>(t.size(), w - 1);
        std::memcpy(reinterpret_cast<char*>(l), t.data(), n);
        reinterpret_cast<char*>(l)[n] = '\0';
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(text_of(h).size());
    case WM_SETFOCUS: {
        HWND edit = copy_of(h).edit;
        if (edit)
            SetFocus(edit);
        focus_changed(h, true, reinterpret_cast<HWND>(w));
        return 0;
    }
    case WM_KILLFOCUS:
        focus_changed(h, false, reinterpret_cast<HWND>(w));
        return 0;
    case WM_ENABLE:
        if (!w)
            close_up(h, false, -1);
        InvalidateRect(h, nullptr, TRUE);
        return 0;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_LBUTTONUP:
        on_mouse(h, msg, l);
        return 0;
    case WM_KEYDOWN:
        on_key(h, w);
        return 0;
    case WM_CHAR:
        if (kind_of(h) == CBS_DROPDOWNLIST)
            on_char(h, w);
        return 0;
    case WM_COMMAND:
        return on_command(h, w, l);
    case CB_SHOWDROPDOWN:
        if (w)
            drop(h);
        else
            close_up(h, true, -1);
        return TRUE;
    case CB_GETDROPPEDSTATE:
        return copy_of(h).dropped ? TRUE : FALSE;
    case CB_GETDROPPEDCONTROLRECT: {
        if (!l)
            return CB_ERR;
        RECT r;
        GetWindowRect(h, &r);
        const ComboState s = copy_of(h);
        // The rectangle starts at the field's top in screen coordinates and is as high as the
        // larger of the dropped height and the window.
        r.bottom = r.top + std::max<int>(s.dropped_height, r.bottom - r.top);
        *reinterpret_cast<RECT*>(l) = r;
        return TRUE;
    }
    case CB_GETITEMHEIGHT:
        return static_cast<int>(w) == -1 ? field_height(copy_of(h).font)
                                         : list_row_height(copy_of(h).font);
    case CB_LIMITTEXT: {
        HWND edit = copy_of(h).edit;
        if (!edit)
            return FALSE;
        SendMessageA(edit, EM_LIMITTEXT, w, 0);
        return TRUE;
    }
    case CB_GETEDITSEL: {
        HWND edit = copy_of(h).edit;
        return edit ? SendMessageA(edit, EM_GETSEL, w, l) : CB_ERR;
    }
    case CB_SETEDITSEL: {
        HWND edit = copy_of(h).edit;
        if (!edit)
            return CB_ERR;
        // The low word is the start and the high word the end, both signed: 0xFFFF0000 gives 0 and
        // -1, which selects the whole text.
        SendMessageA(edit, EM_SETSEL, static_cast<WPARAM>(static_cast<short>(l & 0xFFFF)),
                     static_cast<LPARAM>(static_cast<short>((l >> 16) & 0xFFFF)));
        return TRUE;
    }
    case WM_NCDESTROY: {
        HWND list = nullptr, edit = nullptr;
        {
            // The state is removed under the lock, but the windows are dealt with after it, since
            // DestroyWindow sends messages. The popup has no parent or owner, so it must be
            // destroyed here, while the child windows go with the combo box.
            std::lock_guard<std::mutex> lock(combos().mu);
            auto it = combos().state.find(h);
            if (it != combos().state.end()) {
                if (it->second.dropped)
                    list = it->second.list;
                edit = it->second.edit;
                combos().state.erase(it);
            }
            if (edit)
                combos().edit_owner.erase(edit);
        }
        if (list) {
            if (GetCapture() == h)
                ReleaseCapture();
            DestroyWindow(list);
        }
        break;
    }
    default:
        break;
    }
    return DefWindowProcA(h, msg, w, l);
}

// The edit field of a combo box: the combo's keys first, its focus told as the combo's.
LRESULT CALLBACK combo_edit_proc(HWND edit, UINT msg, WPARAM w, LPARAM l) {
    HWND combo = nullptr;
    WNDPROC base = nullptr;
    {
        // The lock covers only the lookup. on_key, focus_changed and the base procedure below may
        // all come back to the state.
        std::lock_guard<std::mutex> lock(combos().mu);
        auto it = combos().edit_owner.find(edit);
        if (it != combos().edit_owner.end())
            combo = it->second;
        base = combos().edit_proc;
    }
    if (!base)
        return DefWindowProcA(edit, msg, w, l);
    if (combo) {
        // Return and Escape are taken only while the list is dropped. Home, End and the rest go on
        // to the edit, where they move the caret.
        if (msg == WM_KEYDOWN && (w == VK_UP || w == VK_DOWN || w == VK_F4 ||
                                  ((w == VK_RETURN || w == VK_ESCAPE) && copy_of(combo).dropped)))
            if (on_key(combo, w))
                return 0;
        if (msg == WM_GETDLGCODE && copy_of(combo).dropped)
            return CallWindowProcA(base, edit, msg, w, l) | DLGC_WANTALLKEYS;
        // The focus messages still go on to the base procedure afterwards, which needs them for
        // the caret and the selection.
        if (msg == WM_SETFOCUS)
            focus_changed(combo, true, reinterpret_cast<HWND>(w));
        else if (msg == WM_KILLFOCUS)
            focus_changed(combo, false, reinterpret_cast<HWND>(w));
    }
    if (msg == WM_NCDESTROY) {
        std::lock_guard<std::mutex> lock(combos().mu);
        // Handles can be used again by the system, so a left-over entry could tie a later window
        // to this combo box.
        combos().edit_owner.erase(edit);
    }
    return CallWindowProcA(base, edit, msg, w, l);
}

} // namespace

bool ensure_combobox_class() {
    // CS_DBLCLKS is what makes WM_LBUTTONDBLCLK arrive, and on_mouse handles it beside the plain
    // press.
    return register_system_class("ComboBox", combobox_proc, COLOR_WINDOW, CS_DBLCLKS);
}

} // namespace winlayer
