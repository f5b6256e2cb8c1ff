// ctest-label: process
// Job 2 against a real "KltSrv" service of the machine root (the control manager tests'
// service program): running follows the service's state.
#include "diagcore/diagcore_api.h"

#include "chp_fixture.h"
#include "common/registry_helpers.h"
#include "support/install.h"
#include "support/machine_root.h"
#include "svcsupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// One service is taken through absent, running and stopped, and the same query must follow each
// step without DIAGCORE.dll being reloaded.
TEST(DiagCoreService, RunningFollowsTheKltSrvService) {
    testsupport::TempRoot root;
    const std::string install = testsupport::install_build();
    const std::string product = std::string("HKLM\\") + kProductKeyPath;
    testsupport::reg_dword(product, "PRODUCT_ID", 1);
    testsupport::reg_sz(product, "Version", "2.00.00.0000");
    testsupport::reg_dword(product, "Units", 1);
    chptest::File file;
    file.product("Shield", 1, 1);
    file.integer(53, 1);
    // The temporary stream closes at the end of this statement, so the characteristics file is
    // complete before the library is loaded; binary mode keeps its bytes unchanged.
    std::ofstream(root.host(install + kChpFileName), std::ios::binary | std::ios::trunc)
        << std::string(reinterpret_cast<const char*>(file.bytes().data()), file.bytes().size());

    HMODULE core = LoadLibraryA((install + "DIAGCORE.dll").c_str());
    ASSERT_NE(core, nullptr);
    auto query =
        reinterpret_cast<int (*)(DiagUnitInfo*)>(GetProcAddress(core, "DiagCore_ObtenerInfoPorID"));
    DiagUnitInfo info{2, 1, 0, 0, 0, 0, 0};
    ASSERT_EQ(query(&info), 0);
    // A service that does not exist is an answer, not an error: the query returns 0 and reports
    // running as 0.
    EXPECT_EQ(info.running, 0) << "no such service";

    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    SC_HANDLE service = svctest::install(scm, "KltSrv", root.path() + "/kltsrv.log");
    ASSERT_NE(service, nullptr) << GetLastError();
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    // StartServiceA returns before the service has finished starting, so a query without this wait
    // could still see it in its pending state.
    ASSERT_TRUE(svctest::wait_state(service, SERVICE_RUNNING));
    ASSERT_EQ(query(&info), 0);
    EXPECT_EQ(info.running, 1);
    EXPECT_EQ(info.activated, 1) << "the communication library's default answers";
    EXPECT_EQ(info.coherence, 1)
        << "installed, in the product, on in the default settings, running";

    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(svctest::wait_state(service, SERVICE_STOPPED));
    // The same record is reused, so the query has to overwrite the running value of 1 left by the
    // previous call.
    ASSERT_EQ(query(&info), 0);
    EXPECT_EQ(info.running, 0);
    // The control manager only marks the service for deletion here; it goes once it is stopped and
    // its handles are closed.
    DeleteService(service);
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    FreeLibrary(core);
}

} // namespace
