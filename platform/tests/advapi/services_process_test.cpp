// ctest-label: process
// The control manager across real processes: svc_child started by StartServiceA and by
// winroot, its states, controls through its dispatcher, session changes, failures, a killed
// service, deleting with a handle open elsewhere, a plain user.
#include "svcsupport.h"
#include "advapi/token.h"
#include "advapi/accounts.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Drives real service processes through the control manager and checks each step from two sides:
// the state and last error the manager gives, and the lines the child writes to its own log. The
// fixture opens the manager, installs services whose logs lie under a temporary root, and keeps
// their handles so that teardown can end what still runs. A start or a stop finishes in another
// process, so tests wait for a state or a log line before they read results that depend on it.
// Tests that shorten the time-outs set the environment variable before they start a service.
extern char** environ;

namespace {

using namespace svctest;

// Handles in opened belong to the fixture, which closes them in TearDown. A test that closes such
// a handle itself must take it out of the list first, as the delete test does.
class SvcProc : public ::testing::Test {
protected:
    // The standard waits for a start and a control: a loaded machine may take seconds to
    // start a service process or to run its handler. The tests of time-outs shorten them.
    void SetUp() override {
        scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm, nullptr) << GetLastError();
    }
    // Runs after a failed ASSERT as well, so a test may return early with services still up. The
    // handles are closed last because the process id is read through them, and dropping the
    // variable keeps shortened time-outs out of the next test.
    void TearDown() override {
        // Nothing a test started outlives it.
        for (SC_HANDLE h : opened) {
            SERVICE_STATUS_PROCESS st{};
            DWORD needed = 0;
            // The check for an id above 0 matters: kill with pid 0 would signal the test's own
            // process group. An entry that never started has no process to end.
            if (QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st),
                                     sizeof st, &needed) &&
                st.dwProcessId > 0 && st.dwCurrentState != SERVICE_STOPPED)
                kill(static_cast<pid_t>(st.dwProcessId), SIGKILL);
            CloseServiceHandle(h);
        }
        CloseServiceHandle(scm);
        unsetenv("WINLAYER_TEST_TIMES");
    }
    // Reports a failed install without ending the test and may return null; null is not put in the
    // list. A deps literal such as "Broken\0" carries its own zero plus the one the compiler adds,
    // which gives the double zero that ends a dependency list.
    SC_HANDLE add(const std::string& name, const std::string& options = "",
                  DWORD start = SERVICE_DEMAND_START, const char* deps = nullptr) {
        SC_HANDLE h = install(scm, name, log(name), options, start, deps);
        EXPECT_NE(h, nullptr) << name << " " << GetLastError();
        if (h)
            opened.push_back(h);
        return h;
    }
    std::string log(const std::string& name) const { return root.path() + "/" + name + ".log"; }

    testsupport::TempRoot root;
    SC_HANDLE scm = nullptr;
    std::vector<SC_HANDLE> opened;
};

TEST_F(SvcProc, StartControlsAndStopThroughTheDispatcher) {
    // The service's own stop steps wait for the gate, so that the stop control's answer is
    // the status its handler left, not a later one.
    HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, "Global\\SvcProcStopGate");
    // Manual reset, initially unset: once set it stays set, so the second run at the end of this
    // test can stop without another SetEvent.
    ASSERT_NE(gate, nullptr);
    // Calls install directly because add has no parameter for the service type; the handle must
    // then be put in opened by hand.
    SC_HANDLE h = install(scm, "GuardLike", log("GuardLike"), "--stop-gate Global\\SvcProcStopGate",
                          SERVICE_AUTO_START, "RPCSS\0",
                          SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS);
    ASSERT_NE(h, nullptr) << GetLastError();
    opened.push_back(h);
    // The configuration's strings are returned in the same buffer behind the structure, so it has
    // to be larger than the structure alone.
    std::vector<char> buf(4096);
    DWORD needed = 0;
    auto* cfg = reinterpret_cast<LPQUERY_SERVICE_CONFIGA>(buf.data());
    ASSERT_TRUE(QueryServiceConfigA(h, cfg, static_cast<DWORD>(buf.size()), &needed));
    EXPECT_EQ(cfg->dwServiceType, SERVICE_WIN32_OWN_PROCESS); // the interactive bit is dropped
    EXPECT_EQ(cfg->dwStartType, SERVICE_AUTO_START);
    EXPECT_STREQ(cfg->lpDependencies, "RPCSS");
    EXPECT_STREQ(cfg->lpServiceStartName, "LocalSystem");

    // ServiceMain gets the service name as its first argument and these after it, hence "main
    // GuardLike one two" in the log.
    const char* args[] = {"one", "two"};
    ASSERT_TRUE(StartServiceA(h, 2, args)) << GetLastError();
    // StartServiceA returns once ServiceMain runs, not at RUNNING.
    EXPECT_TRUE(wait_line(log("GuardLike"), "main GuardLike one two"));
    ASSERT_TRUE(wait_state(h, SERVICE_RUNNING));
    SERVICE_STATUS_PROCESS sp{};
    ASSERT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp),
                                     sizeof sp, &needed));
    // 0x85 is stop (0x01), shutdown (0x04) and session change (0x80).
    EXPECT_EQ(sp.dwControlsAccepted, 0x85u);
    EXPECT_GT(sp.dwProcessId, 0u);
    // Signal 0 delivers nothing; it only tests that the reported process exists.
    EXPECT_EQ(kill(static_cast<pid_t>(sp.dwProcessId), 0), 0);

    SetLastError(0);
    EXPECT_FALSE(StartServiceA(h, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

    SERVICE_STATUS st{};
    EXPECT_TRUE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    EXPECT_FALSE(ControlService(h, 200, &st)); // the handler answers 120 for what it ignores
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
    // The service accepts both controls in its mask, yet a caller of ControlService may not send
    // them. They are refused before the handler sees them: the log compared below has no line for
    // either.
    for (DWORD only_layer : {SERVICE_CONTROL_SHUTDOWN, SERVICE_CONTROL_SESSIONCHANGE}) {
        EXPECT_FALSE(ControlService(h, only_layer, &st));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }

    // The answer must be read before the gate opens. With the gate set first, the service could
    // already be STOPPED and the pending state and its wait hint would be missed.
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(st.dwWaitHint, 20000u);
    SetEvent(gate);
    ASSERT_TRUE(wait_state(h, SERVICE_STOPPED));
    // The child writes this line after it has reported STOPPED, so waiting for the state alone
    // could read the log one line short.
    ASSERT_TRUE(wait_line(log("GuardLike"), "dispatcher returned"));
    std::vector<std::string> lines = read_lines(log("GuardLike"));
    // Compares the whole log, which fixes the order of events and shows that the refused second
    // start did not run ServiceMain again.
    std::vector<std::string> expected = {"main GuardLike one two", "running",     "ctl 4 0 0 0",
                                         "ctl 200 0 0 0",          "ctl 1 0 0 0", "stopped",
                                         "dispatcher returned"};
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

    // A stopped service starts again.
    ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(wait_state(h, SERVICE_RUNNING));
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
    EXPECT_TRUE(wait_state(h, SERVICE_STOPPED));
    CloseHandle(gate);
}

// The same life cycle driven by the command line tool, with the test's own handle used to watch
// the effect from outside.
TEST_F(SvcProc, WinrootStartsStopsAndSendsSessionChanges) {
    SC_HANDLE h = add("TraySvc");
    std::string out;
    ASSERT_EQ(winroot("service start TraySvc", out), 0) << out;
    ASSERT_TRUE(wait_state(h, SERVICE_RUNNING));
    // Lower case on purpose: service names are matched without regard to case.
    ASSERT_EQ(winroot("service status traysvc", out), 0) << out;
    EXPECT_NE(out.find("state RUNNING"), std::string::npos) << out;
    ASSERT_EQ(winroot("service list", out), 0) << out;
    // The test never installed RpcSs; the list has to include the built-in services too.
    EXPECT_NE(out.find("RpcSs"), std::string::npos) << out;

    ASSERT_EQ(winroot("session logon 2 alice", out), 0) << out;
    // Read without a wait, so the command must not return before the handler has logged the event.
    // The numbers are control 14 (session change), event 5 (logon), the 8 bytes of the
    // notification structure and session 2.
    EXPECT_TRUE(has_line(log("TraySvc"), "ctl 14 5 8 2"));
    ASSERT_EQ(winroot("session disconnect 2", out), 0) << out;
    ASSERT_EQ(winroot("session connect 2", out), 0) << out;
    ASSERT_EQ(winroot("session logoff 2", out), 0) << out;
    std::vector<std::string> lines = read_lines(log("TraySvc"));
    // Leaves out the lines from the start of the service and keeps the four events: logon 5,
    // disconnect 2, connect 1, logoff 6.
    std::vector<std::string> tail(lines.end() - 4, lines.end());
    // Session 2 is the first user session: the console.
    std::vector<std::string> expected = {"ctl 14 5 8 2", "ctl 14 2 8 2", "ctl 14 1 8 2",
                                         "ctl 14 6 8 2"};
    EXPECT_EQ(tail, expected);

    ASSERT_EQ(winroot("service stop TraySvc", out), 0) << out;
    // No wait here: the stop command has to return with the service already stopped.
    EXPECT_EQ(state_of(h), SERVICE_STOPPED);
    EXPECT_NE(winroot("service start NoSuchService", out), 0);
    // 1060 is ERROR_SERVICE_DOES_NOT_EXIST; the tool passes the manager's error number on in its
    // output.
    EXPECT_NE(out.find("1060"), std::string::npos) << out;
}

// One service for each way a start can fail. Creating them all succeeds, since a missing program,
// a missing dependency or a driver type is found only when the start is tried.
TEST_F(SvcProc, StartFailures) {
    // The start limit of 1000 lies well under the 10000 that Slow is told to take, so its start
    // has to time out.
    setenv("WINLAYER_TEST_TIMES", "scm_start=1000,scm_control=400", 1);
    SC_HANDLE disabled = add("Disabled", "", SERVICE_DISABLED);
    SC_HANDLE missing_dep = add("MissingDep", "", SERVICE_DEMAND_START, "NoSuchSvc\0");
    SC_HANDLE broken =
        CreateServiceA(scm, "Broken", "Broken", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, 1, "C:\\no\\such\\program.exe", nullptr, nullptr,
                       nullptr, nullptr, nullptr);
    ASSERT_NE(broken, nullptr);
    opened.push_back(broken);
    // Starting this one makes the manager start Broken first. The caller then gets the dependency
    // error, not the ERROR_FILE_NOT_FOUND that Broken itself gives.
    SC_HANDLE on_broken = add("OnBroken", "", SERVICE_DEMAND_START, "Broken\0");
    SC_HANDLE slow = add("Slow", "--slow-start 10000");
    SC_HANDLE quits = add("Quits", "--exit-at-once");
    SC_HANDLE driver =
        CreateServiceA(scm, "FsFilter", "FsFilter", SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                       SERVICE_SYSTEM_START, 1, "system32\\drivers\\fsfilter.sys", nullptr, nullptr,
                       nullptr, nullptr, nullptr);
    ASSERT_NE(driver, nullptr);
    opened.push_back(driver);
    struct Case {
        SC_HANDLE h;
        DWORD error;
    } cases[] = {
        {disabled, ERROR_SERVICE_DISABLED},    {missing_dep, ERROR_SERVICE_DEPENDENCY_DELETED},
        {broken, ERROR_FILE_NOT_FOUND},        {on_broken, ERROR_SERVICE_DEPENDENCY_FAIL},
        {slow, ERROR_SERVICE_REQUEST_TIMEOUT}, {quits, ERROR_PROCESS_ABORTED},
        {driver, ERROR_NOT_SUPPORTED},
    };
    // Clearing the last error keeps a code left by the previous case from passing for this one.
    // The state check shows that a failed start, even a timed-out one, does not stay in
    // START_PENDING.
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(StartServiceA(c.h, 0, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error)) << "case " << (&c - cases);
        EXPECT_EQ(state_of(c.h), SERVICE_STOPPED) << "case " << (&c - cases);
    }
}

TEST_F(SvcProc, ControlFailuresAndAHungHandler) {
    setenv("WINLAYER_TEST_TIMES", "scm_control=400", 1);
    // The accepted mask decides what the manager lets through: 0x80 has neither the stop bit
    // (0x01) nor the pause bit (0x02), while 0x87 has both.
    SC_HANDLE no_stop = add("NoStop", "--accept 0x80");
    SC_HANDLE pauser = add("Pauser", "--pause-on 130 --accept 0x87");
    SC_HANDLE hangs = add("Hangs", "--hang-on 129");
    for (SC_HANDLE h : {no_stop, pauser, hangs}) {
        ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
        ASSERT_TRUE(wait_state(h, SERVICE_RUNNING));
    }
    SERVICE_STATUS st{};
    EXPECT_FALSE(ControlService(no_stop, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
    EXPECT_FALSE(ControlService(no_stop, SERVICE_CONTROL_PAUSE, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));

    // The handler answers 130 by reporting PAUSE_PENDING. Pauser's mask includes stop, so the
    // refusal that follows comes from the pending state, not from the mask.
    ASSERT_TRUE(ControlService(pauser, 130, &st)) << GetLastError();
    EXPECT_EQ(st.dwCurrentState, SERVICE_PAUSE_PENDING);
    EXPECT_FALSE(ControlService(pauser, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));

    // A handler that never returns: the control times out, and so does the next one; the
    // controller never hangs.
    EXPECT_FALSE(ControlService(hangs, 129, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
    EXPECT_FALSE(ControlService(hangs, SERVICE_CONTROL_INTERROGATE, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
    // The failed calls still fill in the status. st last served for Pauser, which was pausing, so
    // RUNNING can only have come from the calls on Hangs.
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
}

TEST_F(SvcProc, KilledServiceReadsStoppedAndStartsAgain) {
    SC_HANDLE h = add("Victim", "--crash-on 131");
    ASSERT_TRUE(StartServiceA(h, 0, nullptr));
    ASSERT_TRUE(wait_state(h, SERVICE_RUNNING));
    SERVICE_STATUS_PROCESS sp{};
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp),
                                     sizeof sp, &needed));
    // SIGKILL leaves the service no chance to report STOPPED; the manager has to notice the death
    // of the process and set the state and exit code itself.
    ASSERT_EQ(kill(static_cast<pid_t>(sp.dwProcessId), SIGKILL), 0);
    ASSERT_TRUE(wait_state(h, SERVICE_STOPPED));
    SERVICE_STATUS st{};
    state_of(h, &st);
    EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));

    // Restartable; a crash inside the handler ends the control with the process.
    ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(wait_state(h, SERVICE_RUNNING));
    // The standard time-outs apply here. The error must be the abort and not a time-out, so the
    // manager watches the process while it waits for the handler's answer.
    EXPECT_FALSE(ControlService(h, 131, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROCESS_ABORTED));
    EXPECT_TRUE(wait_state(h, SERVICE_STOPPED));
    state_of(h, &st);
    EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
}

// Started by hand and not by the manager, the dispatcher call has to fail; the child hands the
// error on as its exit status.
TEST_F(SvcProc, ConsoleStartOfTheDispatcherFails) {
    std::string prog = testsupport::tests_bin_dir() + "/svc_child";
    char* argv[] = {prog.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // An exit status keeps only the low 8 bits: 1063 is 0x427, so the child is seen to exit with
    // 0x27, which is 39.
    EXPECT_EQ(WEXITSTATUS(status), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT & 0xFF);
}

TEST_F(SvcProc, DeleteWaitsForTheLastHandleOfAnyProcess) {
    SC_HANDLE h = add("Doomed");
    // Another process holds a handle.
    std::string prog = testsupport::tests_bin_dir() + "/svc_child";
    std::string hold = "--hold", name = "Doomed";
    char* argv[] = {prog.data(), hold.data(), name.data(), nullptr};
    // in feeds the child's standard input and out carries its standard output back. Closing in[1]
    // later is the signal to let go of the handle.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep its copy of in[1]: with a writer still open it would never see the
    // end of its input, and the waitpid below would hang.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's copy of out[1] closed as well, the read below returns 0 if the child dies
    // early, instead of blocking.
    close(in[0]);
    close(out[1]);
    char buf[16] = {};
    // This read is the synchronisation point: the delete may start only once the other process has
    // its handle open.
    ASSERT_GT(read(out[0], buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "held\n");

    // The delete succeeds at once but only marks the service. Until the last handle closes,
    // deleting again, starting it and creating the same name all fail with the same error.
    ASSERT_TRUE(DeleteService(h)) << GetLastError();
    EXPECT_FALSE(DeleteService(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_FALSE(StartServiceA(h, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_EQ(install(scm, "Doomed", log("Doomed")), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    // Done before the close so that TearDown does not use the handle again; Doomed is the only
    // entry in the list.
    opened.clear();
    ASSERT_TRUE(CloseServiceHandle(h));
    HKEY k;
    const char* key = "SYSTEM\\CurrentControlSet\\Services\\Doomed";
    // The test's own handle is closed now, so the key can only still be there because of the
    // child's.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k);

    close(in[1]); // the holder closes its handle and ends
    int status = 0;
    // Waiting for the child to end makes sure its handle is gone before the key is looked up
    // again.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(out[0]);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenServiceA(scm, "Doomed", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    SC_HANDLE again = add("Doomed");
    EXPECT_NE(again, nullptr);
}

TEST_F(SvcProc, PlainUserConnectsAndQueriesOnly) {
    SC_HANDLE h = add("Guarded");
    std::string sid = winlayer::add_account("bob", false);
    ASSERT_FALSE(sid.empty());
    // Switches the identity of the whole test process, so the service has to be installed before
    // this line.
    winlayer::set_process_token(winlayer::make_logon_token(sid, 1));
    SC_HANDLE user_scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    EXPECT_NE(user_scm, nullptr);
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SC_HANDLE q = OpenServiceA(user_scm, "Guarded", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    EXPECT_NE(q, nullptr);
    EXPECT_EQ(state_of(q), SERVICE_STOPPED);
    // The casts give the values one type, which a braced list in a range loop needs.
    for (DWORD access : {DWORD(SERVICE_START), DWORD(SERVICE_STOP), DWORD(SERVICE_CHANGE_CONFIG),
                         DWORD(DELETE), DWORD(SERVICE_ALL_ACCESS)}) {
        EXPECT_EQ(OpenServiceA(user_scm, "Guarded", access), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << access;
    }
    // q was opened with the two query rights only, so a start through it is refused.
    EXPECT_FALSE(StartServiceA(q, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseServiceHandle(q);
    CloseServiceHandle(user_scm);
    // Restores the original identity before the fixture's teardown works with its own handles.
    winlayer::reset_process_token();
    EXPECT_NE(h, nullptr);
}

} // namespace
