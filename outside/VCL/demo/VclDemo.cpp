// VclDemo.exe: shows the demo form (FormDemo.h) modally; its ModalResult is the exit code.
#include "FormDemo.h"

int main() {
    using namespace vcl;
    Application()->Initialize();
    Application()->Title = "VclDemo";
    vcldemo::TFormDemo* form = nullptr;
    Application()->CreateForm(form);
    return form->ShowModal();
}
