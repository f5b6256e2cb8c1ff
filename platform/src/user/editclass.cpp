// The system's "Edit" class: one line of text (ES_MULTILINE: wrapped lines, typed Enter keeps
// its CR LF) with a caret and a selection, typed characters, Backspace, Delete, the arrows,
// Home and End (Shift selects), a click placing the caret, ES_NUMBER, ES_READONLY, a text
// limit, EN_CHANGE / EN_SETFOCUS / EN_KILLFOCUS / EN_MAXTEXT to the parent.
//
// The text lives in the process that owns the control. Its copy in the window table (what
// another process's GetWindowText reads) follows it, except for an edit with a password
// character: there the table keeps an empty text and WM_GETTEXT sent from another process
// answers an empty text, so a password typed into the control never leaves its process.
#include "controls.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace winlayer {
namespace {

// Keeps the text, selection and look of each edit control in one mutex-guarded map keyed by window
// handle, and answers the control's messages from it. A message that edits goes through change(),
// which runs a lambda under the lock; inside it the selection is replaced, the line scrolled and
// the window table's copy refreshed. After the lock is released the handlers notify the parent and
// invalidate the window. Painting and queries work on a copy taken by copy_of(). The mutex is not
// recursive, so code running inside change() must not call change() or copy_of() again.
constexpr size_t kDefaultLimit = 30000;
constexpr int kMargin = 2;

struct EditState {
    std::string text;
    // Byte offsets into text, each from 0 to text.size(). The anchor may lie on either side of the
    // caret, so users take the min and max of the two; equal values mean that nothing is selected.
    size_t anchor = 0, caret = 0; // the selection runs between them
    size_t limit = kDefaultLimit;
    // Zero means the text is shown as it is. Any other value is drawn in place of each byte, and
    // also keeps the text out of the window table.
    char password = 0;
    int scroll = 0; // pixels of the line scrolled out on the left
    bool focused = false;
    HFONT font = nullptr;
};

struct Edits {
    std::mutex mu;
    std::map<HWND, EditState> state;
};
Edits& edits() {
    // Allocated once and not deleted, so the map and its mutex stay usable for windows that still
    // get messages while static objects are being destroyed.
    static auto* e = new Edits;
    return *e;
}

EditState copy_of(HWND h) {
    std::lock_guard<std::mutex> lock(edits().mu);
    auto it = edits().state.find(h);
    // An unknown window yields default state and gains no entry, unlike change(), whose operator[]
    // creates one.
    return it == edits().state.end() ? EditState{} : it->second;
}

// Runs f on the window's state under the lock and passes on its result, which may be void. The
// state reference must not outlive the call, because the lock ends with it.
template <class F> auto change(HWND h, F f) {
    std::lock_guard<std::mutex> lock(edits().mu);
    return f(edits().state[h]);
}

UINT style_of(HWND h) {
    return static_cast<UINT>(GetWindowLongPtrA(h, GWL_STYLE));
}

void notify(HWND h, UINT code) {
    notify_parent(h, static_cast<int>(code));
}

// The window table's copy: the text, or nothing for a password edit.
void mirror(HWND h, const EditState& s) {
    const std::string shown = s.password ? std::string() : s.text;
    DefWindowProcA(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(shown.c_str()));
}

std::string display_text(const EditState& s) {
    // One mask character per byte keeps the length equal to the text's, so caret and anchor
    // offsets can be used unchanged on the shown string.
    return s.password ? std::string(s.text.size(), s.password) : s.text;
}

// Gives a memory DC with the control's font selected, or the default GUI font when none was set.
// The caller must delete it; a null result means that nothing can be measured.
HDC measuring_dc(HFONT font) {
    HDC dc = CreateCompatibleDC(nullptr);
    if (dc)
        SelectObject(dc, font ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT));
    return dc;
}

int prefix_width(HDC dc, const std::string& shown, size_t n) {
    SIZE size{0, 0};
    // A prefix of zero bytes is 0 pixels wide without asking GDI, which also covers an empty text.
    if (n)
        GetTextExtentPoint32A(dc, shown.data(), static_cast<int>(n), &size);
    return size.cx;
}

// Keeps the caret of a single-line edit inside the client area.
void scroll_to_caret(HWND h, EditState& s) {
    if (style_of(h) & ES_MULTILINE)
        return;
    RECT r;
    GetClientRect(h, &r);
    // The margin is taken off both sides. At least 1 pixel remains, so a very narrow control still
    // gives a usable width.
    const int room = std::max<int>(1, r.right - 2 * kMargin);
    HDC dc = measuring_dc(s.font);
    if (!dc)
        return;
    // Measures the shown string and not the stored one, so a password edit scrolls by the width of
    // its mask characters.
    const int x = prefix_width(dc, display_text(s), s.caret);
    DeleteDC(dc);
    // The caret has passed the right edge: scroll just enough to put it there. With room 90,
    // scroll 0 and the caret at 250, scroll becomes 160 and the caret shows at 90.
    if (x - s.scroll > room)
        s.scroll = x - room;
    // The caret is left of the view: scroll back and leave a third of the width before it, so some
    // preceding text is visible. With room 90, scroll 200 and the caret at 150, scroll becomes 120
    // and the caret shows at 30.
    if (x < s.scroll)
        s.scroll = std::max(0, x - room / 3);
}

// Replaces the selection with `in` as far as the limit allows; whether it changed the text.
// `cut` tells that the limit shortened what came.
bool replace_selection(EditState& s, std::string in, bool& cut) {
    const size_t from = std::min(s.anchor, s.caret), to = std::max(s.anchor, s.caret);
    // The selected bytes are about to go, so they don't count against the limit. The inner min
    // stops the unsigned subtraction from wrapping when the text is already longer than the limit.
    // With limit 10, 12 bytes of text and 3 selected, 9 remain and room is 1.
    const size_t room = s.limit - std::min(s.limit, s.text.size() - (to - from));
    cut = in.size() > room;
    if (cut)
        in.resize(room);
    // Nothing to remove and nothing to insert. This is also the result of typing into a full
    // control: cut is true but the text is unchanged, so on_char sends EN_MAXTEXT without
    // EN_CHANGE.
    if (from == to && in.empty())
        return false;
    s.text.replace(from, to - from, in);
    // Caret and anchor both go behind the inserted text, which leaves no selection and keeps the
    // offsets within the new length.
    s.anchor = s.caret = from + in.size();
    return true;
}

size_t caret_from_point(const EditState& s, int x) {
    HDC dc = measuring_dc(s.font);
    if (!dc)
        return s.text.size();
    const std::string shown = display_text(s);
    // Turns the client x into a distance from the start of the line, undoing the margin and the
    // scroll that paint() applies.
    const int want = x - kMargin + s.scroll;
    size_t best = 0;
    int best_distance = std::abs(want);
    for (size_t n = 1; n <= shown.size(); ++n) {
        const int d = std::abs(prefix_width(dc, shown, n) - want);
        // The nearest character boundary wins, and a tie keeps the earlier one. With boundaries at
        // 0, 7 and 14 and want 10, the distances are 10, 3 and 4, so the caret goes to offset 1.
        if (d < best_distance)
            best = n, best_distance = d;
    }
    DeleteDC(dc);
    return best;
}

void paint(HWND h) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    if (!dc)
        return;
    // Drawing uses a copy, so the lock isn't held during the GDI calls.
    const EditState s = copy_of(h);
    const UINT style = style_of(h);
    RECT r;
    GetClientRect(h, &r);
    const bool enabled = IsWindowEnabled(h);
    FillRect(dc, &r,
             GetSysColorBrush(enabled && !(style & ES_READONLY) ? COLOR_WINDOW : COLOR_BTNFACE));
    // The font must be selected before the text metrics and prefix widths below are taken, since
    // those measure with the DC's current font.
    HGDIOBJ old = SelectObject(dc, s.font ? s.font : GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
    const std::string shown = display_text(s);
    TEXTMETRICA tm{};
    GetTextMetricsA(dc, &tm);
    if (style & ES_MULTILINE) {
        RECT text{r.left + kMargin, r.top + 1, r.right - kMargin, r.bottom};
        DrawTextA(dc, shown.c_str(), static_cast<int>(shown.size()), &text,
                  DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
    } else {
        // Centres the line vertically: a 24 pixel high client area and a 16 pixel font give an
        // offset of 4. A font taller than the control starts at the top edge.
        const int top = r.top + std::max<int>(0, (r.bottom - r.top - tm.tmHeight) / 2);
        const int x0 = r.left + kMargin - s.scroll;
        // The scrolled line can start left of the control or run past its right side; the clip
        // keeps it a pixel inside both edges.
        IntersectClipRect(dc, r.left + 1, r.top, r.right - 1, r.bottom);
        TextOutA(dc, x0, top, shown.c_str(), static_cast<int>(shown.size()));
        const size_t from = std::min(s.anchor, s.caret), to = std::max(s.anchor, s.caret);
        // The selected part is drawn a second time over the finished line, in highlight colours
        // and at its measured offset. Without the focus it isn't shown, though anchor and caret
        // are kept.
        if (s.focused && from != to) {
            const int a = x0 + prefix_width(dc, shown, from), b = x0 + prefix_width(dc, shown, to);
            RECT sel{a, top, b, top + tm.tmHeight};
            FillRect(dc, &sel, GetSysColorBrush(COLOR_HIGHLIGHT));
            SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
            TextOutA(dc, a, top, shown.c_str() + from, static_cast<int>(to - from));
        }
        if (s.focused) {
            const int cx = x0 + prefix_width(dc, shown, s.caret);
            RECT caret{cx, top, cx + 1, top + tm.tmHeight};
            FillRect(dc, &caret, GetSysColorBrush(COLOR_WINDOWTEXT));
        }
    }
    SelectObject(dc, old);
    EndPaint(h, &ps);
}

bool accepts(UINT style, char c) {
    // The unsigned cast keeps bytes from 0x80 up from counting as negative, so control characters
    // are refused but letters of the ANSI code page are accepted.
    if (static_cast<unsigned char>(c) < 0x20)
        return false;
    return !(style & ES_NUMBER) || (c >= '0' && c <= '9');
}

LRESULT on_char(HWND h, WPARAM w) {
    const UINT style = style_of(h);
    if (style & ES_READONLY)
        return 0;
    const char c = static_cast<char>(w & 0xFF);
    std::string in;
    bool back = false;
    // Backspace and Enter are picked out before accepts(), which would refuse both as control
    // characters.
    if (c == '\b')
        back = true;
    else if (c == '\r' && (style & ES_MULTILINE))
        in = "\r\n";
    else if (accepts(style, c))
        in.assign(1, c);
    else
        return 0;
    bool cut = false;
    const bool changed = change(h, [&](EditState& s) {
        // Backspace without a selection first selects the byte before the caret, then shares the
        // replacement path with an empty string. At offset 0 there is nothing to delete. With a
        // selection, just the selection goes.
        if (back && s.anchor == s.caret) {
            if (!s.caret)
                return false;
            s.anchor = s.caret - 1;
        }
        const bool done = replace_selection(s, in, cut);
        scroll_to_caret(h, s);
        if (done)
            mirror(h, s);
        return done;
    });
    // Notifications go out after change() has released the lock, because a parent may answer them
    // by sending the control a message that needs the same lock.
    if (cut)
        notify(h, EN_MAXTEXT);
    if (changed)
        notify(h, EN_CHANGE);
    InvalidateRect(h, nullptr, FALSE);
    return 0;
}

LRESULT on_key(HWND h, WPARAM vk) {
    const bool shift = GetKeyState(VK_SHIFT) < 0;
    bool changed = false;
    change(h, [&](EditState& s) {
        size_t to = s.caret;
        switch (vk) {
        case VK_LEFT:
            to = s.caret ? s.caret - 1 : 0;
            break;
        case VK_RIGHT:
            to = std::min(s.text.size(), s.caret + 1);
            break;
        case VK_HOME:
            to = 0;
            break;
        case VK_END:
            to = s.text.size();
            break;
        case VK_DELETE: {
            if (style_of(h) & ES_READONLY)
                return;
            // Delete without a selection selects the byte after the caret. At the end of the text
            // the selection stays empty, and replace_selection() reports no change.
            if (s.anchor == s.caret && s.caret < s.text.size())
                s.anchor = s.caret + 1;
            bool cut = false;
            changed = replace_selection(s, std::string(), cut);
            scroll_to_caret(h, s);
            if (changed)
                mirror(h, s);
            return;
        }
        default:
            return;
        }
        // Shift leaves the anchor where it was, so the selection grows or shrinks with the caret.
        // Without Shift the anchor follows and the selection collapses at the new position.
        s.caret = to;
        if (!shift)
            s.anchor = to;
        scroll_to_caret(h, s);
    });
    if (changed)
        notify(h, EN_CHANGE);
    InvalidateRect(h, nullptr, FALSE);
    return 0;
}

LRESULT CALLBACK edit_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case WM_CREATE: {
        const auto* cs = reinterpret_cast<const CREATESTRUCTA*>(l);
        change(h, [&](EditState& s) {
            s.text = cs && cs->lpszName ? cs->lpszName : "";
            // The password character has to be set before mirror() runs, since mirror() decides by
            // it whether the creation text or an empty one goes into the window table.
            s.password = (cs && (static_cast<UINT>(cs->style) & ES_PASSWORD)) ? '*' : 0;
            mirror(h, s);
        });
        return 0;
    }
    case WM_PAINT:
        paint(h);
        return 0;
    case WM_ERASEBKGND:
        // Claims the background as erased: paint() fills the whole client area itself, and a
        // separate erase would flicker.
        return 1;
    case WM_GETDLGCODE:
        return DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS |
               ((style_of(h) & ES_MULTILINE) ? DLGC_WANTALLKEYS : 0);
    case WM_SETFONT:
        change(h, [&](EditState& s) { s.font = reinterpret_cast<HFONT>(w); });
        if (l)
            InvalidateRect(h, nullptr, TRUE);
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(copy_of(h).font);
    case WM_SETTEXT: {
        const char* in = reinterpret_cast<const char*>(l);
        change(h, [&](EditState& s) {
            s.text = in ? in : "";
            // Text set by a program is shortened to the limit without EN_MAXTEXT.
            if (s.text.size() > s.limit)
                s.text.resize(s.limit);
            s.anchor = s.caret = 0;
            s.scroll = 0;
            mirror(h, s);
        });
        InvalidateRect(h, nullptr, TRUE);
        if (!(style_of(h) & ES_MULTILINE))
            notify(h, EN_CHANGE);
        return TRUE;
    }
    case WM_GETTEXT: {
        if (!w || !l)
            return 0;
        const EditState s = copy_of(h);
        char* out = reinterpret_cast<char*>(l);
        if (s.password && text_asked_by_other_process(h)) {
            out[0] = '\0';
            return 0;
        }
        // w counts the terminator, so at most w - 1 bytes are copied. "hello" with w = 4 gives
        // "hel" and returns 3. The check for w = 0 above keeps the subtraction from wrapping.
        const size_t n = std::min<size_t>(s.text.size(), w - 1);
        std::memcpy(out, s.text.data(), n);
        out[n] = '\0';
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
        const EditState s = copy_of(h);
        return s.password && text_asked_by_other_process(h) ? 0
                                                            : static_cast<LRESULT>(s.text.size());
    }
    case WM_CHAR:
        return on_char(h, w);
    case WM_KEYDOWN:
        return on_key(h, w);
    case WM_LBUTTONDOWN:
        // The focus is taken outside change(), because SetFocus sends WM_SETFOCUS straight back to
        // this procedure, whose handler locks the same mutex.
        if (GetFocus() != h)
            SetFocus(h);
        change(h, [&](EditState& s) {
            // The low word is read as signed, so an x left of the client area stays negative and
            // doesn't become a large position.
            s.anchor = s.caret = caret_from_point(s, static_cast<short>(l & 0xFFFF));
        });
        InvalidateRect(h, nullptr, FALSE);
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        change(h, [&](EditState& s) { s.focused = msg == WM_SETFOCUS; });
        InvalidateRect(h, nullptr, FALSE);
        notify(h, msg == WM_SETFOCUS ? EN_SETFOCUS : EN_KILLFOCUS);
        return 0;
    case EM_GETSEL: {
        const EditState s = copy_of(h);
        const DWORD from = static_cast<DWORD>(std::min(s.anchor, s.caret));
        const DWORD to = static_cast<DWORD>(std::max(s.anchor, s.caret));
        if (w)
            *reinterpret_cast<DWORD*>(w) = from;
        if (l)
            *reinterpret_cast<DWORD*>(l) = to;
        // The packed answer has 16 bits for each end, so larger offsets are capped at 0xFFFF; the
        // pointers receive the full values. A selection from 3 to 8 returns 0x00080003.
        return static_cast<LRESULT>(std::min<DWORD>(from, 0xFFFF) |
                                    (std::min<DWORD>(to, 0xFFFF) << 16));
    }
    case EM_SETSEL:
        change(h, [&](EditState& s) {
            // A negative end means the end of the text, and anything beyond the text is pulled
            // back to it. For "hello", 0 and -1 select offsets 0 to 5, and 2 and 99 select 2 to 5.
            const auto clamp = [&](intptr_t v) {
                return v < 0 ? s.text.size()
                             : std::min<size_t>(static_cast<size_t>(v), s.text.size());
            };
            const intptr_t from = static_cast<intptr_t>(w), to = static_cast<intptr_t>(l);
            if (from < 0) { // -1: no selection, the caret stays
                s.anchor = s.caret;
                return;
            }
            s.anchor = clamp(from);
            s.caret = clamp(to);
            scroll_to_caret(h, s);
        });
        InvalidateRect(h, nullptr, FALSE);
        return 0;
    case EM_REPLACESEL: {
        const char* in = reinterpret_cast<const char*>(l);
        const bool changed = change(h, [&](EditState& s) {
            bool cut = false;
            const bool done = replace_selection(s, in ? in : "", cut);
            scroll_to_caret(h, s);
            if (done)
                mirror(h, s);
            return done;
        });
        InvalidateRect(h, nullptr, FALSE);
        if (changed)
            notify(h, EN_CHANGE);
        return 0;
    }
    case EM_LIMITTEXT:
        // Zero asks for the largest limit. Text already longer than a new limit is kept; the limit
        // takes effect on later insertions and WM_SETTEXT.
        change(h, [&](EditState& s) { s.limit = w ? static_cast<size_t>(w) : 0x7FFFFFFE; });
        return 0;
    case EM_GETLIMITTEXT:
        return static_cast<LRESULT>(copy_of(h).limit);
    case EM_SETPASSWORDCHAR: {
        const char c = static_cast<char>(w & 0xFF);
        change(h, [&](EditState& s) {
            s.password = c;
            // Runs after the new character is stored, so the table's copy is emptied when masking
            // starts and filled again when it ends.
            mirror(h, s);
        });
        const LONG_PTR style = GetWindowLongPtrA(h, GWL_STYLE);
        // The style bit is kept in step with the stored character, so code that reads the window
        // style sees the same mode.
        SetWindowLongPtrA(h, GWL_STYLE,
                          c ? (style | ES_PASSWORD) : (style & ~LONG_PTR{ES_PASSWORD}));
        InvalidateRect(h, nullptr, TRUE);
        return 0;
    }
    case EM_GETPASSWORDCHAR:
        return static_cast<unsigned char>(copy_of(h).password);
    case EM_SETREADONLY: {
        const LONG_PTR style = GetWindowLongPtrA(h, GWL_STYLE);
        SetWindowLongPtrA(h, GWL_STYLE,
                          w ? (style | ES_READONLY) : (style & ~LONG_PTR{ES_READONLY}));
        InvalidateRect(h, nullptr, TRUE);
        return TRUE;
    }
    case WM_DESTROY: {
        std::lock_guard<std::mutex> lock(edits().mu);
        edits().state.erase(h);
        break;
    }
    default:
        break;
    }
    return DefWindowProcA(h, msg, w, l);
}

} // namespace

bool ensure_edit_class() {
    return register_system_class("Edit", edit_proc, COLOR_WINDOW, CS_DBLCLKS);
}

} // namespace winlayer
