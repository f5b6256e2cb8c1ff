// A service program for the control manager's tests. Options (after the program name):
//   --log <host file>      appends one line per event: "main <argv...>", "ctl <code> <event>
//                          <cbSize> <session>", "stopped"
//   --accept <n>           controls accepted once running (default 0x85: stop, shutdown,
//                          session change)
//   --slow-start <ms>      waits before connecting to the control manager
//   --exit-at-once         ends before connecting
//   --hang-on <control>    the handler never returns for that control
//   --crash-on <control>   the process aborts inside the handler for that control
//   --pause-on <control>   the service reports PAUSED on that control (a pending test)
//   --stop-code <n>        the win32 exit code reported with STOPPED (default 0)
//   --stop-gate <event>    after a stop control, waits for the named event before its own
//                          stop steps, so that a test reads the answer the handler left
//   --hold <name>          not a service: opens the service, prints "held", keeps the handle
//                          until its standard input ends
// Started from a console (no control manager) it prints the dispatcher's error and exits
// with it.
#include "platform/win32.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::string g_log;
DWORD g_accept = 0x85;
long g_hang_on = -1, g_crash_on = -1, g_pause_on = -1;
DWORD g_stop_code = 0;
std::string g_stop_gate;
SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop_event = nullptr;
std::atomic<DWORD> g_check{0};

void log_line(const std::string& s) {
    if (g_log.empty())
        return;
    FILE* f = std::fopen(g_log.c_str(), "a");
    if (!f)
        return;
    std::fprintf(f, "%s\n", s.c_str());
    std::fclose(f);
}

void report(DWORD state, DWORD accepted, DWORD exit_code, DWORD hint) {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    st.dwControlsAccepted = accepted;
    st.dwWin32ExitCode = exit_code;
    st.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : ++g_check;
    st.dwWaitHint = hint;
    SetServiceStatus(g_status, &st);
}

DWORD WINAPI handler(DWORD control, DWORD event_type, LPVOID data, LPVOID context) {
    auto* note = static_cast<WTSSESSION_NOTIFICATION*>(data);
    log_line("ctl " + std::to_string(control) + " " + std::to_string(event_type) + " " +
             std::to_string(note ? note->cbSize : 0) + " " +
             std::to_string(note ? note->dwSessionId : 0) +
             (context == &g_log ? "" : " bad-context"));
    if (static_cast<long>(control) == g_hang_on)
        for (;;)
            pause();
    if (static_cast<long>(control) == g_crash_on)
        std::abort();
    if (static_cast<long>(control) == g_pause_on) {
        report(SERVICE_PAUSE_PENDING, g_accept, 0, 5000);
        return NO_ERROR;
    }
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        report(SERVICE_STOP_PENDING, 0, 0, 20000);
        SetEvent(g_stop_event);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SESSIONCHANGE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD argc, LPSTR* argv) {
    std::string line = "main";
    for (DWORD i = 0; i < argc; ++i)
        line += std::string(" ") + argv[i];
    log_line(line);
    g_status = RegisterServiceCtrlHandlerExA(argv[0], handler, &g_log);
    if (!g_status) {
        log_line("register failed " + std::to_string(GetLastError()));
        return;
    }
    g_stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    report(SERVICE_START_PENDING, 0, 0, 30000);
    report(SERVICE_RUNNING, g_accept, 0, 0);
    log_line("running");
    WaitForSingleObject(g_stop_event, INFINITE);
    if (!g_stop_gate.empty())
        if (HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, g_stop_gate.c_str())) {
            WaitForSingleObject(gate, INFINITE);
            CloseHandle(gate);
        }
    report(SERVICE_STOP_PENDING, 0, 0, 5000);
    log_line("stopped");
    report(SERVICE_STOPPED, 0, g_stop_code, 0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--hold") == 0) {
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE svc = scm ? OpenServiceA(scm, argv[2], SERVICE_QUERY_STATUS) : nullptr;
        if (!svc) {
            std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
            return 1;
        }
        std::printf("held\n");
        std::fflush(stdout);
        char buf[64];
        while (read(0, buf, sizeof buf) > 0) {
        }
        CloseServiceHandle(svc);
        CloseServiceHandle(scm);
        return 0;
    }
    bool exit_at_once = false;
    long slow = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : "0";
        if (a == "--log")
            g_log = v, ++i;
        else if (a == "--accept")
            g_accept = static_cast<DWORD>(std::strtoul(v, nullptr, 0)), ++i;
        else if (a == "--slow-start")
            slow = std::strtol(v, nullptr, 10), ++i;
        else if (a == "--hang-on")
            g_hang_on = std::strtol(v, nullptr, 10), ++i;
        else if (a == "--crash-on")
            g_crash_on = std::strtol(v, nullptr, 10), ++i;
        else if (a == "--pause-on")
            g_pause_on = std::strtol(v, nullptr, 10), ++i;
        else if (a == "--stop-code")
            g_stop_code = static_cast<DWORD>(std::strtoul(v, nullptr, 0)), ++i;
        else if (a == "--stop-gate")
            g_stop_gate = v, ++i;
        else if (a == "--exit-at-once")
            exit_at_once = true;
    }
    if (exit_at_once)
        return 3;
    if (slow > 0)
        usleep(static_cast<useconds_t>(slow) * 1000);
    char name[] = "SvcChild";
    SERVICE_TABLE_ENTRYA table[] = {{name, service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) {
        DWORD e = GetLastError();
        std::printf("dispatcher %lu\n", static_cast<unsigned long>(e));
        log_line("dispatcher " + std::to_string(e));
        return static_cast<int>(e & 0xFF);
    }
    log_line("dispatcher returned");
    return 0;
}
