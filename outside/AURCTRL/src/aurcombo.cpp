// The combo box and its open list.
#include "aurctrl/Aurcombo.h"

#include "aurdraw.h"
#include "aurdroplist.h"

#include "vcl/Forms.h"

#include <algorithm>

namespace aurctrl {

// ---- the open list

TAurDropList::TAurDropList(TAurComboBox* combo) : vcl::TCustomControl(combo), combo_(combo) {
    SetVisible(false);
    Color = vcl::clWindow;
}

// The window is a pop-up rather than a child, so it can reach beyond the form's edge.
// WS_EX_NOACTIVATE keeps the focus in the combo, whose KeyDown steers the list and whose
// FocusChanged would close it.
void TAurDropList::CreateParams(vcl::TCreateParams& p) {
    vcl::TCustomControl::CreateParams(p);
    p.Style = WS_POPUP;
    p.ExStyle = WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;
    vcl::TForm* form = vcl::GetParentForm(combo_);
    p.WndParent = form ? form->Handle() : nullptr;
}

// At least one row, even with no items or a DropDownCount of 0, so the list never collapses to its
// border. With 20 items and a DropDownCount of 8 this gives 8.
int TAurDropList::rows() const {
    return std::max(1, std::min(combo_->Items.Count(), std::max(1, combo_->DropDownCount)));
}

void TAurDropList::Open() {
    POINT below{0, combo_->Height()};
    ClientToScreen(combo_->Handle(), &below);
    // The extra 2 is the one-pixel border above and below: 8 rows need 8 * 16 + 2 = 130.
    const int h = rows() * kItemHeight + 2;
    if (below.y + h > GetSystemMetrics(SM_CYSCREEN)) {
        POINT above{0, 0};
        ClientToScreen(combo_->Handle(), &above);
        below.y = above.y - h;
    }
    highlight_ = combo_->ItemIndex();
    // Puts the marked item on the last visible row where it can, without scrolling past either
    // end. With 20 items, 8 rows and item 10 marked, top_ is 3 and rows 3 to 10 show; with nothing
    // marked it is 0.
    top_ = std::clamp(highlight_ - rows() + 1, 0, std::max(0, combo_->Items.Count() - rows()));
    SetBounds(below.x, below.y, std::max(combo_->Width(), 20), h);
    Handle();
    open_ = true;
    SetVisible(true);
    SetWindowPos(Handle(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    // With the capture, presses outside the list arrive here too, which is how WndProc learns to
    // close it.
    SetCapture(Handle());
    Invalidate();
}

void TAurDropList::Close() {
    if (!open_)
        return;
    // Cleared before the capture goes: ReleaseCapture sends WM_CAPTURECHANGED at once, and its
    // handler would otherwise close the list a second time.
    open_ = false;
    if (GetCapture() == Handle())
        ReleaseCapture();
    SetVisible(false);
}

void TAurDropList::Step(int delta) {
    const int count = combo_->Items.Count();
    if (count == 0)
        return;
    // With nothing marked, a step down starts at the first item and a step up at the last;
    // otherwise the mark stops at the ends and does not wrap.
    highlight_ =
        std::clamp(highlight_ < 0 ? (delta > 0 ? 0 : count - 1) : highlight_ + delta, 0, count - 1);
    if (highlight_ < top_)
        top_ = highlight_;
    // With 8 rows from top_ 0, moving the mark to item 8 makes top_ 1, so the item appears on the
    // last row.
    if (highlight_ >= top_ + rows())
        top_ = highlight_ - rows() + 1;
    Invalidate();
}

int TAurDropList::item_at(int y) const {
    // The border rows belong to no item. Inside, y 1 to 16 is the first visible item and y 17
    // starts the second.
    if (y < 1 || y >= Height() - 1)
        return -1;
    const int i = top_ + (y - 1) / kItemHeight;
    return i < combo_->Items.Count() ? i : -1;
}

void TAurDropList::Paint() {
    HDC dc = Canvas.Handle;
    draw::fill(dc, RECT{0, 0, Width(), Height()}, RGB(0xFF, 0xFF, 0xFF));
    draw::frame(dc, RECT{0, 0, Width(), Height()}, draw::kFrameFocus);
    HFONT f = combo_->Font.Handle();
    // The second test is needed because rows() is 1 even for an empty list.
    for (int row = 0; row < rows() && top_ + row < combo_->Items.Count(); ++row) {
        const int i = top_ + row;
        RECT r{1, 1 + row * kItemHeight, Width() - 1, 1 + (row + 1) * kItemHeight};
        const bool marked = i == highlight_;
        if (marked)
            draw::fill(dc, r, draw::kSelection);
        r.left += 3;
        draw::text(dc, f, combo_->Items.Strings(i), r, DT_LEFT | DT_VCENTER | DT_SINGLELINE,
                   marked ? RGB(0xFF, 0xFF, 0xFF) : vcl::ColorToRGB(combo_->Font.Color));
    }
}

void TAurDropList::WndProc(vcl::TMessage& m) {
    const int x = static_cast<short>(m.LParam & 0xFFFF);
    const int y = static_cast<short>((m.LParam >> 16) & 0xFFFF);
    // Captured messages carry points outside the window, so each mouse case has to check this
    // itself.
    const bool inside = x >= 0 && y >= 0 && x < Width() && y < Height();
    switch (m.Msg) {
    case WM_MOUSEMOVE:
        if (inside && item_at(y) >= 0 && item_at(y) != highlight_) {
            highlight_ = item_at(y);
            Invalidate();
        }
        m.Result = 0;
        return;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        if (!inside)
            combo_->close_up(false); // a press elsewhere closes the list
        m.Result = 0;
        return;
    case WM_LBUTTONUP:
        // A release over an item chooses it (also at the end of a drag from the box); a
        // release elsewhere, as the one of the press that opened the list, does nothing.
        if (inside && item_at(y) >= 0)
            combo_->choose(item_at(y));
        m.Result = 0;
        return;
    case WM_MOUSEWHEEL:
        Step(static_cast<short>(HIWORD(m.WParam)) > 0 ? -1 : 1);
        m.Result = 0;
        return;
    case WM_CAPTURECHANGED:
        // Another window has taken the capture, so outside presses would no longer be seen; the
        // list closes without a choice.
        if (open_ && reinterpret_cast<HWND>(m.LParam) != Handle())
            combo_->close_up(false);
        break;
    default:
        break;
    }
    vcl::TCustomControl::WndProc(m);
}

// ---- the combo box

TAurComboBox::TAurComboBox(vcl::TComponent* owner) : TAurCustomControl(owner) {}

TAurComboBox::~TAurComboBox() {
    // Closes the list directly and not through close_up, so OnCloseUp does not fire during
    // destruction.
    if (list_)
        list_->Close();
}

// Checks the range again on each call, because Items can shrink after index_ was stored.
int TAurComboBox::ItemIndex() const {
    return index_ >= 0 && index_ < Items.Count() ? index_ : -1;
}

// An index out of range becomes -1, no choice. OnChange is not fired here; choose and KeyDown do
// that themselves.
void TAurComboBox::SetItemIndex(int i) {
    index_ = i >= 0 && i < Items.Count() ? i : -1;
    Invalidate();
}

std::string TAurComboBox::Text() const {
    const int i = ItemIndex();
    return i < 0 ? std::string() : Items.Strings(i);
}

void TAurComboBox::Clear() {
    // The list closes first, so an OnCloseUp handler still finds the old items.
    SetDroppedDown(false);
    Items.Clear();
    index_ = -1;
    Invalidate();
}

bool TAurComboBox::DroppedDown() const {
    return list_ && list_->IsOpen();
}

HWND TAurComboBox::DropListHandle() const {
    return DroppedDown() ? list_->Handle() : nullptr;
}

void TAurComboBox::SetDroppedDown(bool dropped) {
    if (dropped == DroppedDown())
        return;
    if (!dropped) {
        close_up(false);
        return;
    }
    // Runs before the list is measured, so a handler can fill Items and have Open count the new
    // rows.
    if (OnDropDown)
        OnDropDown(this);
    if (!HandleAllocated() || !Visible())
        return;
    if (!list_)
        list_ = new TAurDropList(this);
    list_->Open();
    Invalidate();
}

void TAurComboBox::choose(int index) {
    // Compared before SetItemIndex overwrites the old choice; picking the current item again
    // closes the list without OnChange.
    const bool changed = index != ItemIndex();
    SetItemIndex(index);
    if (changed && OnChange)
        OnChange(this);
    close_up(true);
}

void TAurComboBox::close_up(bool chosen) {
    // This guard makes OnCloseUp fire once per opening. Focus loss, a lost capture and a choice
    // can all lead here, and Close has already cleared the open state when a nested call arrives.
    if (!DroppedDown())
        return;
    list_->Close();
    Invalidate();
    if (OnCloseUp)
        OnCloseUp(this, chosen);
}

void TAurComboBox::Paint() {
    HDC dc = Canvas.Handle;
    const RECT r{0, 0, Width(), Height()};
    const bool enabled = Enabled();
    draw::fill(dc, r, enabled ? RGB(0xFF, 0xFF, 0xFF) : draw::kFace);
    draw::frame(dc, r, !enabled ? draw::kDisabled : Focused() ? draw::kFrameFocus : draw::kFrame);
    // The button is 16 pixels wide inside the frame: at a width of 100 it spans x 83 to 98.
    const RECT button{Width() - 17, 1, Width() - 1, Height() - 1};
    draw::fill(dc, button, DroppedDown() ? draw::kFaceDown : draw::kFace);
    draw::line(dc, button.left, 1, button.left, Height() - 1, draw::kFrame);
    draw::down_arrow(dc, button, enabled ? draw::kMark : draw::kDisabled);
    RECT text{2, 2, button.left - 1, Height() - 2};
    COLORREF colour = enabled ? vcl::ColorToRGB(Font.Color) : draw::kDisabled;
    // The selection colour moves to the marked row while the list is open, so the box shows it
    // only when closed.
    if (Focused() && !DroppedDown() && enabled) {
        draw::fill(dc, text, draw::kSelection);
        colour = RGB(0xFF, 0xFF, 0xFF);
    }
    text.left += 2;
    draw::text(dc, Font.Handle(), Text(), text, DT_LEFT | DT_VCENTER | DT_SINGLELINE, colour);
}

// Sets key to 0 for what it uses. The caller's WndProc then sees no Return or Escape, so closing
// the list does not also press a dialog button.
void TAurComboBox::KeyDown(WORD& key, TShiftState shift) {
    const bool dropped = DroppedDown();
    if (key == VK_F4 || (key == VK_DOWN && (shift & ssAlt))) {
        SetDroppedDown(!dropped);
        key = 0;
        return;
    }
    if (dropped) {
        if (key == VK_UP || key == VK_DOWN)
            list_->Step(key == VK_UP ? -1 : 1);
        else if (key == VK_RETURN && list_->Highlight() >= 0)
            choose(list_->Highlight());
        else if (key == VK_ESCAPE || key == VK_RETURN)
            close_up(false);
        key = 0; // the open list takes every key
        return;
    }
    int next = ItemIndex();
    if (key == VK_UP)
        next = std::max(0, next - 1);
    else if (key == VK_DOWN)
        next = std::min(Items.Count() - 1, next + 1);
    else if (key == VK_HOME)
        next = 0;
    else if (key == VK_END)
        next = Items.Count() - 1;
    else
        return;
    key = 0;
    if (next >= 0 && next != ItemIndex()) {
        SetItemIndex(next);
        if (OnChange)
            OnChange(this);
    }
}

void TAurComboBox::MouseDown(vcl::TMouseButton b, int, int) {
    // While the list is open it holds the mouse, so a press on the box goes to the list, which
    // closes; it does not come here and reopen it.
    if (b == vcl::mbLeft)
        SetDroppedDown(!DroppedDown());
}

// WndProc reports a quick second press as a double click instead of MouseDown; passing it on lets
// that press toggle the list as well.
void TAurComboBox::DblClick(int x, int y) {
    MouseDown(vcl::mbLeft, x, y);
}

void TAurComboBox::FocusChanged() {
    if (!Focused())
        close_up(false);
    Invalidate();
}

} // namespace aurctrl
