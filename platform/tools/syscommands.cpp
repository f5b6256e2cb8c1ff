// winroot's machine commands (see syscommands.h).
#include "syscommands.h"

#include "advapi/accounts.h"
#include "platform/win32.h"
#include "advapi/identity.h"
#include "kernel/paths.h"
#include "core/root.h"
#include "advapi/svcdb.h"
#include "advapi/svcstate.h"
#include "advapi/svcsystem.h"
#include "user/trayicon.h"
#include "user/wintable.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace rootcore {
namespace {

// The table is indexed by the service state codes, which run from 1 (stopped) to 7 (paused), so 4
// gives RUNNING. Slot 0 covers a zeroed status, and the bound covers codes past the table.
const char* state_name(DWORD s) {
    static const char* const names[] = {
        "?",       "STOPPED",          "START_PENDING", "STOP_PENDING",
        "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    return s < 8 ? names[s] : "?";
}

// Flushes each line because output to a pipe is otherwise held back in a buffer. Also handed to
// the boot and shutdown calls as their reporter.
void print_line(const std::string& s) {
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}

// Returns 1 so that a command can report and leave in one statement. The exit codes are 0 for
// done, 1 for a failed operation and 2 for wrong arguments.
int error(const std::string& what, DWORD code) {
    std::fprintf(stderr, "winroot: %s: error %lu\n", what.c_str(),
                 static_cast<unsigned long>(code));
    return 1;
}

// Needs at least two arguments, which machine_command checks before calling.
int service_command(const std::vector<std::string>& args) {
    using namespace winlayer;
    const std::string& op = args[1];
    if (op == "list" && args.size() == 2) {
        for (const std::string& n : list_service_names()) {
            // Zeroed first, so a status that is not filled in prints as "?".
            SERVICE_STATUS_PROCESS st{};
            service_status(n, st);
            std::printf("%-24s %s\n", n.c_str(), state_name(st.dwCurrentState));
        }
        return 0;
    }
    if (args.size() != 3)
        return 2;
    const std::string& name = args[2];
    ServiceConfig c;
    // The configuration is read before the operation is looked at. An unknown operation on an
    // unknown service therefore reports the service error (1), and on a known one the argument
    // error (2). From here on the name comes from the configuration and not from the command line.
    if (!read_service_config(name, c))
        return error(name, GetLastError());
    if (op == "status") {
        SERVICE_STATUS_PROCESS st{};
        service_status(c.name, st);
        std::printf("%s\n  state %s\n  pid %lu\n  accepted 0x%lx\n  exit %lu\n  specific %lu\n"
                    "  check point %lu\n  wait hint %lu\n  type 0x%lx\n  start %lu\n  path %s\n",
                    c.name.c_str(), state_name(st.dwCurrentState),
                    static_cast<unsigned long>(st.dwProcessId),
                    static_cast<unsigned long>(st.dwControlsAccepted),
                    static_cast<unsigned long>(st.dwWin32ExitCode),
                    static_cast<unsigned long>(st.dwServiceSpecificExitCode),
                    static_cast<unsigned long>(st.dwCheckPoint),
                    static_cast<unsigned long>(st.dwWaitHint), static_cast<unsigned long>(c.type),
                    static_cast<unsigned long>(c.start), c.image_path.c_str());
        return 0;
    }
    if (op == "start") {
        DWORD rc = start_service_by_name(c.name, {});
        if (rc != ERROR_SUCCESS)
            return error("start " + c.name, rc);
        print_line("started " + c.name);
        return 0;
    }
    if (op == "stop") {
        // The limit is 30000 above what test_time gives for "scm_control", so it grows along with
        // that setting.
        DWORD rc = stop_service_and_wait(c.name, test_time("scm_control", 30000) + 30000);
        if (rc != ERROR_SUCCESS)
            return error("stop " + c.name, rc);
        print_line("stopped " + c.name);
        return 0;
    }
    return 2;
}

// Each branch pairs a change of the session record with a notification, and the order of the two
// differs between logon and logoff. Only a branch that gets through reaches the line printed at
// the end.
int session_command(const std::vector<std::string>& args) {
    using namespace winlayer;
    if (args.size() < 3)
        return 2;
    const std::string& op = args[1];
    DWORD id = static_cast<DWORD>(std::strtoul(args[2].c_str(), nullptr, 10));
    std::string user = args.size() > 3 ? args[3] : "";
    // Looked up before anything changes, because it supplies the defaults: the user when none is
    // given, and the winstation to keep.
    auto existing = find_session(id);
    if (op == "logon") {
        // A logon without a name reuses the session's present user. If there is none either, the
        // arguments are incomplete.
        if (user.empty() && existing)
            user = existing->user;
        if (user.empty())
            return 2;
        // An unknown user gets an account first, so the session never starts with a name that has
        // no account behind it.
        if (!account_by_name(user))
            add_account(user, false);
        if (!add_session(id, user, true, existing ? existing->winstation : ""))
            return error("session logon", GetLastError());
        notify_session_change(WTS_SESSION_LOGON, id);
    } else if (op == "logoff") {
        if (!existing)
            return error("session logoff", ERROR_NOT_FOUND);
        // Sent before the user is cleared, the reverse of logon, so the session still has its user
        // while the notification goes out.
        notify_session_change(WTS_SESSION_LOGOFF, id);
        add_session(id, "", false, existing->winstation);
    } else if (op == "connect" || op == "disconnect") {
        bool connect = op == "connect";
        // Rules out having neither a session nor a name, which is what lets the next line read
        // existing->user when no name was given.
        if (!existing && user.empty())
            return error("session " + op, ERROR_NOT_FOUND);
        std::string u = !user.empty() ? user : existing->user;
        if (!add_session(id, u, connect, existing ? existing->winstation : ""))
            return error("session " + op, GetLastError());
        // Looked up again because the call above may have just created the session. The winstation
        // picks the event: connecting on "Console" sends WTS_CONSOLE_CONNECT, on anything else
        // WTS_REMOTE_CONNECT.
        bool console = find_session(id) && find_session(id)->winstation == "Console";
        DWORD ev = console ? (connect ? WTS_CONSOLE_CONNECT : WTS_CONSOLE_DISCONNECT)
                           : (connect ? WTS_REMOTE_CONNECT : WTS_REMOTE_DISCONNECT);
        notify_session_change(ev, id);
    } else {
        return 2;
    }
    print_line("session " + std::to_string(id) + " " + op);
    return 0;
}

// Without a log name it lists the logs through the Win32 file search; with one it prints that log,
// reading it directly from the host path.
int eventlog_command(const std::vector<std::string>& args) {
    std::string dir = winlayer::machine_root() + "/eventlog/";
    if (args.size() == 1) {
        WIN32_FIND_DATAA fd;
        // The logs are files of the root's eventlog folder.
        std::string pattern = "Z:" + dir + "*.log";
        // The search wants a Windows path, so a root of /tmp/r becomes "Z:\tmp\r\eventlog\*.log".
        for (char& ch : pattern)
            if (ch == '/')
                ch = '\\';
        HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
        // No log yet is an empty listing and not an error.
        if (h == INVALID_HANDLE_VALUE)
            return 0;
        do {
            std::string n = fd.cFileName;
            // The pattern guarantees the four characters of ".log", so "MessageBox.log" prints as
            // "MessageBox".
            print_line(n.substr(0, n.size() - 4));
        } while (FindNextFileA(h, &fd));
        FindClose(h);
        return 0;
    }
    std::ifstream in(dir + args[1] + ".log");
    if (!in)
        return error("eventlog " + args[1], ERROR_FILE_NOT_FOUND);
    std::string line;
    while (std::getline(in, line))
        print_line(line);
    return 0;
}

// One file per session: in session 1 the name is tray-1.txt. The icons command derives its own
// file name from this one, so the extension must stay four characters long.
std::string tray_file() {
    return winlayer::machine_root() + "/run/tray-" +
           std::to_string(winlayer::current_session_id()) + ".txt";
}

// Creates the key on first use. For text the size must include the terminating zero. The
// registry's own error code is dropped, so callers choose the code they report.
bool set_layer_value(const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\WinLayer", 0, nullptr, 0, KEY_WRITE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return false;
    const bool ok =
        RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

// winroot display <w>x<h>: the screen's size, and WM_DISPLAYCHANGE to every top-level window.
int display_command(const std::vector<std::string>& args) {
    unsigned w = 0, h = 0;
    // Both numbers must parse before they are compared, and the size must lie between 320x200 and
    // 8192x8192.
    if (args.size() != 2 || std::sscanf(args[1].c_str(), "%ux%u", &w, &h) != 2 || w < 320 ||
        h < 200 || w > 8192 || h > 8192)
        return 2;
    // Copied into DWORDs because exactly four bytes are written from each address.
    const DWORD dw = w, dh = h;
    if (!set_layer_value("ScreenWidth", REG_DWORD, &dw, 4) ||
        !set_layer_value("ScreenHeight", REG_DWORD, &dh, 4))
        return error("display", ERROR_ACCESS_DENIED);
    // Sent only after both values are stored, so a window that reads them on this message finds
    // the new size. The height goes in the high half and the width in the low half: 1024x768 gives
    // 0x03000400. The 32 is the colour depth in bits per pixel.
    PostMessageA(HWND_BROADCAST, WM_DISPLAYCHANGE, 32,
                 static_cast<LPARAM>((h << 16) | (w & 0xFFFF)));
    print_line("display " + args[1]);
    return 0;
}

// winroot dialog answer <path>|cancel: what the machine's file and print dialogs answer.
int dialog_command(const std::vector<std::string>& args) {
    if (args.size() != 3 || args[1] != "answer" || args[2].empty() || args[2].size() > 1000)
        return 2;
    const std::string& a = args[2];
    // "cancel" gets no special treatment here; it is stored as text like any path.
    if (!set_layer_value("DialogAnswer", REG_SZ, a.c_str(), static_cast<DWORD>(a.size() + 1)))
        return error("dialog answer", ERROR_ACCESS_DENIED);
    print_line("dialog answer " + a);
    return 0;
}

// The edge, start and icons commands come first because they do not need the tray's list file;
// list and click share the lines read from it further down.
int tray_command(const std::vector<std::string>& args) {
    if (args.size() == 3 && args[1] == "edge") {
        const std::string& e = args[2];
        if (e != "bottom" && e != "left" && e != "top" && e != "right")
            return 2;
        if (!set_layer_value("TrayEdge", REG_SZ, e.c_str(), static_cast<DWORD>(e.size() + 1)))
            return error("tray edge", ERROR_ACCESS_DENIED);
        // The edge is stored before the tray is told. The send waits for the tray to handle the
        // message, so the printed line comes after that. With no tray window the command still
        // succeeds, with just the value stored.
        if (HWND tray = FindWindowA("Shell_TrayWnd", nullptr))
            SendMessageA(tray, winlayer::kTrayEdgeChanged, 0, 0);
        print_line("tray edge " + e);
        return 0;
    }
    if (args.size() == 2 && args[1] == "start") {
        // The presence of the tray's window is the test for a running tray, so a repeated start
        // does nothing and succeeds.
        if (FindWindowA("Shell_TrayWnd", nullptr)) {
            print_line("tray running");
            return 0;
        }
        std::string host = winlayer::program_host_path();
        std::string prog = winlayer::windows_path(host.substr(0, host.rfind('/')) + "/wltray");
        // Quoted so that a folder name with spaces is not split. It is a named string because
        // CreateProcessA needs a buffer it may write to.
        std::string line = "\"" + prog + "\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                            nullptr, nullptr, &si, &pi))
            return error("tray start", GetLastError());
        CloseHandle(pi.hThread);
        // Up to 500 rounds of 10 ms, about five seconds. Waiting on the process serves as the
        // pause and also ends the loop early if the tray exits.
        for (int i = 0; i < 500 && !FindWindowA("Shell_TrayWnd", nullptr); ++i) {
            if (WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0)
                break;
        }
        CloseHandle(pi.hProcess);
        // The loop can end by success, by exit or by running out of rounds, so the window alone
        // decides the outcome.
        if (!FindWindowA("Shell_TrayWnd", nullptr))
            return error("tray start", ERROR_SERVICE_REQUEST_TIMEOUT);
        print_line("tray started");
        return 0;
    }
    if (args.size() == 2 && args[1] == "icons") {
        std::string file = tray_file();
        // Swaps the extension: tray-1.txt becomes tray-1.icons. A missing file prints nothing and
        // still succeeds.
        std::ifstream icons(file.substr(0, file.size() - 4) + ".icons");
        std::string x;
        while (std::getline(icons, x))
            print_line(x);
        return 0;
    }
    // If the file is missing, lines stays empty: list prints nothing, and click ends in
    // ERROR_NOT_FOUND.
    std::ifstream in(tray_file());
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(in, l))
        lines.push_back(l);
    if (args.size() == 2 && args[1] == "list") {
        for (const std::string& x : lines)
            print_line(x);
        return 0;
    }
    if (args.size() == 5 && args[1] == "click") {
        const std::string& button = args[4];
        // 0 marks an unknown button name, which is refused below.
        LPARAM what = button == "left"     ? WM_LBUTTONUP
                      : button == "right"  ? WM_RBUTTONUP
                      : button == "double" ? WM_LBUTTONDBLCLK
                                           : 0;
        if (!what)
            return 2;
        // The window is given in hex and the id in decimal, the same bases in which the file's
        // lines are parsed.
        unsigned long hwnd = std::strtoul(args[2].c_str(), nullptr, 16);
        unsigned long id = std::strtoul(args[3].c_str(), nullptr, 10);
        for (const std::string& x : lines) {
            unsigned long h = 0, i = 0, cb = 0, ver = 0;
            // All four numbers must parse; the last is needed only for that. For a line "1a2b 5
            // 1025 0", the command "click 1a2b 5 left" posts message 1025 to window 0x1a2b with
            // wParam 5 and lParam WM_LBUTTONUP.
            if (std::sscanf(x.c_str(), "%lx %lu %lu %lu", &h, &i, &cb, &ver) == 4 && h == hwnd &&
                i == id) {
                if (!PostMessageA(reinterpret_cast<HWND>(static_cast<uintptr_t>(h)),
                                  static_cast<UINT>(cb), id, what))
                    return error("tray click", GetLastError());
                print_line("clicked");
                return 0;
            }
        }
        return error("tray click", ERROR_NOT_FOUND);
    }
    return 2;
}

} // namespace

const char* machine_usage() {
    return "       winroot service list|status|start|stop [<name>]\n"
           "       winroot session logon|logoff|connect|disconnect <id> [<user>]\n"
           "       winroot boot | winroot shutdown\n"
           "       winroot eventlog [<log>]\n"
           "       winroot tray start|list|icons | winroot tray click <window hex> <id> "
           "left|right|double\n"
           "       winroot tray edge bottom|left|top|right | winroot display <w>x<h>\n"
           "       winroot dialog answer <path>|cancel\n";
}

// Expects at least one argument. False means that no command here matched, and rc is then left
// untouched. A recognised command with bad arguments can still return true with rc 2: "display"
// alone does, whereas "service" alone returns false.
bool machine_command(const std::vector<std::string>& args, int& rc) {
    const std::string& cmd = args[0];
    if (cmd == "service" && args.size() >= 2) {
        rc = service_command(args);
    } else if (cmd == "session") {
        rc = session_command(args);
    } else if (cmd == "boot" && args.size() == 1) {
        winlayer::boot_machine(print_line);
        rc = 0;
    } else if (cmd == "shutdown" && args.size() == 1) {
        // Session windows are dealt with before the services, so programs that are closing do not
        // lose the services first.
        winlayer::end_session_windows(print_line);
        winlayer::shutdown_services(print_line);
        rc = 0;
    } else if (cmd == "tray" && args.size() >= 2) {
        rc = tray_command(args);
    } else if (cmd == "display") {
        rc = display_command(args);
    } else if (cmd == "dialog") {
        rc = dialog_command(args);
    } else if (cmd == "eventlog" && args.size() <= 2) {
        rc = eventlog_command(args);
    } else {
        return false;
    }
    return true;
}

} // namespace rootcore
