// The dialog components and the printer.
#include "vcl/Dialogs.h"
#include "vcl/Printers.h"

#include "platform/win32/commdlg.h"
#include "platform/win32/printer.h"

#include <algorithm>
#include <vector>

namespace vcl {

// Wraps the system's open, save and print dialogs, and runs print jobs. Each dialog copies its
// fields into the system's structure and writes the user's choices back only on acceptance, so
// cancelling leaves the fields as they were. A print job runs from BeginDoc through NewPage to
// EndDoc or Abort, all sharing one device context that is made on first use and kept for later
// jobs. Canvas points at that context only while a job is open.
bool TOpenDialog::run(bool save) {
    std::vector<char> file(32768, '\0');
    // One byte stays free so that the buffer's zeros end the name; a longer FileName is cut to
    // 32767 characters.
    FileName.copy(file.data(), std::min(FileName.size(), file.size() - 1));
    // The filter's pairs are separated by '|' here and by NULs for the system.
    std::string filter = Filter;
    for (char& c : filter)
        if (c == '|')
            c = '\0';
    // The system reads strings until it meets an empty one, so the list needs this double NUL even
    // when Filter doesn't end in '|'.
    filter.append(2, '\0');
    OPENFILENAMEA o{};
    o.lStructSize = sizeof o;
    o.lpstrFile = file.data();
    o.nMaxFile = static_cast<DWORD>(file.size());
    o.lpstrFilter = Filter.empty() ? nullptr : filter.c_str();
    o.nFilterIndex = static_cast<DWORD>(FilterIndex);
    o.lpstrDefExt = DefaultExt.empty() ? nullptr : DefaultExt.c_str();
    o.lpstrInitialDir = InitialDir.empty() ? nullptr : InitialDir.c_str();
    o.lpstrTitle = Title.empty() ? nullptr : Title.c_str();
    o.Flags = Options | OFN_EXPLORER;
    const BOOL ok = save ? GetSaveFileNameA(&o) : GetOpenFileNameA(&o);
    if (!ok)
        return false;
    FileName = file.data();
    FilterIndex = static_cast<int>(o.nFilterIndex);
    return true;
}

bool TOpenDialog::Execute() {
    return run(false);
}

bool TSaveDialog::Execute() {
    return run(true);
}

bool TPrintDialog::Execute() {
    PRINTDLGA pd{};
    pd.lStructSize = sizeof pd;
    pd.nCopies = static_cast<WORD>(Copies);
    pd.nFromPage = static_cast<WORD>(FromPage);
    pd.nToPage = static_cast<WORD>(ToPage);
    pd.nMinPage = static_cast<WORD>(MinPage);
    pd.nMaxPage = static_cast<WORD>(MaxPage);
    if (!PrintDlgA(&pd))
        return false;
    Copies = pd.nCopies;
    FromPage = pd.nFromPage;
    ToPage = pd.nToPage;
    return true;
}

// ---- TPrinter

TPrinter::~TPrinter() {
    // An open job must be dropped while its device context still exists.
    if (printing_)
        Abort();
    if (dc_)
        DeleteDC(dc_);
}

HDC TPrinter::dc() {
    if (!dc_)
        dc_ = CreateDCA(nullptr, PRINTER_NAME_DEFAULT, nullptr, nullptr);
    return dc_;
}

int TPrinter::PageWidth() {
    return dc() ? GetDeviceCaps(dc_, HORZRES) : 0;
}

int TPrinter::PageHeight() {
    return dc() ? GetDeviceCaps(dc_, VERTRES) : 0;
}

bool TPrinter::BeginDoc() {
    if (printing_ || !dc())
        return false;
    DOCINFOA doc{};
    doc.cbSize = sizeof doc;
    doc.lpszDocName = Title.c_str();
    // StartPage runs only if StartDoc succeeded; printing_ is still false here, so a failed start
    // leaves no job for the other methods to act on.
    if (StartDocA(dc_, &doc) <= 0 || StartPage(dc_) <= 0) {
        AbortDoc(dc_);
        return false;
    }
    printing_ = true;
    aborted_ = false;
    page_ = 1;
    Canvas.Handle = dc_;
    return true;
}

void TPrinter::NewPage() {
    if (!printing_)
        return;
    EndPage(dc_);
    StartPage(dc_);
    ++page_;
}

bool TPrinter::EndDoc() {
    if (!printing_)
        return false;
    printing_ = false;
    Canvas.Handle = nullptr;
    // The result of the last page is kept aside so that the document is ended even if that page
    // failed; both must succeed for true.
    const bool ok = EndPage(dc_) > 0;
    return ::EndDoc(dc_) > 0 && ok;
}

void TPrinter::Abort() {
    if (!printing_)
        return;
    printing_ = false;
    aborted_ = true;
    Canvas.Handle = nullptr;
    AbortDoc(dc_);
}

TPrinter* Printer() {
    static auto* printer = new TPrinter; // the process's, as long as it runs
    return printer;
}

} // namespace vcl
