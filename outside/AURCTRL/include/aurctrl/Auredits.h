// A one-line edit box over the system's edit control, with the package's key events: text,
// maximum length, password character (its text never answers another process), selection.
#pragma once

#include "aurctrl/Aurclasses.h"

namespace aurctrl {

class TAurCustomEdit : public vcl::TWinControl {
public:
    explicit TAurCustomEdit(vcl::TComponent* owner);
    const char* ClassName() const override { return "TAurCustomEdit"; }

    std::string Text();
    void SetText(const std::string& text); // OnChange follows, as for typing
    int MaxLength() const { return max_length_; }
    void SetMaxLength(int n); // 0: no limit of the package's own
    char PasswordChar() const { return password_; }
    void SetPasswordChar(char c);
    bool ReadOnly() const { return read_only_; }
    void SetReadOnly(bool on);
    // The selection as character positions.
    int SelStart();
    int SelLength();
    void SetSelStart(int start);
    void SetSelLength(int length);
    void SelectAll();

    vcl::TNotifyEvent OnChange, OnEnter, OnExit;
    TKeyEvent OnKeyDown;       // a key set to 0 is dropped
    TKeyPressEvent OnKeyPress; // a character set to 0 is not typed

    void WndProc(vcl::TMessage& m) override;

protected:
    void CreateParams(vcl::TCreateParams& p) override;
    void CreateWnd() override;
    void CommandNotify(WORD code) override;

private:
    int max_length_ = 0;
    char password_ = 0;
    bool read_only_ = false;
};

class TAurEdit : public TAurCustomEdit {
public:
    explicit TAurEdit(vcl::TComponent* owner) : TAurCustomEdit(owner) {}
    const char* ClassName() const override { return "TAurEdit"; }
};

} // namespace aurctrl
