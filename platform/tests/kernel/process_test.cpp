// ctest-label: process
// Starting processes: exit codes, waits, working folder, environment, startup information,
// suspended start, termination, the program search and the errors of CreateProcess.
#include "kernel/paths.h"
#include "advapi/token.h"
#include "core/textconv.h"

#include "platform/win32.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Starts the proc_child helper through the CreateProcess calls and checks both sides: what the
// parent learns through handles and last errors, and what the child saw, which it writes to a
// report file. Most tests build a command line, pass it to start, act on the returned handles and
// finish with wait_exit, which reads the exit code and closes both handles. A report may be read
// only after wait_exit, because the child writes it while it runs. Last errors are preset to
// 0xdeadbeef so that a call that leaves them alone can be told from one that sets them.
class Process : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so no TempRoot object is shared between
    // tests.
    testsupport::TempRoot root;
    // The host form is kept beside the Windows form because symlink in ProgramSearch needs a host
    // path.
    std::string child_host = testsupport::tests_bin_dir() + "/proc_child";
    std::string child = winlayer::windows_path(child_host); // Z:\...\proc_child

    // Starts `line` (a mutable copy) and returns its PROCESS_INFORMATION, or fails the test.
    PROCESS_INFORMATION start(std::string line, DWORD flags = 0, LPVOID env = nullptr,
                              LPCSTR dir = nullptr, STARTUPINFOA* si_in = nullptr) {
        // Used only when the caller passes no startup information of its own.
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi;
        // Filling with 0xcc makes a field that CreateProcessA forgets to write show up as garbage
        // instead of a plausible zero.
        std::memset(&pi, 0xcc, sizeof pi);
        SetLastError(0xdeadbeef);
        // With no application name the program is taken from the first token of the line, which is
        // why callers put the child's path in quotes.
        BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, flags, env, dir,
                                 si_in ? si_in : &si, &pi);
        // These are EXPECT checks because the ASSERT macros need a function returning void. After
        // a failed start the caller still gets the 0xcc pattern, and its later checks fail too.
        EXPECT_TRUE(ok) << "last error " << GetLastError();
        // A successful start must leave the last error as it was.
        EXPECT_EQ(GetLastError(), 0xdeadbeefu);
        return pi;
    }

    // Ends the life of both handles, so call it once per started process and do not use
    // pi.hProcess or pi.hThread afterwards. The ids in pi stay readable. The wait is limited to 30
    // seconds so that a stuck child fails the test instead of hanging it.
    DWORD wait_exit(const PROCESS_INFORMATION& pi) {
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
        // Preset so that a failed query cannot pass for exit code 0.
        DWORD code = 0xdeadbeef;
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_TRUE(CloseHandle(pi.hThread));
        EXPECT_TRUE(CloseHandle(pi.hProcess));
        return code;
    }

    std::string report_path() const { return root.path() + "/report.txt"; }

    // Reads the child's key=value lines. A missing file gives an empty map, a line without '=' is
    // skipped, and a repeated key keeps its last value.
    std::map<std::string, std::string> read_report() const {
        std::map<std::string, std::string> out;
        std::ifstream f(report_path());
        std::string line;
        while (std::getline(f, line)) {
            // Only the first '=' splits, so a value may hold more of them: "show=0 flags=1" gives
            // the key "show" and the value "0 flags=1".
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return out;
    }
};

TEST_F(Process, ExitCodesReachTheParent) {
    // A POSIX wait status keeps only the low eight bits of an exit code, so 300 would arrive as 44
    // and 0xC0000005 as 5. The last two codes therefore prove that all 32 bits get through.
    const DWORD kCodes[] = {0, 3, 255, 300, 0xC0000005u};
    for (DWORD code : kCodes) {
        SCOPED_TRACE(code);
        PROCESS_INFORMATION pi = start("\"" + child + "\" exit " + std::to_string(code));
        EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
        // The primary thread carries the process id as its own id, as the main thread of a Linux
        // process does.
        EXPECT_EQ(pi.dwThreadId, pi.dwProcessId);
        EXPECT_EQ(wait_exit(pi), code);
    }
}

TEST_F(Process, HandlesAreWaitableTogetherAndStillActiveWhileRunning) {
    // Sleeps for a minute, far longer than the checks take, so it is still running until the test
    // terminates it.
    PROCESS_INFORMATION slow = start("\"" + child + "\" sleep 60000");
    // The second number is the exit code: this child ends at once with 5.
    PROCESS_INFORMATION quick = start("\"" + child + "\" sleep 0 5");
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(slow.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // The child that ends first sits at index 1, so the result below also proves that the index of
    // the signaled handle is reported.
    HANDLE both[2] = {slow.hProcess, quick.hProcess};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 30000), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForSingleObject(slow.hProcess, 0), WAIT_TIMEOUT);
    // The primary thread handle is signaled with its process.
    EXPECT_EQ(WaitForSingleObject(quick.hThread, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(wait_exit(quick), 5u);

    // TerminateProcess: the requested code becomes the exit code; a second call fails.
    EXPECT_TRUE(TerminateProcess(slow.hProcess, 1234));
    // Wait for the end first, so that the second TerminateProcess meets a process that is already
    // gone.
    EXPECT_EQ(WaitForSingleObject(slow.hProcess, 30000), WAIT_OBJECT_0);
    SetLastError(0xdeadbeef);
    // Asks for code 1, so the 1234 read at the end also shows that the refused call did not
    // overwrite the exit code.
    EXPECT_FALSE(TerminateProcess(slow.hProcess, 1));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(wait_exit(slow), 1234u);
}

TEST_F(Process, ChildSeesItsLineFolderEnvironmentAndDesktop) {
    // Runs of blanks, a quoted pair, backslashes before quotes and an empty argument: a line
    // rebuilt from split arguments would lose some of this, while the check below wants it back
    // byte for byte.
    std::string line = "\"" + child + "\"   report   " + report_path() +
                       "  \"two words\" tricky\\\\\"quote\\\"  \"\"";
    // One NUL ends each entry and one more ends the block. They are added as single characters
    // because a string made from a literal would stop at the first NUL inside it.
    std::string env = std::string("PROC_TEST_VAR=hello world") + '\0' + "OTHER=1" + '\0' + '\0';
    STARTUPINFOA si{};
    si.cb = sizeof si;
    char desktop[] = "WinSta0\\Default";
    char title[] = "The title";
    si.lpDesktop = desktop;
    si.lpTitle = title;
    // wShowWindow counts only when this flag is set. The flag has the value 1 and SW_HIDE is 0,
    // which gives the "0 flags=1" expected in the report.
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi =
        start(line, CREATE_NO_WINDOW | DETACHED_PROCESS, env.data(), "C:\\Windows\\Temp", &si);
    ASSERT_EQ(wait_exit(pi), 0u);
    auto r = read_report();
    // start worked on its own copy, so this is still the text that was passed in.
    EXPECT_EQ(r["cmdline"], line);
    EXPECT_EQ(r["cwd"], "C:\\Windows\\Temp");
    EXPECT_EQ(r["var"], "hello world");
    EXPECT_EQ(r["desktop"], "WinSta0\\Default");
    EXPECT_EQ(r["title"], "The title");
    EXPECT_EQ(r["show"], "0 flags=1");
}

TEST_F(Process, WideStartWithUnicodeEnvironment) {
    std::u16string line = winlayer::utf8_to_utf16("\"" + child + "\" report " + report_path());
    // CREATE_UNICODE_ENVIRONMENT announces this block as UTF-16; without that flag a block is read
    // as ANSI, as in the test above.
    std::u16string env = std::u16string(u"PROC_TEST_VAR=caf\u00e9") + u'\0' + u'\0';
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Calls CreateProcessW directly because start covers only the ANSI form.
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                               CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_CONSOLE, env.data(),
                               u"C:\\Windows", &si, &pi));
    ASSERT_EQ(wait_exit(pi), 0u);
    auto r = read_report();
    EXPECT_EQ(r["cwd"], "C:\\Windows");
    EXPECT_EQ(r["var"], "caf\xe9"); // the child reads it back as ANSI (1252)
    // lpDesktop stayed null in the zeroed startup information, and the child must see null rather
    // than an empty string.
    EXPECT_EQ(r["desktop"], "<null>");
}

TEST_F(Process, SuspendedChildRunsOnlyAfterResume) {
    PROCESS_INFORMATION pi = start("\"" + child + "\" report " + report_path(), CREATE_SUSPENDED);
    // The 200 ms give a child that was wrongly left running time to write its report, which the
    // next check would then find.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 200), WAIT_TIMEOUT);
    struct stat st;
    EXPECT_NE(stat(report_path().c_str(), &st), 0); // has not run
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // ResumeThread returns the suspend count from before the call: 1 means suspended once and now
    // running, while 0 would mean it had never been suspended.
    EXPECT_EQ(ResumeThread(pi.hThread), 1u);
    EXPECT_EQ(wait_exit(pi), 0u);
    EXPECT_EQ(stat(report_path().c_str(), &st), 0);
}

TEST_F(Process, SuspendedChildCanBeTerminated) {
    // The line asks for exit code 0 and the child is never resumed, so 77 can come only from
    // TerminateProcess.
    PROCESS_INFORMATION pi = start("\"" + child + "\" exit 0", CREATE_SUSPENDED);
    EXPECT_TRUE(TerminateProcess(pi.hProcess, 77));
    EXPECT_EQ(wait_exit(pi), 77u);
}

TEST_F(Process, ProgramSearch) {
    // A bare name: the calling program's folder (tests-bin) holds proc_child.
    EXPECT_EQ(wait_exit(start("proc_child exit 11")), 11u);
    // An application name with the command line as arguments only.
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // When an application name is given, the first token no longer selects the program. It only
    // fills the child's first argument, and the verb is read from the second.
    char args[] = "ignored-first exit 12";
    ASSERT_TRUE(CreateProcessA(child.c_str(), args, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi));
    EXPECT_EQ(wait_exit(pi), 12u);
    // An empty first token: the child still reads back the line exactly.
    std::string blank = " report " + report_path();
    // The leading blank makes the first token empty, so "report" still lands in the second place.
    // si and pi can be used again because wait_exit has closed the handles of the previous start.
    ASSERT_TRUE(CreateProcessA(child.c_str(), blank.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &si, &pi));
    EXPECT_EQ(wait_exit(pi), 0u);
    EXPECT_EQ(read_report()["cmdline"], blank);
    // A copy in C:\Windows\System32 is found from a folder that has none.
    std::string sys = root.host("C:\\Windows\\System32") + "/proc_sys.exe";
    // The link is named proc_sys.exe but the command below says only proc_sys, so the search has
    // to add the extension as well as look in the system folder.
    ASSERT_EQ(symlink(child_host.c_str(), sys.c_str()), 0);
    EXPECT_EQ(wait_exit(start("proc_sys exit 13")), 13u);
}

TEST_F(Process, StartErrors) {
    std::string text_file = root.host("C:\\Windows\\Temp") + "/notes.exe";
    { std::ofstream(text_file) << "not a program\n"; }
    // With the execute bits set, the start must be refused for the file's contents and not for its
    // permissions.
    chmod(text_file.c_str(), 0755);
    // The line is a std::string so that each case owns a buffer CreateProcessA may write to. The
    // last case names a program that exists, so its error can come only from the working folder.
    struct Case {
        std::string line;
        const char* dir;
        DWORD error;
    } cases[] = {
        {"no_such_program_here arg", nullptr, ERROR_FILE_NOT_FOUND},
        {"\"C:\\Missing Folder\\x.exe\"", nullptr, ERROR_FILE_NOT_FOUND},
        {"C:\\Windows\\Temp\\notes.exe", nullptr, ERROR_BAD_EXE_FORMAT},
        {"\"" + child + "\" exit 0", "C:\\No\\Such\\Folder", ERROR_DIRECTORY},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.line);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi;
        std::memset(&pi, 0xcc, sizeof pi);
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(CreateProcessA(nullptr, c.line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                    c.dir, &si, &pi));
        EXPECT_EQ(GetLastError(), c.error);
    }
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    SetLastError(0xdeadbeef);
    // With neither an application name nor a command line there is nothing to start.
    EXPECT_FALSE(
        CreateProcessA(nullptr, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(Process, OpenProcessBySessionAndPid) {
    PROCESS_INFORMATION pi = start("\"" + child + "\" sleep 60000");
    // This handle may query and wait but not terminate; the steps below depend on that split of
    // rights.
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, pi.dwProcessId);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetProcessId(h), pi.dwProcessId);
    DWORD session = 0xdeadbeef;
    EXPECT_TRUE(ProcessIdToSessionId(pi.dwProcessId, &session));
    // A child started without a token of its own is in session 0 here;
    // AsUserCarriesTheTokenIdentity shows the session following the token.
    EXPECT_EQ(session, 0u);
    // Without PROCESS_TERMINATE the handle cannot end the process.
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(TerminateProcess(h, 1));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    HANDLE killer = OpenProcess(PROCESS_TERMINATE, FALSE, pi.dwProcessId);
    ASSERT_NE(killer, nullptr);
    EXPECT_TRUE(TerminateProcess(killer, 9));
    // The process is ended through one handle and observed through another, which shows that both
    // refer to the same process.
    EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(h, &code));
    EXPECT_EQ(code, 9u);
    CloseHandle(killer);
    CloseHandle(h);
    DWORD pid = pi.dwProcessId;
    // Closes the last handles to the child, so the lookups that follow find the pid of a process
    // that has ended and is no longer held.
    EXPECT_EQ(wait_exit(pi), 9u);

    // A pid that is not a process of the root.
    SetLastError(0xdeadbeef);
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ProcessIdToSessionId(pid, &session));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    // The current process.
    HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, getpid());
    ASSERT_NE(self, nullptr);
    EXPECT_TRUE(GetExitCodeProcess(self, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_FAILED); // waits need SYNCHRONIZE
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(self);
    self = OpenProcess(SYNCHRONIZE, FALSE, getpid());
    ASSERT_NE(self, nullptr);
    // The process is still running, so a wait on itself with the right access times out instead of
    // failing.
    EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
    // GetCurrentProcess returns a pseudo handle, which must still resolve to the real pid.
    EXPECT_EQ(GetProcessId(GetCurrentProcess()), (DWORD)getpid());
    CloseHandle(self);
}

TEST_F(Process, BadHandles) {
    DWORD code = 0;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(GetExitCodeProcess((HANDLE)(uintptr_t)0x7ff0, &code));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(TerminateProcess(nullptr, 1));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    SetLastError(0xdeadbeef);
    // Zero is the failure result here, so the last error has to tell the reason.
    EXPECT_EQ(GetProcessId(nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), (DWORD)NORMAL_PRIORITY_CLASS);
    SetLastError(0xdeadbeef);
    // The value is not a priority class; the call after it shows that a valid class is accepted on
    // the same handle.
    EXPECT_FALSE(SetPriorityClass(GetCurrentProcess(), 0x12345));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS));
}

TEST_F(Process, AsUserCarriesTheTokenIdentity) {
    // The second argument is the session id, which both the parent and the child are expected to
    // report below.
    auto token = std::make_shared<winlayer::Token>(
        winlayer::make_logon_token("S-1-5-21-1000-2000-3000-1001", 2));
    // Puts the token straight into the handle table, so the test needs no logon call to get a
    // token handle.
    HANDLE h = winlayer::handle_insert(
        std::make_shared<winlayer::TokenHandle>(token, 0x000F01FFu)); // TOKEN_ALL_ACCESS
    std::string line = "\"" + child + "\" report " + report_path();
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessAsUserA(h, nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                     nullptr, &si, &pi));
    DWORD session = 0xdeadbeef;
    // Must come before wait_exit, while the child's process handle is still open.
    EXPECT_TRUE(ProcessIdToSessionId(pi.dwProcessId, &session));
    EXPECT_EQ(session, 2u);
    ASSERT_EQ(wait_exit(pi), 0u);
    auto r = read_report();
    // The child's own view of its session and user has to agree with what the parent was told.
    EXPECT_EQ(r["session"], "2");
    EXPECT_EQ(r["user"], "S-1-5-21-1000-2000-3000-1001");
    EXPECT_TRUE(CloseHandle(h));

    SetLastError(0xdeadbeef);
    // wait_exit has already closed pi.hThread, so the value passed as the token is a stale handle.
    EXPECT_FALSE(CreateProcessAsUserA(pi.hThread, nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                                      nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

} // namespace
