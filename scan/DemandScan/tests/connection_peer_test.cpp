// ctest-label: peer
// The Internet connection test against peers on 127.0.0.1: python3's http.server serving
// "connectiontest.html" and tinyproxy with Basic authentication, each on a free port with a
// temporary configuration and stopped by its pid. Kinds per settings, the prompt for proxy
// credentials with "NoQueryProxy" and the 24-hour rule, master and follower in two processes,
// and a follower whose master never signals.
#include "connection.h"
#include "ds_fixture.h"

#include "common/cfgstore_mod.h"
#include "common/registry_helpers.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace demandscan;

namespace {

namespace fs = std::filesystem;

// Binding to port 0 lets the system choose a port, and getsockname reads back which one. The
// socket is closed again so that the peer can bind the port itself.
uint16_t FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// True only when a listener accepts the connection. On the loopback address a closed port is
// refused at once, so this can be polled.
bool PortOpen(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// A server process that lives as long as this object. Keep it in a unique_ptr: a copy would signal
// and reap the same pid a second time.
struct Peer {
    pid_t pid = -1;
    Peer(std::vector<std::string> argv, uint16_t port) {
        pid = fork();
        if (pid == 0) {
            // execvp wants an array of char pointers ended by a null; the strings themselves stay
            // in the child's copy of `argv`.
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            int devnull = ::open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execvp(args[0], args.data());
            // Reached only when the program could not be started. _exit leaves without running the
            // exit handlers inherited from the test process.
            _exit(127);
        }
        // Waits up to 800 × 25 ms = 20 s and then returns whether or not the port opened, which is
        // why StartWeb and StartProxy check it once more.
        for (int i = 0; i < 800 && !PortOpen(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~Peer() {
        // If fork failed, the pid is -1, and kill(-1) would signal every process this user may
        // signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Reaping the child makes sure it has ended before the test goes on.
            waitpid(pid, nullptr, 0);
        }
    }
};

// Each test gets a new root, settings store and web port, but no running peer. A test starts the
// ones it needs, and leaving one out is how it makes that way to the Internet fail.
class DsConnection : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be set before the first wait is looked up: FollowerWaitMs() keeps the value it
        // first reads, so 500 ms then holds for all later tests of this process.
        setenv("DEMANDSCAN_TEST_TIMES", "follow=500", 1);
        const std::string bin = testsupport::build_bin_dir(),
                          install = root_.host(dstest::kInstall);
        for (const char* f : {"CfgStore.dll", "IMBRIDGE.DLL"})
            fs::copy_file(bin + "/" + f, install + "/" + f);
        ASSERT_EQ(CFGSTORE_MOD_Inicializar(nullptr, dstest::kInstall.c_str(), 0, "test"), 0);
        store_ = CFGSTORE_MOD_DefaultHandle();
        int read = CFGSTORE_MOD_ReadConfigFile(store_, "", nullptr);
        ASSERT_TRUE(read == 0 || read == 8) << read;
        site_ = root_.root.path() + "/site";
        fs::create_directories(site_);
        std::ofstream(site_ + "/connectiontest.html") << std::string(1800, 'x');
        // The port is chosen and written to the registry now, though nothing listens on it until
        // StartWeb().
        webPort_ = FreePort();
        Server(webPort_);
    }
    void TearDown() override {
        CFGSTORE_MOD_Finalizar();
        unsetenv("DEMANDSCAN_TEST_TIMES");
    }
    void Server(uint16_t port) {
        // Both registry views are written, so it does not matter which one the reader opens.
        for (int view : {32, 64}) {
            testsupport::reg_sz(std::string("HKLM\\") + kProductKeyPath, "ConnectionTestServer",
                                "127.0.0.1", view);
            testsupport::reg_dword(std::string("HKLM\\") + kProductKeyPath, "ConnectionTestPort",
                                   port, view);
        }
    }
    void StartWeb() {
        web_ = std::make_unique<Peer>(std::vector<std::string>{"python3", "-m", "http.server",
                                                               std::to_string(webPort_), "--bind",
                                                               "127.0.0.1", "--directory", site_},
                                      webPort_);
        ASSERT_TRUE(PortOpen(webPort_));
    }
    void StartProxy() {
        proxyPort_ = FreePort();
        const std::string conf = root_.root.path() + "/tinyproxy.conf";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before tinyproxy reads it. The user name has to match the one Proxy() stores.
        std::ofstream(conf) << "Port " << proxyPort_ << "\nListen 127.0.0.1\nTimeout 30\n"
                            << "BasicAuth scanner s3cret\nAllow 127.0.0.1\nLogLevel Critical\n"
                            << "MaxClients 10\n";
        // "-d" keeps tinyproxy in the foreground, so the pid held by Peer is the proxy's own.
        proxy_ = std::make_unique<Peer>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf},
                                        proxyPort_);
        ASSERT_TRUE(PortOpen(proxyPort_)) << "tinyproxy did not start";
    }
    // The administrator's (admin) or the user's proxy with its credentials (none: null).
    void Proxy(bool admin, const char* password) {
        // Each setting has one id for the user and one for the administrator: the numbers differ
        // by 0x10 (0x40001 and 0x40011), the strings by 4 (0x48003 and 0x48007). Call StartProxy()
        // first, as the port is 0 until then.
        auto set = CFGSTORE_MOD_Funciones().SetString;
        ASSERT_NE(set, nullptr);
        CFGSTORE_MOD_SetDWORD(store_, 1, admin ? 0x40011 : 0x40001, 1);
        set(store_, 1, admin ? 0x48007 : 0x48003, "127.0.0.1");
        CFGSTORE_MOD_SetDWORD(store_, 1, admin ? 0x40012 : 0x40002, proxyPort_);
        CFGSTORE_MOD_SetDWORD(store_, 1, admin ? 0x40013 : 0x40003, password ? 1 : 0);
        set(store_, 1, admin ? 0x48008 : 0x48004, "scanner");
        set(store_, 1, admin ? 0x48009 : 0x48005, password ? password : "");
        ASSERT_EQ(CFGSTORE_MOD_SaveConfigFile(store_, ""), 0);
    }
    void LastPrompt(uint64_t hoursAgo) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        // FILETIME counts units of 100 ns, so an hour is 3600 × 10,000,000 = 36,000,000,000 units.
        // The two halves are joined for the subtraction and split again below.
        uint64_t t = (uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime) -
                     hoursAgo * 3600ull * 10000000;
        FILETIME ft{DWORD(t), DWORD(t >> 32)};
        auto set = CFGSTORE_MOD_Funciones().SetStruct;
        ASSERT_NE(set, nullptr);
        set(store_, 1, 0x44001, &ft);
        ASSERT_EQ(CFGSTORE_MOD_SaveConfigFile(store_, ""), 0);
    }
    // Counts the prompts by walking the journal record by record. The little-endian size in bytes
    // 10 and 11 includes the 12-byte header. A journal that does not exist reads as empty and
    // gives 0.
    int Prompts() {
        std::ifstream in(root_.host(dstest::kInstall + "IMBRIDGE.journal"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        int prompts = 0;
        for (size_t at = 0; at + 12 <= bytes.size();) {
            const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
            const size_t size = size_t(p[10]) | size_t(p[11]) << 8;
            // A size below 12 could keep the loop in place for ever, and a record cut off at the
            // end would be read past the buffer; both end the count.
            if (size < 12 || at + size > bytes.size())
                break;
            // The size is tested before bytes 116 and 120 are read, since shorter records do not
            // have them.
            if ((p[4] | p[5] << 8) == 7839 && size >= 124 && p[116] == 13 && p[120] == 17)
                ++prompts;
            at += size;
        }
        return prompts;
    }

    // Declared first and so destroyed last: the peers below are stopped before the root that holds
    // their site and configuration goes.
    dstest::Root root_;
    CFGSTORE_HANDLE store_ = nullptr;
    std::string site_;
    uint16_t webPort_ = 0, proxyPort_ = 0;
    std::unique_ptr<Peer> web_, proxy_;
};

// The web server runs throughout, so the direct way would work each time. The results therefore
// show the order of choice: administrator's proxy, then user's proxy, then direct.
TEST_F(DsConnection, KindsBySettings) {
    StartWeb();
    StartProxy();
    ConnectionTest test(store_, "Kinds", false);
    EXPECT_EQ(test.CheckINetConnection(), kConnectionDirect);
    Proxy(false, "s3cret");
    EXPECT_EQ(test.CheckINetConnection(), kConnectionUserProxy);
    Proxy(true, "s3cret");
    EXPECT_EQ(test.CheckINetConnection(), kConnectionAdminProxy);
    ProxySettings p;
    ASSERT_TRUE(test.GetProxySettings(kConnectionAdminProxy, &p));
    EXPECT_EQ(p.port, proxyPort_);
    EXPECT_EQ(p.user, "scanner");
    // The direct way has no proxy, so there are no settings to return.
    EXPECT_FALSE(test.GetProxySettings(kConnectionDirect, &p));
    // A wrong password: the proxies fail (407), the direct way still works.
    Proxy(true, "wrong");
    Proxy(false, "wrong");
    EXPECT_EQ(test.CheckINetConnection(), kConnectionDirect);
}

TEST_F(DsConnection, CredentialsPromptRules) {
    // No direct way (the server is not running) and a proxy that wants credentials (407).
    StartProxy();
    Proxy(false, nullptr);
    ConnectionTest test(store_, "Prompt", true);
    // CheckINetConnection() reports that credentials are wanted; ComprobarConexion() below applies
    // the prompt rules and ends with no connection, as nobody enters any.
    EXPECT_EQ(test.CheckINetConnection(), kConnectionCredentials);
    EXPECT_TRUE(test.CredentialsNeeded());
    // "NoQueryProxy": no prompt.
    for (int view : {32, 64})
        testsupport::reg_dword(std::string("HKLM\\") + kProductKeyPath, "NoQueryProxy", 1, view);
    EXPECT_EQ(test.ComprobarConexion(true), kConnectionNone);
    EXPECT_EQ(Prompts(), 0);
    for (int view : {32, 64})
        testsupport::reg_dword(std::string("HKLM\\") + kProductKeyPath, "NoQueryProxy", 0, view);
    // A prompt 23 hours ago holds off the next one; after 25 hours one is shown, once.
    LastPrompt(23);
    EXPECT_FALSE(test.MayAskProxyCredentials());
    EXPECT_EQ(test.ComprobarConexion(true), kConnectionNone);
    EXPECT_EQ(Prompts(), 0);
    LastPrompt(25);
    // Asking does not use up the turn: the prompt is still shown by the call that follows.
    EXPECT_TRUE(test.MayAskProxyCredentials());
    EXPECT_EQ(test.ComprobarConexion(true), kConnectionNone);
    // The journal covers the whole test, so 1 means that neither of the earlier attempts added a
    // prompt.
    EXPECT_EQ(Prompts(), 1);
}

TEST_F(DsConnection, FollowerInAnotherProcessWaitsForTheMaster) {
    StartWeb();
    // The scan's event exists before either task tests (as once the first task has begun), so
    // the follower finds it at once and waits for the master, for up to its standard 150 s.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "Global\\EV_Connection_Cfg_Pair");
    ASSERT_NE(event, nullptr);
    // The child inherits the environment as it is at CreateProcess, so the variable is removed for
    // the start and set again right after, before this process first looks up its own wait.
    unsetenv("DEMANDSCAN_TEST_TIMES");
    // The folder is passed without its last backslash, because a backslash before the closing
    // quote would be parsed as an escaped quote.
    std::string line = "\"" + testsupport::tests_bin_dir() + "/ds_child\" connection \"" +
                       dstest::kInstall.substr(0, dstest::kInstall.size() - 1) + "\" Pair 0";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi));
    CloseHandle(pi.hThread);
    setenv("DEMANDSCAN_TEST_TIMES", "follow=500", 1);
    // However long the follower has been running, it has not tested: nobody signalled.
    Sleep(1500);
    // A timeout of 0 only asks whether the process has ended.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
    // The master tests and signals; the follower then tests alone and ends, long before its
    // own bound.
    ConnectionTest master(store_, "Pair", false);
    EXPECT_EQ(master.ComprobarConexion(true), kConnectionDirect);
    // 100 s is less than the follower's own 150 s, so an end within it comes from the signal and
    // not from its wait running out.
    const bool ended = WaitForSingleObject(pi.hProcess, 100000) == WAIT_OBJECT_0;
    EXPECT_TRUE(ended);
    if (!ended)
        TerminateProcess(pi.hProcess, 9);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    // The child's exit code is 10 plus the kind of connection it found.
    EXPECT_EQ(code, 10u + kConnectionDirect);
    CloseHandle(pi.hProcess);
    CloseHandle(event);
}

// The event exists but is never set. The follower gives up after its 500 ms and tests by itself,
// so it still finds the direct way.
TEST_F(DsConnection, FollowerOfAMasterThatNeverSignals) {
    StartWeb();
    HANDLE master = CreateEventA(nullptr, TRUE, FALSE, "Global\\EV_Connection_Cfg_Follow");
    ASSERT_NE(master, nullptr);
    ConnectionTest test(store_, "Follow", false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(test.ComprobarConexion(false), kConnectionDirect);
    // 30 s leaves room for a slow machine yet stays well below the standard 150 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    CloseHandle(master);
}

TEST(DsConnectionText, ProxyServerValuesAndTraces) {
    // An "http=" entry is taken wherever it stands, an entry without a scheme serves too, and
    // "https=" or "ftp=" alone do not. A missing port becomes 80.
    const struct {
        const char* text;
        bool ok;
        const char* host;
        uint32_t port;
    } cases[] = {
        {"proxy.local:8080", true, "proxy.local", 8080},
        {"http=web:81;https=secure:443", true, "web", 81},
        {"https=secure:443;http=web:82", true, "web", 82},
        {"ftp=f:21;common:3128", true, "common", 3128},
        {"https=secure:443", false, "", 0},
        {"proxy.local", true, "proxy.local", 80},
        {"", false, "", 0},
    };
    for (auto& c : cases) {
        std::string host;
        uint32_t port = 0;
        EXPECT_EQ(ParseProxyServer(c.text, &host, &port), c.ok) << c.text;
        // Host and port are compared only on success; nothing is asked of them after a failure.
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
    ProxySettings p;
    p.host = "h";
    p.port = 1;
    p.authentication = true;
    p.user = "u";
    p.password = "topsecret";
    EXPECT_EQ(DescribeProxy(p).find("topsecret"), std::string::npos);
    EXPECT_NE(DescribeProxy(p).find("****"), std::string::npos);
    const uint64_t hour = 3600ull * 10000000;
    EXPECT_FALSE(PromptAllowedAt(100 * hour, 123 * hour));
    // Exactly 24 hours is still too soon (124 - 100); a single unit of 100 ns more allows the
    // prompt.
    EXPECT_FALSE(PromptAllowedAt(100 * hour, 124 * hour));
    EXPECT_TRUE(PromptAllowedAt(100 * hour, 124 * hour + 1));
}

} // namespace
