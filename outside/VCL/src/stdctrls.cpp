// TLabel and TButton.
#include "vcl/Forms.h"
#include "vcl/StdCtrls.h"

#include "styles.h"

#include <algorithm>

namespace vcl {

// Provides a label that paints itself and wrappers around the system's Button, Edit and ComboBox
// windows. CreateParams picks the window class and styles, and CreateWnd passes on state held in
// fields, so many properties can be set before a window exists. CommandNotify takes the
// notification codes coming back and turns them into Click, OnChange and similar events. The memo
// and the combo box also mirror a string list, with a flag that keeps an update on one side from
// starting another on the way back.
TLabel::TLabel(TComponent* owner) : TGraphicControl(owner) {}

void TLabel::AdjustSize() {
    // Wrapped text needs a width given from outside, so such a label keeps its bounds.
    if (!AutoSize || WordWrap)
        return;
    TCanvas measure;
    measure.Font = Font;
    // An empty caption is measured as one space, so the label keeps the height of a line instead
    // of shrinking to nothing.
    SIZE s = measure.TextExtent(Caption().empty() ? std::string(" ") : Caption());
    SetBounds(Left(), Top(), s.cx, s.cy);
}

void TLabel::TextChanged() {
    // Called before the resize, while the bounds are still those the old text was drawn in.
    Invalidate();
    AdjustSize();
}

void TLabel::Paint() {
    RECT r{0, 0, Width(), Height()};
    if (!Transparent) {
        Canvas.Brush.Color = Color;
        Canvas.FillRect(r);
    }
    UINT format = DT_NOPREFIX | (WordWrap ? DT_WORDBREAK : DT_SINGLELINE);
    if (Alignment == taCenter)
        format |= DT_CENTER;
    else if (Alignment == taRightJustify)
        format |= DT_RIGHT;
    if (!Enabled())
        Canvas.Font.Color = SystemColor(COLOR_GRAYTEXT);
    Canvas.TextRect(r, Caption(), format);
}

TButton::TButton(TComponent* owner) : TWinControl(owner) {
    click_on_mouse_up_ = false; // the push button tells of its clicks (BN_CLICKED)
}

void TButton::CreateParams(TCreateParams& p) {
    TWinControl::CreateParams(p);
    p.SubclassOf = "Button";
    // Default is read just here, when the window is made.
    p.Style |= WS_TABSTOP | (Default ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
}

void TButton::CommandNotify(WORD code) {
    if (code == BN_CLICKED)
        Click();
}

void TButton::Click() {
    // The form's result is set before the inherited Click, so code run by that click finds it in
    // place and can still change it. A ModalResult of 0 leaves the form alone.
    if (ModalResult)
        if (TForm* f = GetParentForm(this))
            f->ModalResult = ModalResult;
    TWinControl::Click();
}

} // namespace vcl

namespace vcl {

// ---- check boxes and radio buttons

TButtonControl::TButtonControl(TComponent* owner) : TWinControl(owner) {
    click_on_mouse_up_ = false; // the button tells of its clicks (BN_CLICKED)
}

void TButtonControl::CreateParams(TCreateParams& p) {
    TWinControl::CreateParams(p);
    p.SubclassOf = "Button";
    p.Style |= ButtonStyle() | (TabStop ? WS_TABSTOP : 0);
}

void TButtonControl::CreateWnd() {
    TWinControl::CreateWnd();
    // A new button window starts unchecked, so the state kept in checked_ has to be sent to it.
    if (HandleAllocated())
        SendMessageA(Handle(), BM_SETCHECK, checked_ ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool TButtonControl::Checked() const {
    return checked_;
}

// A change made by code counts as a click too. BM_SETCHECK sends no BN_CLICKED, so Click is called
// here, once, and setting the same state again does nothing.
void TButtonControl::SetChecked(bool checked) {
    if (checked == checked_)
        return;
    checked_ = checked;
    if (HandleAllocated())
        SendMessageA(Handle(), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
    Click();
}

void TButtonControl::CommandNotify(WORD code) {
    if (code != BN_CLICKED)
        return;
    // The window is asked for its state because the system has already changed it by the time the
    // notification arrives.
    checked_ = SendMessageA(Handle(), BM_GETCHECK, 0, 0) == BST_CHECKED;
    Click();
}

// The group is made up of the TRadioButton controls with the same parent. The others are cleared
// before this one is set, so the Click that follows sees just one checked.
void TRadioButton::SetChecked(bool checked) {
    if (checked == checked_)
        return;
    if (checked && Parent()) // the others of the group go off quietly
        for (int i = 0; i < Parent()->ControlCount(); ++i)
            if (auto* r = dynamic_cast<TRadioButton*>(Parent()->Controls(i)); r && r != this) {
                // Written to the field directly, not through SetChecked, which would fire a Click
                // for each button going off.
                r->checked_ = false;
                if (r->HandleAllocated())
                    SendMessageA(r->Handle(), BM_SETCHECK, BST_UNCHECKED, 0);
            }
    TButtonControl::SetChecked(checked);
}

void TRadioButton::CommandNotify(WORD code) {
    if (code != BN_CLICKED)
        return;
    if (Parent()) // the system unchecked the group's others
        for (int i = 0; i < Parent()->ControlCount(); ++i)
            if (auto* r = dynamic_cast<TRadioButton*>(Parent()->Controls(i)); r && r != this)
                r->checked_ = r->HandleAllocated() &&
                              SendMessageA(r->Handle(), BM_GETCHECK, 0, 0) == BST_CHECKED;
    TButtonControl::CommandNotify(code);
}

void TGroupBox::CreateParams(TCreateParams& p) {
    TWinControl::CreateParams(p);
    p.SubclassOf = "Button";
    p.Style |= BS_GROUPBOX;
}

// ---- edits

TCustomEdit::TCustomEdit(TComponent* owner) : TWinControl(owner) {
    Color = clWindow;
}

void TCustomEdit::CreateParams(TCreateParams& p) {
    TWinControl::CreateParams(p);
    p.SubclassOf = "Edit";
    p.Style |= EditStyle() | (TabStop ? WS_TABSTOP : 0) | (read_only_ ? ES_READONLY : 0) |
               (password_ ? ES_PASSWORD : 0);
    p.ExStyle |= WS_EX_CLIENTEDGE;
}

void TCustomEdit::CreateWnd() {
    TWinControl::CreateWnd();
    if (!HandleAllocated())
        return;
    // Zero means no limit was asked for, so the system's default stays. EM_LIMITTEXT limits typing
    // and pasting, not text set by code.
    if (max_length_)
        SendMessageA(Handle(), EM_LIMITTEXT, static_cast<WPARAM>(max_length_), 0);
    // The cast to unsigned char stops a character above 127 from being sign-extended into a huge
    // value.
    if (password_)
        SendMessageA(Handle(), EM_SETPASSWORDCHAR, static_cast<unsigned char>(password_), 0);
}

// Reads from the window once there is one, since typing changes just the window's text.
std::string TCustomEdit::Text() {
    if (!HandleAllocated())
        return Caption();
    const int n = GetWindowTextLengthA(Handle());
    // One more than the length, for the closing zero GetWindowTextA writes. For "abc" the buffer
    // is 4 long, the call returns 3, and the string is cut to those 3.
    std::string t(static_cast<size_t>(std::max(0, n)) + 1, '\0');
    t.resize(static_cast<size_t>(std::max(0, GetWindowTextA(Handle(), &t[0], n + 1))));
    return t;
}

void TCustomEdit::SetText(const std::string& text) {
    SetTextThroughWindow(text); // the window holds what the user typed, not the caption
    TextSet();
}

void TCustomEdit::SetMaxLength(int n) {
    max_length_ = std::max(0, n);
    if (HandleAllocated())
        SendMessageA(Handle(), EM_LIMITTEXT, static_cast<WPARAM>(max_length_), 0);
}

void TCustomEdit::SetPasswordChar(char c) {
    password_ = c;
    if (HandleAllocated())
        SendMessageA(Handle(), EM_SETPASSWORDCHAR, static_cast<unsigned char>(c), 0);
}

void TCustomEdit::SetReadOnly(bool on) {
    read_only_ = on;
    if (HandleAllocated())
        SendMessageA(Handle(), EM_SETREADONLY, on ? TRUE : FALSE, 0);
}

// The limits come back through pointers because the message's return value has room for just 16
// bits of each. Without a window both stay 0.
int TCustomEdit::SelStart() {
    DWORD from = 0, to = 0;
    if (HandleAllocated())
        SendMessageA(Handle(), EM_GETSEL, reinterpret_cast<WPARAM>(&from),
                     reinterpret_cast<LPARAM>(&to));
    return static_cast<int>(from);
}

int TCustomEdit::SelLength() {
    DWORD from = 0, to = 0;
    if (HandleAllocated())
        SendMessageA(Handle(), EM_GETSEL, reinterpret_cast<WPARAM>(&from),
                     reinterpret_cast<LPARAM>(&to));
    return static_cast<int>(to - from);
}

// Puts both ends at the same place, which drops any selection. To select a range, set the start
// first and the length after it.
void TCustomEdit::SetSelStart(int at) {
    if (HandleAllocated())
        SendMessageA(Handle(), EM_SETSEL, static_cast<WPARAM>(at), static_cast<LPARAM>(at));
}

void TCustomEdit::SetSelLength(int n) {
    const int from = SelStart();
    if (HandleAllocated())
        SendMessageA(Handle(), EM_SETSEL, static_cast<WPARAM>(from),
                     static_cast<LPARAM>(from + std::max(0, n)));
}

void TCustomEdit::SelectAll() {
    // From 0 to -1 is the edit control's form for selecting everything.
    if (HandleAllocated())
        SendMessageA(Handle(), EM_SETSEL, 0, static_cast<LPARAM>(-1));
}

void TCustomEdit::CommandNotify(WORD code) {
    if (code == EN_CHANGE && OnChange)
        OnChange(this);
}

TMemo::TMemo(TComponent* owner) : TCustomEdit(owner) {
    // Carries changes of Lines to the window. SetText ends in TextSet, which would write Lines
    // again from inside its own change event, so syncing_ stops it there.
    Lines.OnChange = [this](TObject*) {
        if (syncing_)
            return;
        syncing_ = true;
        std::string text = Lines.Text();
        // Lines.Text() ends each line with two characters, CR and LF: "a" and "b" give 6
        // characters, cut here to 4. An empty list gives an empty text, which is left as it is.
        if (text.size() >= 2) // no line break after the last line
            text.resize(text.size() - 2);
        SetText(text);
        syncing_ = false;
    };
}

void TMemo::TextSet() {
    if (syncing_)
        return;
    syncing_ = true;
    // The lines are read back from the window; syncing_ is set so their OnChange doesn't write the
    // text again.
    Lines.SetText(Text());
    syncing_ = false;
}

void TMemo::CommandNotify(WORD code) {
    if (code == EN_CHANGE && !syncing_) { // typed: the lines follow the text
        syncing_ = true;
        Lines.SetText(Text());
        syncing_ = false;
    }
    // Called last, so an OnChange handler already finds the new text in Lines.
    TCustomEdit::CommandNotify(code);
}

// ---- combo boxes

TComboBox::TComboBox(TComponent* owner) : TWinControl(owner) {
    Color = clWindow;
    // Any change to Items fills the window's list again, except while fill itself is rewriting
    // Items.
    Items.OnChange = [this](TObject*) {
        if (!filling_)
            fill();
    };
}

void TComboBox::CreateParams(TCreateParams& p) {
    TWinControl::CreateParams(p);
    p.SubclassOf = "ComboBox";
    p.Style |= (Style == csDropDownList ? CBS_DROPDOWNLIST
                : Style == csSimple     ? CBS_SIMPLE
                                        : CBS_DROPDOWN) |
               (Sorted ? CBS_SORT : 0) | CBS_AUTOHSCROLL | (TabStop ? WS_TABSTOP : 0);
    // For the styles with a drop-down list, the height given at creation includes the opened list,
    // not just the field.
    if (Style != csSimple)
        p.Height = dropped_height(p.Height);
}

// Adds room for the list to the height of the field. Before there is a window it uses the height
// passed in and rows of 16: a field of 21 with DropDownCount 8 gives 21 + 8 * 16 + 2 = 151. With a
// window both are measured and the argument is ignored.
int TComboBox::dropped_height(int field) {
    int row = 16;
    if (HandleAllocated()) {
        RECT r{0, 0, 0, 0};
        GetWindowRect(Handle(), &r);
        field = r.bottom - r.top;
        row = static_cast<int>(SendMessageA(Handle(), CB_GETITEMHEIGHT, 0, 0));
    }
    return std::max(field, 8) + std::max(1, DropDownCount) * std::max(1, row) + 2;
}

void TComboBox::SetBounds(int left, int top, int width, int height) {
    if (!HandleAllocated() || Style == csSimple) {
        TWinControl::SetBounds(left, top, width, height);
        return;
    }
    RECT r{0, 0, 0, 0};
    GetWindowRect(Handle(), &r);
    // The recorded height is the field's real one, whatever height was asked for, while the window
    // itself is given the height with the list included.
    TControl::SetBounds(left, top, width, r.bottom - r.top);
    SetWindowPos(Handle(), nullptr, left, top, std::max(0, width), dropped_height(0),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

void TComboBox::CreateWnd() {
    TWinControl::CreateWnd();
    if (!HandleAllocated())
        return;
    // Items added before the window existed are put in now.
    fill();
    RECT r{0, 0, 0, 0}; // the field's own height, as the system made it
    GetWindowRect(Handle(), &r);
    // Goes past this class's own SetBounds, so the height recorded is that of the closed field.
    if (Style != csSimple)
        TControl::SetBounds(Left(), Top(), Width(), r.bottom - r.top);
}

void TComboBox::fill() {
    if (!HandleAllocated())
        return;
    HWND h = Handle();
    // Read before the reset, which clears the window's selection.
    const int keep = ItemIndex();
    SendMessageA(h, CB_RESETCONTENT, 0, 0);
    for (int i = 0; i < Items.Count(); ++i)
        SendMessageA(h, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Items.Strings(i).c_str()));
    if (Sorted) { // the list follows the window's order
        // With CBS_SORT the window picks each string's place. Adding "pear" and "apple" shows
        // "apple" first, so Items is rewritten in that order and index 0 means the same string in
        // both. The flag keeps Assign from starting another fill.
        filling_ = true;
        TStringList sorted;
        char buf[512];
        for (int i = 0; i < Items.Count(); ++i) {
            const LRESULT n = SendMessageA(h, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
            std::string t(static_cast<size_t>(std::max<LRESULT>(0, n)), '\0');
            if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
                SendMessageA(h, CB_GETLBTEXT, static_cast<WPARAM>(i),
                             reinterpret_cast<LPARAM>(buf));
                t = buf;
            }
            sorted.Add(t);
        }
        Items.Assign(sorted);
        filling_ = false;
    }
    if (keep >= 0 && keep < Items.Count())
        SendMessageA(h, CB_SETCURSEL, static_cast<WPARAM>(keep), 0);
}

int TComboBox::ItemIndex() {
    // The list may have become shorter since the index was stored, so it is checked again here.
    if (!HandleAllocated())
        return item_index_ < Items.Count() ? item_index_ : -1;
    return static_cast<int>(SendMessageA(Handle(), CB_GETCURSEL, 0, 0));
}

void TComboBox::SetItemIndex(int index) {
    item_index_ = index >= 0 && index < Items.Count() ? index : -1;
    // An index out of range has become -1, which clears the selection. CB_SETCURSEL sends no
    // CBN_SELCHANGE, so setting it from code doesn't call OnSelect or OnChange.
    if (HandleAllocated())
        SendMessageA(Handle(), CB_SETCURSEL, static_cast<WPARAM>(item_index_), 0);
}

std::string TComboBox::Text() {
    if (!HandleAllocated()) {
        // Without a window the selected item's text comes first, and the caption is used when
        // nothing is selected.
        const int i = ItemIndex();
        return i >= 0 ? Items.Strings(i) : Caption();
    }
    char buf[1024] = {};
    GetWindowTextA(Handle(), buf, sizeof buf);
    return buf;
}

void TComboBox::SetText(const std::string& text) {
    if (Style == csDropDownList) { // only an item's text
        // A text that isn't in the list gives -1 and so clears the selection.
        SetItemIndex(Items.IndexOf(text));
        return;
    }
    SetTextThroughWindow(text);
}

void TComboBox::Clear() {
    item_index_ = -1;
    Items.Clear();
    // A pure drop-down list has no text of its own to empty.
    if (Style != csDropDownList)
        SetText(std::string());
}

bool TComboBox::DroppedDown() {
    return HandleAllocated() && SendMessageA(Handle(), CB_GETDROPPEDSTATE, 0, 0);
}

void TComboBox::SetDroppedDown(bool down) {
    if (HandleAllocated())
        SendMessageA(Handle(), CB_SHOWDROPDOWN, down ? TRUE : FALSE, 0);
}

void TComboBox::CommandNotify(WORD code) {
    switch (code) {
    case CBN_SELCHANGE:
        // The user's choice is copied into the field first, then OnSelect runs before OnChange.
        // Typing in the field calls OnChange alone.
        item_index_ = ItemIndex();
        if (OnSelect)
            OnSelect(this);
        if (OnChange)
            OnChange(this);
        break;
    case CBN_EDITCHANGE:
        if (OnChange)
            OnChange(this);
        break;
    case CBN_DROPDOWN:
        if (OnDropDown)
            OnDropDown(this);
        break;
    case CBN_CLOSEUP:
        if (OnCloseUp)
            OnCloseUp(this);
        break;
    default:
        break;
    }
}

} // namespace vcl
