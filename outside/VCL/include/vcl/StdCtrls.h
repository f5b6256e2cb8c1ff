// Standard controls: TLabel (painted by its parent) and TButton (the system push button).
#pragma once

#include "vcl/Controls.h"

namespace vcl {

enum TAlignment { taLeftJustify, taRightJustify, taCenter };

class TLabel : public TGraphicControl {
public:
    explicit TLabel(TComponent* owner);
    const char* ClassName() const override { return "TLabel"; }
    bool AutoSize = true;    // the bounds follow the caption in the label's font
    bool Transparent = true; // the parent's face shows through
    bool WordWrap = false;
    TAlignment Alignment = taLeftJustify;
    void AdjustSize();

protected:
    void Paint() override;
    void TextChanged() override;
};

class TButton : public TWinControl {
public:
    explicit TButton(TComponent* owner);
    const char* ClassName() const override { return "TButton"; }
    int ModalResult = 0; // set on the form when clicked
    bool Default = false;
    bool Cancel = false;
    void Click() override;

protected:
    void CreateParams(TCreateParams& p) override;
    void CommandNotify(WORD code) override;
};

} // namespace vcl
