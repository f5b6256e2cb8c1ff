// The demo's form "TFormDemo": a bold label, a label in code page 932, a picture from the
// program's resources ("LOGO") and a button "Aceptar". The first click on the button changes
// the first label; the second closes the form with ModalResult 1.
#pragma once

#include "vcl/ExtCtrls.h"
#include "vcl/Forms.h"
#include "vcl/StdCtrls.h"

namespace vcldemo {

using namespace vcl;

class TFormDemo : public TForm {
public:
    explicit TFormDemo(TComponent* owner) : TForm(owner) {
        Name = "FormDemo";
        BorderStyle = bsDialog;
        Position = poScreenCenter;
        SetCaption("Demostraci\xF3n");
        Color = clBtnFace;
        SetClientSize(320, 160);

        Title = new TLabel(this);
        Title->Name = "LabelTitle";
        Title->Font.Name = "Tahoma";
        Title->Font.Size = 10;
        Title->Font.Style = fsBold;
        Title->SetBounds(72, 16, 0, 0);
        Title->SetParent(this);
        Title->SetCaption("An\xE1lisis terminado");

        Wide = new TLabel(this);
        Wide->Name = "LabelWide";
        Wide->Font.Name = "Tahoma";
        Wide->Font.Size = 9;
        Wide->Font.Charset = SHIFTJIS_CHARSET;
        Wide->SetBounds(72, 44, 0, 0);
        Wide->SetParent(this);
        // Greek and Cyrillic capitals in Shift-JIS double bytes.
        Wide->SetCaption("932: \x83\x9F\x83\xA0\x83\xA1\x83\xA2 \x84\x40\x84\x41\x84\x42\x84\x43");

        Logo = new TImage(this);
        Logo->Name = "ImageLogo";
        Logo->AutoSize = true;
        Logo->SetBounds(12, 16, 48, 48);
        Logo->SetParent(this);
        Logo->LoadFromResourceName(GetModuleHandleA(nullptr), "LOGO");

        Ok = new TButton(this);
        Ok->Name = "ButtonOk";
        Ok->SetCaption("Aceptar");
        Ok->Default = true;
        Ok->SetBounds(120, 116, 80, 26);
        Ok->SetParent(this);
        Ok->OnClick = [this](TObject*) { accept(); };
    }
    const char* ClassName() const override { return "TFormDemo"; }

private:
    void accept() {
        if (!accepted_) {
            accepted_ = true;
            Title->SetCaption("Aceptado");
            return;
        }
        ModalResult = mrOk;
    }
    TLabel* Title = nullptr;
    TLabel* Wide = nullptr;
    TImage* Logo = nullptr;
    TButton* Ok = nullptr;
    bool accepted_ = false;
};

} // namespace vcldemo
