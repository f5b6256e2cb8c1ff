// ctest-label: process
// The manager service client against a test server of class Comunicacion running as
// LocalSystem: both ways of asking for a LocalSystem task (enciphered when the cipher library
// is there, scrambled through the second method when it is not), configuration reloads, a
// missing server, and a user's scan request whose LocalSystem task the server starts.
#include "common/comunicacion.h"
#include "ds_fixture.h"
#include "manager_client.h"
#include "standin_control.h"
#include "trust_store.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

using namespace demandscan;

namespace {

// In text order this SID comes after "S-1-5-18", since '2' is greater than '1' at the seventh
// character; the sort of the records in the scan request test depends on that.
const char kUser[] = "S-1-5-21-7-7-7-1001";
const std::string kProgram = "C:\\Windows\\sleeper.exe";

// A file that is missing reads as an empty string, because a stream that failed to open yields no
// characters. Log() can therefore be polled before the server has created its file. Binary mode
// keeps every byte, which matters where whole programs are read for the trust store.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DsManagerClient : public ::testing::Test {
protected:
    // Each test gets a fresh root with the type library registered and the two folders made before
    // a process starts. CoInitializeEx comes first and is balanced by CoUninitialize in TearDown.
    void SetUp() override {
        namespace fs = std::filesystem;
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_TRUE(dstest::RegisterManagerTypeLibrary(root.root));
        fs::create_directories(root.host("C:\\Records"));
        fs::create_directories(root.host("C:\\Windows"));
        fs::copy_file(testsupport::tests_bin_dir() + "/ds_child", root.host(kProgram));
        // Set again for each test and removed in TearDown, so that a test which replaces the
        // string cannot affect the next one.
        setenv("WINLAYER_TEST_TIMES", "com_start=2000", 1);
    }
    void TearDown() override {
        CoUninitialize();
        // TerminateProcess only begins the ending of a process, so each one is waited for, up to
        // ten seconds, before its handle is closed. The members, root among them, are destroyed
        // after TearDown, when these processes should no longer be using its files.
        for (HANDLE p : started) {
            TerminateProcess(p, 0);
            WaitForSingleObject(p, 10000);
            CloseHandle(p);
        }
        unsetenv("WINLAYER_TEST_TIMES");
    }
    // The fixture owns the returned handle and closes it in TearDown, so callers may wait on it
    // but must not close it. A null handle is returned as it is and not kept.
    HANDLE Start(const std::string& image, const char* user, DWORD session,
                 const std::string& args) {
        HANDLE p = dstest::StartAs(image, user, session, args);
        if (p)
            started.push_back(p);
        return p;
    }
    // Polls the log up to 500 times at 20 ms, about ten seconds, until the server has written
    // "ready". A server that failed to start is noticed here too, as the word then stays absent.
    void StartServer() {
        Start(testsupport::tests_bin_dir() + "/ds_comserver", "S-1-5-18", 0, "");
        for (int i = 0; i < 500 && Log().find("ready") == std::string::npos; ++i)
            Sleep(20);
        ASSERT_NE(Log().find("ready"), std::string::npos);
    }
    std::string Log() { return ReadAll(root.host("C:\\Records\\com.log")); }
    // Gives one entry per logged call, in the order in which the server wrote them. A line is
    // dropped only if it is exactly "ready", so a call whose text contains that word is kept.
    std::vector<std::string> Calls() {
        std::vector<std::string> out;
        std::istringstream in(Log());
        for (std::string line; std::getline(in, line);)
            if (line != "ready")
                out.push_back(line);
        return out;
    }
    // Call it at most once while the file is in place: copy_file without options throws when its
    // target exists. Whether this file is present decides which launch method the client uses.
    void CipherLibrary() {
        std::filesystem::copy_file(testsupport::build_bin_dir() + "/CipherKit.dll",
                                   root.host(dstest::kInstall + "CipherKit.dll"));
    }

    dstest::Root root;
    // Process handles owned by the fixture, added by Start and released in TearDown.
    std::vector<HANDLE> started;
};

} // namespace

TEST_F(DsManagerClient, NoServer) {
    // No server is started here, so both calls have to come back with false by themselves.
    EXPECT_FALSE(ComunicacionLanzarTareaComoLocalSystem(kProgram.c_str(), "sleep 1", 0));
    EXPECT_FALSE(ComunicacionRecargarConfiguracion(0x20417, false));
}

TEST_F(DsManagerClient, BothLaunchVariantsAndReloads) {
    StartServer();
    // Without the cipher library: the second method, scrambled.
    EXPECT_TRUE(ComunicacionLanzarTareaComoLocalSystem(kProgram.c_str(), "sleep 1", 0));
    // From here on the same launch call is enciphered; the client notices the library without any
    // restart or reset between the two calls.
    CipherLibrary();
    EXPECT_TRUE(ComunicacionLanzarTareaComoLocalSystem(kProgram.c_str(), "sleep 2", 3));
    // These three calls cover the two arguments of a reload: a number alone, the language flag
    // alone (number 0), and both together.
    EXPECT_TRUE(ComunicacionRecargarConfiguracion(0x20417, false));
    EXPECT_TRUE(ComunicacionRecargarConfiguracion(0, true));
    EXPECT_TRUE(ComunicacionRecargarConfiguracion(5, true));
    // Five successful calls give six lines: two launches, one reload by number, one language line
    // for (0, true), and two lines for (5, true), the language before the number.
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 6u) << Log();
    // The scrambled text carries its terminator; the enciphered one whole blocks.
    EXPECT_EQ(calls[0],
              "scramble|" + kProgram + "|sleep 1|0|" + std::to_string(kProgram.size() + 1));
    // The program path has 22 characters. Scrambled, it travels as 23 bytes with its terminator;
    // enciphered, it grows to 32.
    EXPECT_EQ(calls[1], "cipher|" + kProgram + "|sleep 2|3|32");
    // The server logs the number in decimal: 0x20417 is 131072 + 1047 = 132119.
    EXPECT_EQ(calls[2], "reload|132119");
    EXPECT_EQ(calls[3], "language");
    EXPECT_EQ(calls[4], "language");
    EXPECT_EQ(calls[5], "reload|5");
    // The service's own setting of the scramble byte is honoured by both sides.
    testsupport::reg_dword(std::string("HKLM\\") + kProductKeyPath, "RequestScramble", 0x21);
    // With the library gone the client falls back to scrambling; otherwise the next launch would
    // be enciphered and the new byte would not be used at all.
    std::filesystem::remove(root.host(dstest::kInstall + "CipherKit.dll"));
    EXPECT_TRUE(ComunicacionLanzarTareaComoLocalSystem(kProgram.c_str(), "sleep 3", 0));
    // Compares the first 9 + 22 + 9 = 40 characters: "scramble|", the path and "|sleep 3|". The
    // server was already running when the byte was changed, so readable text here means that it
    // picked up the new value.
    EXPECT_EQ(Calls().back().substr(0, 9 + kProgram.size() + 9),
              "scramble|" + kProgram + "|sleep 3|");
}

TEST_F(DsManagerClient, UserRequestGetsItsLocalSystemTaskFromTheService) {
    namespace fs = std::filesystem;
    // The cipher library is deliberately not among the files installed below, which is why the
    // server's log is expected to show a scrambled request.
    std::string bin = testsupport::build_bin_dir(), tests = testsupport::tests_bin_dir();
    std::string install = root.host(dstest::kInstall);
    fs::copy_file(bin + "/DemandScan.dll", install + "/DemandScan.dll");
    fs::copy_file(bin + "/KltVT.Dll", install + "/KltVT.Dll");
    fs::copy_file(tests + "/ds_scantasks", install + "/ScanTasks.exe");
    fs::create_directories(root.host("C:\\Req"));
    fs::copy_file(tests + "/ds_requester", root.host("C:\\Req\\req.exe"));
    // The store entry is built from the same bytes that were installed as ScanTasks.exe. Whoever
    // changes the copied program must change this source with it.
    commontest::write_store(root.root, dstest::kInstall,
                            {{"ScanTasks.exe", ReadAll(tests + "/ds_scantasks")}});
    StartServer();
    // The requester runs as the ordinary user in session 1; the same SID and session must turn up
    // in the record of the task started directly.
    HANDLE requester = Start("C:\\Req\\req.exe", kUser, 1,
                             "\"C:\\Program Files\\Qimra\" fromuser 0 - 0 3:C:\\data");
    ASSERT_EQ(WaitForSingleObject(requester, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(requester, &code);
    EXPECT_EQ(code, 11u);
    // The LocalSystem task through the service, the window-only task directly as the user.
    std::vector<std::map<std::string, std::string>> records;
    // The tasks write their records on their own time, after the requester may have ended, so the
    // folder is read again every 20 ms until two records exist or 500 rounds are used up.
    for (int i = 0; i < 500 && records.size() < 2; ++i) {
        // Each round reads the whole folder anew. Without clearing, a single record seen in two
        // rounds would count as two.
        records.clear();
        for (const auto& e : fs::directory_iterator(root.host("C:\\Records"))) {
            // The server's com.log lies in the same folder and must not be taken for a task
            // record.
            if (e.path().extension() != ".txt")
                continue;
            std::map<std::string, std::string> r;
            std::istringstream in(ReadAll(e.path()));
            // Each line is split at its first '=', so a value may itself contain that sign. Lines
            // without one are ignored.
            for (std::string line; std::getline(in, line);)
                if (auto eq = line.find('='); eq != std::string::npos)
                    r[line.substr(0, eq)] = line.substr(eq + 1);
            records.push_back(r);
        }
        Sleep(20);
    }
    ASSERT_EQ(records.size(), 2u);
    // Directory order is unspecified, so the records are sorted by SID: LocalSystem becomes
    // records[0] and the user records[1]. The parameters are not const because operator[] on a map
    // may insert.
    std::sort(records.begin(), records.end(), [](auto& a, auto& b) { return a["sid"] < b["sid"]; });
    EXPECT_EQ(records[0]["sid"], "S-1-5-18");
    EXPECT_EQ(records[0]["instance"], "1");
    EXPECT_EQ(records[0]["items"], "1");
    EXPECT_EQ(records[0]["loaded"], "1");
    EXPECT_EQ(records[1]["sid"], kUser);
    EXPECT_EQ(records[1]["session"], "1");
    EXPECT_EQ(records[1]["show"], "1");
    EXPECT_EQ(records[1]["items"], "0");
    auto calls = Calls();
    // One call in the log for two tasks shows that the user's own task did not go through the
    // server. The check below uses rfind at position 0 as a test for a prefix.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind("scramble|" + dstest::kInstall + "ScanTasks.exe|/F:\"", 0), 0u)
        << calls[0];
}

TEST_F(DsManagerClient, OldResidentNotInstalled) {
    // The two registration calls differ when there is no library: registering succeeds while the
    // service is not running, and unregistering fails. Once the service runs, registering without
    // the library fails as well, as the next test shows.
    EXPECT_FALSE(IsKltSrvRunning());
    EXPECT_TRUE(KltComRegistrarProceso(GetCurrentProcessId()));
    EXPECT_FALSE(KltComDesregistrarProceso(GetCurrentProcessId())); // no library
    EXPECT_TRUE(ReportarEstadoAnalisisAgente("42", 1));             // no agent: nothing sent
}

TEST_F(DsManagerClient, RegistrationWithTheRunningOldResident) {
    namespace fs = std::filesystem;
    // The old resident's service runs (a service program of the layer's tests).
    setenv("WINLAYER_TEST_TIMES", "com_start=2000,scm_start=3000", 1);
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    // The program path is quoted so that a space in it does not split the command line.
    const std::string path = "\"" + testsupport::tests_bin_dir() + "/svc_child\" --log " +
                             root.root.path() + "/KltSrv.log";
    SC_HANDLE service =
        CreateServiceA(scm, "KltSrv", "KltSrv", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
                       nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    // Whatever the test's end, the service program does not outlive it.
    struct Stop {
        // As a local object it also cleans up when an ASSERT leaves the test early. Its destructor
        // needs both handles still open, so nothing else in the test closes them.
        SC_HANDLE scm, service;
        ~Stop() {
            SERVICE_STATUS_PROCESS sp{};
            DWORD needed = 0;
            // The process id must be above zero before it goes to kill: a stopped service reports
            // 0, and kill with 0 would signal the test's own process group.
            if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp),
                                     sizeof sp, &needed) &&
                sp.dwProcessId > 0 && sp.dwCurrentState != SERVICE_STOPPED)
                kill(pid_t(sp.dwProcessId), SIGKILL);
            // DeleteService only marks the service; it disappears once it has stopped and its
            // handles are closed, hence the order of kill, delete and close.
            DeleteService(service);
            CloseServiceHandle(service);
            CloseServiceHandle(scm);
        }
    } stop{scm, service};
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    SERVICE_STATUS status{};
    // Waits up to 3000 times 10 ms, about thirty seconds. A failed query ends the loop early, and
    // the assertion after it then sees the last state read.
    for (int i = 0; i < 3000 && QueryServiceStatus(service, &status) &&
                    status.dwCurrentState != SERVICE_RUNNING;
         ++i)
        Sleep(10);
    ASSERT_EQ(status.dwCurrentState, DWORD(SERVICE_RUNNING));
    EXPECT_TRUE(IsKltSrvRunning());
    const DWORD pid = GetCurrentProcessId();

    // Without the communication library nothing can be registered.
    EXPECT_FALSE(KltComRegistrarProceso(pid));

    // The library, trusted; the test keeps it loaded so that its connections outlive each
    // call's own load.
    const std::string library = dstest::kInstall + "KltComDl.dll";
    fs::copy_file(testsupport::build_bin_dir() + "/Kltcomdl.dll", root.host(library));
    fs::copy_file(testsupport::build_bin_dir() + "/KltVT.Dll",
                  root.host(dstest::kInstall + "KltVT.Dll"));
    // The entry is made from the installed copy and uses its installed spelling, KltComDl.dll.
    commontest::write_store(root.root, dstest::kInstall,
                            {{"KltComDl.dll", ReadAll(root.host(library))}});
    // The altered search path makes the loader look for dependent libraries beside this file
    // instead of beside the test program; it needs the full path given here.
    HMODULE held = LoadLibraryExA(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(held, nullptr);
    using Control = int (*)(int, const char*, long long, char*, unsigned);
    auto control = reinterpret_cast<Control>(GetProcAddress(held, "KltComDl_TestControl"));
    ASSERT_NE(control, nullptr);
    auto registered = [&] { return control(STANDIN_CALL_COUNT, "registered", 0, nullptr, 0); };

    EXPECT_TRUE(KltComRegistrarProceso(pid));
    EXPECT_EQ(registered(), 1);
    char record[512] = "";
    // Reads back what the library recorded for the connection. It must begin with the computer
    // name, a 0 and this process's id, for example "PC 0 1234".
    ASSERT_GT(control(STANDIN_RECORD, "KLTCOM_IniciarConexion", 0, record, sizeof record), 0);
    char computer[128] = "";
    DWORD n = sizeof computer;
    ASSERT_TRUE(GetComputerNameA(computer, &n));
    EXPECT_EQ(std::string(record).rfind(std::string(computer) + " 0 " + std::to_string(pid), 0), 0u)
        << record;
    // Unregistering fills a new record (names, no connection) and asks once; the stand-in
    // knows connections by number only and refuses, so nothing is closed.
    EXPECT_TRUE(KltComDesregistrarProceso(pid));
    // The library's counts add up over the whole test, so each expected number includes the
    // earlier calls.
    EXPECT_EQ(control(STANDIN_CALL_COUNT, "KLTCOM_UnRegisterProcess", 0, nullptr, 0), 1);
    EXPECT_EQ(control(STANDIN_CALL_COUNT, "KLTCOM_TerminarConexion", 0, nullptr, 0), 0);
    // When the resident accepts, the connection is closed.
    control(STANDIN_ANSWER, "KLTCOM_UnRegisterProcess", 0, nullptr, 0);
    EXPECT_TRUE(KltComDesregistrarProceso(pid));
    EXPECT_EQ(control(STANDIN_CALL_COUNT, "KLTCOM_TerminarConexion", 0, nullptr, 0), 1);
    // Each forced answer is cleared after its case, so that it cannot decide the next one.
    control(STANDIN_CLEAR, "KLTCOM_UnRegisterProcess", 0, nullptr, 0);

    // No connection to the resident: nothing to register with, not an error.
    control(STANDIN_ANSWER, "KLTCOM_IniciarConexion", 5, nullptr, 0);
    EXPECT_TRUE(KltComRegistrarProceso(pid));
    // The count is still 1, from the first registration: with no connection the register call was
    // not reached, though the function returned true.
    EXPECT_EQ(control(STANDIN_CALL_COUNT, "KLTCOM_RegisterProcess", 0, nullptr, 0), 1);
    control(STANDIN_CLEAR, "KLTCOM_IniciarConexion", 0, nullptr, 0);
    // The resident refuses the process.
    control(STANDIN_ANSWER, "KLTCOM_RegisterProcess", 87, nullptr, 0);
    EXPECT_FALSE(KltComRegistrarProceso(pid));
    control(STANDIN_CLEAR, "KLTCOM_RegisterProcess", 0, nullptr, 0);
    // An untrusted library is not loaded.
    commontest::write_store(root.root, dstest::kInstall, {{"Other.dll", "x"}});
    EXPECT_FALSE(KltComRegistrarProceso(pid));
    EXPECT_FALSE(KltComDesregistrarProceso(pid));
    // Comes last because control and registered call into this library.
    FreeLibrary(held);
}
