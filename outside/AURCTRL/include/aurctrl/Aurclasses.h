// The flat-style controls' common ground: key events, the shift state, and the custom control
// every windowed control of the package derives from (focus on a click, keys and characters
// offered to the program first, the mouse captured between a press and its release).
#pragma once

#include "vcl/Controls.h"

#include <functional>

namespace aurctrl {

using vcl::TObject;

enum TShiftFlag : unsigned { ssShift = 1, ssAlt = 2, ssCtrl = 4 };
using TShiftState = unsigned;
// The shift keys held now.
TShiftState KeyShiftState();

using TKeyEvent = std::function<void(TObject* sender, WORD& key, TShiftState shift)>;
using TKeyPressEvent = std::function<void(TObject* sender, char& key)>;

class TAurCustomControl : public vcl::TCustomControl {
public:
    explicit TAurCustomControl(vcl::TComponent* owner);
    const char* ClassName() const override { return "TAurCustomControl"; }

    // Called before the control's own handling; setting the key to 0 drops it.
    TKeyEvent OnKeyDown;
    TKeyPressEvent OnKeyPress;
    vcl::TNotifyEvent OnEnter, OnExit;
    bool TabStop = true;

    void WndProc(vcl::TMessage& m) override;

protected:
    void CreateParams(vcl::TCreateParams& p) override;
    // The control's own handling of a key and a character left by the events.
    virtual void KeyDown(WORD&, TShiftState) {}
    virtual void KeyPress(char&) {}
    // The pointer in client coordinates; the press captures the mouse until its release.
    virtual void MouseDown(vcl::TMouseButton, int, int) {}
    virtual void MouseUp(vcl::TMouseButton, int, int) {}
    virtual void MouseMove(int, int) {}
    virtual void DblClick(int, int) {}
    virtual void FocusChanged() { Invalidate(); }
    bool pressed() const { return pressed_; }

private:
    bool pressed_ = false;
};

} // namespace aurctrl
