// Flat buttons, bit buttons (a glyph beside the caption), check boxes and radio buttons.
// Setting Checked (or State) by program tells OnClick as a click does, so a program detaches
// the handler while it sets the mark itself.
#pragma once

#include "aurctrl/Aurclasses.h"

namespace aurctrl {

// A flat push button: a click, Enter or Space while focused, Enter anywhere on its form for
// the Default button and Escape for the Cancel button. A click sets its form's ModalResult.
class TAurButton : public TAurCustomControl {
public:
    explicit TAurButton(vcl::TComponent* owner);
    const char* ClassName() const override { return "TAurButton"; }
    int ModalResult = 0;
    bool Default = false;
    bool Cancel = false;
    void Click() override;

protected:
    void Paint() override;
    // The face inside the frame: the caption centred (TAurBitBtn adds its glyph).
    virtual void PaintFace(const RECT& face);
    void KeyDown(WORD& key, TShiftState shift) override;
    void KeyPress(char& key) override;
    void MouseDown(vcl::TMouseButton b, int x, int y) override;
    void MouseUp(vcl::TMouseButton b, int x, int y) override;
    void DblClick(int x, int y) override;
};

enum TButtonLayout { blGlyphLeft, blGlyphRight, blGlyphTop, blGlyphBottom };

class TAurBitBtn : public TAurButton {
public:
    explicit TAurBitBtn(vcl::TComponent* owner) : TAurButton(owner) {}
    const char* ClassName() const override { return "TAurBitBtn"; }
    vcl::TBitmap Glyph; // drawn with its lower-left pixel's colour transparent
    TButtonLayout Layout = blGlyphLeft;
    int Spacing = 4; // pixels between the glyph and the caption

protected:
    void PaintFace(const RECT& face) override;
};

enum TCheckBoxState { cbUnchecked, cbChecked, cbGrayed };

class TAurCheckBox : public TAurCustomControl {
public:
    explicit TAurCheckBox(vcl::TComponent* owner);
    const char* ClassName() const override { return "TAurCheckBox"; }
    bool Checked() const { return state_ == cbChecked; }
    void SetChecked(bool checked) { SetState(checked ? cbChecked : cbUnchecked); }
    TCheckBoxState State() const { return state_; }
    void SetState(TCheckBoxState state); // OnClick when it changes
    bool AllowGrayed = false;            // a click then steps through the grayed mark too

protected:
    void Paint() override;
    void KeyPress(char& key) override;
    void MouseUp(vcl::TMouseButton b, int x, int y) override;
    void DblClick(int x, int y) override;
    void Toggle();

private:
    TCheckBoxState state_ = cbUnchecked;
};

// Checking one radio button unchecks the others of its parent.
class TAurRadioButton : public TAurCustomControl {
public:
    explicit TAurRadioButton(vcl::TComponent* owner);
    const char* ClassName() const override { return "TAurRadioButton"; }
    bool Checked() const { return checked_; }
    void SetChecked(bool checked); // OnClick when it becomes checked

protected:
    void Paint() override;
    void KeyPress(char& key) override;
    void MouseUp(vcl::TMouseButton b, int x, int y) override;
    void DblClick(int x, int y) override;

private:
    bool checked_ = false;
};

// Enter or Escape not taken by the focused control: clicks the enabled, visible Default
// (Enter) or Cancel (Escape) button of the control's form. True when one was clicked.
bool ClickDialogButton(vcl::TControl* from, WORD key);

} // namespace aurctrl
