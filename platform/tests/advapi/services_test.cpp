// The control manager's contract without a running service: names, handles, the database
// calls and their last errors.
#include "svcsupport.h"

#include <cstring>

namespace {

using namespace svctest;

// Checks the answers the control manager gives when no service process is involved. Each test uses
// the fixture's manager handle, mostly creates entries through create, and reads GetLastError
// right after the failing call, before another call can change it. The program paths are only data
// here, since no start in these tests succeeds. Tables of cases clear the last error before each
// call so that an old code cannot pass for a new one. Service handles are closed by the test that
// opened them; teardown closes just the manager's.
class SvcContract : public ::testing::Test {
protected:
    void SetUp() override {
        scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm, nullptr) << GetLastError();
    }
    void TearDown() override { CloseServiceHandle(scm); }
    // The defaults describe an entry that is accepted, so a test names only what it varies. A null
    // display name is allowed.
    SC_HANDLE create(const char* name, const char* display = nullptr, const char* deps = nullptr,
                     DWORD type = SERVICE_WIN32_OWN_PROCESS, DWORD start = SERVICE_DEMAND_START,
                     const char* path = "C:\\svc.exe") {
        return CreateServiceA(scm, name, display, SERVICE_ALL_ACCESS, type, start,
                              SERVICE_ERROR_NORMAL, path, nullptr, nullptr, deps, nullptr, nullptr);
    }
    testsupport::TempRoot root;
    SC_HANDLE scm = nullptr;
};

TEST_F(SvcContract, ManagerConnections) {
    // An empty machine name and "\\." both mean the local machine, and a null database means the
    // active one, so the first three rows connect.
    struct Case {
        const char* machine;
        const char* db;
        DWORD error; // 0: connects
    } cases[] = {
        {nullptr, nullptr, 0},
        {"", "ServicesActive", 0},
        {"\\\\.", nullptr, 0},
        {"\\\\FarAway", nullptr, RPC_S_SERVER_UNAVAILABLE},
        {nullptr, "ServicesFailed", ERROR_DATABASE_DOES_NOT_EXIST},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        SC_HANDLE h = OpenSCManagerA(c.machine, c.db, SC_MANAGER_CONNECT);
        if (c.error == 0) {
            EXPECT_NE(h, nullptr) << (&c - cases);
            EXPECT_TRUE(CloseServiceHandle(h));
        } else {
            EXPECT_EQ(h, nullptr) << (&c - cases);
            EXPECT_EQ(GetLastError(), c.error) << (&c - cases);
        }
    }
    // A value no open call returned: the close has to reject it with an error, not follow it as a
    // pointer.
    EXPECT_FALSE(CloseServiceHandle(reinterpret_cast<SC_HANDLE>(0x1234)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // A manager handle is not a service handle.
    SERVICE_STATUS st;
    EXPECT_FALSE(QueryServiceStatus(reinterpret_cast<SC_HANDLE>(scm), &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(SvcContract, CreateErrors) {
    // These two entries are what the table collides with: KltSrv by name and display name, BhvSrv
    // by name. BhvSrv also depends on KltSrv, which the cycle check further down needs.
    SC_HANDLE first = create("KltSrv", "Klt Service");
    ASSERT_NE(first, nullptr) << GetLastError();
    SC_HANDLE dep = create("BhvSrv", nullptr, "KltSrv\0");
    ASSERT_NE(dep, nullptr) << GetLastError();
    // One character over the limit of 256 for a service name.
    std::string long_name(257, 'a');
    // Type 0x10 is an own-process service and start 3 is on demand. Each row spoils one thing in
    // an otherwise valid call. The row with start 0 fails because boot start is for drivers, and
    // the row with "BhvSrv" shows that a display name may not equal another service's name.
    struct Case {
        std::string name;
        const char* display;
        const char* deps;
        DWORD type;
        DWORD start;
        const char* path;
        DWORD error;
    } cases[] = {
        {long_name, nullptr, nullptr, 0x10, 3, "C:\\a.exe", ERROR_INVALID_NAME},
        {"", nullptr, nullptr, 0x10, 3, "C:\\a.exe", ERROR_INVALID_NAME},
        {"a\\b", nullptr, nullptr, 0x10, 3, "C:\\a.exe", ERROR_INVALID_NAME},
        {"kltsrv", nullptr, nullptr, 0x10, 3, "C:\\a.exe", ERROR_SERVICE_EXISTS},
        {"RpcSs", nullptr, nullptr, 0x10, 3, "C:\\a.exe", ERROR_SERVICE_EXISTS},
        {"Other", "klt service", nullptr, 0x10, 3, "C:\\a.exe", ERROR_DUPLICATE_SERVICE_NAME},
        {"Other", "BhvSrv", nullptr, 0x10, 3, "C:\\a.exe", ERROR_DUPLICATE_SERVICE_NAME},
        {"Other", nullptr, nullptr, 0x10, 3, "", ERROR_INVALID_PARAMETER},
        {"Other", nullptr, nullptr, 0x40, 3, "C:\\a.exe", ERROR_INVALID_PARAMETER},
        {"Other", nullptr, nullptr, 0x10, 0, "C:\\a.exe", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        SC_HANDLE h =
            CreateServiceA(scm, c.name.c_str(), c.display, SERVICE_ALL_ACCESS, c.type, c.start, 1,
                           c.path, nullptr, nullptr, c.deps, nullptr, nullptr);
        EXPECT_EQ(h, nullptr) << (&c - cases);
        EXPECT_EQ(GetLastError(), c.error) << (&c - cases);
    }
    // A cycle through the database.
    HKEY k;
    SC_HANDLE klt = OpenServiceA(scm, "KLTSRV", SERVICE_CHANGE_CONFIG);
    ASSERT_NE(klt, nullptr);
    // BhvSrv already depends on KltSrv, so this change would close the loop KltSrv, BhvSrv,
    // KltSrv. It has to be refused when configured, not discovered at a start.
    EXPECT_FALSE(ChangeServiceConfigA(klt, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                      nullptr, nullptr, nullptr, "BhvSrv\0", nullptr, nullptr,
                                      nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CIRCULAR_DEPENDENCY));
    EXPECT_EQ(OpenServiceA(scm, "NoSuch", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    // The name is checked before the lookup: one that is too long gives ERROR_INVALID_NAME, not
    // the error for a service that does not exist.
    EXPECT_EQ(OpenServiceA(scm, long_name.c_str(), SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    // One key per service with the values callers read.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\KltSrv", 0,
                            KEY_READ, &k),
              ERROR_SUCCESS);
    char path[64];
    // size goes in as the room in path and comes back as the bytes stored.
    DWORD size = sizeof path, type = 0;
    EXPECT_EQ(
        RegQueryValueExA(k, "ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(path), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
    EXPECT_STREQ(path, "C:\\svc.exe");
    RegCloseKey(k);
    // first and klt are two separate handles to the same service, so each needs its own close.
    for (SC_HANDLE h : {first, dep, klt})
        CloseServiceHandle(h);
}

TEST_F(SvcContract, ChangeAndQueryConfig) {
    SC_HANDLE h = create("QMHost", "QM Host", "RPCSS\0");
    ASSERT_NE(h, nullptr);
    DWORD needed = 0;
    // The usual size query: with no buffer the call fails but sets needed, which is more than the
    // structure because the strings are counted too.
    EXPECT_FALSE(QueryServiceConfigA(h, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_GT(needed, sizeof(QUERY_SERVICE_CONFIGA));
    // SERVICE_NO_CHANGE and null leave a field as it is, so only the start type and the display
    // name change. The checks below read the other fields back to prove that they were kept.
    ASSERT_TRUE(ChangeServiceConfigA(h, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     "QM Host 2"));
    // needed was measured before the rename, and "QM Host 2" is two characters longer than "QM
    // Host"; the extra 64 bytes cover the growth.
    std::vector<char> buf(needed + 64);
    auto* cfg = reinterpret_cast<LPQUERY_SERVICE_CONFIGA>(buf.data());
    ASSERT_TRUE(QueryServiceConfigA(h, cfg, static_cast<DWORD>(buf.size()), &needed));
    EXPECT_EQ(cfg->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(cfg->dwStartType, SERVICE_DISABLED);
    EXPECT_EQ(cfg->dwErrorControl, SERVICE_ERROR_NORMAL);
    EXPECT_STREQ(cfg->lpBinaryPathName, "C:\\svc.exe");
    EXPECT_STREQ(cfg->lpDependencies, "RPCSS");
    EXPECT_STREQ(cfg->lpDisplayName, "QM Host 2");
    EXPECT_FALSE(StartServiceA(h, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DISABLED));
    SERVICE_STATUS st{};
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    // A refused control still fills in the status: st started as zeros, and SERVICE_STOPPED is 1,
    // so the call wrote it.
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    CloseServiceHandle(h);

    // The built-ins always run.
    SC_HANDLE rpc = OpenServiceA(scm, "rpcss", SERVICE_QUERY_STATUS | SERVICE_START);
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(state_of(rpc), SERVICE_RUNNING);
    EXPECT_FALSE(StartServiceA(rpc, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
    CloseServiceHandle(rpc);
}

TEST_F(SvcContract, ServiceSideWithoutTheControlManager) {
    char name[] = "Lonely";
    // The table ends with an entry of nulls. The name is a char array because the field takes a
    // pointer to non-const text.
    SERVICE_TABLE_ENTRYA table[] = {{name, [](DWORD, LPSTR*) {}}, {nullptr, nullptr}};
    // The manager did not start this process, so the dispatcher has to fail at once; otherwise it
    // would block and the test would never end.
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    EXPECT_EQ(RegisterServiceCtrlHandlerExA(
                  "Lonely", [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD { return 0; }, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    SERVICE_STATUS st{};
    // A valid state, so that the error can only be about the made-up handle.
    st.dwCurrentState = SERVICE_RUNNING;
    EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x77), &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

} // namespace
