// ctest-label: process
// GuardCli.exe against the real service in a temporary root: a user's tray client per session
// with the session's tray host, following the service through pulses, a stop, a kill and its
// return; clicks reach the alert-forms test library as tray-menu requests.
#include "guard_fixture.h"
#include "menu_request.h"
#include "update_report.h"

#include "common/registry_helpers.h"
#include "common/session_launch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>

namespace {

using namespace guardtest;

constexpr char kProtected[] = "ff00a000";
constexpr char kUnprotected[] = "ffc80000";

// A program of the root started under a user's token in a session.
class Program {
public:
    Program(const Identity& who, const std::string& line) {
        if (!who.sid.empty())
            winlayer::set_process_token(winlayer::make_logon_token(who.sid, who.session));
        std::vector<char> cmd(line.begin(), line.end());
        cmd.push_back('\0');
        STARTUPINFOA si{};
        si.cb = sizeof si;
        started_ = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                  &si, &pi_) != FALSE;
        if (!who.sid.empty())
            winlayer::reset_process_token();
    }
    ~Program() {
        if (started_) {
            if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT)
                TerminateProcess(pi_.hProcess, 9);
            CloseHandle(pi_.hProcess);
            CloseHandle(pi_.hThread);
        }
    }
    bool Started() const { return started_; }
    // The exit code, or -1 while it runs after `ms`.
    long Exit(DWORD ms) {
        if (!started_ || WaitForSingleObject(pi_.hProcess, ms) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        GetExitCodeProcess(pi_.hProcess, &code);
        return static_cast<long>(code);
    }

private:
    bool started_ = false;
    PROCESS_INFORMATION pi_{};
};

std::string Read(const std::string& hostFile) {
    std::ifstream in(hostFile);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class GuardCliTray : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("GUARDSVC_TEST_TIMES", "retry_first=100,retry_later=100", 1);
        ASSERT_EQ(env.RunProgram("/Service"), 0u);
        bob.sid = winlayer::add_account("bob", false);
        bob.session = 1;
        carol.sid = winlayer::add_account("carol", false);
        carol.session = 2;
        // Their logged-on sessions, which the control manager's session changes name.
        ASSERT_TRUE(winlayer::add_session(1, "bob"));
        ASSERT_TRUE(winlayer::add_session(2, "carol"));
        env.Copy(testsupport::tests_bin_dir() + "/testlibs/AlertForms/full/AlertForms.dll",
                 env.folder + "AlertForms.dll");
        std::ofstream(env.root.host(env.folder + "AlertForms.journal")).flush();
        winroot_ = winlayer::windows_path(testsupport::tests_bin_dir() + "/../tools/winroot");
        out = env.root.host("C:\\ProgramData\\GuardTest\\client.txt");
        std::filesystem::create_directories(std::filesystem::path(out).parent_path());
    }
    void TearDown() override {
        unsetenv("GUARDSVC_TEST_TIMES");
        // The tray hosts this root's sessions started.
        for (DWORD pid : TrayHosts(0))
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    // Tray host processes of the root (of one session, or all for 0).
    static std::vector<DWORD> TrayHosts(DWORD onlySession) {
        DWORD ids[32], count = 0;
        std::vector<DWORD> out;
        if (!QueryProcessIdsByName("wltray", ids, 32, &count))
            return out;
        for (DWORD i = 0; i < count && i < 32; ++i) {
            DWORD session = 0;
            if (!onlySession || (ProcessIdToSessionId(ids[i], &session) && session == onlySession))
                out.push_back(ids[i]);
        }
        return out;
    }

    bool StartTray(const Identity& who) {
        Program p(who, "\"" + winroot_ + "\" tray start");
        return p.Exit(20000) == 0;
    }
    std::string GuardCli() const { return "\"" + env.folder + "GuardCli.exe\""; }
    // "<window hex> <id> <w>x<h> <pixel>" lines of the session's icons.
    std::string Icons(DWORD session) const {
        return Read(env.root.path() + "/run/tray-" + std::to_string(session) + ".icons");
    }
    std::string List(DWORD session) const {
        return Read(env.root.path() + "/run/tray-" + std::to_string(session) + ".txt");
    }
    // Waits until the session shows one icon of that picture; the milliseconds it took, or -1.
    long WaitPicture(DWORD session, const char* pixel, DWORD ms = 30000) const {
        ULONGLONG start = GetTickCount64();
        while (GetTickCount64() - start < ms) {
            std::string icons = Icons(session);
            if (icons.find(std::string(" ") + pixel + "\n") != std::string::npos &&
                std::count(icons.begin(), icons.end(), '\n') == 1)
                return static_cast<long>(GetTickCount64() - start);
            Sleep(10);
        }
        return -1;
    }
    std::string Menu() const { return Read(env.root.host(env.folder + "AlertForms.journal")); }
    // Waits for the first pulse of the service's state event (watched from before the service
    // creates it: a pulse is not kept for a later wait) and its end.
    static bool WaitFirstPulse() {
        HANDLE event = nullptr;
        for (ULONGLONG start = GetTickCount64(); !event && GetTickCount64() - start < 60000;) {
            event = OpenEventA(SYNCHRONIZE, FALSE, "Global\\EventoAntivirusComunicacionEstado");
            if (!event)
                Sleep(1);
        }
        if (!event)
            return false;
        bool ended = false;
        if (WaitForSingleObject(event, 60000) == WAIT_OBJECT_0)
            for (int i = 0; i < 1000 && !ended; ++i) {
                ended = WaitForSingleObject(event, 0) == WAIT_TIMEOUT;
                if (!ended)
                    Sleep(20);
            }
        CloseHandle(event);
        return ended;
    }

    GuardRoot env;
    Identity bob, carol, alice;
    std::string winroot_, out;
};

TEST_F(GuardCliTray, FollowsTheServiceThroughStopDeathAndReturnInTwoSessions) {
    ASSERT_TRUE(StartTray(bob));
    ASSERT_TRUE(StartTray(carol));
    std::future<bool> startPulse = std::async(std::launch::async, WaitFirstPulse);
    Service svc;
    ASSERT_TRUE(svc.Start());
    ASSERT_GE(svc.WaitState(SERVICE_RUNNING, 30000), 0);

    Program one(bob, GuardCli());
    Program two(carol, GuardCli());
    ASSERT_TRUE(one.Started() && two.Started());
    ASSERT_GE(WaitPicture(1, kProtected), 0) << Icons(1);
    ASSERT_GE(WaitPicture(2, kProtected), 0) << Icons(2);
    // The tooltip names the protection and the signature date line.
    for (int i = 0; i < 250 && List(1).find("Updated: ") == std::string::npos; ++i)
        Sleep(20);
    EXPECT_NE(List(1).find(" permanent protection\\nUpdated: "), std::string::npos) << List(1);

    // Clicks: the menu at the cursor, and the default action at (0, 0).
    std::string line = List(1);
    std::string hwnd = line.substr(0, line.find(' '));
    std::string prot = Call(Identity{}, out, {"prot"});
    unsigned hr = 1, p = 0, o = 0, r = 0, n = 0;
    ASSERT_EQ(std::sscanf(prot.c_str(), "%x %u %u %u %u", &hr, &p, &o, &r, &n), 5) << prot;
    guardcli::ProtectionState ps{static_cast<BYTE>(p), static_cast<BYTE>(o), n};
    char expected[160];
    for (const char* how : {"right", "double"}) {
        Program click(bob, "\"" + winroot_ + "\" tray click " + hwnd + " 0 " + how);
        EXPECT_EQ(click.Exit(10000), 0) << how;
    }
    for (int i = 0; i < 500; ++i) {
        std::string m = Menu();
        if (std::count(m.begin(), m.end(), '\n') >= 2)
            break;
        Sleep(20);
    }
    auto menu = Lines(env.root.host(env.folder + "AlertForms.journal"));
    ASSERT_EQ(menu.size(), 2u) << Menu();
    std::snprintf(expected, sizeof expected, "size=%zu owner=%s ", sizeof(TRAY_MENU_REQUEST),
                  hwnd.c_str());
    EXPECT_EQ(menu[0].substr(0, std::strlen(expected)), expected) << menu[0];
    std::snprintf(expected, sizeof expected, " product=%u flags=%x blocked=%u",
                  static_cast<unsigned>(GetProductDword(6)),
                  static_cast<unsigned>(guardcli::MenuFlags(ps, false, false, false)), n);
    EXPECT_NE(menu[0].find(expected), std::string::npos) << menu[0];
    std::snprintf(expected, sizeof expected, "x=0 y=0 product=%u flags=%x blocked=%u",
                  static_cast<unsigned>(GetProductDword(6)),
                  static_cast<unsigned>(guardcli::MenuFlags(ps, true, false, false)), n);
    EXPECT_NE(menu[1].find(expected), std::string::npos) << menu[1];

    // The taskbar restarting brings the icon back in its state.
    std::vector<DWORD> hosts = TrayHosts(1);
    ASSERT_EQ(hosts.size(), 1u);
    HANDLE trayProcess = OpenProcess(SYNCHRONIZE, FALSE, hosts[0]);
    ASSERT_NE(trayProcess, nullptr);
    ::kill(static_cast<pid_t>(hosts[0]), SIGKILL);
    EXPECT_EQ(WaitForSingleObject(trayProcess, 20000), WAIT_OBJECT_0);
    CloseHandle(trayProcess);
    std::filesystem::remove(env.root.path() + "/run/tray-1.icons");
    ASSERT_TRUE(StartTray(bob));
    EXPECT_GE(WaitPicture(1, kProtected, 10000), 0) << Icons(1);

    // One tray client per session.
    Program again(bob, GuardCli());
    EXPECT_EQ(again.Exit(10000), 1);

    // A state change reaches both sessions, and back. The start's own pulse (once the other
    // tasks are done) makes the clients ask the service's state: it comes first.
    ASSERT_TRUE(startPulse.get());
    Identity system;
    EXPECT_EQ(Call(system, out, {"change", "2"}), "0x00000000");
    long pulse = WaitPicture(1, kUnprotected, 10000);
    EXPECT_GE(pulse, 0) << Icons(1);
    std::printf("state pulse to icon: %ld ms after the call returned\n", pulse);
    EXPECT_GE(WaitPicture(2, kUnprotected, 10000), 0) << Icons(2);
    EXPECT_EQ(Call(system, out, {"change", "1"}), "0x00000000");
    EXPECT_GE(WaitPicture(1, kProtected, 10000), 0) << Icons(1);
    EXPECT_GE(WaitPicture(2, kProtected, 10000), 0) << Icons(2);

    // Stopped: not protected, and the clients do not start it again.
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(svc.h, SERVICE_CONTROL_STOP, &st));
    ASSERT_GE(svc.WaitState(SERVICE_STOPPED, 20000), 0);
    EXPECT_GE(WaitPicture(1, kUnprotected, 15000), 0) << Icons(1);
    EXPECT_GE(WaitPicture(2, kUnprotected, 15000), 0) << Icons(2);
    Sleep(6000);
    EXPECT_EQ(svc.State(), static_cast<DWORD>(SERVICE_STOPPED));
    // Back: both reconnect.
    ASSERT_TRUE(svc.Start());
    ASSERT_GE(svc.WaitState(SERVICE_RUNNING, 30000), 0);
    EXPECT_GE(WaitPicture(1, kProtected, 30000), 0) << Icons(1);
    EXPECT_GE(WaitPicture(2, kProtected, 30000), 0) << Icons(2);

    // Killed: not protected; back again when it returns.
    DWORD pid = svc.Pid();
    ASSERT_NE(pid, 0u);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    long death = WaitPicture(1, kUnprotected, 15000);
    EXPECT_GE(death, 0) << Icons(1);
    std::printf("death to icon: %ld ms\n", death);
    EXPECT_GE(WaitPicture(2, kUnprotected, 15000), 0) << Icons(2);
    ASSERT_GE(svc.WaitState(SERVICE_STOPPED, 10000), 0);
    ASSERT_TRUE(svc.Start());
    ASSERT_GE(svc.WaitState(SERVICE_RUNNING, 30000), 0);
    EXPECT_GE(WaitPicture(1, kProtected, 30000), 0) << Icons(1);
    EXPECT_GE(WaitPicture(2, kProtected, 30000), 0) << Icons(2);
    EXPECT_EQ(one.Exit(0), -1);
    EXPECT_EQ(two.Exit(0), -1);
}

// The 7833 packets of IMBRIDGE.journal (the interface-manager client's copy of every packet
// it took, from any process of the root).
std::vector<std::string> UpdatePackets(const std::string& hostJournal) {
    std::string all = Read(hostJournal);
    std::vector<std::string> out;
    for (size_t at = 0; at + 12 <= all.size();) {
        uint16_t type = 0, size = 0;
        std::memcpy(&type, all.data() + at + 4, 2);
        std::memcpy(&size, all.data() + at + 10, 2);
        if (size < 12 || at + size > all.size())
            break;
        if (type == guardcli::kUpdatePacketType)
            out.push_back(all.substr(at, size));
        at += size;
    }
    return out;
}

// Session data reaches the service's interface manager from the tray client; an immediate
// update's result reaches the client's interface manager as a 7833 packet for each answer of
// the agent utilities.
TEST_F(GuardCliTray, SessionDataAndUpdateResultsReachTheInterfaceManager) {
    const std::string agent = "C:\\Program Files\\Corvane Agent\\";
    std::filesystem::create_directories(env.root.host(agent + "Common"));
    env.Copy(env.root.host(env.folder + "AgentLocalUtils.dll"),
             agent + "Common\\AgentLocalUtils.dll");
    RegCreateKeyIfMissingHKLM("SOFTWARE\\Qimra Security\\Corvane\\ClientSystem");
    RegWriteStringHKLM("SOFTWARE\\Qimra Security\\Corvane\\ClientSystem", "InstallPath",
                       agent.c_str());
    const std::string answers = env.root.host(agent + "AgentRegistrations.ini");
    const std::string sessions = env.root.host(env.folder + "IMBRIDGE.sessions");
    const std::string journal = env.root.host(env.folder + "IMBRIDGE.journal");

    ASSERT_TRUE(StartTray(bob));
    Service svc;
    ASSERT_TRUE(svc.Start());
    ASSERT_GE(svc.WaitState(SERVICE_RUNNING, 30000), 0);
    Program one(bob, GuardCli());
    ASSERT_TRUE(one.Started());
    ASSERT_GE(WaitPicture(1, kProtected), 0) << Icons(1);
    auto waitLines = [&](size_t n) {
        for (int i = 0; i < 1000 && Lines(sessions).size() < n; ++i)
            Sleep(20);
        return Lines(sessions);
    };
    EXPECT_EQ(waitLines(1), std::vector<std::string>{"new 1|bob|0"});
    // The session reconnecting tells the interface manager again from the service's table.
    for (const char* op : {"disconnect", "connect"}) {
        Program session(Identity{}, "\"" + winroot_ + "\" session " + op + " 1");
        EXPECT_EQ(session.Exit(30000), 0) << op;
    }
    EXPECT_EQ(waitLines(2), (std::vector<std::string>{"new 1|bob|0", "new 1|bob|0"}));

    std::string line = List(1);
    const std::string hwnd = line.substr(0, line.find(' '));
    struct Case {
        const char* answers; // section UpdateNow
        guardcli::UpdateOutcome expected;
    } cases[] = {
        {"result=0\nfirst=3\nsecond=4\n", {100, 3, 4}},
        {"result=1804\nfirst=0\nsecond=6\n", {100, 0, 6}},
        {"result=1804\nfirst=5\nsecond=0\n", {100, 5, 0}},
        {"result=1804\nfirst=0\nsecond=0\n", {7, 0, 0}},
        {"result=1805\n", {10, 0, 0}},
        {"result=1806\n", {4, 0, 0}},
        {"result=1807\n", {5, 0, 0}},
        {"result=1808\n", guardcli::MapUpdateResult(1808, 0, 0)},
        // Not available through the extended call: the plain one decides.
        {"result=1779\nfirst=8\nplain=0\n", {100, 0, 0}},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers);
        std::ofstream(answers) << "[UpdateNow]\n" << c.answers;
        Program post(bob,
                     "\"" + winlayer::windows_path(testsupport::tests_bin_dir() + "/guard_client") +
                         "\" \"" + out + "\" post " + hwnd + " " + std::to_string(WM_USER + 6));
        ASSERT_EQ(post.Exit(10000), 0);
        std::vector<std::string> packets;
        for (int i = 0; i < 1500 && packets.size() <= seen; ++i) {
            Sleep(20);
            packets = UpdatePackets(journal);
        }
        ASSERT_EQ(packets.size(), seen + 1);
        const std::string& got = packets[seen++];
        ASSERT_EQ(got.size(), guardcli::kUpdatePacketSize);
        FILETIME when{};
        std::memcpy(&when.dwLowDateTime, got.data() + 76, 4);
        std::memcpy(&when.dwHighDateTime, got.data() + 80, 4);
        std::vector<uint8_t> expected = guardcli::BuildUpdatePacket(1, when, c.expected);
        EXPECT_EQ(got, std::string(expected.begin(), expected.end()));
        // Back to the service's state before the next request.
        ASSERT_GE(WaitPicture(1, kProtected, 15000), 0) << Icons(1);
    }
    std::string calls = Read(env.root.host(agent + "AgentCalls.log"));
    EXPECT_NE(calls.find("VQ_UpdateNow|"), std::string::npos) << calls;
}

} // namespace
