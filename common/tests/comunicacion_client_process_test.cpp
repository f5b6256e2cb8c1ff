// ctest-label: process
// The manager COM client against a recording local server that CoCreateInstance starts.
#include "common/cipherkit_mod.h"
#include "common/comunicacion.h"
#include "common/comunicacion_client.h"
#include "kernel/paths.h"
#include "kernel/proclist.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace {

// Runs the client functions against a real server process that writes each call it receives into a
// log, and compares that log with what the client should have sent. SetUp registers the type
// library and the server's path and names the log in the environment; the first client call then
// makes COM start the server. The server works on its own schedule, so tests wait for its
// "released" line before judging the log. TearDown kills what is still running so that no server
// outlives its test.
class ComunicacionClient : public ::testing::Test {
protected:
    void SetUp() override {
        folder = testsupport::install_build();
        std::string idl = root.host("C:\\ProgramData\\ComTest\\GuardSvc.tlb");
        std::filesystem::create_directories(std::filesystem::path(idl).parent_path());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // LoadTypeLibEx opens it.
        std::ofstream(idl) << kGuardSvcIdl;
        // COM is needed here only to register the type library and is closed again right after, so
        // the test bodies start on a thread where the fixture has left it uninitialised.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ITypeLib* lib = nullptr;
        ASSERT_EQ(LoadTypeLibEx(u"C:\\ProgramData\\ComTest\\GuardSvc.tlb", REGKIND_REGISTER, &lib),
                  S_OK);
        lib->Release();
        CoUninitialize();
        // The registry entry is read as a Windows path, so the host path of the server program has
        // to be turned into one first.
        std::string server =
            winlayer::windows_path(testsupport::tests_bin_dir() + "/comunicacion_server");
        HKEY k;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT,
                                  "CLSID\\{1D13E84F-91EE-45C7-9656-A05E3417B4D5}\\LocalServer32", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        // The unnamed value of LocalServer32 is where COM finds the program to start. The size
        // includes the terminator, as REG_SZ data should.
        RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                       static_cast<DWORD>(server.size() + 1));
        RegCloseKey(k);
        // The server is a separate process and learns the path through the environment, so the
        // variable has to be set before the first call starts it.
        log = root.path() + "/calls.log";
        // The standard wait for the server to start: a loaded machine may take seconds.
        setenv("COMUNICACION_LOG", log.c_str(), 1);
    }
    void TearDown() override {
        // Every listed process other than the test itself is taken to be a server started by the
        // test.
        for (auto& p : winlayer::list_processes())
            if (p.pid != static_cast<DWORD>(getpid()))
                ::kill(static_cast<pid_t>(p.pid), SIGKILL);
        unsetenv("COMUNICACION_LOG");
    }
    // Reads the log from the beginning each time. A log that does not exist yet gives an empty
    // list, so waiting loops can call this before the server is up.
    std::vector<std::string> Calls() {
        std::vector<std::string> out;
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    static std::string Hex(const std::string& b) {
        std::string out;
        char t[3];
        // Going through unsigned char keeps bytes from 0x80 up at two digits; as a negative char
        // they would be widened to eight and cut by the buffer.
        for (unsigned char c : b) {
            std::snprintf(t, sizeof t, "%02x", c);
            out += t;
        }
        return out;
    }
    // The recorded lines after the call, once the object was released.
    std::vector<std::string> Settled() {
        // Waits up to 5 seconds, 250 rounds of 20 ms. When time runs out the log is returned as it
        // stands, and the test's comparison shows what is missing.
        for (int i = 0; i < 250; ++i) {
            auto c = Calls();
            if (!c.empty() && c.back() == "released")
                return c;
            Sleep(20);
        }
        return Calls();
    }

    testsupport::TempRoot root;
    std::string folder, log;
};

TEST_F(ComunicacionClient, EachRequestReachesTheServerOnce) {
    EXPECT_TRUE(ComunicacionRecargarConfiguracion(0x20001));
    EXPECT_TRUE(ComunicacionRecargarModulosInstalados(0x80, 1));
    EXPECT_TRUE(ComunicacionLanzarReparacionExchange());
    EXPECT_FALSE(ComunicacionRecargarConfiguracion(0xBAD)); // a failure code is false
    auto calls = Settled();
    std::vector<std::string> methods;
    // How often an object is released is not the subject here, so those lines are left out of the
    // comparison.
    for (const std::string& c : calls)
        if (c != "released")
            methods.push_back(c);
    // The log holds decimal numbers: 0x20001 is 131073, 0x80 is 128 and 0xBAD is 2989. Comparing
    // the whole list also shows that the failed request was not sent a second time.
    EXPECT_EQ(methods, (std::vector<std::string>{
                           "RecargarConfiguracion 131073", "RecargarModulosInstalados 128 1",
                           "LanzarReparacionExchange", "RecargarConfiguracion 2989"}));
}

TEST_F(ComunicacionClient, LaunchSendsExactlyTheEncipheredBuffers) {
    ASSERT_TRUE(CIPHERKIT_MOD_Inicializar(folder.c_str()));
    std::string command, empty;
    ASSERT_TRUE(ComunicacionCifrarTexto("C:\\Q\\ScanTasks.exe", command));
    ASSERT_TRUE(ComunicacionCifrarTexto("", empty));
    // Each buffer is TamagnoNecesarioBuffer(n + 1) bytes.
    EXPECT_EQ(command.size(), CIPHERKIT_MOD_TamagnoNecesarioBuffer(19 + 1));
    // Even an empty text has its terminator to encipher, so its buffer is not empty.
    EXPECT_EQ(empty.size(), CIPHERKIT_MOD_TamagnoNecesarioBuffer(1));
    // Gives back the test's own use, so the launch below has to bind the cipher library by itself.
    CIPHERKIT_MOD_Finalizar();
    EXPECT_TRUE(ComunicacionLanzarTareaComoLocalSystem("C:\\Q\\ScanTasks.exe", "", 2));
    auto calls = Settled();
    ASSERT_FALSE(calls.empty());
    // The log shows the buffers in hex, which lets binary data be compared within a text line. An
    // exact match also requires the cipher to give the same bytes for the same text each time.
    EXPECT_EQ(calls[0], "LanzarTareaComoLocalSystem " + Hex(command) + " " + Hex(empty) + " 2");
}

TEST_F(ComunicacionClient, WithoutTheCipherLibraryNothingIsSent) {
    std::filesystem::remove(root.host(folder + "CipherKit.dll"));
    EXPECT_FALSE(ComunicacionLanzarTareaComoLocalSystem("C:\\Q\\ScanTasks.exe", "/F:x", 0));
    auto calls = Settled();
    EXPECT_EQ(calls, std::vector<std::string>{"released"}); // created, released, nothing called
}

TEST_F(ComunicacionClient, AServerKilledInTheCallGivesFalse) {
    // The call has to be stopped from outside while it is in progress, so it runs on its own
    // thread.
    auto call =
        std::async(std::launch::async, [] { return ComunicacionRecargarConfiguracion(0xDEAD); });
    DWORD server = 0;
    for (int i = 0; i < 500 && !server; ++i) {
        auto c = Calls();
        // 0xDEAD is logged as 57005. Only once this line is there has the call reached the server,
        // and killing it earlier would test a failed start instead.
        if (!c.empty() && c.back() == "RecargarConfiguracion 57005")
            for (auto& p : winlayer::list_processes())
                if (p.pid != static_cast<DWORD>(getpid()))
                    server = p.pid;
        if (!server)
            Sleep(20);
    }
    ASSERT_NE(server, 0u);
    ::kill(static_cast<pid_t>(server), SIGKILL);
    // The wait is limited because get() alone would hang the whole test run if the client never
    // noticed the dead server.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_FALSE(call.get());
}

} // namespace
