// The dialog manager: dialogs made from templates, their class procedure (the dialog procedure
// first, then the defaults: the face colour, IDCANCEL for the close box, the default button,
// the focus), the modal loop and the keyboard navigation of IsDialogMessage.
#include "controls.h"
#include "dlgtemplate.h"
#include "display/display.h"
#include "core/guard.h"
#include "scrollbar.h"
#include "systemclasses.h"
#include "wintable.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace winlayer {
namespace {

constexpr char kDialogClass[] = "#32770";
// Set by GetDlgItem when no child has the id.
constexpr DWORD kControlIdNotFound = 1421;
// Set by EndDialog for a window that exists but has no Dialog record.
constexpr DWORD kNotADialog = 1420;

// The state behind one dialog window. It is shared by pointer, so a modal loop or a running
// procedure can still read it after the window is destroyed and its map entry is gone.
struct Dialog {
    DLGPROC proc = nullptr;
    bool modal = false;
    // Set by EndDialog together with `result`; run_modal ends its loop on it.
    bool ended = false;
    INT_PTR result = 0;
    HFONT font = nullptr;
    // True only for a font made by template_font. A stock font must not be deleted with the
    // dialog.
    bool own_font = false;
    int base_x = 6, base_y = 13; // pixels of 4 horizontal and 8 vertical dialog units
    // IDOK until the template contains a default button or the program sends DM_SETDEFID; zero
    // means none.
    UINT def_id = IDOK;
    // What the program stores through DWLP_MSGRESULT and DWLP_USER. DefDlgProcA returns msgresult
    // for most handled messages.
    LONG_PTR msgresult = 0, user = 0;
    HWND focus = nullptr; // the control that had the focus last
};

// The mutex protects the map, not the fields of the Dialog records in it.
struct Dialogs {
    std::mutex mu;
    std::map<HWND, std::shared_ptr<Dialog>> all;
};
Dialogs& dialogs() {
    // Never freed, so windows destroyed while the process shuts down still find a valid map.
    static auto* d = new Dialogs;
    return *d;
}

// The dialog being made on this thread: bound to the first window its class procedure sees.
thread_local std::shared_ptr<Dialog> t_pending;

// Looks the dialog up and, if `h` is unknown, gives it this thread's pending record. Functions
// that may be called with other windows use find_dialog, so they cannot claim the record by
// mistake.
std::shared_ptr<Dialog> dialog_of(HWND h) {
    std::lock_guard<std::mutex> lock(dialogs().mu);
    auto it = dialogs().all.find(h);
    if (it != dialogs().all.end())
        return it->second;
    // This happens on the first message, before CreateWindowExA has returned, so messages sent
    // during creation already find their Dialog.
    if (t_pending) {
        dialogs().all[h] = t_pending;
        // Emptied at once, so that a second window created on this thread cannot bind the same
        // record.
        std::shared_ptr<Dialog> d = std::move(t_pending);
        t_pending.reset();
        return d;
    }
    return nullptr;
}

// The dialog of a window, without binding a pending one.
std::shared_ptr<Dialog> find_dialog(HWND h) {
    std::lock_guard<std::mutex> lock(dialogs().mu);
    auto it = dialogs().all.find(h);
    return it == dialogs().all.end() ? nullptr : it->second;
}

// Removes the entry and deletes the dialog's own font. The font goes after the lock is released;
// the record itself lives on while someone holds a pointer to it.
void forget_dialog(HWND h) {
    std::shared_ptr<Dialog> d;
    {
        std::lock_guard<std::mutex> lock(dialogs().mu);
        auto it = dialogs().all.find(h);
        if (it == dialogs().all.end())
            return;
        d = it->second;
        dialogs().all.erase(it);
    }
    if (d->own_font && d->font)
        DeleteObject(d->font);
}

// Asks a control which keys it wants. With a message the control can decide for that particular
// key; without one it describes itself in general.
UINT dlg_code(HWND control, const MSG* m = nullptr) {
    return static_cast<UINT>(
        SendMessageA(control, WM_GETDLGCODE, m ? m->wParam : 0, reinterpret_cast<LPARAM>(m)));
}

// A window counts as its own descendant. Only parent links are followed, so owned windows do not
// belong to the dialog, and the limit ends the walk on a circular chain.
bool is_descendant(HWND child, HWND ancestor) {
    for (int depth = 0; child && depth < 64; ++depth) {
        if (child == ancestor)
            return true;
        WindowRecord r;
        if (!window_info(child, r) || !r.parent)
            return false;
        child = to_hwnd(r.parent);
    }
    return false;
}

// The direct child of `dialog` that holds `control` (the control itself for a direct child).
HWND direct_child(HWND dialog, HWND control) {
    for (int depth = 0; control && depth < 64; ++depth) {
        WindowRecord r;
        if (!window_info(control, r))
            return nullptr;
        // For an edit inside a combo box this yields the combo box, which is the window that
        // stands in the tab order.
        if (to_hwnd(r.parent) == dialog)
            return control;
        control = to_hwnd(r.parent);
    }
    return nullptr;
}

bool can_take_focus(HWND h) {
    return IsWindowVisible(h) && IsWindowEnabled(h);
}

LONG_PTR style_of(HWND h) {
    return GetWindowLongPtrA(h, GWL_STYLE);
}

// True for push buttons with or without the default mark, but not for check boxes or radio
// buttons.
bool is_push_button(UINT code) {
    return code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON);
}

// Marks `button` as the one Enter presses (BS_DEFPUSHBUTTON) and takes the mark off the others.
void mark_default(HWND dialog, HWND button) {
    for (HWND c : child_windows(dialog)) {
        const UINT code = dlg_code(c);
        if (!is_push_button(code))
            continue;
        const bool want = c == button;
        // Sends only when the mark has to change, which spares the other buttons a repaint. If
        // `button` is null or not a push button, all marks are removed.
        if (want != ((code & DLGC_DEFPUSHBUTTON) != 0))
            SendMessageA(c, BM_SETSTYLE, want ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
    }
}

// Moves the focus to a control of the dialog; an edit gets its text selected, a push button
// becomes the default while it has the focus.
void focus_control(HWND dialog, Dialog& d, HWND control) {
    if (!control)
        return;
    const UINT code = dlg_code(control);
    // From 0 to -1 selects the whole text.
    if (code & DLGC_HASSETSEL)
        SendMessageA(control, EM_SETSEL, 0, -1);
    // Remembered so that WM_SETFOCUS to the dialog can bring the focus back to this control.
    d.focus = control;
    SetFocus(control);
    // Once the focus leaves the push buttons, the mark returns to the button named by def_id.
    if (is_push_button(code))
        mark_default(dialog, control);
    else
        mark_default(dialog, GetDlgItem(dialog, static_cast<int>(d.def_id)));
}

// The group of `control` among the dialog's children: from its WS_GROUP head to the next head.
std::vector<HWND> group_of(HWND dialog, HWND control) {
    const std::vector<HWND> all = child_windows(dialog);
    auto at = std::find(all.begin(), all.end(), control);
    // Not a child of this dialog: an empty group.
    if (at == all.end())
        return {};
    // With children A (WS_GROUP), B, C, D (WS_GROUP), control C goes back to A and forward up to
    // D, giving {A, B, C}. Without a head the group begins at the first child.
    auto first = at;
    while (first != all.begin() && !(style_of(*first) & WS_GROUP))
        --first;
    // Starts behind the control, so a control that is itself a head does not end its own group.
    auto last = at + 1;
    while (last != all.end() && !(style_of(*last) & WS_GROUP))
        ++last;
    return std::vector<HWND>(first, last);
}

// DefDlgProcA asks this once the procedure has returned non-zero. For other messages that value
// only says the message was handled, and the answer is in msgresult.
bool is_special_result(UINT msg) {
    // The messages whose answer is the dialog procedure's return value itself.
    return msg == WM_INITDIALOG || (msg >= 0x0132 && msg <= 0x0138) || msg == 0x0037 ||
           msg == 0x0039 || msg == 0x002E || msg == 0x002F;
}

void click_command(HWND dialog, int id) {
    HWND button = GetDlgItem(dialog, id);
    // A disabled button blocks the command, but a missing one does not: Escape still sends
    // IDCANCEL to a dialog without a Cancel button, with a null handle in lParam.
    if (button && !IsWindowEnabled(button))
        return;
    SendMessageA(dialog, WM_COMMAND,
                 static_cast<WPARAM>(id & 0xFFFF) | (static_cast<WPARAM>(BN_CLICKED) << 16),
                 reinterpret_cast<LPARAM>(button));
}

// Reached when the dialog procedure returned 0, has no say in the message, or does not exist.
LRESULT default_dialog(HWND h, Dialog& d, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case WM_ERASEBKGND: {
        RECT r;
        GetClientRect(h, &r);
        FillRect(reinterpret_cast<HDC>(w), &r, GetSysColorBrush(COLOR_BTNFACE));
        return 1;
    }
    // Closing destroys nothing here. The program receives IDCANCEL and decides itself.
    case WM_CLOSE:
        click_command(h, IDCANCEL);
        return 0;
    case DM_GETDEFID:
        // The id is in the low word and the marker in the high word, so a caller can tell a
        // default id from a plain 0.
        return d.def_id ? static_cast<LRESULT>(d.def_id | (DC_HASDEFID << 16)) : 0;
    case DM_SETDEFID:
        d.def_id = static_cast<UINT>(w);
        mark_default(h, GetDlgItem(h, static_cast<int>(d.def_id)));
        return TRUE;
    case WM_NEXTDLGCTL: {
        // A non-zero `l` means that `w` is the control itself; otherwise `w` is the direction,
        // non-zero for backwards.
        HWND target =
            l ? reinterpret_cast<HWND>(w) : GetNextDlgTabItem(h, GetFocus(), w ? TRUE : FALSE);
        // Keeps the focus from moving to a window outside this dialog.
        if (target && is_descendant(target, h))
            focus_control(h, d, target);
        return 0;
    }
    case WM_SETFOCUS: {
        // Returns to the last focused control, or to the first tab stop if there was none or it
        // has been destroyed.
        HWND target = d.focus && IsWindow(d.focus) ? d.focus : GetNextDlgTabItem(h, nullptr, FALSE);
        if (target)
            focus_control(h, d, target);
        return 0;
    }
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(d.font);
    case WM_NCDESTROY: {
        // The default processing runs while the record is still registered; only then are the
        // entry and the font given up.
        const LRESULT r = DefWindowProcA(h, msg, w, l);
        forget_dialog(h);
        return r;
    }
    default:
        return DefWindowProcA(h, msg, w, l);
    }
}

LRESULT CALLBACK dialog_class_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    // One class serves both dialogs and message boxes: a window without a Dialog record is a
    // message box. For a new dialog this call also does the binding.
    if (dialog_of(h))
        return DefDlgProcA(h, msg, w, l);
    return message_box_proc(h, msg, w, l);
}

// The pixels of the dialog units (x, y, cx, cy) in the dialog's font.
RECT to_pixels(const Dialog& d, int x, int y, int cx, int cy) {
    // Rounds to the nearest pixel: 7 units at base 6 are 10.5 pixels and become (42 + 2) / 4 = 11.
    const auto px = [&](int v) { return static_cast<LONG>((int64_t(v) * d.base_x + 2) / 4); };
    const auto py = [&](int v) { return static_cast<LONG>((int64_t(v) * d.base_y + 4) / 8); };
    // Position and size are rounded separately, so equal controls get equal sizes wherever they
    // stand. At base 6, x = 1 with cx = 1 ends at 2 + 2 = 4, while unit 2 alone would be 3.
    return RECT{px(x), py(y), px(x) + px(cx), py(y) + py(cy)};
}

// Dialog base units of a font: its average width over the letters, and its height.
void measure_base_units(HFONT font, int& base_x, int& base_y) {
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc)
        return;
    HGDIOBJ old =
        SelectObject(dc, font ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT));
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE size{0, 0};
    TEXTMETRICA tm{};
    if (GetTextExtentPoint32A(dc, kLetters, 52, &size) && GetTextMetricsA(dc, &tm)) {
        // Rounds the average of 52 letters: a width of 338 gives 338 / 26 = 13, then (13 + 1) / 2
        // = 7. At least 1 keeps later sizes from collapsing to zero.
        base_x = std::max(1, static_cast<int>((size.cx / 26 + 1) / 2));
        base_y = std::max(1, static_cast<int>(tm.tmHeight));
    }
    // The font must be deselected before the device context goes, as it is still used by the
    // dialog and may be deleted later.
    SelectObject(dc, old);
    DeleteDC(dc);
}

HFONT template_font(const DialogTemplate& t, bool& own) {
    own = false;
    if (!t.has_font)
        return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    LOGFONTA lf{};
    // Points to pixels at 96 dpi, rounded: 8 points give (768 + 36) / 72 = 11. The negative sign
    // asks for the character height instead of the cell height.
    lf.lfHeight = -static_cast<LONG>((int(t.point_size) * 96 + 36) / 72);
    lf.lfWeight = t.weight ? t.weight : FW_NORMAL;
    lf.lfItalic = t.italic ? 1 : 0;
    lf.lfCharSet = t.charset;
    // Cuts a face name that is too long for the fixed field and always terminates it.
    std::snprintf(lf.lfFaceName, sizeof lf.lfFaceName, "%s", t.face.c_str());
    HFONT f = CreateFontIndirectA(&lf);
    // The stock font stands in, and `own` stays false so nobody deletes it.
    if (!f)
        return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    own = true;
    return f;
}

std::string item_class(const DialogItemTemplate& it) {
    return it.cls.is_ordinal ? standard_class_name(it.cls.ordinal) : it.cls.text;
}

// Builds the hidden window, then its controls, then runs WM_INITDIALOG, and shows the dialog last
// if the template wants that. On failure it returns null; run_modal uses it as well.
HWND create_dialog(HINSTANCE instance, const uint8_t* bytes, size_t size, HWND owner, DLGPROC proc,
                   LPARAM param, bool modal) {
    DialogTemplate t;
    if (!bytes || !parse_dialog_template(bytes, size, t)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    // Must come before any window is made, because the dialog and its controls are created by
    // class name.
    if (!ensure_standard_classes())
        return nullptr;
    auto d = std::make_shared<Dialog>();
    d->proc = proc;
    d->modal = modal;
    d->font = template_font(t, d->own_font);
    measure_base_units(d->font, d->base_x, d->base_y);

    const RECT client = to_pixels(*d, t.x, t.y, t.cx, t.cy);
    // Created hidden, so the user does not see it fill with controls or change during
    // WM_INITDIALOG.
    const DWORD style = t.style & ~WS_VISIBLE;
    // The template gives the size of the client area, so the frame is added on each side.
    const RECT in = frame_insets(style, t.exstyle);
    const int width = client.right - client.left + in.left + in.right;
    const int height = client.bottom - client.top + in.top + in.bottom;
    POINT at{client.left, client.top};
    if (style & WS_CHILD) {
        // In the parent's client coordinates as they stand.
    } else if (style & DS_CENTER) {
        RECT work{0, 0, 0, 0};
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
        // Never left of or above the work area: a height of 400 in 1040 starts 320 down, and a
        // dialog taller than the work area starts at its top.
        at = POINT{work.left + std::max<LONG>(0, (work.right - work.left - width) / 2),
                   work.top + std::max<LONG>(0, (work.bottom - work.top - height) / 2)};
    } else if (owner) {
        // The template's position is relative to the owner's client area; without an owner it is a
        // screen position.
        ClientToScreen(owner, &at);
    }
    const std::string cls = t.cls.is_ordinal || t.cls.text.empty() ? kDialogClass : t.cls.text;

    // Must be set directly before the creation, since the first window asking dialog_of takes it.
    t_pending = d;
    HWND h = CreateWindowExA(t.exstyle, cls.c_str(), t.title.c_str(), style, at.x, at.y, width,
                             height, owner, nullptr, instance, reinterpret_cast<LPVOID>(param));
    // If nobody took the record, it must not stay behind for an unrelated window on this thread.
    t_pending.reset();
    if (!h) {
        if (d->own_font)
            DeleteObject(d->font);
        return nullptr;
    }
    if (!dialog_of(h)) { // a class of the program's that never called DefDlgProcA
        std::lock_guard<std::mutex> lock(dialogs().mu);
        dialogs().all[h] = d;
    }
    // Only sent if the template names a font; the controls below get the dialog's font in either
    // case.
    if (t.has_font)
        SendMessageA(h, WM_SETFONT, reinterpret_cast<WPARAM>(d->font), 0);

    // The order of creation is the tab order that child_windows later reports, so the items must
    // be made in template order.
    for (const DialogItemTemplate& it : t.items) {
        const std::string item_cls = item_class(it);
        const RECT r = to_pixels(*d, it.x, it.y, it.cx, it.cy);
        // For a child window the menu parameter carries the control's id.
        HWND c = CreateWindowExA(
            it.exstyle, item_cls.c_str(), it.title.is_ordinal ? "" : it.title.text.c_str(),
            it.style | WS_CHILD, r.left, r.top, r.right - r.left, r.bottom - r.top, h,
            reinterpret_cast<HMENU>(static_cast<uintptr_t>(it.id & 0xFFFF)), instance,
            it.extra.empty() ? nullptr : const_cast<uint8_t*>(it.extra.data()));
        if (!c) {
            // Saved first, because destroying the dialog can change the last error. DestroyWindow
            // also removes the controls made so far.
            const DWORD error = GetLastError();
            DestroyWindow(h);
            SetLastError(error ? error : ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        SendMessageA(c, WM_SETFONT, reinterpret_cast<WPARAM>(d->font), 0);
        // The last default push button in the template determines def_id.
        if ((item_cls == "Button" || item_cls == "button") &&
            (it.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
            d->def_id = it.id & 0xFFFF;
    }

    HWND first = GetNextDlgTabItem(h, nullptr, FALSE);
    // The procedure is called directly, with the first tab stop in wParam. Non-zero lets the
    // manager set the focus there; zero leaves the focus to the procedure. Without a procedure the
    // focus is set.
    const INT_PTR set_focus =
        proc ? proc(h, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param) : TRUE;
    // The procedure may have destroyed the dialog while handling WM_INITDIALOG.
    if (!IsWindow(h))
        return nullptr;
    if (set_focus && first && IsWindow(first))
        focus_control(h, *d, first);
    if (t.style & WS_VISIBLE)
        ShowWindow(h, SW_SHOW);
    return h;
}

// A template's bytes from the module's resources; null with the resource functions' error.
const uint8_t* find_template(HINSTANCE instance, LPCSTR name, size_t& size) {
    HRSRC res = FindResourceA(reinterpret_cast<HMODULE>(instance), name, RT_DIALOG);
    if (!res)
        return nullptr;
    HGLOBAL data = LoadResource(reinterpret_cast<HMODULE>(instance), res);
    // The bytes belong to the module's resources, so callers do not free them.
    const void* bytes = data ? LockResource(data) : nullptr;
    size = SizeofResource(reinterpret_cast<HMODULE>(instance), res);
    return static_cast<const uint8_t*>(bytes);
}

INT_PTR run_modal(HINSTANCE instance, const uint8_t* bytes, size_t size, HWND owner, DLGPROC proc,
                  LPARAM param) {
    if (owner && !IsWindow(owner)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    // The owner is the top-level window that holds it.
    for (int depth = 0; owner && depth < 64; ++depth) {
        WindowRecord r;
        if (!window_info(owner, r) || !r.parent || !(r.style & WS_CHILD))
            break;
        owner = to_hwnd(r.parent);
    }
    // Remembered so that an owner that was already disabled, for example by another modal dialog,
    // is not enabled at the end.
    const bool disable_owner = owner && IsWindowEnabled(owner);
    if (disable_owner)
        EnableWindow(owner, FALSE);
    HWND h = create_dialog(instance, bytes, size, owner, proc, param, true);
    if (!h) {
        // Saved because enabling the owner sends messages whose handlers may change the last
        // error.
        const DWORD error = GetLastError();
        if (disable_owner)
            EnableWindow(owner, TRUE);
        SetLastError(error);
        return -1;
    }
    // This pointer keeps `ended` and `result` readable after the window has been destroyed.
    std::shared_ptr<Dialog> d = dialog_of(h);
    // A procedure that calls EndDialog during WM_INITDIALOG skips both the display and the loop.
    if (d && !d->ended) {
        ShowWindow(h, SW_SHOW);
        SetForegroundWindow(h);
        // Activation gives the focus to the dialog window itself: it goes on to its control.
        HWND focus = GetFocus();
        // The WM_SETFOCUS case of default_dialog then picks the control. It is skipped if one of
        // the dialog's controls already has the focus.
        if (!focus || focus == h || !is_descendant(focus, h))
            SendMessageA(h, WM_SETFOCUS, 0, 0);
    }
    // Ends with EndDialog, with the destruction of the window, or below when GetMessageA reports
    // WM_QUIT or an error.
    while (d && !d->ended && IsWindow(h)) {
        MSG m;
        const BOOL got = GetMessageA(&m, nullptr, 0, 0);
        if (got <= 0) {
            // WM_QUIT is meant for the program's outer loop as well, so it is posted again with
            // its exit code.
            if (got == 0)
                PostQuitMessage(static_cast<int>(m.wParam));
            break;
        }
        // IsDialogMessageA dispatches messages of the dialog itself; only those of other windows
        // remain to be dispatched here.
        if (!IsDialogMessageA(h, &m))
            DispatchMessageA(&m);
    }
    // A loop that ended without EndDialog counts as cancelled.
    const INT_PTR result = d && d->ended ? d->result : (d ? IDCANCEL : -1);
    // The owner is enabled again before the dialog disappears, so it can accept the activation
    // that follows.
    if (disable_owner)
        EnableWindow(owner, TRUE);
    // EndDialog only hides the window, so the actual destruction happens here.
    if (IsWindow(h))
        DestroyWindow(h);
    if (owner && IsWindow(owner))
        SetForegroundWindow(owner);
    return result;
}

// The control whose text has `c` after its & (the mnemonic), or null.
HWND mnemonic_control(HWND dialog, char c) {
    // The cast keeps characters above 127 from reaching tolower as negative values.
    const int want = std::tolower(static_cast<unsigned char>(c));
    for (HWND child : child_windows(dialog)) {
        if (!IsWindowVisible(child))
            continue;
        char text[256] = {};
        GetWindowTextA(child, text, sizeof text);
        for (const char* p = text; *p; ++p)
            if (*p == '&') {
                // A doubled ampersand is a literal one, and both characters are skipped: in "Save
                // && E&xit" the mnemonic is x.
                if (p[1] == '&') {
                    ++p;
                    continue;
                }
                if (std::tolower(static_cast<unsigned char>(p[1])) == want)
                    return child;
                // Only the first single ampersand counts; after it the next control is examined.
                break;
            }
    }
    return nullptr;
}

// Returns true if the key was used up by the dialog. Otherwise IsDialogMessageA dispatches it to
// the control.
bool dialog_key(HWND dialog, Dialog& d, const MSG& m) {
    HWND focus = GetFocus();
    // A focus outside the dialog makes no claims, so the code is 0 and the dialog's own rules
    // apply.
    const UINT code = focus && is_descendant(focus, dialog) ? dlg_code(focus, &m) : 0;
    if (code & DLGC_WANTALLKEYS)
        return false;
    switch (m.wParam) {
    case VK_TAB:
        // A control that wants tabs for itself, such as a text field, receives the key.
        if (code & DLGC_WANTTAB)
            return false;
        focus_control(dialog, d,
                      GetNextDlgTabItem(dialog, focus, GetKeyState(VK_SHIFT) < 0 ? TRUE : FALSE));
        return true;
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN: {
        if (code & DLGC_WANTARROWS)
            return false;
        HWND next = GetNextDlgGroupItem(dialog, focus,
                                        m.wParam == VK_LEFT || m.wParam == VK_UP ? TRUE : FALSE);
        // Reaching the same control again means that there is nowhere else to go.
        if (next && next != focus) {
            focus_control(dialog, d, next);
            // Moving to an automatic radio button also selects it, so arrow keys change the choice
            // and not only the focus.
            if ((dlg_code(next) & DLGC_RADIOBUTTON) &&
                (style_of(next) & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
                SendMessageA(next, BM_CLICK, 0, 0);
        }
        return true;
    }
    case VK_RETURN: {
        // A focused push button answers Enter itself; otherwise the default button does, or IDOK
        // if none is set.
        if (focus && is_push_button(code) && is_descendant(focus, dialog)) {
            click_command(dialog, static_cast<int>(GetDlgCtrlID(focus)));
            return true;
        }
        click_command(dialog, d.def_id ? static_cast<int>(d.def_id) : IDOK);
        return true;
    }
    case VK_ESCAPE:
        click_command(dialog, IDCANCEL);
        return true;
    default:
        return false;
    }
}

bool dialog_char(HWND dialog, Dialog& d, const MSG& m) {
    HWND focus = GetFocus();
    const UINT code = focus && is_descendant(focus, dialog) ? dlg_code(focus, &m) : 0;
    const char c = static_cast<char>(m.wParam & 0xFF);
    if (code & DLGC_WANTALLKEYS)
        return false;
    // Tab, Enter and Escape were dealt with as WM_KEYDOWN, so their characters are swallowed. The
    // exception is a tab for a control that wants it.
    if (c == '\t' || c == '\r' || c == 0x1B)
        return !(c == '\t' && (code & DLGC_WANTTAB)); // their keys did the work
    // While the focus is in a control that takes characters, a plain letter is text and not a
    // mnemonic.
    if (code & DLGC_WANTCHARS)
        return false;
    HWND target = mnemonic_control(dialog, c);
    if (!target)
        return false;
    const UINT target_code = dlg_code(target);
    if (target_code & DLGC_STATIC) { // a label: the control after it
        const std::vector<HWND> all = child_windows(dialog);
        auto at = std::find(all.begin(), all.end(), target);
        // Searches only behind the label, without wrapping round, and passes over hidden or
        // disabled controls and further labels.
        for (++at; at != all.end(); ++at)
            if (can_take_focus(*at) && !(dlg_code(*at) & DLGC_STATIC)) {
                focus_control(dialog, d, *at);
                break;
            }
        return true;
    }
    if (can_take_focus(target)) {
        // The focus moves before the click, so the button already has it when its command arrives.
        focus_control(dialog, d, target);
        if (target_code & DLGC_BUTTON)
            SendMessageA(target, BM_CLICK, 0, 0);
    }
    // A mnemonic of a disabled control is used up too, without any effect.
    return true;
}

// Accepts leading blanks, a minus if signed, and then digits only. "12 " or "-5" read as unsigned
// fails with `ok` false and a result of 0.
int parse_int(const char* s, bool is_signed, bool& ok) {
    ok = false;
    while (*s == ' ')
        ++s;
    const bool negative = is_signed && *s == '-';
    if (negative)
        ++s;
    // Catches empty text and a lone minus.
    if (!*s)
        return 0;
    uint64_t v = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9')
            return 0;
        v = v * 10 + uint64_t(*s - '0');
        // Checked after every digit, so `v` is small enough before the next multiplication and
        // cannot overflow 64 bits however long the text is.
        if (v > (is_signed ? uint64_t{0x80000000} : uint64_t{0xFFFFFFFF}))
            return 0;
    }
    // 2147483648 is valid only with a minus: -2147483648 fits in an int, the positive value does
    // not.
    if (is_signed && !negative && v > 0x7FFFFFFF)
        return 0;
    ok = true;
    // Negated in 64 bits, because the magnitude of the smallest int does not fit in 32 signed
    // bits.
    return negative ? static_cast<int>(-static_cast<int64_t>(v)) : static_cast<int>(v);
}

} // namespace

std::vector<HWND> child_windows(HWND parent) {
    const uint32_t p = hwnd_value(parent);
    // A null parent gives an empty list; without the test on `p` it would match every top-level
    // window.
    std::vector<WindowRecord> recs =
        list_windows([&](const WindowRecord& r) { return p && r.parent == p; });
    // The handle's sequence counts creation.
    std::sort(recs.begin(), recs.end(), [](const WindowRecord& a, const WindowRecord& b) {
        // The lower 12 bits are left out of the comparison. Sorting by this instead of the z-order
        // keeps the tab order stable when windows are raised.
        return ((a.hwnd - kFirstHwnd) >> 12) < ((b.hwnd - kFirstHwnd) >> 12);
    });
    std::vector<HWND> out;
    for (const WindowRecord& r : recs)
        out.push_back(to_hwnd(r.hwnd));
    return out;
}

void check_radio_in_group(HWND button) {
    HWND parent = GetParent(button);
    // A button without a parent has no group and is only checked itself.
    for (HWND c : parent ? group_of(parent, button) : std::vector<HWND>{button}) {
        const UINT kind = static_cast<UINT>(style_of(c)) & BS_TYPEMASK;
        if (c == button)
            SendMessageA(c, BM_SETCHECK, BST_CHECKED, 0);
        else if ((kind == BS_AUTORADIOBUTTON || kind == BS_RADIOBUTTON) &&
                 (dlg_code(c) & DLGC_RADIOBUTTON))
            SendMessageA(c, BM_SETCHECK, BST_UNCHECKED, 0);
    }
}

// Uses find_dialog, so asking about some other window cannot bind a pending dialog.
bool dialog_window_long(HWND hwnd, int index, bool set, LONG_PTR value, LONG_PTR& old) {
    std::shared_ptr<Dialog> d = find_dialog(hwnd);
    if (!d)
        return false;
    LONG_PTR* slot = nullptr;
    // The procedure has a function pointer type, so a LONG_PTR copy stands in as the slot; a new
    // value is written back to the record at the end.
    LONG_PTR proc = reinterpret_cast<LONG_PTR>(d->proc);
    switch (index) {
    case DWLP_MSGRESULT:
        slot = &d->msgresult;
        break;
    case DWLP_DLGPROC:
        slot = &proc;
        break;
    case DWLP_USER:
        slot = &d->user;
        break;
    default:
        return false;
    }
    // Read before the write, since the caller gets the previous value.
    old = *slot;
    if (set) {
        *slot = value;
        if (index == DWLP_DLGPROC)
            d->proc = reinterpret_cast<DLGPROC>(value);
    }
    return true;
}

bool register_system_class(const char* name, WNDPROC proc, int colour, UINT style) {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.style = style;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = name;
    wc.hbrBackground = colour >= 0 ? GetSysColorBrush(colour) : nullptr;
    // An existing class counts as success, so the ensure functions can be called for every dialog.
    return RegisterClassExA(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

void notify_parent(HWND control, int code) {
    HWND parent = GetParent(control);
    if (!parent)
        return;
    const LONG_PTR id = GetWindowLongPtrA(control, GWLP_ID);
    // The id is in the low word and the code in the high word. Narrowing the code to 16 bits keeps
    // a negative one from setting higher bits: id 5 with code -2 gives 0xFFFE0005.
    SendMessageA(parent, WM_COMMAND,
                 static_cast<WPARAM>(id & 0xFFFF) |
                     (static_cast<WPARAM>(static_cast<uint16_t>(code)) << 16),
                 reinterpret_cast<LPARAM>(control));
}

bool ensure_dialog_class() {
    return register_system_class(kDialogClass, dialog_class_proc, COLOR_BTNFACE, 0);
}

bool ensure_standard_classes() {
    // Stops at the first class that cannot be registered; a later call may simply try again.
    return ensure_button_class() && ensure_edit_class() && ensure_static_class() &&
           ensure_listbox_class() && ensure_combobox_class() && ensure_scrollbar_class() &&
           ensure_dialog_class();
}

} // namespace winlayer

using namespace winlayer;

WL_API HWND WINAPI CreateDialogIndirectParamA(HINSTANCE instance, LPCDLGTEMPLATEA dlg_template,
                                              HWND owner, DLGPROC proc, LPARAM param) {
    return guarded<HWND>(nullptr, [&] {
        // The template's size is not passed: the reader stops at what the header promises,
        // bounded by the largest template a resource holds.
        return create_dialog(instance, reinterpret_cast<const uint8_t*>(dlg_template), 0x10000,
                             owner, proc, param, false);
    });
}

WL_API HWND WINAPI CreateDialogParamA(HINSTANCE instance, LPCSTR name, HWND owner, DLGPROC proc,
                                      LPARAM param) {
    return guarded<HWND>(nullptr, [&]() -> HWND {
        size_t size = 0;
        // Null means that the resource was not found or not loaded, and the error of the resource
        // functions stays in place.
        const uint8_t* bytes = find_template(instance, name, size);
        if (!bytes)
            return nullptr;
        return create_dialog(instance, bytes, size, owner, proc, param, false);
    });
}

WL_API INT_PTR WINAPI DialogBoxIndirectParamA(HINSTANCE instance, LPCDLGTEMPLATEA dlg_template,
                                              HWND owner, DLGPROC proc, LPARAM param) {
    return guarded<INT_PTR>(-1, [&] {
        return run_modal(instance, reinterpret_cast<const uint8_t*>(dlg_template), 0x10000, owner,
                         proc, param);
    });
}

WL_API INT_PTR WINAPI DialogBoxParamA(HINSTANCE instance, LPCSTR name, HWND owner, DLGPROC proc,
                                      LPARAM param) {
    return guarded<INT_PTR>(-1, [&]() -> INT_PTR {
        size_t size = 0;
        const uint8_t* bytes = find_template(instance, name, size);
        if (!bytes)
            return -1;
        return run_modal(instance, bytes, size, owner, proc, param);
    });
}

WL_API BOOL WINAPI EndDialog(HWND dialog, INT_PTR result) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        std::shared_ptr<Dialog> d = find_dialog(dialog);
        if (!d) {
            SetLastError(IsWindow(dialog) ? kNotADialog : ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Only records the end. For a modal dialog run_modal notices it and destroys the window; a
        // modeless one is merely hidden.
        d->ended = true;
        d->result = result;
        ShowWindow(dialog, SW_HIDE);
        PostMessageA(dialog, WM_NULL, 0, 0); // wakes the modal loop
        return TRUE;
    });
}

WL_API LRESULT WINAPI DefDlgProcA(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
    return guarded<LRESULT>(0, [&]() -> LRESULT {
        // Held for the whole call, because the procedure may destroy the window and so remove the
        // record from the map.
        std::shared_ptr<Dialog> d = dialog_of(dialog);
        if (!d)
            return DefWindowProcA(dialog, msg, wParam, lParam);
        // The first and last messages of the window go straight to the default handling, so the
        // dialog procedure never sees them.
        if (d->proc && msg != WM_NCCREATE && msg != WM_NCDESTROY) {
            const INT_PTR handled = d->proc(dialog, msg, wParam, lParam);
            if (handled)
                return is_special_result(msg) ? static_cast<LRESULT>(handled) : d->msgresult;
        }
        return default_dialog(dialog, *d, msg, wParam, lParam);
    });
}

WL_API BOOL WINAPI IsDialogMessageA(HWND dialog, LPMSG msg) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        // FALSE tells the caller that the message is not for this dialog and that it has to
        // dispatch it itself.
        if (!msg || !dialog || !(msg->hwnd == dialog || is_descendant(msg->hwnd, dialog)))
            return FALSE;
        std::shared_ptr<Dialog> d = dialog_of(dialog);
        if (!d)
            return FALSE;
        bool done = false;
        if (msg->message == WM_KEYDOWN)
            done = dialog_key(dialog, *d, *msg);
        else if (msg->message == WM_CHAR)
            done = dialog_char(dialog, *d, *msg);
        // Whatever the keyboard handling did not use is dispatched here. The result is TRUE either
        // way, so the caller must not dispatch the message a second time.
        if (!done)
            DispatchMessageA(msg);
        return TRUE;
    });
}

WL_API HWND WINAPI GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
    return guarded<HWND>(nullptr, [&]() -> HWND {
        if (!IsWindow(dialog)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        std::vector<HWND> all = child_windows(dialog);
        // Walking the reversed list forwards is the same as going back through the tab order.
        if (previous)
            std::reverse(all.begin(), all.end());
        // The focus may be inside a compound control; only its outer window is in the list.
        HWND from = control ? direct_child(dialog, control) : nullptr;
        auto at = std::find(all.begin(), all.end(), from);
        const size_t n = all.size();
        // Without a starting point the search begins at the last index, so the first step wraps to
        // index 0. With no children the loop does not run.
        const size_t start = at == all.end() ? n - 1 : static_cast<size_t>(at - all.begin());
        // The last of the n steps returns to the start, so a dialog with a single tab stop finds
        // that control again.
        for (size_t step = 1; step <= n; ++step) {
            HWND c = all[(start + step) % n];
            if ((style_of(c) & WS_TABSTOP) && can_take_focus(c))
                return c;
        }
        return control;
    });
}

WL_API HWND WINAPI GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous) {
    return guarded<HWND>(nullptr, [&]() -> HWND {
        HWND from = control ? direct_child(dialog, control) : nullptr;
        // No starting control in this dialog: the first tab stop is the answer.
        if (!from)
            return GetNextDlgTabItem(dialog, nullptr, FALSE);
        std::vector<HWND> group = group_of(dialog, from);
        if (previous)
            std::reverse(group.begin(), group.end());
        auto at = std::find(group.begin(), group.end(), from);
        const size_t n = group.size(), start = static_cast<size_t>(at - group.begin());
        // Wraps within the group as in the tab search, but WS_TABSTOP is not required, since often
        // only one button of a group has it.
        for (size_t step = 1; step <= n; ++step) {
            HWND c = group[(start + step) % n];
            if (can_take_focus(c))
                return c;
        }
        return from;
    });
}

WL_API BOOL WINAPI MapDialogRect(HWND dialog, LPRECT rect) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        std::shared_ptr<Dialog> d = find_dialog(dialog);
        if (!d || !rect) {
            SetLastError(!rect ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Each edge is converted on its own here, unlike to_pixels, which rounds position and size
        // separately.
        const auto px = [&](LONG v) { return static_cast<LONG>((int64_t(v) * d->base_x + 2) / 4); };
        const auto py = [&](LONG v) { return static_cast<LONG>((int64_t(v) * d->base_y + 4) / 8); };
        *rect = RECT{px(rect->left), py(rect->top), px(rect->right), py(rect->bottom)};
        return TRUE;
    });
}

WL_API LONG WINAPI GetDialogBaseUnits(void) {
    return guarded<LONG>(0, [] {
        // These values remain if the default font cannot be measured.
        int x = 6, y = 13;
        measure_base_units(nullptr, x, y);
        // Width in the low word, height in the high word: 6 and 13 give 0x000D0006.
        return static_cast<LONG>((x & 0xFFFF) | (y << 16));
    });
}

WL_API HWND WINAPI GetDlgItem(HWND dialog, int id) {
    return guarded<HWND>(nullptr, [&]() -> HWND {
        if (!IsWindow(dialog))
            return nullptr;
        // If several children share an id, the one created first is returned.
        for (HWND c : child_windows(dialog))
            if (static_cast<int>(GetWindowLongPtrA(c, GWLP_ID)) == id)
                return c;
        SetLastError(kControlIdNotFound);
        return nullptr;
    });
}

WL_API int WINAPI GetDlgCtrlID(HWND control) {
    return static_cast<int>(GetWindowLongPtrA(control, GWLP_ID));
}

WL_API LRESULT WINAPI SendDlgItemMessageA(HWND dialog, int id, UINT msg, WPARAM wParam,
                                          LPARAM lParam) {
    HWND c = GetDlgItem(dialog, id);
    // 0 can mean a missing control as well as the control's own answer.
    return c ? SendMessageA(c, msg, wParam, lParam) : 0;
}

WL_API BOOL WINAPI SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
    HWND c = GetDlgItem(dialog, id);
    return c ? SetWindowTextA(c, text) : FALSE;
}

WL_API UINT WINAPI GetDlgItemTextA(HWND dialog, int id, LPSTR text, int size) {
    HWND c = GetDlgItem(dialog, id);
    if (!c) {
        // The caller's buffer holds an empty string even if the control does not exist.
        if (text && size > 0)
            text[0] = '\0';
        return 0;
    }
    return static_cast<UINT>(GetWindowTextA(c, text, size));
}

WL_API BOOL WINAPI SetDlgItemInt(HWND dialog, int id, UINT value, BOOL is_signed) {
    // The longest result, "-2147483648", needs 12 bytes with its terminator.
    char text[16];
    if (is_signed)
        std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
    else
        std::snprintf(text, sizeof text, "%u", value);
    return SetDlgItemTextA(dialog, id, text);
}

WL_API UINT WINAPI GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL is_signed) {
    return guarded<UINT>(0, [&]() -> UINT {
        // Set before anything can fail, so every early return already reports failure.
        if (translated)
            *translated = FALSE;
        char text[64] = {};
        if (!GetDlgItem(dialog, id))
            return 0;
        GetDlgItemTextA(dialog, id, text, sizeof text);
        bool ok = false;
        const int v = parse_int(text, is_signed != FALSE, ok);
        if (translated)
            *translated = ok ? TRUE : FALSE;
        // A signed result keeps its bits: -5 comes back as 4294967291, and the caller casts it to
        // int.
        return ok ? static_cast<UINT>(v) : 0;
    });
}

WL_API BOOL WINAPI CheckDlgButton(HWND dialog, int id, UINT check) {
    HWND c = GetDlgItem(dialog, id);
    if (!c)
        return FALSE;
    SendMessageA(c, BM_SETCHECK, check, 0);
    return TRUE;
}

WL_API UINT WINAPI IsDlgButtonChecked(HWND dialog, int id) {
    HWND c = GetDlgItem(dialog, id);
    // A missing control is reported like an unchecked one.
    return c ? static_cast<UINT>(SendMessageA(c, BM_GETCHECK, 0, 0)) : 0;
}

WL_API BOOL WINAPI CheckRadioButton(HWND dialog, int first, int last, int check) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        // Works by the id range, both ends included, and does not look at WS_GROUP as
        // check_radio_in_group does.
        bool found = false;
        for (HWND c : child_windows(dialog)) {
            const int id = static_cast<int>(GetWindowLongPtrA(c, GWLP_ID));
            if (id < first || id > last)
                continue;
            // Success means that some control lies in the range, even if none of them has the id
            // `check`.
            found = true;
            SendMessageA(c, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
        }
        return found ? TRUE : FALSE;
    });
}
