// TImage: a bitmap shown by its parent's paint.
#pragma once

#include "vcl/Controls.h"

namespace vcl {

class TImage : public TGraphicControl {
public:
    explicit TImage(TComponent* owner) : TGraphicControl(owner) {}
    const char* ClassName() const override { return "TImage"; }
    TBitmap Picture;
    bool Stretch = false;
    bool Center = false;
    bool AutoSize = false;
    // The picture from a module's resources (the bounds follow it with AutoSize).
    bool LoadFromResourceName(HINSTANCE module, const char* name);

protected:
    void Paint() override;
};

} // namespace vcl
