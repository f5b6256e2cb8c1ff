// The scan window's message table over the recording window library, a missing window library,
// and the interface-manager connection over the interface-manager client stand-in: safe mode,
// a missing client, the global parameters and the first "queue full" answer.
#include "ds_fixture.h"
#include "imanager.h"
#include "items_file.h"
#include "scan_manager.h"
#include "packets.h"
#include "scan_window.h"

#include "platform/win32.h"
#include "standin_control.h"

#include <gtest/gtest.h>
#include "support/tree_path.h"

using namespace demandscan;

namespace {

const std::string kLibs = DS_TESTLIB_DIR;

class DsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(kLibs + "/DemandScanUI.dll",
                                   root.host(dstest::kInstall + "DemandScanUI.dll"));
        // This extra load keeps the module, and with it the log, in memory after a ScanWindow has
        // closed and let go of its own.
        pin = LoadLibraryA((dstest::kInstall + "DemandScanUI.dll").c_str());
        ASSERT_NE(pin, nullptr);
        log = reinterpret_cast<const char* (*)()>(GetProcAddress(pin, "DemandScanUITest_Log"));
    }
    void TearDown() override {
        if (pin)
            FreeLibrary(pin);
        // The environment belongs to the whole process, so a refusal left set would reach the
        // tests that run after this one.
        unsetenv("DS_WINDOW_REFUSE");
    }
    std::string Log() { return log(); }
    dstest::Root root;
    HMODULE pin = nullptr;
    const char* (*log)() = nullptr;
};

// Only its address matters: the recorder tells a null callback from a set one and does not call
// it.
void Callback(int) {}

} // namespace

TEST_F(DsWindow, MessageTable) {
    auto request = dstest::Request("w");
    request.showWindow = 1;
    ScanWindow w;
    ASSERT_TRUE(w.Inicializar(&request, Callback));
    EXPECT_TRUE(w.EstablecerElementos(4, {{3, "C:\\a", 0}, {4, nullptr, 1}}, 9));
    // With a single entry of type 1 the call goes out as "items 5 1 1 1:", so the 4 and the 9
    // passed here are both replaced.
    EXPECT_TRUE(w.EstablecerElementos(4, {{1, nullptr, 0}}, 9)); // memory alone: 5 and 1
    // The recorder writes code 1 without its payload, so this number does not show in the log.
    w.Inicio(0x100000002ull);
    DEMANDSCAN_CONTADORES c{};
    // The recorder prints the word at offset 4 for code 6, which is why the second counter is the
    // one set: it comes back as "msg 6 12".
    c.value[1] = 12;
    w.Contadores(c);
    w.UltimoObjeto("C:\\a\\1");
    w.UltimoObjeto("C:\\a\\2"); // within 100 ms: not sent
    w.Progreso(40);
    uint8_t item[276] = {};
    w.ProgresoItem(item);
    MalwareView m;
    m.kind = 2;
    w.Deteccion(WindowEventRecord(m, ObjectView{}, 0));
    w.Pausa(true);
    w.Pausa(false);
    w.Fin(5);
    // The pair "msg 7 1,1" and "msg 2 1" is therefore expected twice, once from Fin and once from
    // here.
    w.Cancelar(6); // the end was not marked shown: end again
    w.CerradaPorUsuario();
    w.Cancelar(7); // shown: nothing
    // With DS_WINDOW_RESTART unset the recorder answers 0. The same question after Cerrar gives 2
    // without reaching the library, so "ask 3" is expected once.
    EXPECT_EQ(w.SacarMensaje(3), 0);
    w.Cerrar();
    EXPECT_EQ(w.SacarMensaje(3), 2); // no window
    EXPECT_EQ(Log(), "init\ncallback set\n"
                     "items 4 2 9 3:C:\\a 4:\n"
                     "items 5 1 1 1:\n"
                     "msg 1\nmsg 7 1,0\n"
                     "msg 6 12\n"
                     "msg 4 C:\\a\\1\n"
                     "msg 5 40\n"
                     "msg 8\n"
                     "msg 7 0,0\n"
                     "msg 3 1\nmsg 3 0\n"
                     "msg 7 1,1\nmsg 2 1\n"
                     "msg 7 1,1\nmsg 2 1\n"
                     "msg 2 0\n"
                     "ask 3\n"
                     "callback cleared\nfinish\n");
}

TEST_F(DsWindow, HiddenWindowAndMissingLibrary) {
    auto request = dstest::Request("w");
    ScanWindow hidden;
    ASSERT_TRUE(hidden.Inicializar(&request, Callback)); // no window asked
    DEMANDSCAN_CONTADORES c{};
    hidden.Contadores(c);
    // An empty log shows that a hidden window does not even call the library's init, although
    // Inicializar succeeds.
    EXPECT_EQ(Log(), "");

    request.showWindow = 1;
    setenv("DS_WINDOW_REFUSE", "1", 1);
    ScanWindow refusing;
    EXPECT_FALSE(refusing.Inicializar(&request, Callback));
    unsetenv("DS_WINDOW_REFUSE");

    // The library must be unloaded as well as deleted, or the loaded module could still be found
    // by its name. Clearing pin keeps TearDown from freeing it twice; from here on Log() must not
    // be called, as its pointer led into that module.
    FreeLibrary(pin);
    pin = nullptr;
    std::filesystem::remove(root.host(dstest::kInstall + "DemandScanUI.dll"));
    ScanWindow missing;
    EXPECT_TRUE(missing.Inicializar(&request, Callback)); // the scan runs without window
    // A missing library turns the request's own flag from 1 to 0 and still counts as success,
    // whereas a library that refuses makes Inicializar fail.
    EXPECT_EQ(request.showWindow, 0u);
    EXPECT_FALSE(missing.Bound());
}

TEST(DsInterfaceManager, ConnectionRules) {
    dstest::Root root;
    auto packet = ScanEventPacket(PacketContext{}, false);
    {
        InterfaceManager none; // no client in the install folder
        EXPECT_FALSE(none.Inicializar());
        EXPECT_EQ(none.Enviar(packet), kImUnavailable);
    }
    std::filesystem::copy_file(testsupport::build_bin_dir() + "/IMBRIDGE.DLL",
                               root.host(dstest::kInstall + "IMBRIDGE.DLL"));
    // Loaded before any manager connects, so that calls can be counted from the start and read
    // between the scopes below.
    HMODULE pin = LoadLibraryA((dstest::kInstall + "IMBRIDGE.DLL").c_str());
    ASSERT_NE(pin, nullptr);
    auto control = reinterpret_cast<int (*)(int, const char*, long long, char*, unsigned)>(
        GetProcAddress(pin, "IMBRIDGE_TestControl"));
    ASSERT_NE(control, nullptr);
    // Asks for the number of records of one function, then fetches them by index. An answer of
    // zero or less becomes an empty string, so the list keeps its length.
    auto records = [&](const char* name) {
        std::vector<std::string> out;
        int n = control(STANDIN_RECORD_COUNT, name, 0, nullptr, 0);
        for (int i = 0; i < n; ++i) {
            char buffer[8192];
            int got = control(STANDIN_RECORD, name, i, buffer, sizeof buffer);
            out.emplace_back(buffer, got > 0 ? size_t(got) : 0);
        }
        return out;
    };
    testsupport::reg_dword("HKLM\\SYSTEM\\WinLayer", "CleanBoot", 1);
    {
        InterfaceManager safe;
        EXPECT_EQ(safe.Enviar(packet), kImUnavailable);
        // A count of 0 shows that safe mode stops the connection before the client is initialised,
        // though the client is present by now.
        EXPECT_EQ(control(STANDIN_CALL_COUNT, "ImInitializeInterfaceManager", 0, nullptr, 0), 0);
    }
    testsupport::reg_dword("HKLM\\SYSTEM\\WinLayer", "CleanBoot", 0);
    {
        InterfaceManager im;
        // Inicializar is not called first: sending makes the connection by itself and sets the two
        // global parameters on the way.
        EXPECT_EQ(im.Enviar(packet), 0);
        EXPECT_EQ(records("ImSetGlobalParam"), (std::vector<std::string>{"120=0", "121=10"}));
        ASSERT_EQ(records("ImDispatchRequest").size(), 1u);
        EXPECT_EQ(records("ImDispatchRequest")[0], std::string(packet.begin(), packet.end()));
        control(STANDIN_ANSWER, "ImDispatchRequest", kImQueueFull, nullptr, 0);
        EXPECT_EQ(im.Enviar(packet), kImQueueFull);
        EXPECT_EQ(im.Enviar(packet), kImQueueFull);
        // Two sends were answered "queue full", yet "120=1" was added once: only the first such
        // answer sets the parameter.
        EXPECT_EQ(records("ImSetGlobalParam"),
                  (std::vector<std::string>{"120=0", "121=10", "120=1"}));
        im.EliminarConfiguracion(555);
        EXPECT_EQ(control(STANDIN_CALL_COUNT, "ImDeleteConfig", 0, nullptr, 0), 1);
    }
    FreeLibrary(pin);
}

TEST_F(DsWindow, UserActionsReachTheProcessManager) {
    UserAction(1); // no manager: nothing
    auto request = dstest::Request("ua");
    request.showWindow = 1;
    char path[MAX_PATH + 1];
    // The manager takes its request from a file, so the request is written out first; the check of
    // showWindow below proves that the flag survives the trip.
    ASSERT_TRUE(GenerarFicheroItems(&request, 1, nullptr, path, sizeof path));
    {
        CGestorAnalisis m;
        m.IniciarScanCore(path); // loads the request; no scanning library here
        ASSERT_EQ(m.Request().showWindow, 1u);
        ASSERT_TRUE(m.InicializarGUI());
        SetProcessManager(&m);
        UserAction(1);
        UserAction(2);
        UserAction(9);
        UserAction(0);
        UserAction(3);
        m.CerrarVentana();
    }
    // The test does not unset the manager itself, so the end of the scope above has to be enough
    // to make this call do nothing.
    UserAction(1); // the manager went: nothing
    // Actions 1 and 2 appear as "msg 3 1" and "msg 3 0". The calls with 9, 0 and 3 together
    // account for the three lines that follow, and CerrarVentana for the last two.
    EXPECT_EQ(Log(), "init\ncallback set\nmsg 3 1\nmsg 3 0\nmsg 7 1,1\nmsg 2 1\nmsg 2 0\n"
                     "callback cleared\nfinish\n");
}
