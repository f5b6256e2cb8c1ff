// ctest-label: process
// The module services: dummy services under the product's service names, driven through the
// layer's control manager by GestionarServicios.
#include "service_mgmt.h"
#include "svcsupport.h"

#include <gtest/gtest.h>

#include <csignal>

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

} // namespace
