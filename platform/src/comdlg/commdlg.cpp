// The common dialogs without a screen (see platform/win32/commdlg.h): the answer comes from
// the process's environment or the machine's setting, never from a window.
#include "platform/win32.h"
#include "platform/win32/commdlg.h"
#include "platform/win32/printer.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Answers file and print dialogs at once from a configured string, without showing a window.
// file_dialog serves both open and save: it takes the answer as the path, adds a default extension
// if needed and fills the caller's structure. The outcome code is kept per thread; a dialog clears
// it first and fail sets it, so after FALSE a zero code means cancelled and another value an
// error.
thread_local DWORD t_last_error = 0;

// The answer set for dialogs: a path, "cancel", or empty (cancel).
std::string dialog_answer() {
    // The environment wins over the registry even when it is set to an empty string, which means
    // cancel.
    if (const char* forced = std::getenv("WINLAYER_DIALOG_ANSWER"))
        return forced;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\WinLayer", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::string();
    char value[1024] = {};
    // One byte is held back for the terminator added below, because registry strings may be stored
    // without one.
    DWORD type = 0, size = sizeof value - 1;
    const LONG rc = RegQueryValueExA(key, "DialogAnswer", nullptr, &type,
                                     reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ)
        return std::string();
    value[std::min<DWORD>(size, sizeof value - 1)] = '\0';
    return value;
}

bool cancelled(const std::string& answer) {
    return answer.empty() || _stricmp(answer.c_str(), "cancel") == 0;
}

BOOL fail(DWORD code) {
    t_last_error = code;
    return FALSE;
}

BOOL file_dialog(LPOPENFILENAMEA ofn) {
    t_last_error = 0;
    if (!ofn)
        return fail(CDERR_INITIALIZATION);
    // The shorter structure of older programs is accepted too.
    if (ofn->lStructSize != sizeof(OPENFILENAMEA) &&
        ofn->lStructSize != OPENFILENAME_SIZE_VERSION_400A)
        return fail(CDERR_STRUCTSIZE);
    if (!ofn->lpstrFile || ofn->nMaxFile == 0)
        return fail(CDERR_INITIALIZATION);
    std::string path = dialog_answer();
    if (cancelled(path))
        return FALSE;
    // Index just past the last separator: in "C:\docs\a.txt" the name starts at 8.
    const size_t name_at =
        path.find_last_of("\\/:") == std::string::npos ? 0 : path.find_last_of("\\/:") + 1;
    size_t dot = path.rfind('.');
    // A dot before the name belongs to a directory, so "/a.b/file" still gets the default
    // extension and becomes "/a.b/file.txt". The dot is then searched again for the extension
    // offset.
    if ((dot == std::string::npos || dot < name_at) && ofn->lpstrDefExt && *ofn->lpstrDefExt) {
        path += std::string(".") + ofn->lpstrDefExt;
        dot = path.rfind('.');
    }
    // The + 1 is the terminator. The second limit is there because the offsets below are stored in
    // 16-bit fields.
    if (path.size() + 1 > ofn->nMaxFile || path.size() > 0xFFFF) {
        // Too small: the first two bytes tell the size the path needs.
        if (ofn->nMaxFile >= 2) {
            const WORD need = static_cast<WORD>(std::min<size_t>(path.size() + 1, 0xFFFF));
            std::memcpy(ofn->lpstrFile, &need, sizeof need);
        }
        return fail(FNERR_BUFFERTOOSMALL);
    }
    std::memcpy(ofn->lpstrFile, path.c_str(), path.size() + 1);
    ofn->nFileOffset = static_cast<WORD>(name_at);
    // Points past the last dot, 10 for "C:\docs\a.txt", or at the terminator when the name has no
    // dot.
    ofn->nFileExtension = dot == std::string::npos || dot < name_at ? static_cast<WORD>(path.size())
                                                                    : static_cast<WORD>(dot + 1);
    if (ofn->lpstrFileTitle && ofn->nMaxFileTitle > 0) {
        const std::string title = path.substr(name_at);
        // A title that does not fit is cut short without an error, unlike the path.
        const size_t n = std::min<size_t>(title.size(), ofn->nMaxFileTitle - 1);
        std::memcpy(ofn->lpstrFileTitle, title.data(), n);
        ofn->lpstrFileTitle[n] = '\0';
    }
    return TRUE;
}

} // namespace

WL_API BOOL WINAPI GetOpenFileNameA(LPOPENFILENAMEA ofn) {
    try {
        return file_dialog(ofn);
    } catch (...) {
        // Exceptions such as a failed allocation become an error code here and do not cross the
        // API boundary.
        return fail(CDERR_INITIALIZATION);
    }
}

WL_API BOOL WINAPI GetSaveFileNameA(LPOPENFILENAMEA ofn) {
    try {
        return file_dialog(ofn);
    } catch (...) {
        return fail(CDERR_INITIALIZATION);
    }
}

WL_API BOOL WINAPI PrintDlgA(LPPRINTDLGA pd) {
    try {
        t_last_error = 0;
        if (!pd)
            return fail(CDERR_INITIALIZATION);
        if (pd->lStructSize != sizeof(PRINTDLGA))
            return fail(CDERR_STRUCTSIZE);
        // PD_RETURNDEFAULT skips the question. Otherwise an answer other than empty or "cancel"
        // accepts, and its text is not used.
        if (!(pd->Flags & PD_RETURNDEFAULT) && cancelled(dialog_answer()))
            return FALSE;
        if (pd->nCopies == 0)
            pd->nCopies = 1;
        pd->hDC = nullptr;
        if (pd->Flags & PD_RETURNDC) {
            // Created only on request; the caller owns the device context and must delete it.
            pd->hDC = CreateDCA(nullptr, PRINTER_NAME_DEFAULT, nullptr, nullptr);
            if (!pd->hDC)
                return fail(PDERR_PRINTERNOTFOUND);
        }
        return TRUE;
    } catch (...) {
        return fail(CDERR_INITIALIZATION);
    }
}

WL_API DWORD WINAPI CommDlgExtendedError(void) {
    // Reading does not clear the code, so it can be asked for repeatedly until the thread's next
    // dialog.
    return t_last_error;
}
