// ctest-label: peer
// A real IRC session through the stand-in proxy HttpRelay.exe to ngircd on 127.0.0.1: the
// client's JOIN brings two end-of-names replies (the server's and the injected NAMES'),
// messages pass both ways, the client's close ends the run; the same over a server socket the
// proxy hands over.
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host.h"

extern char** environ;

namespace irctest {
namespace {

// The system picks the number; closing the socket gives the port back, so it is not reserved for
// the caller.
int FreePort() {
    int port = 0;
    SOCKET s = Listen(port);
    closesocket(s);
    return port;
}

bool PortOpen(int port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    closesocket(s);
    return ok;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// Here IrcScan.dll runs inside HttpRelay.exe, a process of its own, between a test client and a
// native ngircd; the fixture takes only the socket helpers and the INI text from host.h.
class IrcSession : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping leaves SetUp at once, but TearDown still runs; the null relay_ and the -1 in
        // ircd_pid_ keep it from stopping anything.
        if (access("/usr/sbin/ngircd", X_OK) != 0)
            GTEST_SKIP() << "ngircd is not installed (tools/deps.sh)";
        WSADATA wsa;
        WSAStartup(0x0202, &wsa);
        install_ = testsupport::install_build();
        const std::string folder = root_.host(install_);
        std::ofstream(folder + "/HttpRelay.ini", std::ios::binary) << kPlainIni;
        std::filesystem::copy_file(testsupport::tests_bin_dir() + "/httprelay/HttpRelay.exe",
                                   folder + "/HttpRelay.exe",
                                   std::filesystem::copy_options::overwrite_existing);
        StartIrcd();
    }
    void TearDown() override {
        if (relay_) {
            TerminateProcess(relay_, 9);
            CloseHandle(relay_);
        }
        // The check matters: kill with pid -1 would signal every process this user may signal.
        // waitpid then waits for ngircd to end, before root_ and its files go.
        if (ircd_pid_ > 0) {
            kill(ircd_pid_, SIGTERM);
            waitpid(ircd_pid_, nullptr, 0);
        }
        WSACleanup();
    }
    void StartIrcd() {
        ircd_port_ = FreePort();
        const std::string conf = root_.path() + "/ngircd.conf";
        // The temporary stream closes the file before ngircd is started. MotdPhrase gives the
        // server a message of the day, whose closing reply 376 is what Register waits for.
        std::ofstream(conf) << "[Global]\nName = irc.test\nInfo = test\nListen = 127.0.0.1\n"
                            << "Ports = " << ircd_port_ << "\nPidFile = " << root_.path()
                            << "/ngircd.pid\nMotdPhrase = hello\n"
                            << "[Limits]\nMaxConnectionsIP = 0\n"
                            << "[Options]\nPAM = no\nIdent = no\nDNS = no\n";
        // -n keeps ngircd in the foreground; otherwise it would fork away and ircd_pid_ would name
        // a process that has ended.
        std::string a0 = "/usr/sbin/ngircd", a1 = "-n", a2 = "-f";
        char* argv[] = {a0.data(), a1.data(), a2.data(), const_cast<char*>(conf.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawn(&ircd_pid_, argv[0], &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 100 && !PortOpen(ircd_port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(PortOpen(ircd_port_)) << "ngircd did not listen";
    }
    // Starts the proxy and answers the port it listens on.
    int StartRelay(bool takeover) {
        const std::string port_file = root_.path() + "/relay.port";
        std::filesystem::remove(port_file);
        // The relay compares its third argument with "takeover"; "connect" merely fills that place
        // and leaves the server address in its record.
        std::string line = "\"" + root_.host(install_) + "/HttpRelay.exe\" " +
                           std::to_string(ircd_port_) + " \"" + port_file + "\"" +
                           (takeover ? " takeover" : " connect");
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi))
            << GetLastError();
        CloseHandle(pi.hThread);
        relay_ = pi.hProcess;
        int port = 0;
        // A missing or still empty file leaves port at 0, so the loop tries for about 10 s, and 0
        // is returned if nothing came.
        for (int i = 0; i < 200 && port == 0; ++i) {
            std::ifstream(port_file) >> port;
            if (!port)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return port;
    }
    SOCKET Register(int port, const std::string& nick) {
        SOCKET s = ConnectTo(port);
        SendText(s, "NICK " + nick + "\r\nUSER " + nick + " 0 * :" + nick + "\r\n");
        const std::string welcome = ReadUntil(s, " 376 ");
        EXPECT_NE(welcome.find(" 001 " + nick), std::string::npos) << welcome;
        return s;
    }
    DWORD RelayExit() {
        // 999 is none of the relay's own exit codes (0 and 2 to 7), so it marks a relay still
        // running after 20 s.
        DWORD code = 999;
        if (WaitForSingleObject(relay_, 20000) == WAIT_OBJECT_0)
            GetExitCodeProcess(relay_, &code);
        return code;
    }
    void Session(bool takeover) {
        const int port = StartRelay(takeover);
        ASSERT_NE(port, 0);
        SOCKET t1 = Register(port, "t1");
        SendText(t1, "JOIN #t\r\n");
        const std::string joined = ReadUntil(t1, "366 t1 #t", 10000);
        // If both replies came in the first read, this one just waits out its time; counting in
        // the joined text gives 2 either way.
        const std::string both = joined + ReadUntil(t1, "366 t1 #t", 3000);
        EXPECT_EQ(Count(both, " 366 t1 #t "), 2u) << both;

        // HttpRelay.exe accepts a single client, so t2 goes straight to ngircd.
        SOCKET t2 = Register(ircd_port_, "t2");
        SendText(t2, "JOIN #t\r\n");
        // Waiting for its own end of names makes sure t2 is in the channel before it speaks there.
        ReadUntil(t2, " 366 ");
        ReadUntil(t1, "JOIN");
        SendText(t2, "PRIVMSG #t :from t2\r\n");
        EXPECT_NE(ReadUntil(t1, "from t2\r\n").find(":t2!"), std::string::npos);
        SendText(t1, "PRIVMSG #t :from t1\r\n");
        EXPECT_NE(ReadUntil(t2, "from t1\r\n").find(":t1!"), std::string::npos);

        // t2 and ngircd stay up meanwhile, so it is t1's close that has to end the relay.
        closesocket(t1);
        EXPECT_EQ(RelayExit(), 0u); // both relay threads ended, the run returned
        closesocket(t2);
    }

    testsupport::TempRoot root_;
    std::string install_;
    pid_t ircd_pid_ = -1;
    int ircd_port_ = 0;
    HANDLE relay_ = nullptr;
};

TEST_F(IrcSession, RelaysWithNamesInjection) {
    Session(false);
}

// The relay connects to ngircd itself and passes a duplicate of that socket with server address 0,
// so the run has no address to connect to.
TEST_F(IrcSession, RelaysOverTakenOverSocket) {
    Session(true);
}

} // namespace
} // namespace irctest
