// A group box: a rounded frame with its caption (bold by default) set into the top line; the
// controls it holds are its children.
#pragma once

#include "vcl/Controls.h"

namespace fluter {

class TFluterGroupBox : public vcl::TCustomControl {
public:
    explicit TFluterGroupBox(vcl::TComponent* owner);
    const char* ClassName() const override { return "TFluterGroupBox"; }
    vcl::TColor FrameColor = 0xB99D7F; // a soft blue (0x00BBGGRR)
    // The area inside the frame and below the caption, for placing children.
    RECT ClientArea();

protected:
    void Paint() override;
};

} // namespace fluter
