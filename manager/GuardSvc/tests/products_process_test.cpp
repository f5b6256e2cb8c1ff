// ctest-label: process
// The controller chosen by PRODUCT_ID, the residents each product opens, and how stop and
// shutdown end the service.
#include "guard_fixture.h"

#include "common/comunicacion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace {

using namespace guardtest;

class GuardProducts : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("GUARDSVC_TEST_TIMES", "retry_first=100,retry_later=100", 1);
        ASSERT_EQ(env.RunProgram("/Service"), 0u);
    }
    void TearDown() override { unsetenv("GUARDSVC_TEST_TIMES"); }
    // The resident kinds the service opened (from the journal).
    std::set<unsigned> OpenedKinds() {
        std::set<unsigned> kinds;
        std::istringstream in(env.Journal());
        for (std::string l; std::getline(in, l);) {
            size_t at = l.find(" KltRes_OpenEx - ");
            if (at != std::string::npos)
                kinds.insert(std::stoul(l.substr(at + 17), nullptr, 16));
        }
        return kinds;
    }
    GuardRoot env;
};

TEST_F(GuardProducts, TheProductCodeChoosesTheControllerAndItsResidents) {
    struct Case {
        int product; // -1: value absent
        bool runs;
        std::set<unsigned> opened, never; // resident kinds
    } cases[] = {
        // Workstation and web-administered: the mail client (opened while inactive), the
        // Exchange on-demand scan and instant messaging besides the base residents.
        {1, true, {0, 2, 5, 6, 7, 9, 13, 14, 15, 17, 18}, {}},
        {8, true, {0, 2, 6, 7, 9, 13, 14, 15, 17, 18}, {}},
        // File server: never mail, Exchange or instant messaging.
        {6, true, {0, 5, 6, 13, 14, 15, 17, 18}, {2, 3, 7, 8, 9}},
        {7, false, {}, {}},
        {-1, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        std::filesystem::remove(env.root.host("C:\\ProgramData\\LiveGuard\\journal.log"));
        HKEY k;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\Qimra Shield Basic",
                                0, KEY_SET_VALUE, &k),
                  ERROR_SUCCESS);
        if (c.product < 0) {
            RegDeleteValueA(k, "PRODUCT_ID");
        } else {
            DWORD v = static_cast<DWORD>(c.product);
            RegSetValueExA(k, "PRODUCT_ID", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
        }
        RegCloseKey(k);
        Service svc;
        ASSERT_TRUE(svc.Start()) << GetLastError();
        if (!c.runs) {
            // No controller: stopped at once with exit code -1 and no message box.
            ASSERT_GE(svc.WaitState(SERVICE_STOPPED, 20000), 0);
            SERVICE_STATUS st{};
            svc.State(&st);
            EXPECT_EQ(st.dwWin32ExitCode, 0xFFFFFFFFu);
            continue;
        }
        ASSERT_GE(svc.WaitState(SERVICE_RUNNING, 30000), 0);
        // The residents thread has ended once the first state pulse came.
        HANDLE state = nullptr;
        for (int i = 0; i < 500 && !state; ++i) {
            state = OpenEventA(SYNCHRONIZE, FALSE, "Global\\EventoAntivirusComunicacionEstado");
            if (!state)
                Sleep(20);
        }
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(WaitForSingleObject(state, 20000), WAIT_OBJECT_0);
        CloseHandle(state);
        std::set<unsigned> opened = OpenedKinds();
        for (unsigned k : c.opened)
            EXPECT_TRUE(opened.count(k)) << "kind " << k;
        for (unsigned k : c.never)
            EXPECT_FALSE(opened.count(k)) << "kind " << k;
        SERVICE_STATUS st{};
        ASSERT_TRUE(ControlService(svc.h, SERVICE_CONTROL_STOP, &st));
        ASSERT_GE(svc.WaitState(SERVICE_STOPPED, 20000), 0);
    }
}

TEST_F(GuardProducts, StopPulsesTheStateOnceMoreAndShutdownEndsWithinItsHint) {
    {
        Service svc;
        ASSERT_TRUE(svc.Start());
        ASSERT_GE(svc.WaitState(SERVICE_RUNNING, 30000), 0);
        HANDLE state = nullptr;
        for (int i = 0; i < 500 && !state; ++i) {
            state = OpenEventA(SYNCHRONIZE, FALSE, "Global\\EventoAntivirusComunicacionEstado");
            if (!state)
                Sleep(20);
        }
        ASSERT_NE(state, nullptr);
        // Past the first pulse, then the stop's.
        ASSERT_EQ(WaitForSingleObject(state, 20000), WAIT_OBJECT_0);
        for (int i = 0; i < 400 && WaitForSingleObject(state, 0) == WAIT_OBJECT_0; ++i)
            Sleep(20);
        // The handler answers once the stop is done: it is sent from another thread.
        ULONGLONG start = GetTickCount64();
        std::thread stop([&] {
            SERVICE_STATUS st{};
            EXPECT_TRUE(ControlService(svc.h, SERVICE_CONTROL_STOP, &st));
        });
        EXPECT_EQ(WaitForSingleObject(state, 10000), WAIT_OBJECT_0);
        CloseHandle(state);
        stop.join();
        long stopped = svc.WaitState(SERVICE_STOPPED, 20000);
        EXPECT_GE(stopped, 0);
        EXPECT_LT(GetTickCount64() - start, 20000u);
        // The event is gone with the service.
        EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Global\\EventoAntivirusComunicacionEstado"),
                  nullptr);
    }
    {
        Service svc;
        ASSERT_TRUE(svc.Start());
        ASSERT_GE(svc.WaitState(SERVICE_RUNNING, 30000), 0);
        HANDLE state = nullptr;
        for (int i = 0; i < 500 && !state; ++i) {
            state = OpenEventA(SYNCHRONIZE, FALSE, "Global\\EventoAntivirusComunicacionEstado");
            if (!state)
                Sleep(20);
        }
        ASSERT_NE(state, nullptr);
        ASSERT_EQ(WaitForSingleObject(state, 20000), WAIT_OBJECT_0); // the start's pulse
        for (int i = 0; i < 400 && WaitForSingleObject(state, 0) == WAIT_OBJECT_0; ++i)
            Sleep(20);
        // Shutdown (the machine's, which sends the control): no pulse, STOPPED within the 5 s
        // hint.
        std::string winroot =
            testsupport::tests_bin_dir() + "/../tools/winroot shutdown >/dev/null 2>&1";
        std::thread shutdown([&] { std::system(winroot.c_str()); });
        EXPECT_EQ(WaitForSingleObject(state, 4000), WAIT_TIMEOUT);
        EXPECT_GE(svc.WaitState(SERVICE_STOPPED, 5000), 0);
        shutdown.join();
        CloseHandle(state);
    }
}

// A workstation with a reboot pending for the behavioural protection (RebootPending 0x10) keeps
// that resident closed while the mark file of the Windows folder exists; without the mark the
// value is deleted and the resident opens.
TEST_F(GuardProducts, APendingRebootHoldsTheBehaviouralResidentWhileItsMarkExists) {
    struct Case {
        bool mark;
        bool opened, valueKept;
    } cases[] = {{true, false, true}, {false, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mark ? "with the mark" : "without the mark");
        std::filesystem::remove(env.root.host("C:\\ProgramData\\LiveGuard\\journal.log"));
        testsupport::reg_dword(kProductKey, "RebootPending", 0x10);
        char windows[MAX_PATH] = {};
        GetWindowsDirectoryA(windows, sizeof windows);
        const std::string mark = std::string(windows) + "\\vEDEV.tmp";
        if (c.mark) {
            HANDLE f = CreateFileA(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(f, INVALID_HANDLE_VALUE);
            CloseHandle(f);
        } else {
            DeleteFileA(mark.c_str());
        }
        Service svc;
        ASSERT_TRUE(svc.Start()) << GetLastError();
        ASSERT_GE(svc.WaitState(SERVICE_RUNNING, 30000), 0);
        // The residents thread has ended once the first state pulse came.
        HANDLE state = nullptr;
        for (int i = 0; i < 500 && !state; ++i) {
            state = OpenEventA(SYNCHRONIZE, FALSE, "Global\\EventoAntivirusComunicacionEstado");
            if (!state)
                Sleep(20);
        }
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(WaitForSingleObject(state, 20000), WAIT_OBJECT_0);
        CloseHandle(state);
        std::set<unsigned> opened = OpenedKinds();
        EXPECT_TRUE(opened.count(0)); // the file protection all the same
        EXPECT_EQ(opened.count(5) != 0, c.opened);
        HKEY k;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\Qimra Shield Basic",
                                0, KEY_QUERY_VALUE, &k),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegQueryValueExA(k, "RebootPending", nullptr, nullptr, nullptr, nullptr) ==
                      ERROR_SUCCESS,
                  c.valueKept);
        RegCloseKey(k);
        SERVICE_STATUS st{};
        ASSERT_TRUE(ControlService(svc.h, SERVICE_CONTROL_STOP, &st));
        ASSERT_GE(svc.WaitState(SERVICE_STOPPED, 20000), 0);
    }
}

// The options after "-" or "/" in any letter case: Repair only writes FixCOM; RegServer makes a
// plain local server and Service a service again. The next start repairs the COM registration
// once (FixCOM is consumed), still creates the global events and stays registered as a service.
TEST_F(GuardProducts, TheOptionsInAnyCaseAndTheRepairPath) {
    const std::string appId = std::string("AppID\\") + kGuardSvcAppId;
    auto localService = [&] {
        HKEY k;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, appId.c_str(), 0, KEY_QUERY_VALUE, &k) !=
            ERROR_SUCCESS)
            return false;
        bool present = RegQueryValueExA(k, "LocalService", nullptr, nullptr, nullptr, nullptr) ==
                       ERROR_SUCCESS;
        RegCloseKey(k);
        return present;
    };
    auto fixCom = [] {
        HKEY k;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\Qimra Shield Basic", 0,
                          KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
            return false;
        bool present =
            RegQueryValueExA(k, "FixCOM", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
        RegCloseKey(k);
        return present;
    };
    struct Case {
        const char* option;
        bool fixCom, localService;
    } cases[] = {
        {"-REGSERVER", false, false},
        {"/service", false, true},
        {"-rePair", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_EQ(env.RunProgram(c.option), 0u);
        EXPECT_EQ(fixCom(), c.fixCom);
        EXPECT_EQ(localService(), c.localService);
    }
    Service svc;
    ASSERT_TRUE(svc.Start()) << GetLastError();
    ASSERT_GE(svc.WaitState(SERVICE_RUNNING, 30000), 0);
    HANDLE state = nullptr;
    for (int i = 0; i < 1000 && !state; ++i) {
        state = OpenEventA(SYNCHRONIZE, FALSE, "Global\\EventoAntivirusComunicacionEstado");
        if (!state)
            Sleep(20);
    }
    EXPECT_NE(state, nullptr);
    if (state)
        CloseHandle(state);
    EXPECT_FALSE(fixCom());
    EXPECT_TRUE(localService());
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(svc.h, SERVICE_CONTROL_STOP, &st));
    ASSERT_GE(svc.WaitState(SERVICE_STOPPED, 20000), 0);
}

} // namespace
