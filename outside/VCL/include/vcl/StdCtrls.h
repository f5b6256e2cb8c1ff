// Standard controls: TLabel (painted by its parent), and over the system's window classes the
// push button, check box, radio button, group box, edit, memo and combo box.
#pragma once

#include "vcl/Controls.h"

#include "platform/win32/combobox.h"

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

// A check box or radio button: Checked set by the program runs OnClick as a click does (the
// forms that set it quietly detach the handler first).
class TButtonControl : public TWinControl {
public:
    explicit TButtonControl(TComponent* owner);
    const char* ClassName() const override { return "TButtonControl"; }
    bool Checked() const;
    virtual void SetChecked(bool checked);
    bool TabStop = true;

protected:
    void CreateParams(TCreateParams& p) override;
    void CreateWnd() override;
    void CommandNotify(WORD code) override;
    virtual UINT ButtonStyle() const = 0;
    bool checked_ = false;
};

class TCheckBox : public TButtonControl {
public:
    explicit TCheckBox(TComponent* owner) : TButtonControl(owner) {}
    const char* ClassName() const override { return "TCheckBox"; }

protected:
    UINT ButtonStyle() const override { return BS_AUTOCHECKBOX; }
};

// Checking a radio button unchecks the other radio buttons of its parent.
class TRadioButton : public TButtonControl {
public:
    explicit TRadioButton(TComponent* owner) : TButtonControl(owner) {}
    const char* ClassName() const override { return "TRadioButton"; }
    void SetChecked(bool checked) override;

protected:
    UINT ButtonStyle() const override { return BS_AUTORADIOBUTTON; }
    void CommandNotify(WORD code) override;
};

class TGroupBox : public TWinControl {
public:
    explicit TGroupBox(TComponent* owner) : TWinControl(owner) {}
    const char* ClassName() const override { return "TGroupBox"; }

protected:
    void CreateParams(TCreateParams& p) override;
};

// An edit field over the system's "Edit": Text is the window's while it has one. OnChange
// runs for every change of the text, typed or set.
class TCustomEdit : public TWinControl {
public:
    explicit TCustomEdit(TComponent* owner);
    const char* ClassName() const override { return "TCustomEdit"; }
    std::string Text();
    void SetText(const std::string& text);
    int MaxLength() const { return max_length_; }
    void SetMaxLength(int n); // 0: no limit of ours
    char PasswordChar() const { return password_; }
    void SetPasswordChar(char c); // 0: the text shows
    bool ReadOnly() const { return read_only_; }
    void SetReadOnly(bool on);
    int SelStart();
    int SelLength();
    void SetSelStart(int at);
    void SetSelLength(int n);
    void SelectAll();
    bool TabStop = true;
    TNotifyEvent OnChange;

protected:
    void CreateParams(TCreateParams& p) override;
    void CreateWnd() override;
    void CommandNotify(WORD code) override;
    virtual DWORD EditStyle() const { return ES_AUTOHSCROLL; }
    virtual void TextSet() {} // after SetText (a multi-line edit tells no change of its own)

private:
    int max_length_ = 0;
    char password_ = 0;
    bool read_only_ = false;
};

class TEdit : public TCustomEdit {
public:
    explicit TEdit(TComponent* owner) : TCustomEdit(owner) {}
    const char* ClassName() const override { return "TEdit"; }
};

// Several lines; Lines holds them (set them through Lines and the text follows).
class TMemo : public TCustomEdit {
public:
    explicit TMemo(TComponent* owner);
    const char* ClassName() const override { return "TMemo"; }
    TStringList Lines;
    bool WordWrap = true;

protected:
    DWORD EditStyle() const override { return ES_MULTILINE; }
    void CommandNotify(WORD code) override;
    void TextSet() override;

private:
    bool syncing_ = false;
};

enum TComboBoxStyle { csDropDown, csDropDownList, csSimple };

// A combo box over the system's "ComboBox": Items are kept here and in the window alike.
// OnChange runs when the user chooses an item or types; OnDropDown before the list shows.
class TComboBox : public TWinControl {
public:
    explicit TComboBox(TComponent* owner);
    const char* ClassName() const override { return "TComboBox"; }
    TComboBoxStyle Style = csDropDown; // set before the window is made
    bool Sorted = false;               // set before the window is made
    int DropDownCount = 8;             // rows the dropped list shows
    TStringList Items;
    int ItemIndex();
    void SetItemIndex(int index);
    std::string Text();
    void SetText(const std::string& text);
    void Clear(); // no items, no text
    bool DroppedDown();
    void SetDroppedDown(bool down);
    // A drop-down keeps the field's height; the window is asked for the dropped one.
    void SetBounds(int left, int top, int width, int height) override;
    bool TabStop = true;
    TNotifyEvent OnChange, OnDropDown, OnCloseUp, OnSelect;

protected:
    void CreateParams(TCreateParams& p) override;
    void CreateWnd() override;
    void CommandNotify(WORD code) override;

private:
    void fill();
    int dropped_height(int field);
    int item_index_ = -1; // before the window is made
    bool filling_ = false;
};

} // namespace vcl
