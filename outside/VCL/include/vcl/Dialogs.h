// The common dialogs as components: Execute runs the system's dialog (answered without a
// screen, see platform/win32/commdlg.h) and keeps what it answered.
#pragma once

#include "vcl/Classes.h"

#include "platform/win32.h"

#include <string>

namespace vcl {

class TOpenDialog : public TComponent {
public:
    explicit TOpenDialog(TComponent* owner) : TComponent(owner) {}
    const char* ClassName() const override { return "TOpenDialog"; }
    std::string FileName; // in: the initial name; out: the chosen path
    std::string Filter;   // "Texto|*.txt|Todos|*.*"
    int FilterIndex = 1;
    std::string DefaultExt; // without the dot
    std::string InitialDir;
    std::string Title;
    DWORD Options = 0; // OFN_* bits
    // True when a file was chosen (FileName holds it).
    virtual bool Execute();

protected:
    bool run(bool save);
};

class TSaveDialog : public TOpenDialog {
public:
    explicit TSaveDialog(TComponent* owner) : TOpenDialog(owner) {}
    const char* ClassName() const override { return "TSaveDialog"; }
    bool Execute() override;
};

// The print dialog: true when the user chose to print (on the machine's printer).
class TPrintDialog : public TComponent {
public:
    explicit TPrintDialog(TComponent* owner) : TComponent(owner) {}
    const char* ClassName() const override { return "TPrintDialog"; }
    int Copies = 1;
    int FromPage = 0, ToPage = 0, MinPage = 0, MaxPage = 0;
    bool Execute();
};

} // namespace vcl
