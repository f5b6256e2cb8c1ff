// The printer: a document of pages drawn through Canvas on the machine's printer (a PDF file
// in the root's printer folder, see platform/win32/printer.h).
#pragma once

#include "vcl/Graphics.h"

#include <string>

namespace vcl {

class TPrinter : public TObject {
public:
    TPrinter() = default;
    ~TPrinter() override; // a document still open is aborted
    TPrinter(const TPrinter&) = delete;
    TPrinter& operator=(const TPrinter&) = delete;
    const char* ClassName() const override { return "TPrinter"; }

    std::string Title; // the document's name
    // Starts a document and its first page; false when the printer refused it.
    bool BeginDoc();
    void NewPage();
    // Ends the last page and writes the document.
    bool EndDoc();
    void Abort();
    bool Printing() const { return printing_; }
    bool Aborted() const { return aborted_; }
    int PageNumber() const { return page_; }
    int PageWidth(); // pixels
    int PageHeight();
    TCanvas Canvas; // the page's context while printing

private:
    HDC dc();
    HDC dc_ = nullptr;
    bool printing_ = false, aborted_ = false;
    int page_ = 0;
};

// The process's printer, made on first use.
TPrinter* Printer();

} // namespace vcl
