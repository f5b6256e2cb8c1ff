// A flat progress bar: the part Position takes of Min..Max filled in BarColor.
#pragma once

#include "vcl/Controls.h"

namespace aurctrl {

class TAurProgressBar : public vcl::TCustomControl {
public:
    explicit TAurProgressBar(vcl::TComponent* owner);
    const char* ClassName() const override { return "TAurProgressBar"; }
    int Min() const { return min_; }
    int Max() const { return max_; }
    int Position() const { return position_; }
    // Max below Min is taken as Min; the position stays inside the range.
    void SetRange(int min, int max);
    void SetPosition(int position);
    int Step = 10;
    void StepIt() { SetPosition(position_ + Step); }
    void StepBy(int delta) { SetPosition(position_ + delta); }
    vcl::TColor BarColor;
    // The filled width inside the frame, in pixels.
    int FilledWidth() const;

protected:
    void Paint() override;

private:
    int min_ = 0, max_ = 100, position_ = 0;
};

} // namespace aurctrl
