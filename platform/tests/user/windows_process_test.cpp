// ctest-label: process
// Windows across real processes: win_child found by class and title, posted and sent
// messages, WM_COPYDATA, a hung and a killed receiver, sessions and broadcasts, registered
// messages, and the order of the session-end round of winroot shutdown.
#include "svcsupport.h"
#include "advapi/accounts.h"
#include "advapi/token.h"

#include <chrono>
#include <cstring>
#include <sstream>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; the constructor below copies the variables from
// it.
extern char** environ;

namespace {

using namespace svctest;

// win_child with its "ready" line read; killed at the end.
class WinChild {
public:
    // Starts win_child with its standard output on a pipe and blocks until the "ready" line or the
    // end of the output. On failure `hwnd` stays null, which the tests check before they use the
    // child. A `session` of 0 or more places the child in that session; -1 passes the environment
    // on unchanged.
    WinChild(const std::string& log, const std::string& cls, const std::string& title,
             std::vector<std::string> extra = {}, int session = -1) {
        std::string prog = testsupport::tests_bin_dir() + "/win_child";
        std::vector<std::string> args = {prog, log, cls, title};
        args.insert(args.end(), extra.begin(), extra.end());
        // The pointers refer into the strings of `args`, so they are collected only once that
        // vector is complete; a later push_back could move the strings. The same holds for `env`
        // and `envp`.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        // For a chosen session, the inherited token and session id are left out so that they do
        // not compete with the one added below. The compared lengths, 15 and 20, include the '='.
        for (char** e = environ; *e; ++e)
            if (session < 0 || (std::strncmp(*e, "WINLAYER_TOKEN=", 15) != 0 &&
                                std::strncmp(*e, "WINLAYER_SESSION_ID=", 20) != 0))
                env.emplace_back(*e);
        if (session >= 0)
            env.push_back("WINLAYER_SESSION_ID=" + std::to_string(session));
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child writes to the pipe as its standard output and does not need the reading end.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent's copy of the writing end must go: while it is open, a child that dies before
        // "ready" would never give end of file and the read below would block for good.
        close(fds[1]);
        FILE* out = fdopen(fds[0], "r");
        unsigned long h = 0, plain = 0, secret = 0;
        unsigned id = 0;
        // Two values are enough, since the two edit handles are there only with --edits. Without
        // them both stay 0 and become null handles.
        if (out && std::fscanf(out, "ready %lx %u %lx %lx", &h, &id, &plain, &secret) >= 2) {
            hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(h));
            registered = id;
            plain_edit = reinterpret_cast<HWND>(static_cast<uintptr_t>(plain));
            password_edit = reinterpret_cast<HWND>(static_cast<uintptr_t>(secret));
        }
        if (out)
            std::fclose(out);
    }
    ~WinChild() { kill_now(); }
    // May be called more than once, because the pid is reset to -1 and the destructor calls it
    // again. The test for a positive pid also keeps kill() from ever getting -1, which addresses
    // every process it may signal. waitpid() reaps the child, so its pid is free again afterwards.
    void kill_now() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    pid_t pid() const { return pid_; }
    HWND hwnd = nullptr;
    UINT registered = 0;
    HWND plain_edit = nullptr, password_edit = nullptr; // --edits

private:
    pid_t pid_ = -1;
};

class WinProc : public ::testing::Test {
protected:
    // Set before a test starts its children, which inherit it. The shortened times keep the hang
    // and shutdown tests quick.
    void SetUp() override { setenv("WINLAYER_TEST_TIMES", "msg_hung=300,end_session=2000", 1); }
    void TearDown() override { unsetenv("WINLAYER_TEST_TIMES"); }
    std::string log(const std::string& n) const { return root.path() + "/" + n + ".log"; }
    testsupport::TempRoot root;
};

TEST_F(WinProc, PasswordEditTextStaysInItsProcess) {
    // Another process reads a plain edit's text both ways, a password edit's neither way.
    WinChild child(log("edits"), "EditHolder", "holder", {"--edits", "clave secreta"});
    ASSERT_NE(child.password_edit, nullptr);
    const auto by_table = [](HWND h) {
        // Starts as "?", so an empty result shows that the call wrote an empty string and did not
        // just leave the buffer alone.
        char buf[64] = "?";
        GetWindowTextA(h, buf, sizeof buf);
        return std::string(buf);
    };
    const auto by_message = [](HWND h) {
        char buf[64] = "?";
        const LRESULT n = SendMessageA(h, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf));
        return std::make_pair(n, std::string(buf));
    };
    EXPECT_EQ(by_table(child.plain_edit), "clave secreta");
    // The count leaves out the terminator: "clave secreta" has 13 characters.
    EXPECT_EQ(by_message(child.plain_edit),
              std::make_pair(LRESULT{13}, std::string("clave secreta")));
    EXPECT_EQ(SendMessageA(child.plain_edit, WM_GETTEXTLENGTH, 0, 0), 13);
    EXPECT_EQ(by_table(child.password_edit), "");
    EXPECT_EQ(by_message(child.password_edit), std::make_pair(LRESULT{0}, std::string()));
    // The length is withheld as well as the text, while the password character is still answered.
    EXPECT_EQ(SendMessageA(child.password_edit, WM_GETTEXTLENGTH, 0, 0), 0);
    EXPECT_EQ(SendMessageA(child.password_edit, EM_GETPASSWORDCHAR, 0, 0), '*');
    // Setting a text from outside still works; reading it back still does not.
    const char other[] = "otra";
    EXPECT_TRUE(SendMessageA(child.password_edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(other)));
    EXPECT_EQ(by_message(child.password_edit).second, "");
}

TEST_F(WinProc, FoundByClassAndTitleAndMessagedAcrossProcesses) {
    WinChild child(log("a"), "ClaseVentanaLayerSetup", "LayerSetup");
    ASSERT_NE(child.hwnd, nullptr);
    // Class and title are both given in another case than the window's own, so the search has to
    // ignore case.
    HWND found = FindWindowA("claseventanalayersetup", "LAYERSETUP");
    EXPECT_EQ(found, child.hwnd);
    EXPECT_EQ(FindWindowA("ClaseVentanaLayerSetup", nullptr), child.hwnd);
    EXPECT_EQ(FindWindowA("NoSuchClass", nullptr), nullptr);
    DWORD pid = 0;
    EXPECT_NE(GetWindowThreadProcessId(found, &pid), 0u);
    EXPECT_EQ(pid, static_cast<DWORD>(child.pid()));
    char cls[64];
    EXPECT_EQ(GetClassNameA(found, cls, sizeof cls), 22);
    EXPECT_STREQ(cls, "ClaseVentanaLayerSetup");
    // The handle's value must fit in 32 bits.
    EXPECT_LT(reinterpret_cast<uintptr_t>(found), 0x100000000ull);

    // 1025 is WM_USER + 1, or 0x401; the child logs message numbers in hex, hence "msg 401" below.
    ASSERT_TRUE(PostMessageA(found, 1025, 7, 9));
    // The child's answer joins the two parameters as digits: 3 and 4 give 34, as 1 and 2 give 12
    // in the next test.
    EXPECT_EQ(SendMessageA(found, WM_USER + 2, 3, 4), 34);
    const char text[] = "Excepcion en EscribirDatos";
    // The size leaves out the terminator, so 26 bytes are sent.
    COPYDATASTRUCT cds{5, static_cast<DWORD>(sizeof text - 1), const_cast<char*>(text)};
    EXPECT_EQ(SendMessageA(found, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)), 1);
    char title[64] = {};
    EXPECT_EQ(SendMessageA(found, WM_GETTEXT, sizeof title, reinterpret_cast<LPARAM>(title)), 10);
    EXPECT_STREQ(title, "LayerSetup");
    EXPECT_TRUE(wait_line(log("a"), "copydata 5 Excepcion en EscribirDatos"));
    // A sent message may overtake a posted one (as on Windows), so the posted one may still be
    // in the queue when the sent ones are done; each arrives once.
    EXPECT_TRUE(wait_line(log("a"), "msg 401 7 9 LayerSetup"));
    std::vector<std::string> lines = read_lines(log("a"));
    // The three lines are the posted 401, the sent 402 and the copied data; reading the title adds
    // none.
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_TRUE(has_line(log("a"), "msg 402 3 4 LayerSetup"));

    // What only the owner may do, and pointers that cannot be posted.
    EXPECT_FALSE(PostMessageA(found, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MESSAGE_SYNC_ONLY));
    // A window procedure is an address in the owner's process, so it may not be set from another
    // one. GWLP_USERDATA is a plain number and may be; its setter returns the previous value, 0.
    EXPECT_EQ(SetWindowLongPtrA(found, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcA)),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(DestroyWindow(found));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(SetWindowLongPtrA(found, GWLP_USERDATA, 0x5A5A), 0);
    EXPECT_EQ(GetWindowLongPtrA(found, GWLP_USERDATA), 0x5A5A);

    // A killed receiver: gone at once, nothing waits.
    child.kill_now();
    EXPECT_FALSE(IsWindow(found));
    DWORD_PTR result = 0;
    // The error must be the invalid handle and not ERROR_TIMEOUT: the call may not sit out its
    // 1000 ms for a window that is gone.
    EXPECT_EQ(SendMessageTimeoutA(found, WM_USER + 2, 1, 1, SMTO_NORMAL, 1000, &result), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(PostMessageA(found, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(FindWindowA("ClaseVentanaLayerSetup", nullptr), nullptr);
}

TEST_F(WinProc, HungReceiverTimesOut) {
    WinChild child(log("h"), "HungClass", "Hung");
    ASSERT_NE(child.hwnd, nullptr);
    DWORD_PTR result = 0;
    // A first call while the child still pumps shows that SMTO_ABORTIFHUNG does not abort for a
    // healthy receiver.
    ASSERT_NE(SendMessageTimeoutA(child.hwnd, WM_USER + 2, 1, 2, SMTO_ABORTIFHUNG, 2000, &result),
              0);
    EXPECT_EQ(result, 12u);
    ASSERT_TRUE(PostMessageA(child.hwnd, WM_USER + 50, 0, 0)); // it stops pumping
    // 0x432 is WM_USER + 50. Waiting for the line makes sure the child has taken the message and
    // stopped before the timing starts.
    ASSERT_TRUE(wait_line(log("h"), "msg 432 0 0 Hung"));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SendMessageTimeoutA(child.hwnd, WM_USER + 2, 1, 2, SMTO_NORMAL, 300, &result), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    Sleep(400); // past the hang guard's threshold (shortened for the test)
    // The limit here is 20 s but the check below allows 10 s in all, so the call passes only if it
    // gives up early because the receiver counts as hung.
    EXPECT_EQ(SendMessageTimeoutA(child.hwnd, WM_USER + 2, 1, 2, SMTO_ABORTIFHUNG, 20000, &result),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_TRUE(IsWindow(child.hwnd));
}

TEST_F(WinProc, SessionsScopeFindingAndBroadcasts) {
    // The account and both sessions have to exist before the children are started in them.
    std::string sid = winlayer::add_account("alice", false);
    winlayer::add_session(1, "alice");
    winlayer::add_session(2, "alice");
    WinChild mine(log("s1"), "TFormConfigFW", "Config", {"--message-only", "--notify"}, 1);
    WinChild other(log("s2"), "TFormConfigFW", "Config", {}, 2);
    ASSERT_NE(mine.hwnd, nullptr);
    ASSERT_NE(other.hwnd, nullptr);
    // The same name has one id in every process.
    UINT id = RegisterWindowMessageA("winlayertestbroadcast");
    // Registered message numbers start at 0xC000.
    EXPECT_GE(id, 0xC000u);
    EXPECT_EQ(mine.registered, id);
    EXPECT_EQ(other.registered, id);
    // Clipboard formats and messages share one table of names, and case does not matter: the name
    // differs only in its capitals yet gives the same id.
    EXPECT_EQ(RegisterClipboardFormatA("WinLayerTestBroadcast"), id);

    // From session 0 a user's windows are out of sight.
    EXPECT_EQ(FindWindowA("TFormConfigFW", nullptr), nullptr);
    // From here the test acts as alice in session 1. Both children use the same class and title,
    // so only the session decides which one is found.
    winlayer::set_process_token(winlayer::make_logon_token(sid, 1));
    EXPECT_EQ(FindWindowA("TFormConfigFW", nullptr), mine.hwnd);
    // A message-only window is found only when HWND_MESSAGE is given as the parent; the search
    // just above passes over it.
    HWND mo = FindWindowExA(HWND_MESSAGE, nullptr, "TFormConfigFW", nullptr);
    EXPECT_NE(mo, nullptr);
    EXPECT_NE(mo, mine.hwnd);
    ASSERT_TRUE(PostMessageA(HWND_BROADCAST, id, 5, 6));
    // The token is dropped again so that the rest of the test runs as it began.
    winlayer::reset_process_token();
    EXPECT_TRUE(wait_line(
        log("s1"), "msg " + [&] {
            char b[16];
            std::snprintf(b, sizeof b, "%x", id);
            return std::string(b);
        }() + " 5 6 Config"));
    std::string out;
    ASSERT_EQ(winroot("session logon 1 alice", out), 0) << out;
    // 0x2b1 is WM_WTSSESSION_CHANGE, with 5 for a logon and the session number 1 as its
    // parameters.
    EXPECT_TRUE(wait_line(log("s1"), "msg 2b1 5 1 Config"));
    // Leaves time for a stray message to reach a log before the checks that none did.
    Sleep(100);
    // Not the other session, not the message-only window.
    EXPECT_TRUE(read_lines(log("s2")).empty());
    EXPECT_EQ(read_lines(log("s1")).size(), 2u);
}

TEST_F(WinProc, ShutdownRoundInLevelOrderThenServices) {
    // Replaces the value from SetUp to add a limit for the service control. It comes before the
    // children and the service are started.
    setenv("WINLAYER_TEST_TIMES", "msg_hung=300,end_session=2000,scm_control=1000", 1);
    // Started first but given a level below the default 0x280. Higher levels are asked first, so
    // FirstClass leading the output cannot come from the order of creation.
    WinChild late(log("late"), "LateClass", "Late", {"--level", "0x100"});
    WinChild first(log("first"), "FirstClass", "First");
    ASSERT_NE(late.hwnd, nullptr);
    ASSERT_NE(first.hwnd, nullptr);
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE svc = install(scm, "GuardSvc", log("svc"));
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(StartServiceA(svc, 0, nullptr));
    ASSERT_TRUE(wait_state(svc, SERVICE_RUNNING));
    std::string out;
    ASSERT_EQ(winroot("shutdown", out), 0) << out;
    // Lines "query|end <hwnd> <class> <answer>", then the services' "shutdown <name> <result>".
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string verb, a, b, c;
    // "query 5a FirstClass 1" becomes "query FirstClass 1": the handle changes from run to run, so
    // it is read and dropped. A "shutdown" line has just three words, so the fourth is read only
    // for the other two verbs.
    while (in >> verb >> a >> b) {
        if (verb == "query" || verb == "end") {
            in >> c;
            lines.push_back(verb + " " + b + " " + c);
        } else {
            lines.push_back(verb + " " + a + " " + b);
        }
    }
    // Every window is asked before any is told that the session ends, and the services come after
    // all the windows.
    std::vector<std::string> expected = {"query FirstClass 1", "query LateClass 1",
                                         "end FirstClass 0", "end LateClass 0",
                                         "shutdown GuardSvc 0"};
    EXPECT_EQ(lines, expected) << out;
    EXPECT_TRUE(wait_state(svc, SERVICE_STOPPED));
    // Control code 5 is SERVICE_CONTROL_SHUTDOWN.
    EXPECT_TRUE(has_line(log("svc"), "ctl 5 0 0 0"));
    // The log is in hex: 0x11 is WM_QUERYENDSESSION and 0x16 is WM_ENDSESSION, whose wParam 1 says
    // that the session really is ending.
    EXPECT_TRUE(has_line(log("first"), "msg 11 0 0 First"));
    EXPECT_TRUE(has_line(log("late"), "msg 16 1 0 Late"));
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
}

// Default handling only; the test reads the tray's messages from the queue itself.
LRESULT CALLBACK client_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    return DefWindowProcA(h, msg, w, l);
}

TEST_F(WinProc, TrayHostTakesIconsAndClicksReachTheOwner) {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = client_proc;
    wc.lpszClassName = "TrayClientClass";
    RegisterClassExA(&wc);
    HWND mine = CreateWindowExA(0, "TrayClientClass", "client", WS_POPUP, 0, 0, 0, 0, nullptr,
                                nullptr, nullptr, nullptr);
    ASSERT_NE(mine, nullptr);
    NOTIFYICONDATAA nid{};
    // The size tells the host which layout of the structure is meant; this is an older and shorter
    // one than the sizeof used for the delete below.
    nid.cbSize = NOTIFYICONDATAA_V2_SIZE32;
    nid.hWnd = mine;
    nid.uID = 3;
    nid.uFlags = NIF_MESSAGE | NIF_TIP | NIF_ICON;
    nid.uCallbackMessage = WM_USER + 8;
    std::strcpy(nid.szTip, "Qimra Shield");
    EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &nid)); // no host yet

    std::string out;
    ASSERT_EQ(winroot("tray start", out), 0) << out;
    HWND tray = FindWindowA("Shell_TrayWnd", nullptr);
    ASSERT_NE(tray, nullptr);
    // Goes down the taskbar's windows level by level to the toolbar that holds the icons, whose
    // button count then mirrors the number of icons.
    HWND toolbar =
        FindWindowExA(FindWindowExA(FindWindowExA(tray, nullptr, "TrayNotifyWnd", nullptr), nullptr,
                                    "SysPager", nullptr),
                      nullptr, "ToolbarWindow32", nullptr);
    ASSERT_NE(toolbar, nullptr);
    EXPECT_EQ(SendMessageA(toolbar, TB_BUTTONCOUNT, 0, 0), 0);
    ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &nid));
    EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &nid)); // one (window, id) once
    nid.uVersion = 7;                               // acts as 0
    EXPECT_TRUE(Shell_NotifyIconA(NIM_SETVERSION, &nid));
    // A size that matches no known layout is refused, and the icon added before stays, as the
    // count of 1 shows.
    nid.cbSize = 77;
    EXPECT_FALSE(Shell_NotifyIconA(NIM_MODIFY, &nid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(SendMessageA(toolbar, TB_BUTTONCOUNT, 0, 0), 1);
    ASSERT_EQ(winroot("tray list", out), 0) << out;
    char h[16];
    std::snprintf(h, sizeof h, "%lx",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(mine)));
    // The fields are the window, the icon's id, the callback message (WM_USER + 8 = 1032), the
    // version in effect (0, although 7 was asked for) and the tip.
    EXPECT_EQ(out, std::string(h) + " 3 1032 0 Qimra Shield\n");
    ASSERT_EQ(winroot(std::string("tray click ") + h + " 3 right", out), 0) << out;
    MSG m{};
    // The starting host told the session's windows first.
    ASSERT_TRUE(PeekMessageA(&m, mine, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, RegisterWindowMessageA("TaskbarCreated"));
    // PeekMessageA does not wait, so the click must already be in the queue when the winroot
    // command has returned.
    ASSERT_TRUE(PeekMessageA(&m, mine, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_USER + 8);
    EXPECT_EQ(m.wParam, 3u);
    // 517 is 0x205, WM_RBUTTONUP; the callback passes the icon's id in wParam and the mouse
    // message in lParam.
    EXPECT_EQ(m.lParam, 517);
    // Puts back a valid size after the 77 above, which would have the delete refused.
    nid.cbSize = sizeof nid;
    EXPECT_TRUE(Shell_NotifyIconA(NIM_DELETE, &nid));
    EXPECT_FALSE(Shell_NotifyIconA(NIM_DELETE, &nid));

    DWORD pid = 0;
    GetWindowThreadProcessId(tray, &pid);
    // Must hold before the kill, since pid 0 would stand for the test's own process group.
    ASSERT_GT(pid, 0u);
    kill(static_cast<pid_t>(pid), SIGKILL);
    for (int i = 0; i < 200 && IsWindow(tray); ++i)
        Sleep(10);
    EXPECT_FALSE(IsWindow(tray));
    DestroyWindow(mine);
}

} // namespace
