// The combo box's open list: a top-level pop-up that never activates, drawn by the package,
// holding the mouse while open (a press outside it closes it).
#pragma once

#include "aurctrl/Aurcombo.h"

namespace aurctrl {

class TAurDropList : public vcl::TCustomControl {
public:
    explicit TAurDropList(TAurComboBox* combo);
    const char* ClassName() const override { return "TAurDropList"; }
    // Opens below the combo (above it when the screen ends), the combo's item marked.
    void Open();
    void Close();
    bool IsOpen() const { return open_; }
    int Highlight() const { return highlight_; }
    void Step(int delta); // moves the mark, scrolling it into view
    void WndProc(vcl::TMessage& m) override;
    static constexpr int kItemHeight = 16;

protected:
    void CreateParams(vcl::TCreateParams& p) override;
    void Paint() override;

private:
    int item_at(int y) const; // -1 outside the items
    int rows() const;
    TAurComboBox* combo_;
    bool open_ = false;
    int highlight_ = -1, top_ = 0;
};

} // namespace aurctrl
