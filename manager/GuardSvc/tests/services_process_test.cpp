// ctest-label: process
// The module services: dummy services under the product's service names, driven through the
// layer's control manager by GestionarServicios.
#include "guard_fixture.h"
#include "plugins.h"
#include "service_mgmt.h"
#include "standin_control.h"
#include "support/install.h"
#include "svcsupport.h"

#include "common/registry_helpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <filesystem>
#include <string>

namespace {

using namespace guardsvc;

class GuardModuleServices : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("WINLAYER_TEST_TIMES", "scm_start=3000,scm_control=400", 1);
        scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm, nullptr);
        for (const char* name : {"KltSrv", "BhvSrv", "KltFnSvr"}) {
            SC_HANDLE h = svctest::install(scm, name, root.path() + "/" + name + ".log");
            ASSERT_NE(h, nullptr) << name << " " << GetLastError();
            services.push_back(h);
        }
        EstablecerSeccionCritica(true);
        EstablecerInformacionInicial(0, 0, false);
    }
    void TearDown() override {
        EstablecerSeccionCritica(false);
        for (SC_HANDLE h : services) {
            SERVICE_STATUS_PROCESS st{};
            DWORD needed = 0;
            if (QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st),
                                     sizeof st, &needed) &&
                st.dwProcessId > 0 && st.dwCurrentState != SERVICE_STOPPED)
                kill(static_cast<pid_t>(st.dwProcessId), SIGKILL);
            CloseServiceHandle(h);
        }
        CloseServiceHandle(scm);
        unsetenv("WINLAYER_TEST_TIMES");
        unsetenv("GUARDSVC_TEST_TIMES");
    }
    DWORD StartType(int kind) {
        DWORD type = 0;
        EXPECT_TRUE(ObtenerTipoInicioServicio(kind, &type));
        return type;
    }

    testsupport::TempRoot root;
    SC_HANDLE scm = nullptr;
    std::vector<SC_HANDLE> services;
};

TEST_F(GuardModuleServices, SwitchingAModuleStartsAndStopsItsService) {
    bool known = false;
    EXPECT_FALSE(EstaActivadoServicio(0x1, &known)); // on demand
    EXPECT_TRUE(known);
    // Not running before: the result is false (the resident must be reopened later).
    EXPECT_FALSE(GestionarServicios(true, 0x1));
    ASSERT_TRUE(svctest::wait_state(services[0], SERVICE_RUNNING));
    EXPECT_EQ(StartType(0), static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_TRUE(EstaActivadoServicio(0x1, &known));
    EXPECT_TRUE(GestionarServicios(true, 0x1)); // already running
    // Switching off stops it on a thread of its own and puts it back on demand.
    GestionarServicios(false, 0x1);
    ASSERT_TRUE(svctest::wait_state(services[0], SERVICE_STOPPED, 20000));
    EXPECT_EQ(StartType(0), static_cast<DWORD>(SERVICE_DEMAND_START));
}

TEST_F(GuardModuleServices, TheBehaviouralServiceNeedsTheSupportServiceFirst) {
    EXPECT_FALSE(GestionarServicios(true, 0x10));
    ASSERT_TRUE(svctest::wait_state(services[2], SERVICE_RUNNING)); // KltFnSvr
    ASSERT_TRUE(svctest::wait_state(services[1], SERVICE_RUNNING)); // BhvSrv
    // Another behavioural module going off leaves the service to the one still on.
    EXPECT_TRUE(GestionarServicios(true, 0x40));
    GestionarServicios(false, 0x40);
    Sleep(500);
    EXPECT_EQ(svctest::state_of(services[1]), static_cast<DWORD>(SERVICE_RUNNING));
    GestionarServicios(false, 0x10);
    ASSERT_TRUE(svctest::wait_state(services[1], SERVICE_STOPPED, 20000));
    ASSERT_TRUE(svctest::wait_state(services[2], SERVICE_STOPPED, 20000));
    // Absent services ("QMHost") answer false and change nothing.
    bool known = true;
    EXPECT_FALSE(EstaActivadoServicio(0x80, &known));
    EXPECT_FALSE(known);
}

// The plug-ins of the host: one registry key per plug-in with its enable state (1 fixed,
// 2 disabled, 3 enabled) and its run state (0 unloaded, 1 loaded, 2 running).
class GuardHostPlugins : public GuardModuleServices {
protected:
    static constexpr char kPlugins[] = "SOFTWARE\\Qimra Software\\PluginHost\\Plugins\\";
    void SetUp() override {
        GuardModuleServices::SetUp();
        SC_HANDLE h = svctest::install(scm, "QMHost", root.path() + "/QMHost.log");
        ASSERT_NE(h, nullptr) << GetLastError();
        services.push_back(h);
        setenv("GUARDSVC_TEST_TIMES", "plugin_info=20,plugin_poll=20,plugin_poll_fail=20", 1);
        // The build installed, and the host client in its trust store.
        folder = testsupport::install_build();
        std::ofstream(root.host(folder + "KltVTS.Dat"))
            << guardtest::Sha256(root.host(folder + "QMHSCL.DLL")) << " QMHSCL.DLL\n";
        pin = LoadLibraryA((folder + "QMHSCL.DLL").c_str());
        ASSERT_NE(pin, nullptr);
        control = reinterpret_cast<Control>(GetProcAddress(pin, "QMHSCL_TestControl"));
        ASSERT_NE(control, nullptr);
    }
    void TearDown() override {
        GuardModuleServices::TearDown();
        if (pin)
            FreeLibrary(pin);
    }
    void Plugin(const char* name, DWORD enable, DWORD run) {
        std::string key = std::string(kPlugins) + name;
        ASSERT_TRUE(RegCreateKeyIfMissingHKLM(key.c_str()));
        ASSERT_TRUE(RegWriteDwordHKLM(key.c_str(), "Enable", enable));
        ASSERT_TRUE(RegWriteDwordHKLM(key.c_str(), "Run", run));
    }
    // "<enable> <run>" of a plug-in.
    std::string State(const char* name) {
        std::string key = std::string(kPlugins) + name;
        DWORD enable = 0, run = 0;
        RegReadDwordHKLM(key.c_str(), "Enable", &enable);
        RegReadDwordHKLM(key.c_str(), "Run", &run);
        return std::to_string(enable) + " " + std::to_string(run);
    }
    int Calls(const char* name) { return control(STANDIN_CALL_COUNT, name, 0, nullptr, 0); }
    void Answer(const char* name, long long v) { control(STANDIN_ANSWER, name, v, nullptr, 0); }
    void FailNext(const char* name, long long n) {
        control(STANDIN_FAIL_NEXT, name, n, nullptr, 0);
    }

    using Control = int (*)(int, const char*, long long, char*, unsigned);
    std::string folder;
    HMODULE pin = nullptr;
    Control control = nullptr;
};

TEST_F(GuardHostPlugins, SwitchingTheHostModulesEnablesStartsStopsAndDisablesTheirPlugins) {
    Plugin("NXWSRV", kPluginDisabled, 0);
    Plugin("cpntsrv", kPluginEnabled, 1); // names are matched in any case
    bool known = false;
    EXPECT_FALSE(EstaActivadoPlugin(0x80, &known));
    EXPECT_TRUE(known);
    EXPECT_TRUE(EstaActivadoPlugin(0x400, &known));
    EXPECT_FALSE(EstaActivadoPlugin(0x480, &known)); // one plug-in at a time
    EXPECT_FALSE(known);

    // The firewall on: the support service, the host, then its plug-in enabled and started.
    EXPECT_FALSE(GestionarServicios(true, 0x80)); // the host did not run before
    ASSERT_TRUE(svctest::wait_state(services[2], SERVICE_RUNNING));
    ASSERT_TRUE(svctest::wait_state(services[3], SERVICE_RUNNING));
    EXPECT_EQ(State("NXWSRV"), "3 2");
    EXPECT_EQ(State("cpntsrv"), "3 1"); // not asked for
    EXPECT_EQ(Calls("_0013_"), 1);
    bool running = false;
    DWORD state = 0;
    ASSERT_TRUE(ObtenerEstadoPlugin(0x80, &running, &state));
    EXPECT_TRUE(running);
    EXPECT_EQ(state, kPluginEnabled);
    EXPECT_TRUE(EstaActivadoServicio(0x80, &known)); // automatic host, enabled plug-in
    EXPECT_TRUE(known);

    // CPoint on: its loaded plug-in is only started.
    EXPECT_TRUE(GestionarServicios(true, 0x400));
    EXPECT_EQ(State("cpntsrv"), "3 2");
    EXPECT_EQ(Calls("_0008_"), 1);

    // The firewall off while CPoint stays: its plug-in stops, the host keeps running.
    GestionarServicios(false, 0x80);
    EXPECT_EQ(State("NXWSRV"), "2 0");
    EXPECT_EQ(svctest::state_of(services[3]), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_FALSE(EstaActivadoServicio(0x80, &known));

    // CPoint off too: a fixed plug-in is left alone, and the host stops.
    Plugin("cpntsrv", kPluginFixed, 2);
    GestionarServicios(false, 0x400);
    EXPECT_EQ(State("cpntsrv"), "1 2");
    ASSERT_TRUE(svctest::wait_state(services[3], SERVICE_STOPPED, 20000));
}

TEST_F(GuardHostPlugins, APluginThatDoesNotRunOrAHostThatCannotBeBoundFails) {
    Plugin("NXWSRV", kPluginEnabled, 0);
    Answer("_0009_", 1); // the start is taken, the plug-in never runs
    bool failed = false;
    EXPECT_TRUE(GestionarPlugins(0x80, &failed, true));
    EXPECT_TRUE(failed);
    EXPECT_EQ(State("NXWSRV"), "3 1");
    EXPECT_GE(Calls("_0006_"), 60); // polled until given up
    EXPECT_FALSE(GestionarServicios(true, 0x80));

    // A plug-in the host does not list fails at once: not asked for, loaded or started.
    const int asked = Calls("_0006_"), loads = Calls("_0008_");
    EXPECT_TRUE(GestionarPlugins(0x400, &failed, true));
    EXPECT_TRUE(failed);
    EXPECT_EQ(Calls("_0006_"), asked);
    EXPECT_EQ(Calls("_0008_"), loads);

    // A host that never connects.
    FailNext("_0003_", 10);
    EXPECT_FALSE(GestionarPlugins(0x80, &failed, false));
    EXPECT_EQ(State("NXWSRV"), "3 1");

    // A changed host client fails its trust check and is not bound.
    std::ofstream(root.host(folder + "QMHSCL.DLL"), std::ios::app) << "x";
    const int lists = Calls("_0007_");
    EXPECT_FALSE(GestionarPlugins(0x80, &failed, true));
    EXPECT_EQ(Calls("_0007_"), lists);
}

} // namespace
