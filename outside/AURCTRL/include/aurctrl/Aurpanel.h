// Panels (a face in their colour, or the parent's face showing through, placed by Align) and
// group boxes (a frame with its caption on the top line).
#pragma once

#include "vcl/Controls.h"
#include "vcl/StdCtrls.h"

namespace aurctrl {

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

class TAurPanel : public vcl::TCustomControl {
public:
    explicit TAurPanel(vcl::TComponent* owner);
    const char* ClassName() const override { return "TAurPanel"; }
    // The parent's face shows where the panel paints nothing.
    bool Transparent = false;
    // The caption's place on the face.
    vcl::TAlignment Alignment = vcl::taCenter;
    bool BorderLine = false; // a one-pixel frame in the package's border colour
    TAlign Align() const { return align_; }
    void SetAlign(TAlign align);
    void SetParent(vcl::TWinControl* parent) override;
    void WndProc(vcl::TMessage& m) override;

protected:
    void Paint() override;

private:
    TAlign align_ = alNone;
};

// Places the aligned panels of a parent in its client area, in the order they joined it: top
// and bottom ones take full rows, left and right ones the height left, a client one the rest.
void AlignControls(vcl::TWinControl* parent);

class TAurGroupBox : public vcl::TCustomControl {
public:
    explicit TAurGroupBox(vcl::TComponent* owner);
    const char* ClassName() const override { return "TAurGroupBox"; }

protected:
    void Paint() override;
};

} // namespace aurctrl
