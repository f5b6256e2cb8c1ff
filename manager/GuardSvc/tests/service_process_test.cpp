// ctest-label: process
// GuardSvc.exe registered with /Service and started through the layer's control manager in a
// temporary root; clients in other processes call IComunicacion under several identities.
#include "guard_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace guardtest;

class GuardService : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("GUARDSVC_TEST_TIMES", "retry_first=100,retry_later=100", 1);
        ASSERT_EQ(env.RunProgram("/Service"), 0u);
        alice.sid = winlayer::add_account("alice", true);
        alice.session = 2;
        bob.sid = winlayer::add_account("bob", false);
        bob.session = 2;
        out = env.root.host("C:\\ProgramData\\GuardTest\\client.txt");
        std::filesystem::create_directories(std::filesystem::path(out).parent_path());
    }
    void TearDown() override { unsetenv("GUARDSVC_TEST_TIMES"); }

    std::string Recorded() {
        auto l = Lines(env.root.host("C:\\ProgramData\\GuardTest\\recorder.log"));
        return l.empty() ? "" : l.back();
    }
    // Waits until the recorder has written `count` lines.
    bool RecorderLines(size_t count) {
        for (int i = 0; i < 500; ++i) {
            if (Lines(env.root.host("C:\\ProgramData\\GuardTest\\recorder.log")).size() >= count)
                return true;
            Sleep(20);
        }
        return false;
    }

    GuardRoot env;
    Identity system, alice, bob;
    std::string out;
};

TEST_F(GuardService, StartsServesEveryMethodAndStopsWithinItsHint) {
    Service svc;
    ASSERT_TRUE(svc.Start()) << GetLastError();
    ASSERT_GE(svc.WaitState(SERVICE_RUNNING, 30000), 0);

    // The state after loading; the language of the product key.
    std::string state = Call(bob, out, {"state"});
    EXPECT_TRUE(state == "0x00000000 1 1" || state == "0x00000000 2 1") << state;
    // Files, firewall and behavioural protection installed; Reservado always 0.
    std::string prot = Call(bob, out, {"prot"});
    unsigned hr = 1, a = 0, b = 0, r = 9, n = 9;
    ASSERT_EQ(std::sscanf(prot.c_str(), "%x %u %u %u %u", &hr, &a, &b, &r, &n), 5) << prot;
    EXPECT_EQ(hr, 0u);
    EXPECT_EQ(a & 0xB, 0xBu) << prot;
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(Call(bob, out, {"spam"}).substr(0, 12), "0x00000000 1");

    // The residents were opened and configured in the resident-protection library: the file
    // protection (kind 0) and the interface manager (kind 18) among them.
    std::string journal = env.Journal();
    EXPECT_NE(journal.find("KltRes_OpenEx - 0 "), std::string::npos);
    EXPECT_NE(journal.find("KltRes_OpenEx - 12 "), std::string::npos);
    EXPECT_NE(journal.find("KltRes_ActivateResident 9 "), std::string::npos);

    // A reload of the file protection applies its settings again.
    size_t before = env.Journal().size();
    EXPECT_EQ(Call(bob, out, {"reload", "0x1"}), "0x00000000");
    bool applied = false;
    for (int i = 0; i < 200 && !applied; ++i) {
        applied =
            env.Journal().substr(before).find("KltRes_SetExtensionsToScan 9 ") != std::string::npos;
        if (!applied)
            Sleep(25);
    }
    EXPECT_TRUE(applied);

    // Session data from the caller's token.
    EXPECT_EQ(Call(bob, out, {"session", "mallory", "1", "7"}), "0x00000000");

    // A sink of one client hears another client's state change.
    std::string sinkOut = env.root.host("C:\\ProgramData\\GuardTest\\sink.txt");
    Client sink(bob, sinkOut, {"advise", "6000"});
    bool ready = false;
    for (int i = 0; i < 500 && !ready; ++i) {
        auto l = Lines(sinkOut);
        ready = !l.empty() && l[0] == "ready";
        if (!ready)
            Sleep(20);
    }
    ASSERT_TRUE(ready);
    EXPECT_EQ(Call(alice, out, {"change", "2"}), "0x00000000");
    ASSERT_TRUE(sink.Wait(15000));
    auto sinkLines = Lines(sinkOut);
    ASSERT_EQ(sinkLines.size(), 2u);
    EXPECT_EQ(sinkLines[1], "event 1 2");

    // Both launch forms start the trusted task program as LocalSystem, in session 0 and in
    // session 2, with the install folder as current folder.
    std::string scanTasks = env.folder + "ScanTasks.exe";
    EXPECT_EQ(Call(alice, out, {"launch", "1", scanTasks, "/Reiniciar", "0"}), "0x00000000 1");
    ASSERT_TRUE(RecorderLines(1));
    std::string folderNoSlash = env.folder.substr(0, env.folder.size() - 1);
    EXPECT_EQ(Recorded(), "args=/Reiniciar|session=0|user=S-1-5-18|cwd=" + folderNoSlash);
    EXPECT_EQ(Call(alice, out, {"launch", "2", scanTasks, "/Reiniciar", "2"}), "0x00000000 1");
    ASSERT_TRUE(RecorderLines(2));
    EXPECT_EQ(Recorded(), "args=/Reiniciar|session=2|user=S-1-5-18|cwd=" + folderNoSlash);

    // The repair program with its argument.
    EXPECT_EQ(Call(bob, out, {"repair"}), "0x00000000 1");
    ASSERT_TRUE(RecorderLines(3));
    EXPECT_EQ(Recorded().substr(0, 16), "args=RprOtlkCmp|");

    // Stop: STOPPED within the 20 s hint.
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(svc.h, SERVICE_CONTROL_STOP, &st));
    EXPECT_GE(svc.WaitState(SERVICE_STOPPED, 20000), 0);
}

TEST_F(GuardService, CallersAreCheckedPerMethod) {
    Service svc;
    ASSERT_TRUE(svc.Start());
    ASSERT_GE(svc.WaitState(SERVICE_RUNNING, 30000), 0);
    const std::string denied = "0x80070005";
    std::string scanTasks = env.folder + "ScanTasks.exe";
    struct Case {
        const Identity* who;
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {&bob, {"modules", "0", "0"}, denied},
        {&alice, {"modules", "0", "0"}, "0x00000000"},
        {&system, {"modules", "0", "0"}, "0x00000000"},
        {&bob, {"change", "1"}, denied},
        {&system, {"change", "1"}, "0x00000000"},
        {&bob, {"lang"}, "0x00000000"},
        // A restart request only from an administrator; no other program; no foreign session.
        {&bob, {"launch", "1", scanTasks, "/Reiniciar", "0"}, "0x00000000 0"},
        {&alice, {"launch", "1", env.folder + "Untrusted.exe", "", "0"}, "0x00000000 0"},
        {&alice, {"launch", "2", scanTasks, "/Reiniciar", "5"}, "0x00000000 0"},
        {&alice, {"launch", "2", scanTasks, "/Reiniciar /Other", "0"}, "0x00000000 0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Call(*c.who, out, c.args), c.expected) << c.args[0] << " " << c.who->sid;
}

TEST_F(GuardService, AKilledClientLeavesNoSinkAndTheOthersAreServed) {
    Service svc;
    ASSERT_TRUE(svc.Start());
    ASSERT_GE(svc.WaitState(SERVICE_RUNNING, 30000), 0);
    std::string sinkOut = env.root.host("C:\\ProgramData\\GuardTest\\sink.txt");
    {
        Client doomed(bob, sinkOut, {"advise", "60000"});
        bool ready = false;
        for (int i = 0; i < 500 && !ready; ++i) {
            auto l = Lines(sinkOut);
            ready = !l.empty() && l[0] == "ready";
            if (!ready)
                Sleep(20);
        }
        ASSERT_TRUE(ready);
        doomed.Kill();
        ASSERT_TRUE(doomed.Wait(5000));
    }
    // The dead client's object and sink go with it: a broadcast reaches nobody and succeeds.
    std::string r;
    for (int i = 0; i < 50; ++i) {
        r = Call(alice, out, {"change", "2"});
        if (r == "0x00000000")
            break;
        Sleep(100);
    }
    EXPECT_EQ(r, "0x00000000");
    EXPECT_EQ(Call(bob, out, {"spam"}).substr(0, 10), "0x00000000");
}

TEST_F(GuardService, AKilledServiceFailsPendingAndLaterCalls) {
    Service svc;
    ASSERT_TRUE(svc.Start());
    ASSERT_GE(svc.WaitState(SERVICE_RUNNING, 30000), 0);
    // A sink held across the kill, and an object whose next call comes after it.
    std::string sinkOut = env.root.host("C:\\ProgramData\\GuardTest\\sink.txt");
    std::string twiceOut = env.root.host("C:\\ProgramData\\GuardTest\\twice.txt");
    Client pending(bob, sinkOut, {"advise", "3000"});
    Client later(bob, twiceOut, {"twice", "3000"});
    for (int i = 0; i < 500 && Lines(twiceOut).empty(); ++i)
        Sleep(20);
    ASSERT_EQ(Lines(twiceOut), std::vector<std::string>{"first 0x00000000"});
    DWORD pid = svc.Pid();
    ASSERT_NE(pid, 0u);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(pending.Wait(15000));
    ASSERT_TRUE(later.Wait(15000));
    auto lines = Lines(twiceOut);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "second 0x800706BA"); // the server is gone
    // A new object starts the service again through the control manager.
    EXPECT_EQ(Call(bob, out, {"spam"}, 30000).substr(0, 10), "0x00000000");
    EXPECT_NE(svc.Pid(), pid);
}

} // namespace

namespace {

using namespace guardtest;

class GuardOnDemand : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(env.RunProgram("/Service"), 0u);
        out = env.root.host("C:\\ProgramData\\GuardTest\\client.txt");
        std::filesystem::create_directories(std::filesystem::path(out).parent_path());
    }
    GuardRoot env;
    Identity system;
    std::string out;
};

TEST_F(GuardOnDemand, AClientStartsTheServiceThroughTheControlManager) {
    Service svc;
    ASSERT_EQ(svc.State(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(Call(system, out, {"spam"}).substr(0, 10), "0x00000000");
    EXPECT_EQ(svc.State(), static_cast<DWORD>(SERVICE_RUNNING));
    // One service process: a second client reaches the same one.
    DWORD pid = svc.Pid();
    EXPECT_EQ(Call(system, out, {"spam"}).substr(0, 10), "0x00000000");
    EXPECT_EQ(svc.Pid(), pid);
}

TEST_F(GuardOnDemand, AServiceThatCannotRunFailsTheClientAtOnce) {
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\Qimra Shield Basic", 0,
                            KEY_SET_VALUE, &k),
              ERROR_SUCCESS);
    DWORD seven = 7;
    RegSetValueExA(k, "PRODUCT_ID", 0, REG_DWORD, reinterpret_cast<BYTE*>(&seven), 4);
    RegCloseKey(k);
    ULONGLONG start = GetTickCount64();
    std::string r = Call(system, out, {"state"}, 60000);
    EXPECT_EQ(r.substr(0, 7), "create ") << r;
    EXPECT_LT(GetTickCount64() - start, 30000u); // the stopped service ends the wait
}

} // namespace
