// ctest-label: process
// COM between real processes of a temporary root: a local server started on demand serving
// the dual test interface from a text type library, events to a client in another process,
// STA and MTA clients, kills in and between calls, activation failures and call security (the
// server's descriptor, else its AppID's AccessPermission), a class served by a service that
// the control manager starts on demand.
#include "helpers/com_test_iface.h"
#include "ole/comwire.h"
#include "kernel/paths.h"
#include "kernel/proclist.h"
#include "support/machine_root.h"
#include "advapi/token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A child program with its standard output on a pipe.
class Child {
public:
    explicit Child(const std::string& name, std::vector<std::string> args = {}) {
        std::string prog = testsupport::tests_bin_dir() + "/" + name;
        std::vector<char*> argv{prog.data()};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_)
            fclose(out_);
    }
    // One line within 10 s (a test never waits longer on a child).
    bool line(std::string& s) {
        char buf[256];
        pollfd p{out_ ? fileno(out_) : -1, POLLIN, 0};
        if (!out_ || poll(&p, 1, 10000) <= 0 || !fgets(buf, sizeof buf, out_))
            return false;
        s = buf;
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        return true;
    }
    void kill_now() {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

bool pid_running(DWORD pid) {
    return winlayer::process_start_ticks(pid) != 0;
}

BSTR bytes_bstr(const std::string& b) {
    return SysAllocStringByteLen(b.data(), static_cast<UINT>(b.size()));
}

class ComProcess : public ::testing::Test {
protected:
    void SetUp() override {
        std::string idl = root_.host("C:\\ProgramData\\ComTest\\test.idl");
        std::filesystem::create_directories(std::filesystem::path(idl).parent_path());
        std::ofstream(idl) << kTestComIdl;
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ITypeLib* lib = nullptr;
        ASSERT_EQ(LoadTypeLibEx(u"C:\\ProgramData\\ComTest\\test.idl", REGKIND_REGISTER, &lib),
                  S_OK);
        lib->Release();
        register_server(winlayer::windows_path(testsupport::tests_bin_dir() + "/com_server"));
        setenv("WINLAYER_TEST_TIMES", "com_start=5000", 1);
        setenv("COM_SERVER_IDLE", "600", 1);
        unsetenv("COM_SERVER_MODE");
        unsetenv("COM_SERVER_EXIT");
        unsetenv("COM_SERVER_SD");
        unsetenv("COM_SERVER_LATE");
    }
    void TearDown() override {
        CoUninitialize();
        // End every process left in the root, on-demand servers included.
        for (auto& p : winlayer::list_processes())
            if (p.pid != static_cast<DWORD>(getpid()))
                ::kill(static_cast<pid_t>(p.pid), SIGKILL);
        unsetenv("WINLAYER_TEST_TIMES");
    }
    void register_server(const std::string& command) {
        std::string key = "CLSID\\{1D13E84F-91EE-45C7-9656-A05E3417B4D5}\\LocalServer32";
        HKEY k;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                       static_cast<DWORD>(command.size() + 1));
        RegCloseKey(k);
    }
    static ITestCom* create(HRESULT* out = nullptr) {
        ITestCom* obj = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_TestCom, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestCom,
                                      reinterpret_cast<void**>(&obj));
        if (out)
            *out = hr;
        return SUCCEEDED(hr) ? obj : nullptr;
    }
    static ULONG server_pid(ITestCom* obj) {
        ULONG estado = 0, pid = 0;
        obj->CogerEstado(&estado, &pid);
        return pid;
    }

    testsupport::TempRoot root_;
};

TEST_F(ComProcess, OnDemandServerServesTheDualInterface) {
    // Two clients create at once: one server starts and serves both.
    ITestCom* a = nullptr;
    ITestCom* b = nullptr;
    HRESULT ha = E_FAIL, hb = E_FAIL;
    std::thread t1([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        a = create(&ha);
    });
    std::thread t2([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        b = create(&hb);
    });
    t1.join();
    t2.join();
    ASSERT_EQ(ha, S_OK);
    ASSERT_EQ(hb, S_OK);
    ULONG pa = server_pid(a), pb = server_pid(b);
    EXPECT_NE(pa, 0u);
    EXPECT_EQ(pa, pb);
    EXPECT_NE(pa, static_cast<ULONG>(getpid()));

    // A BSTR keeps its exact bytes: odd length, zero bytes inside.
    std::string bytes("\x01\x00\xff\x00\x7f", 5);
    BSTR in = bytes_bstr(bytes);
    BSTR out = nullptr;
    ASSERT_EQ(a->Eco(in, &out), S_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(SysStringByteLen(out), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), 5), bytes);
    BYTE ok = 0;
    EXPECT_EQ(a->LanzarTareaComoLocalSystem(in, nullptr, 10, &ok), S_OK);
    EXPECT_EQ(ok, 15);
    SysFreeString(out);
    SysFreeString(in);

    // UI1 outs, and an [out] the server left alone arrives as 0.
    BYTE x = 9, y = 9, z = 9;
    ULONG untouched = 0xFFFFFFFFu;
    EXPECT_EQ(a->CogerEstadoProteccion(&x, &y, &z, &untouched), S_OK);
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, 2);
    EXPECT_EQ(z, 0xFE);
    EXPECT_EQ(untouched, 0u);

    // S_FALSE keeps its outs.
    EXPECT_EQ(a->CambiarEstado(7), S_OK);
    ULONG estado = 0, pid = 0;
    EXPECT_EQ(a->CogerEstado(&estado, &pid), S_FALSE);
    EXPECT_EQ(estado, 7u);
    EXPECT_EQ(pid, pa);

    // LPSTR in.
    char text[] = "sesion 1";
    EXPECT_EQ(a->EnviarDatosSesion(text, 1, 8), S_OK);
    EXPECT_EQ(a->EnviarDatosSesion(text, 1, 3), E_INVALIDARG);

    // The same interface through IDispatch: names to DISPIDs, Invoke with a retval.
    LPOLESTR name = const_cast<LPOLESTR>(u"cambiarestado");
    DISPID id = 0;
    EXPECT_EQ(a->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 1);
    VARIANT args[3];
    for (auto& v : args)
        VariantInit(&v);
    args[2].vt = VT_BSTR, args[2].bstrVal = SysAllocString(u"abc");
    args[1].vt = VT_BSTR, args[1].bstrVal = nullptr;
    args[0].vt = VT_I4, args[0].lVal = 4;
    DISPPARAMS dp{args, nullptr, 3, 0};
    VARIANT res;
    VariantInit(&res);
    EXPECT_EQ(a->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &dp, &res, nullptr, nullptr), S_OK);
    EXPECT_EQ(res.vt, VT_UI1);
    EXPECT_EQ(res.bVal, 10);
    VariantClear(&args[2]);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(a->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &none, &res, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);

    // Unknown interfaces and aggregation.
    void* p = nullptr;
    const IID unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(a->QueryInterface(unknown, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    IUnknown* outer = a;
    EXPECT_EQ(CoCreateInstance(CLSID_TestCom, outer, CLSCTX_LOCAL_SERVER, IID_ITestCom, &p),
              CLASS_E_NOAGGREGATION);
    a->Release();
    b->Release();
}

// VARIANTs by value cross as values; Invoke's VT_BYREF arguments in both directions: the
// value pointed to goes to the server, the value the server left comes back into the
// caller's storage.
TEST_F(ComProcess, VariantArgumentsByValueAndByRefCrossProcesses) {
    ITestCom* a = create();
    ASSERT_NE(a, nullptr);
    VARIANT inner;
    inner.vt = VT_I4, inner.lVal = 5;
    VARIANT in;
    in.vt = VT_BYREF | VT_VARIANT, in.pvarVal = &inner;
    DISPPARAMS p1{&in, nullptr, 1, 0};
    EXPECT_EQ(a->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &p1, nullptr, nullptr, nullptr), S_OK);

    ULONG estado = 0, pid = 0;
    VARIANT outs[2];
    outs[1].vt = VT_BYREF | VT_UI4, outs[1].byref = &estado;
    outs[0].vt = VT_BYREF | VT_UI4, outs[0].byref = &pid;
    DISPPARAMS p2{outs, nullptr, 2, 0};
    EXPECT_EQ(a->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &p2, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(estado, 5u);
    EXPECT_EQ(pid, server_pid(a));
    EXPECT_NE(pid, static_cast<ULONG>(getpid()));

    // A BSTR out keeps its exact bytes; a VARIANT out takes the server's type.
    std::string bytes("\x03\x00\x41", 3);
    BSTR text = bytes_bstr(bytes);
    BSTR back = nullptr;
    VARIANT eco[2];
    eco[1].vt = VT_BSTR, eco[1].bstrVal = text;
    eco[0].vt = VT_BYREF | VT_BSTR, eco[0].pbstrVal = &back;
    DISPPARAMS p3{eco, nullptr, 2, 0};
    EXPECT_EQ(a->Invoke(12, IID_NULL, 0, DISPATCH_METHOD, &p3, nullptr, nullptr, nullptr), S_OK);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back), SysStringByteLen(back)), bytes);
    SysFreeString(back);
    SysFreeString(text);

    // VARIANTs by value through the interface's own slot and through Invoke.
    VARIANT v, w;
    v.vt = VT_I4, v.lVal = -3;
    w.vt = VT_BSTR, w.bstrVal = SysAllocString(u"xyz");
    BSTR said = nullptr;
    ASSERT_EQ(a->Describir(v, 9, w, &said), S_OK);
    EXPECT_EQ(std::u16string(said, SysStringLen(said)), u"i4:-3|9|s:xyz");
    SysFreeString(said);
    VARIANT three[3] = {w, {}, v};
    three[1].vt = VT_I4, three[1].lVal = 2;
    DISPPARAMS pv{three, nullptr, 3, 0};
    VARIANT res;
    VariantInit(&res);
    EXPECT_EQ(a->Invoke(14, IID_NULL, 0, DISPATCH_METHOD, &pv, &res, nullptr, nullptr), S_OK);
    ASSERT_EQ(res.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(res.bstrVal, SysStringLen(res.bstrVal)), u"i4:-3|2|s:xyz");
    VariantClear(&res);
    VariantClear(&w);

    // Pointers that cannot be followed fail in the caller, naming the argument.
    UINT argErr = 99;
    VARIANT bad[2];
    bad[1].vt = VT_BYREF | VT_UI4, bad[1].byref = &estado;
    bad[0].vt = VT_BYREF | VT_UI4, bad[0].byref = nullptr;
    DISPPARAMS p4{bad, nullptr, 2, 0};
    EXPECT_EQ(a->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &p4, nullptr, nullptr, &argErr),
              DISP_E_BADVARTYPE);
    EXPECT_EQ(argErr, 0u);
    bad[0].vt = VT_BYREF | VT_EMPTY, bad[0].byref = &pid;
    EXPECT_EQ(a->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &p4, nullptr, nullptr, &argErr),
              DISP_E_BADVARTYPE);
    // The server still answers on the same connection.
    EXPECT_EQ(a->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &p2, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(estado, 5u);
    a->Release();
}

TEST_F(ComProcess, EventsReachClientsInOtherProcesses) {
    struct Case {
        const char* model;
        bool on_main_thread; // STA sinks run on the apartment's thread
    } cases[] = {{"mta", false}, {"sta", true}};
    ITestCom* obj = create();
    ASSERT_NE(obj, nullptr);
    for (auto& c : cases) {
        SCOPED_TRACE(c.model);
        Child client("com_client", {c.model});
        std::string line;
        ASSERT_TRUE(client.line(line));
        EXPECT_EQ(line, "ready " + std::to_string(server_pid(obj)));
        EXPECT_EQ(obj->CambiarEstado(42), S_OK);
        ASSERT_TRUE(client.line(line));
        EXPECT_EQ(line, std::string("event 1 42 1024 1 ") + (c.on_main_thread ? "1" : "0"));
        BYTE objects = 0, sinks = 0;
        EXPECT_EQ(obj->CogerEstadoAntiSpam(&objects, &sinks), S_OK);
        EXPECT_EQ(objects, 2);
        EXPECT_EQ(sinks, 1);
        // A client killed holding an object and an advise: firing answers 0x800706BA at once,
        // the server drops the dead sink and the client's references.
        client.kill_now();
        auto t0 = Clock::now();
        EXPECT_EQ(obj->CambiarEstado(43), static_cast<HRESULT>(0x800706BA));
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
        for (int i = 0; i < 100 && objects != 1; ++i) {
            Sleep(50);
            obj->CogerEstadoAntiSpam(&objects, &sinks);
        }
        EXPECT_EQ(objects, 1);
        EXPECT_EQ(sinks, 0);
    }
    // With the last object gone the server ends after its idle time.
    ULONG pid = server_pid(obj);
    obj->Release();
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        Sleep(50);
        ended = !pid_running(pid);
    }
    EXPECT_TRUE(ended);
}

TEST_F(ComProcess, StaClientServedInsideItsOwnWaits) {
    // An STA client's call to an STA server: the server runs it in its message loop.
    setenv("COM_SERVER_MODE", "sta", 1);
    std::thread t([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        ITestCom* obj = create();
        ASSERT_NE(obj, nullptr);
        BSTR out = nullptr;
        BSTR in = SysAllocString(u"hola");
        EXPECT_EQ(obj->Eco(in, &out), S_OK);
        EXPECT_EQ(SysStringLen(out), 4u);
        SysFreeString(in);
        SysFreeString(out);
        obj->Release();
        CoUninitialize();
    });
    t.join();
}

TEST_F(ComProcess, KillsEndCallsWithoutHanging) {
    ITestCom* obj = create();
    ASSERT_NE(obj, nullptr);
    ULONG pid = server_pid(obj);
    // Killed during a call: 0x800706BE as soon as the socket ends.
    std::thread killer([pid] {
        Sleep(300);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    });
    auto t0 = Clock::now();
    EXPECT_EQ(obj->RecargarConfiguracion(20000), static_cast<HRESULT>(0x800706BE));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    killer.join();
    // Gone between calls: 0x800706BA at once; Release succeeds locally.
    t0 = Clock::now();
    EXPECT_EQ(obj->RecargarIdioma(), static_cast<HRESULT>(0x800706BA));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
    obj->Release();
    // The next create starts a new server.
    obj = create();
    ASSERT_NE(obj, nullptr);
    EXPECT_NE(server_pid(obj), pid);
    obj->Release();
}

TEST_F(ComProcess, MalformedMessagesDropOnlyTheirConnection) {
    ITestCom* obj = create();
    ASSERT_NE(obj, nullptr);
    ULONG pid = server_pid(obj);
    std::string ep = winlayer::socket_name("com/" + std::to_string(pid) + "." +
                                           std::to_string(winlayer::process_start_ticks(pid)));
    struct Case {
        const char* what;
        std::vector<uint8_t> frame;
    } cases[] = {
        {"unknown type", {0x7F}},
        {"truncated call", {1, 1, 0, 0}},
        // A call whose BSTR count passes the end of the message.
        {"lying BSTR",
         [] {
             winlayer::WireWriter w;
             w.u8(1);
             w.u64(2); // the object (1 is the class object)
             w.guid(IID_ITestCom);
             w.u32(18); // Eco
             w.u8(1);
             w.u32(0x100000);
             return w.data();
         }()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = winlayer::connect_to(ep);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(winlayer::send_frame(fd, c.frame));
        std::vector<uint8_t> reply;
        EXPECT_FALSE(winlayer::recv_frame(fd, reply)); // dropped without an answer
        close(fd);
    }
    // A frame longer than the limit.
    int fd = winlayer::connect_to(ep);
    uint32_t huge = 0xFFFFFFF0u;
    ASSERT_EQ(write(fd, &huge, 4), 4);
    std::vector<uint8_t> reply;
    EXPECT_FALSE(winlayer::recv_frame(fd, reply));
    close(fd);
    // The server still serves.
    EXPECT_EQ(server_pid(obj), pid);
    obj->Release();
}

TEST_F(ComProcess, ActivationFailures) {
    const CLSID unknown = {0xDEADBEEF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p),
              REGDB_E_CLASSNOTREG);
    const IID wrong = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(CoCreateInstance(CLSID_TestCom, nullptr, CLSCTX_LOCAL_SERVER, wrong, &p),
              E_NOINTERFACE);

    setenv("COM_SERVER_EXIT", "1", 1);
    ULONGLONG t0 = GetTickCount64();
    HRESULT hr = E_FAIL;
    for (auto& row : winlayer::list_processes())
        (void)row;
    // (the running server from above serves the wrong-IID create; end it first)
    for (auto& r : winlayer::list_processes())
        if (r.pid != static_cast<DWORD>(getpid()))
            ::kill(static_cast<pid_t>(r.pid), SIGKILL);
    Sleep(100);
    create(&hr);
    EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE);
    EXPECT_LT(GetTickCount64() - t0, 5000u);
    unsetenv("COM_SERVER_EXIT");

    // Registered late: past the start time-out.
    setenv("WINLAYER_TEST_TIMES", "com_start=300", 1);
    setenv("COM_SERVER_LATE", "3000", 1);
    create(&hr);
    EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE);
    unsetenv("COM_SERVER_LATE");

    register_server("C:\\Program Files\\Nothing\\missing.exe");
    create(&hr);
    EXPECT_EQ(hr, static_cast<HRESULT>(0x80070002));

    // Apartment and security rules.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                   RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
              S_OK);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                   RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
              RPC_E_TOO_LATE);
}

TEST_F(ComProcess, CallSecurityChecksTheCallersToken) {
    // A descriptor of SYSTEM and Administrators: an administrator gets through with its
    // blanket and membership, a plain user is refused.
    setenv("COM_SERVER_SD", "O:SYG:SYD:(A;;0x3;;;SY)(A;;0x3;;;BA)", 1);
    struct Case {
        const char* who;
        winlayer::TokenData token;
        HRESULT create;
        BYTE admin;
    } cases[] = {
        {"user", winlayer::make_logon_token("S-1-5-21-1-2-3-1001", 1), E_ACCESSDENIED, 0},
        {"admin", winlayer::make_logon_token("S-1-5-18", 0), S_OK, 1},
    };
    auto saved = winlayer::process_token()->snapshot();
    for (auto& c : cases) {
        SCOPED_TRACE(c.who);
        winlayer::set_process_token(c.token);
        HRESULT hr = E_FAIL;
        ITestCom* obj = create(&hr);
        EXPECT_EQ(hr, c.create);
        if (obj) {
            BYTE admin = 9;
            EXPECT_EQ(obj->LanzarReparacionExchange(&admin), S_OK);
            EXPECT_EQ(admin, c.admin);
            BSTR who = nullptr;
            EXPECT_EQ(obj->QuienLlama(&who), S_OK);
            std::string s;
            for (UINT i = 0; i < SysStringLen(who); ++i)
                s.push_back(static_cast<char>(who[i]));
            EXPECT_EQ(s.substr(0, 4), "10|4");
            EXPECT_NE(s.find('\\'), std::string::npos) << s;
            SysFreeString(who);
            obj->Release();
        }
    }
    winlayer::set_process_token(saved);
}

} // namespace

namespace {

constexpr char kClassKey[] = "CLSID\\{1D13E84F-91EE-45C7-9656-A05E3417B4D5}";
constexpr char kAppId[] = "{6E0D1C2B-3A4F-4B5C-8D9E-0F1A2B3C4D5E}";

void set_classes_value(const std::string& key, const char* name, DWORD type, const void* data,
                       DWORD size) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

void set_classes_text(const std::string& key, const char* name, const std::string& text) {
    set_classes_value(key, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

// The binary AccessPermission of the AppID from SDDL; null: no value.
void set_access_permission(const char* sddl) {
    const std::string key = std::string("AppID\\") + kAppId;
    set_classes_text(key, nullptr, "test server");
    if (!sddl) {
        HKEY k;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_ALL_ACCESS, &k) == ERROR_SUCCESS) {
            RegDeleteValueA(k, "AccessPermission");
            RegCloseKey(k);
        }
        return;
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, 1, &sd, &size)) << sddl;
    set_classes_value(key, "AccessPermission", REG_BINARY, sd, size);
    LocalFree(sd);
}

void end_other_processes() {
    for (auto& p : winlayer::list_processes())
        if (p.pid != static_cast<DWORD>(getpid()))
            ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    Sleep(100);
}

} // namespace

// A server that set no descriptor of its own is guarded by its AppID's AccessPermission: a
// null DACL admits everyone, a descriptor that is no binary one nobody; the server's own
// descriptor comes before it.
TEST_F(ComProcess, AppIdAccessPermissionGuardsAServerWithoutItsOwnDescriptor) {
    set_classes_text(kClassKey, "AppID", kAppId);
    const auto user = winlayer::make_logon_token("S-1-5-21-1-2-3-1001", 1);
    const auto admin = winlayer::make_logon_token("S-1-5-18", 0);
    struct Case {
        const char* what;
        const char* access; // the AppID's AccessPermission (SDDL), null: none
        const char* server; // the server's own descriptor, null: none
        winlayer::TokenData caller;
        HRESULT create;
    } cases[] = {
        {"user, SYSTEM and Administrators only", "O:SYG:SYD:(A;;0x3;;;SY)(A;;0x3;;;BA)", nullptr,
         user, E_ACCESSDENIED},
        {"admin, SYSTEM and Administrators only", "O:SYG:SYD:(A;;0x3;;;SY)(A;;0x3;;;BA)", nullptr,
         admin, S_OK},
        {"user, null DACL", "O:SYG:SYD:NO_ACCESS_CONTROL", nullptr, user, S_OK},
        {"user, no value", nullptr, nullptr, user, S_OK},
        {"user, own descriptor first", "O:SYG:SYD:(A;;0x3;;;SY)", "O:SYG:SYD:(A;;0x3;;;WD)", user,
         S_OK},
    };
    auto saved = winlayer::process_token()->snapshot();
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        end_other_processes();
        set_access_permission(c.access);
        if (c.server)
            setenv("COM_SERVER_SD", c.server, 1);
        else
            unsetenv("COM_SERVER_SD");
        winlayer::set_process_token(c.caller);
        HRESULT hr = E_FAIL;
        ITestCom* obj = create(&hr);
        EXPECT_EQ(hr, c.create);
        if (obj) {
            ULONG estado = 0, pid = 0;
            EXPECT_EQ(obj->CogerEstado(&estado, &pid), S_OK);
            obj->Release();
        }
        winlayer::set_process_token(saved);
    }
    // A value that is not a binary descriptor admits nobody, administrators included.
    end_other_processes();
    unsetenv("COM_SERVER_SD");
    set_classes_text(std::string("AppID\\") + kAppId, "AccessPermission", "D:(A;;0x3;;;WD)");
    HRESULT hr = E_FAIL;
    create(&hr);
    EXPECT_EQ(hr, E_ACCESSDENIED);
}

// An AppID naming a service: the control manager starts it (session 0, LocalSystem) and its
// class serves this session's client; a disabled or missing service answers its start error.
TEST_F(ComProcess, AppIdLocalServiceIsStartedThroughTheControlManager) {
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, kClassKey, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(k, "LocalServer32"), ERROR_SUCCESS); // the service alone serves it
    RegCloseKey(k);
    set_classes_text(kClassKey, "AppID", kAppId);
    set_classes_text(std::string("AppID\\") + kAppId, "LocalService", "ComTestSvc");
    HRESULT hr = E_FAIL;
    create(&hr);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST)); // not installed yet

    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    const std::string image = "\"" +
                              winlayer::windows_path(testsupport::tests_bin_dir() + "/com_server") +
                              "\" -Service 600";
    SC_HANDLE svc =
        CreateServiceA(scm, "ComTestSvc", "COM test service", SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(svc, nullptr) << GetLastError();
    // Called by a plain user of session 1: the service's class serves every session.
    auto saved = winlayer::process_token()->snapshot();
    winlayer::set_process_token(winlayer::make_logon_token("S-1-5-21-1-2-3-1001", 1));
    ITestCom* obj = create(&hr);
    winlayer::set_process_token(saved);
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(obj, nullptr);
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st),
                                     sizeof st, &needed));
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(server_pid(obj), st.dwProcessId);
    // A second client reaches the running service without a new start.
    ITestCom* second = create(&hr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(server_pid(second), st.dwProcessId);
    second->Release();
    obj->Release();
    // Idle, the service stops; a disabled one is not started again.
    for (int i = 0; i < 250 && st.dwCurrentState != SERVICE_STOPPED; ++i) {
        Sleep(20);
        QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st,
                             &needed);
    }
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_TRUE(ChangeServiceConfigA(svc, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr));
    create(&hr);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_SERVICE_DISABLED));
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
}
