// The test as the proxy: IrcScan.dll and its plug-in stand-ins installed in a temporary machine
// root, a client connection accepted on loopback and a scripted server; one run per test on a
// thread of its own.
#pragma once

#include "support/install.h"
#include "support/machine_root.h"

#include "standin_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "ircscan/ircscan.h"

#include "platform/win32.h"
#include "platform/win32/winsock.h"

namespace irctest {

using Control = int (*)(int, const char*, long long, char*, unsigned);

// A plain INI of the proxy: the plug-in names, impersonation off.
inline const char kPlainIni[] = "[Plugins Protocolo]\r\nIRC=1\r\n[Plugins Aplicacion]\r\n"
                                "PluginAMW=\"KltAMW.dll\"\r\nPluginMorvik=\"KltSInet.dll\"\r\n"
                                "[Proxy Generico]\r\nImpersonarUsuarioActivo=0\r\n";

// Port 0 in the zeroed address lets the system pick a free port, which getsockname reads back into
// port. The socket already listens on return, so a client can connect before accept is called. The
// caller closes it.
inline SOCKET Listen(int& port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(listen(s, 4), 0);
    int length = sizeof at;
    getsockname(s, reinterpret_cast<sockaddr*>(&at), &length);
    port = ntohs(at.sin_port);
    return s;
}

inline SOCKET ConnectTo(int port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return s;
}

// One send must take the whole text. A failed assertion returns from this function only, so the
// calling test goes on.
inline void SendText(SOCKET s, const std::string& text) {
    ASSERT_EQ(send(s, text.data(), static_cast<int>(text.size()), 0), int(text.size()));
}

// Reads until `until` appears (or the peer closes, or 10 s pass); returns all that came.
inline std::string ReadUntil(SOCKET s, const std::string& until, int ms = 10000) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The whole text is searched again after each read, so a marker split between two reads is
    // found. What came after the marker in the same read is returned too and is not kept for the
    // next call.
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
        // select changes the set, so it is filled anew each time; its short wait of 50 ms brings
        // the loop back to the deadline when nothing arrives.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval wait{0, 50 * 1000};
        if (select(0, &set, nullptr, nullptr, &wait) <= 0)
            continue;
        char buffer[65536];
        const int n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, n);
    }
    return got;
}

// SetUp installs the build, writes the INI and loads the DLLs; Start then makes both connections
// and begins the run, and Finish ends it. Read result_ after Finish, since the run's thread writes
// it.
class IrcHost : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA wsa;
        WSAStartup(0x0202, &wsa);
        install_ = testsupport::install_build();
        BeforeLoad();
        WriteIni(kPlainIni);
        // install_ is used as a plain prefix and so must end in a separator. The altered search
        // path makes the loader look for dependent DLLs in the folder of IrcScan.dll.
        lib_ = LoadLibraryExA((install_ + "IrcScan.dll").c_str(), nullptr,
                              LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(lib_, nullptr) << GetLastError();
        // The order fixes the indexes of mods_ used below: 0 for Nwl_cfg.dll, 1 for KltAMW.dll, 2
        // for KltSInet.dll.
        for (const char* name : {"Nwl_cfg.dll", "KltAMW.dll", "KltSInet.dll"}) {
            HMODULE m =
                LoadLibraryExA((install_ + name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            ASSERT_NE(m, nullptr) << name;
            mods_.push_back(m);
        }
        cfg_ = reinterpret_cast<Control>(GetProcAddress(mods_[0], "Nwl_cfg_TestControl"));
        amw_ = reinterpret_cast<Control>(GetProcAddress(mods_[1], "AppPlugin_TestControl"));
        morvik_ = reinterpret_cast<Control>(GetProcAddress(mods_[2], "AppPlugin_TestControl"));
        ASSERT_TRUE(cfg_ && amw_ && morvik_);
        for (Control c : {cfg_, amw_, morvik_})
            c(STANDIN_RESET, nullptr, 0, nullptr, 0);
        auto get = reinterpret_cast<decltype(&GetProxyInterface)>(
            GetProcAddress(lib_, "GetProxyInterface"));
        release_ = reinterpret_cast<decltype(&ReleaseProxyInterface)>(
            GetProcAddress(lib_, "ReleaseProxyInterface"));
        ASSERT_TRUE(get && release_);
        ASSERT_EQ(get(&face_), 0);
    }
    // The run must have ended before the interface it uses is released and the code it executes is
    // unloaded. The null checks matter because googletest calls TearDown even when an assertion
    // stopped SetUp halfway.
    void TearDown() override {
        Finish();
        if (face_)
            release_(&face_);
        for (HMODULE m : mods_)
            FreeLibrary(m);
        if (lib_)
            FreeLibrary(lib_);
        WSACleanup();
    }
    // Runs after the installation, before IrcScan.dll is loaded from it.
    virtual void BeforeLoad() {}
    void WriteIni(const std::string& bytes) {
        std::ofstream(root_.host(install_ + "HttpRelay.ini"), std::ios::binary | std::ios::trunc)
            << bytes;
    }
    // Starts a run: client_ is the test's client side, server_ the scripted server's side.
    void Start(const std::string& program = "irc-client", uint32_t kind = 3) {
        int server_port = 0;
        int proxy_port = 0;
        SOCKET server_listener = Listen(server_port);
        SOCKET proxy_listener = Listen(proxy_port);
        // The listener's queue completes this connection, so one thread can connect first and
        // accept afterwards.
        client_ = ConnectTo(proxy_port);
        SOCKET accepted = accept(proxy_listener, nullptr, nullptr);
        closesocket(proxy_listener);
        std::memset(&record_, 0, sizeof record_);
        record_.server_address = htonl(INADDR_LOOPBACK);
        record_.server_port = static_cast<uint16_t>(server_port);
        record_.protocol_kind = kind;
        std::snprintf(record_.program, sizeof record_.program, "%s", program.c_str());
        record_.client_socket = static_cast<uint32_t>(accepted);
        // Run needs its own thread because the accept below blocks until a connection to
        // server_port arrives.
        run_ = std::thread([this] { result_ = face_->Run(&record_, 77); });
        server_ = accept(server_listener, nullptr, nullptr);
        closesocket(server_listener);
        ASSERT_NE(server_, INVALID_SOCKET);
    }
    // Closing the client side is what lets the run end, so it comes before the join; the server
    // side stays open until the run has returned. The reset handles and the joinable check make a
    // second call, such as the one from TearDown, do nothing.
    void Finish() {
        if (client_ != INVALID_SOCKET)
            closesocket(client_);
        client_ = INVALID_SOCKET;
        if (run_.joinable())
            run_.join();
        if (server_ != INVALID_SOCKET)
            closesocket(server_);
        server_ = INVALID_SOCKET;
    }
    std::string Record(Control c, int i, const char* name = "SetContexto") {
        char buffer[4096] = {};
        c(STANDIN_RECORD, name, i, buffer, sizeof buffer);
        return buffer;
    }

    testsupport::TempRoot root_;
    std::string install_;
    HMODULE lib_ = nullptr;
    std::vector<HMODULE> mods_;
    Control cfg_ = nullptr;
    Control amw_ = nullptr;
    Control morvik_ = nullptr;
    decltype(&ReleaseProxyInterface) release_ = nullptr;
    ProxyInterfaceBase* face_ = nullptr;
    // The run's thread is given a pointer to this record, so it must stay in place until Finish.
    DatosConexionProxy record_{};
    std::thread run_;
    int result_ = -5;
    SOCKET client_ = INVALID_SOCKET;
    SOCKET server_ = INVALID_SOCKET;
};

} // namespace irctest
