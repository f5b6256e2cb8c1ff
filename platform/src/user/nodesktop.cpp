// Message boxes and debug output without a desktop: lines in the root's event logs
// "MessageBox" and "Debug" (see windows.h).
#include "display/display.h"
#include "core/root.h"
#include "systemclasses.h"
#include "core/textconv.h"

#include "platform/win32.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace winlayer {
namespace {

// Escapes the characters that the log's layout uses, so one record stays on one line and its
// fields can be split again: "a|b" becomes "a\|b". The backslash is doubled to keep the escapes
// unambiguous.
void escape_into(std::string& out, const std::string& s) {
    for (char c : s) {
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '|':
            out += "\\|";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            out += c;
        }
    }
}

// One line (one O_APPEND write) in <root>/eventlog/<log>.log, in the event log's layout:
// time, type, source, category, id, strings separated by '|', data.
void append_line(const std::string& log, const std::string& source,
                 const std::vector<std::string>& strings) {
    char when[32];
    time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // The whole line is built first and written with one call, which with O_APPEND keeps records
    // of several processes from mixing.
    std::string line = std::string(when) + "\tinformation\t";
    escape_into(line, source);
    line += "\t0\t0\t";
    for (size_t i = 0; i < strings.size(); ++i) {
        if (i)
            line += '|';
        escape_into(line, strings[i]);
    }
    // The last tab opens the data field, which stays empty.
    line += "\t\n";
    std::string dir = machine_root() + "/eventlog";
    make_dirs(dir);
    int fd =
        open((dir + "/" + log + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    // Logging is best effort: when the file can't be opened the line is dropped and the caller
    // goes on.
    if (fd < 0)
        return;
    if (write(fd, line.data(), line.size()) < 0) {
    }
    close(fd);
}

// The default button's id of a box style.
int default_answer(UINT type) {
    // The variable overrides every style; its number is returned without checking that the box has
    // such a button.
    if (const char* forced = std::getenv("WINLAYER_MESSAGEBOX_ANSWER"))
        return std::atoi(forced);
    // Rows are the styles 0 to 6, columns the default button's index. Short rows repeat their last
    // button, so any index from 0 to 2 is valid: type 0x104 (MB_YESNO, second button) gives row 4,
    // column 1, which is IDNO.
    static const int kButtons[7][3] = {{IDOK, IDOK, IDOK},
                                       {IDOK, IDCANCEL, IDCANCEL},
                                       {IDABORT, IDRETRY, IDIGNORE},
                                       {IDYES, IDNO, IDCANCEL},
                                       {IDYES, IDNO, IDNO},
                                       {IDRETRY, IDCANCEL, IDCANCEL},
                                       {IDCANCEL, IDTRYAGAIN, IDCONTINUE}};
    UINT kind = type & 0xF;
    UINT def = (type >> 8) & 0xF;
    // Both indexes are brought into the table's range; an unknown style is answered as MB_OK.
    if (kind > 6)
        kind = 0;
    if (def > 2)
        def = 0;
    return kButtons[kind][def];
}

// A real box for an interactive session on the X display when no test set the answer.
bool shows_box(UINT type) {
    // Neither a preset answer nor a service notification may block on a user.
    if (std::getenv("WINLAYER_MESSAGEBOX_ANSWER") || (type & MB_SERVICE_NOTIFICATION))
        return false;
    DWORD session = 0;
    // Session 0 is where services run, with nobody there to click; a failed lookup is treated the
    // same way.
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session == 0)
        return false;
    return x11_active();
}

// `text` and `caption` in UTF-8 for the log; `shown_*` the same in the ANSI page for the box.
int message_box(HWND owner, const std::string& text, const std::string& caption, UINT type,
                const std::string& shown_text, const std::string& shown_caption) {
    char style[16];
    // The longest result, "0x" with eight digits, fits the buffer. MB_YESNO with MB_ICONERROR is
    // logged as 0x14.
    snprintf(style, sizeof style, "0x%x", type);
    // Logged before the box opens, so the line is there even while nobody has answered yet.
    append_line(
        "MessageBox", program_file_name(),
        {program_file_name() + " (" + std::to_string(getpid()) + ")", caption, text, style});
    // show_message_box() returns 0 when it could not put up a window, and the call then falls
    // through to the default answer.
    if (shows_box(type))
        if (int id = show_message_box(owner, shown_text, shown_caption, type))
            return id;
    return default_answer(type);
}

} // namespace
} // namespace winlayer

using namespace winlayer;

WL_API int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    try {
        // A null text becomes empty and a null caption "Error", as in Win32. The box gets the
        // caller's ANSI bytes unchanged, only the log gets the UTF-8 form.
        const std::string shown_text = text ? text : "",
                          shown_caption = caption ? caption : "Error";
        return message_box(owner, acp_to_utf8(shown_text), acp_to_utf8(shown_caption), type,
                           shown_text, shown_caption);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

WL_API int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    try {
        // Converted to UTF-8 once for the log, and from there to the ANSI page, since the box is
        // drawn with the A functions.
        const std::string t = text ? utf16_to_utf8(text) : "";
        const std::string c = caption ? utf16_to_utf8(caption) : "Error";
        return message_box(owner, t, c, type, utf8_to_acp(t), utf8_to_acp(c));
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

WL_API void WINAPI OutputDebugStringA(LPCSTR text) {
    try {
        // Writing the log can change the last error. It is put back so that a debug line between a
        // failing call and its GetLastError() does not hide the cause.
        DWORD saved = GetLastError();
        append_line("Debug", program_file_name(), {text ? acp_to_utf8(text) : ""});
        SetLastError(saved);
    } catch (...) {
    }
}

WL_API void WINAPI OutputDebugStringW(LPCWSTR text) {
    try {
        DWORD saved = GetLastError();
        append_line("Debug", program_file_name(), {text ? utf16_to_utf8(text) : ""});
        SetLastError(saved);
    } catch (...) {
    }
}
