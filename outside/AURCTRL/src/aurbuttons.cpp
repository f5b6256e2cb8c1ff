// Buttons, bit buttons, check boxes and radio buttons, drawn flat.
#include "aurctrl/Aurbuttons.h"

#include "aurdraw.h"

#include "vcl/Forms.h"

#include "platform/win32/commctrl.h"

namespace aurctrl {

namespace {

// The disabled colour wins over whatever the font asks for; otherwise ColorToRGB turns the font's
// colour into the COLORREF that GDI takes.
COLORREF text_colour(vcl::TControl& c, vcl::TFont& f) {
    return c.Enabled() ? vcl::ColorToRGB(f.Color) : draw::kDisabled;
}

// The caption beside a 13-pixel mark, vertically centred; the focus rectangle around it.
void paint_marked_caption(vcl::TCanvas& canvas, vcl::TWinControl& c, vcl::TFont& font) {
    const int h = c.Height();
    // Callers draw the mark at x = 1, so it ends at 14 and the caption starts four pixels after
    // it.
    RECT text{18, 0, c.Width(), h};
    draw::text(canvas.Handle, font.Handle(), c.Caption(), text,
               DT_LEFT | DT_VCENTER | DT_SINGLELINE, text_colour(c, font));
    if (c.Focused() && !c.Caption().empty()) {
        const SIZE s = draw::text_size(font.Handle(), c.Caption());
        // Two pixels of room on each side of the text, cut off at the control's right edge. With a
        // height of 20 and text of 40 by 13, the frame runs from (16, 2) to (60, 17).
        RECT f{16, (h - s.cy) / 2 - 1, std::min<int>(c.Width(), 18 + s.cx + 2), (h + s.cy) / 2 + 1};
        DrawFocusRect(canvas.Handle, &f);
    }
}

// A control counts only if its whole chain of parents is visible and enabled too: a button on a
// hidden panel may still have its own Visible set.
bool visible_in_form(vcl::TControl* c) {
    for (vcl::TControl* p = c; p; p = p->Parent())
        if (!p->Visible() || !p->Enabled())
            return false;
    return true;
}

// Searches depth first in control order, and the first usable match wins; a hidden or disabled
// match is passed over and the search goes on. Any key but VK_RETURN is matched against Cancel, so
// the caller must filter keys first.
TAurButton* find_dialog_button(vcl::TWinControl* in, WORD key) {
    for (int i = 0; i < in->ControlCount(); ++i) {
        vcl::TControl* c = in->Controls(i);
        if (auto* b = dynamic_cast<TAurButton*>(c))
            if ((key == VK_RETURN ? b->Default : b->Cancel) && visible_in_form(b))
                return b;
        if (auto* w = dynamic_cast<vcl::TWinControl*>(c))
            if (TAurButton* b = find_dialog_button(w, key))
                return b;
    }
    return nullptr;
}

} // namespace

// True only when a button was clicked, which tells the caller that the key has been used.
bool ClickDialogButton(vcl::TControl* from, WORD key) {
    vcl::TForm* form = vcl::GetParentForm(from);
    if (!form || (key != VK_RETURN && key != VK_ESCAPE))
        return false;
    TAurButton* b = find_dialog_button(form, key);
    if (!b)
        return false;
    b->Click();
    return true;
}

// ---- TAurButton

TAurButton::TAurButton(vcl::TComponent* owner) : TAurCustomControl(owner) {
    Color = vcl::clBtnFace;
}

// The form's result is set before the inherited Click, so code run from there finds it in place. A
// ModalResult of 0 leaves the form's value alone.
void TAurButton::Click() {
    if (ModalResult)
        if (vcl::TForm* f = vcl::GetParentForm(this))
            f->ModalResult = ModalResult;
    TAurCustomControl::Click();
}

void TAurButton::Paint() {
    HDC dc = Canvas.Handle;
    const RECT r{0, 0, Width(), Height()};
    const bool down = pressed();
    draw::fill(dc, r, down ? draw::kFaceDown : draw::kFace);
    // Disabled is tested first, so a disabled Default button doesn't get the highlighted frame.
    draw::frame(dc, r,
                !Enabled()               ? draw::kDisabled
                : (Focused() || Default) ? draw::kFrameFocus
                                         : draw::kFrame);
    RECT face{2, 2, Width() - 2, Height() - 2};
    if (down)
        OffsetRect(&face, 1, 1);
    PaintFace(face);
    if (Focused()) {
        RECT f{3, 3, Width() - 3, Height() - 3};
        DrawFocusRect(dc, &f);
    }
}

void TAurButton::PaintFace(const RECT& face) {
    draw::text(Canvas.Handle, Font.Handle(), Caption(), face,
               DT_CENTER | DT_VCENTER | DT_SINGLELINE, text_colour(*this, Font));
}

void TAurButton::KeyDown(WORD& key, TShiftState) {
    if (key == VK_RETURN) {
        // Cleared before Click, marking the key as used whatever the click leads to. Space comes
        // through KeyPress instead.
        key = 0;
        Click();
    }
}

void TAurButton::KeyPress(char& key) {
    if (key == ' ')
        Click();
}

void TAurButton::MouseDown(vcl::TMouseButton, int, int) {
    Invalidate(); // drawn pressed
}

void TAurButton::MouseUp(vcl::TMouseButton b, int x, int y) {
    Invalidate();
    // Releasing outside the button gives up the click; the right and bottom edges are already
    // outside.
    if (b == vcl::mbLeft && x >= 0 && y >= 0 && x < Width() && y < Height())
        Click();
}

void TAurButton::DblClick(int, int) {
    Invalidate(); // the second press of a quick pair: its release clicks again
}

// Glyph and caption are centred as one block along the layout's axis, and each is centred
// separately across it.
void TAurBitBtn::PaintFace(const RECT& face) {
    if (Glyph.Empty()) {
        TAurButton::PaintFace(face);
        return;
    }
    const int gw = Glyph.Width(), gh = Glyph.Height();
    const SIZE ts = draw::text_size(Font.Handle(), Caption());
    const bool across = Layout == blGlyphLeft || Layout == blGlyphRight;
    const int gap = Caption().empty() ? 0 : Spacing;
    // Example: a face from 2 to 98, a glyph 16 wide, spacing 4 and text 40 wide give a total of
    // 60, so with blGlyphLeft the glyph starts at 20 and the text at 40.
    const int total = across ? gw + gap + ts.cx : gh + gap + ts.cy;
    const int fw = face.right - face.left, fh = face.bottom - face.top;
    int gx, gy;
    RECT text = face;
    if (across) {
        const int start = face.left + (fw - total) / 2;
        gy = face.top + (fh - gh) / 2;
        if (Layout == blGlyphLeft) {
            gx = start;
            text.left = start + gw + gap;
        } else {
            gx = start + ts.cx + gap;
            text.left = start;
        }
        // Only the horizontal extent is narrowed; the rectangle keeps the face's full height for
        // DT_VCENTER to centre in.
        text.right = text.left + ts.cx;
    } else {
        const int start = face.top + (fh - total) / 2;
        gx = face.left + (fw - gw) / 2;
        if (Layout == blGlyphTop) {
            gy = start;
            text.top = start + gh + gap;
        } else {
            gy = start + ts.cy + gap;
            text.top = start;
        }
        text.bottom = text.top + ts.cy;
    }
    // The glyph through a masked image list: its lower-left pixel's colour stays out.
    HDC src = CreateCompatibleDC(Canvas.Handle);
    HGDIOBJ old = SelectObject(src, Glyph.Handle());
    const COLORREF key = GetPixel(src, 0, gh - 1);
    // The glyph must leave this DC before the image list reads it, since a bitmap selected into
    // one DC can't be selected into another.
    SelectObject(src, old);
    DeleteDC(src);
    // If the list can't be made or filled, the glyph is left out but the caption is still drawn.
    if (HIMAGELIST list = ImageList_Create(gw, gh, ILC_COLOR24 | ILC_MASK, 1, 0)) {
        if (ImageList_AddMasked(list, Glyph.Handle(), key) >= 0)
            ImageList_Draw(list, 0, Canvas.Handle, gx, gy, ILD_TRANSPARENT);
        ImageList_Destroy(list);
    }
    draw::text(Canvas.Handle, Font.Handle(), Caption(), text,
               (across ? DT_LEFT : DT_CENTER) | DT_VCENTER | DT_SINGLELINE,
               text_colour(*this, Font));
}

// ---- TAurCheckBox

TAurCheckBox::TAurCheckBox(vcl::TComponent* owner) : TAurCustomControl(owner) {
    Color = vcl::clBtnFace;
}

// Changes made by program click just as the user's do. The new state is stored first, so a handler
// reads it, and setting the same state again does nothing, which stops a handler from looping.
void TAurCheckBox::SetState(TCheckBoxState state) {
    if (state == state_)
        return;
    state_ = state;
    Invalidate();
    Click();
}

void TAurCheckBox::Toggle() {
    switch (state_) {
    case cbUnchecked:
        SetState(cbChecked);
        break;
    case cbChecked:
        // With AllowGrayed the cycle is unchecked, checked, grayed, unchecked; without it the
        // grayed step is skipped.
        SetState(AllowGrayed ? cbGrayed : cbUnchecked);
        break;
    case cbGrayed:
        SetState(cbUnchecked);
        break;
    }
}

void TAurCheckBox::Paint() {
    const RECT r{0, 0, Width(), Height()};
    draw::fill(Canvas.Handle, r, vcl::ColorToRGB(Color));
    draw::check_box(Canvas.Handle, 1, (Height() - 13) / 2, state_, Enabled());
    paint_marked_caption(Canvas, *this, Font);
}

void TAurCheckBox::KeyPress(char& key) {
    if (key == ' ')
        Toggle();
}

void TAurCheckBox::MouseUp(vcl::TMouseButton b, int x, int y) {
    if (b == vcl::mbLeft && x >= 0 && y >= 0 && x < Width() && y < Height())
        Toggle();
}

// Nothing is done on the second press of a quick pair; toggling belongs to the release, in
// MouseUp.
void TAurCheckBox::DblClick(int, int) {}

// ---- TAurRadioButton

TAurRadioButton::TAurRadioButton(vcl::TComponent* owner) : TAurCustomControl(owner) {
    Color = vcl::clBtnFace;
}

// The group is the radio buttons directly under the same parent. Checking one clears the others
// and then clicks; clearing one is silent.
void TAurRadioButton::SetChecked(bool checked) {
    if (checked == checked_)
        return;
    checked_ = checked;
    Invalidate();
    // Also ends the nested calls made below, so a sibling being cleared neither searches the group
    // again nor clicks.
    if (!checked)
        return;
    if (vcl::TWinControl* p = Parent())
        for (int i = 0; i < p->ControlCount(); ++i)
            if (auto* other = dynamic_cast<TAurRadioButton*>(p->Controls(i));
                other && other != this)
                other->SetChecked(false);
    // Comes last, so a handler finds the rest of the group already cleared.
    Click();
}

void TAurRadioButton::Paint() {
    const RECT r{0, 0, Width(), Height()};
    draw::fill(Canvas.Handle, r, vcl::ColorToRGB(Color));
    draw::radio_box(Canvas.Handle, 1, (Height() - 13) / 2, checked_, Enabled());
    paint_marked_caption(Canvas, *this, Font);
}

void TAurRadioButton::KeyPress(char& key) {
    if (key == ' ')
        SetChecked(true);
}

void TAurRadioButton::MouseUp(vcl::TMouseButton b, int x, int y) {
    if (b == vcl::mbLeft && x >= 0 && y >= 0 && x < Width() && y < Height())
        SetChecked(true);
}

void TAurRadioButton::DblClick(int, int) {}

} // namespace aurctrl
