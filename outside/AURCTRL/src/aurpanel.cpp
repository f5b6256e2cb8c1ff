// Panels and group boxes.
#include "aurctrl/Aurpanel.h"

#include "aurdraw.h"

#include "vcl/Forms.h"

namespace aurctrl {

TAurPanel::TAurPanel(vcl::TComponent* owner) : vcl::TCustomControl(owner) {}

// With a parent already set, the new side takes effect at once; otherwise SetParent does the
// layout later. The whole parent is laid out again, because one panel's strip decides what is left
// for its siblings.
void TAurPanel::SetAlign(TAlign align) {
    align_ = align;
    if (Parent())
        AlignControls(Parent());
}

// The base call goes first so that the parent can list the panel by the time AlignControls walks
// its controls.
void TAurPanel::SetParent(vcl::TWinControl* parent) {
    vcl::TCustomControl::SetParent(parent);
    if (parent && align_ != alNone)
        AlignControls(parent);
}

void TAurPanel::WndProc(vcl::TMessage& m) {
    // A nonzero result tells Windows that the background is dealt with, so it is not filled before
    // Paint.
    if (m.Msg == WM_ERASEBKGND && Transparent) {
        m.Result = 1; // the paint shows the parent's face
        return;
    }
    vcl::TCustomControl::WndProc(m);
    if (m.Msg == WM_SIZE)
        AlignControls(this);
}

void TAurPanel::Paint() {
    HDC dc = Canvas.Handle;
    const RECT r{0, 0, Width(), Height()};
    if (Transparent && Parent()) { // the parent paints its face and graphic controls here
        const int saved = SaveDC(dc);
        POINT origin{0, 0};
        GetViewportOrgEx(dc, &origin);
        // Moves the origin back by the panel's place in its parent. For a panel at (30, 20) and an
        // origin of (0, 0) it becomes (-30, -20), so the parent's point (30, 20) lands on the
        // panel's top left corner. RestoreDC undoes this before the border and caption are drawn.
        SetViewportOrgEx(dc, origin.x - Left(), origin.y - Top(), nullptr);
        Parent()->Perform(WM_PAINT, reinterpret_cast<WPARAM>(dc), 0);
        RestoreDC(dc, saved);
    } else {
        draw::fill(dc, r, vcl::ColorToRGB(Color));
    }
    if (BorderLine)
        draw::frame(dc, r, draw::kFrame);
    UINT format = DT_VCENTER | DT_SINGLELINE;
    format |= Alignment == vcl::taCenter         ? DT_CENTER
              : Alignment == vcl::taRightJustify ? DT_RIGHT
                                                 : DT_LEFT;
    RECT text{4, 0, Width() - 4, Height()};
    draw::text(dc, Font.Handle(), Caption(), text, format,
               Enabled() ? vcl::ColorToRGB(Font.Color) : draw::kDisabled);
}

// Docks panels in the order the parent lists them, each taking its strip from what is left. In a
// 200 by 100 area, an alTop panel 20 high leaves 200 by 80, so an alLeft panel after it is 80
// high. Other controls and hidden panels take no room.
void AlignControls(vcl::TWinControl* parent) {
    if (!parent)
        return;
    RECT area{0, 0, parent->Width(), parent->Height()};
    if (auto* form = dynamic_cast<vcl::TForm*>(parent))
        area = RECT{0, 0, form->ClientWidth(), form->ClientHeight()};
    else if (parent->HandleAllocated())
        GetClientRect(parent->Handle(), &area);
    for (int i = 0; i < parent->ControlCount(); ++i) {
        auto* p = dynamic_cast<TAurPanel*>(parent->Controls(i));
        if (!p || p->Align() == alNone || !p->Visible())
            continue;
        const int w = area.right - area.left, h = area.bottom - area.top;
        switch (p->Align()) {
        case alTop:
            p->SetBounds(area.left, area.top, w, p->Height());
            area.top += p->Height();
            break;
        case alBottom:
            p->SetBounds(area.left, area.bottom - p->Height(), w, p->Height());
            area.bottom -= p->Height();
            break;
        case alLeft:
            p->SetBounds(area.left, area.top, p->Width(), h);
            area.left += p->Width();
            break;
        case alRight:
            p->SetBounds(area.right - p->Width(), area.top, p->Width(), h);
            area.right -= p->Width();
            break;
        case alClient:
            // Takes the remaining area without reducing it, so panels docked to an edge need to
            // come earlier in the list.
            p->SetBounds(area.left, area.top, w, h);
            break;
        case alNone:
            break;
        }
    }
}

TAurGroupBox::TAurGroupBox(vcl::TComponent* owner) : vcl::TCustomControl(owner) {}

void TAurGroupBox::Paint() {
    HDC dc = Canvas.Handle;
    draw::fill(dc, RECT{0, 0, Width(), Height()}, vcl::ColorToRGB(Color));
    const SIZE ts = draw::text_size(Font.Handle(), Caption());
    // The frame starts at half the caption's height, so a caption 16 pixels high is crossed by the
    // top line at 8.
    const int line_y = ts.cy / 2;
    draw::frame(dc, RECT{0, line_y, Width(), Height()}, draw::kFrame);
    if (Caption().empty())
        return;
    // Wiped after the frame and before the text, leaving 2 pixels free on either side of the
    // caption.
    const RECT gap{6, 0, 6 + ts.cx + 4, ts.cy};
    draw::fill(dc, gap, vcl::ColorToRGB(Color));
    draw::text(dc, Font.Handle(), Caption(), RECT{8, 0, 8 + ts.cx, ts.cy}, DT_LEFT | DT_SINGLELINE,
               Enabled() ? vcl::ColorToRGB(Font.Color) : draw::kDisabled);
}

} // namespace aurctrl
