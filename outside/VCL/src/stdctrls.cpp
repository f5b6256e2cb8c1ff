// TLabel and TButton.
#include "vcl/Forms.h"
#include "vcl/StdCtrls.h"

namespace vcl {

TLabel::TLabel(TComponent* owner) : TGraphicControl(owner) {}

void TLabel::AdjustSize() {
    if (!AutoSize || WordWrap)
        return;
    TCanvas measure;
    measure.Font = Font;
    SIZE s = measure.TextExtent(Caption().empty() ? std::string(" ") : Caption());
    SetBounds(Left(), Top(), s.cx, s.cy);
}

void TLabel::TextChanged() {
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
    p.Style |= WS_TABSTOP | (Default ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
}

void TButton::CommandNotify(WORD code) {
    if (code == BN_CLICKED)
        Click();
}

void TButton::Click() {
    if (ModalResult)
        if (TForm* f = GetParentForm(this))
            f->ModalResult = ModalResult;
    TWinControl::Click();
}

} // namespace vcl
