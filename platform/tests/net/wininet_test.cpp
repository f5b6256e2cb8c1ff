// ctest-label: process
// WinInet against real peers on 127.0.0.1: python3's http.server, tinyproxy with Basic
// authentication, and small in-test servers that stall, close early or answer garbage.
#include "platform/win32.h"

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Sends WinInet requests to peers on the loopback address and checks the status, body or error
// code that comes back. Host programs run as child processes through Peer, while FakeServer plays
// a broken server on a thread; both stop in their destructors. The fixture starts a web server for
// each test, and the proxy tests put an authenticating proxy in front of it. get() carries one
// request from connection to close within a session made by the test, so the session holds the
// settings being tested.
int listen_any(uint16_t& port) {
    // SOCK_CLOEXEC keeps the socket out of programs that a Peer starts, which would otherwise hold
    // the port open.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0)
        return -1;
    socklen_t len = sizeof a;
    // The address was bound with port 0, which lets the kernel choose a free port; this reads back
    // its choice.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

// The listener is closed before returning, so a peer can bind the port. FailuresGiveTheirCodes
// uses the result as it is, as a port where nothing listens.
uint16_t free_port() {
    uint16_t port = 0;
    int s = listen_any(port);
    ::close(s);
    return port;
}

bool port_open(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A completed connection is enough to show that someone listens; no data is sent.
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// A host program started for the test and stopped by its pid.
struct Peer {
    pid_t pid = -1;
    // Returns once the port accepts a connection or the 800 tries of 25 ms are used up. It does
    // not report which, so the fixture checks port_open itself afterwards.
    Peer(std::vector<std::string> argv, uint16_t port) {
        pid = fork();
        if (pid == 0) {
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(a.data());
            // execvp finds the end of the argument list by this null pointer.
            args.push_back(nullptr);
            // Keeps the peer's own output out of the test's output.
            int devnull = ::open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execvp(args[0], args.data());
            // Reached only when the program could not be started. _exit skips the exit handlers
            // and buffered output that the child copied from the test process.
            _exit(127);
        }
        // Up to 20 s: a loaded machine starts the peer slowly; the wait ends when it listens.
        for (int i = 0; i < 800 && !port_open(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~Peer() {
        // A failed fork leaves -1 here, and kill(-1) would signal every process the user may
        // signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Collects the child, so it leaves no zombie and has ended before the test goes on.
            waitpid(pid, nullptr, 0);
        }
    }
};

// A server thread that answers each connection with `reply` (empty: closes at once) or,
// when `stall`, holds it open without a word.
struct FakeServer {
    int listener;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread worker;
    FakeServer(std::string reply, bool stall) {
        // The port is listening before the thread starts, so a client may connect as soon as the
        // constructor returns.
        listener = listen_any(port);
        // reply is copied because the thread outlives the constructor's parameter; `this` stays
        // valid because the destructor joins the thread.
        worker = std::thread([this, reply, stall] {
            std::vector<int> held;
            while (!stop) {
                pollfd p{listener, POLLIN, 0};
                // Wakes at least every 100 ms to look at `stop`; a blocking accept would leave the
                // destructor stuck in join().
                if (poll(&p, 1, 100) <= 0)
                    continue;
                int c = ::accept(listener, nullptr, nullptr);
                if (c < 0)
                    continue;
                // The request is read before the connection is closed, since closing with unread
                // data can send a reset and lose the reply.
                char buf[4096];
                ::recv(c, buf, sizeof buf, 0);
                if (stall) {
                    // Kept open until the server stops; closing it would give the client an
                    // aborted connection instead of a timeout.
                    held.push_back(c);
                    continue;
                }
                if (!reply.empty())
                    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(c);
            }
            for (int c : held)
                ::close(c);
        });
    }
    // The thread uses the listener until it ends, so the socket is closed only after the join.
    ~FakeServer() {
        stop = true;
        worker.join();
        ::close(listener);
    }
};

// The outcome of one request. If `sent` is false, `error` holds the code; otherwise `status` and
// `body` are filled in.
struct Result {
    BOOL sent = FALSE;
    DWORD error = 0;
    DWORD status = 0;
    std::string body;
};

// Runs one GET and reads its whole body. HTTP errors such as 404 or 407 still count as sent; only
// a failed exchange leaves `sent` false.
Result get(HINTERNET session, uint16_t port, const char* object, const char* host = "127.0.0.1") {
    Result r;
    HINTERNET c =
        InternetConnectA(session, host, port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    EXPECT_NE(c, nullptr);
    HINTERNET q = HttpOpenRequestA(c, "GET", object, nullptr, nullptr, nullptr,
                                   INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, 0);
    EXPECT_NE(q, nullptr);
    // Set on the request itself. The stalling-server case needs the session's own 1000 ms and
    // therefore builds its request by hand.
    DWORD ms = 5000;
    InternetSetOptionA(q, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
    r.sent = HttpSendRequestA(q, nullptr, 0, nullptr, 0);
    // Taken before the handles are closed, because later calls may change the last error.
    r.error = r.sent ? 0 : GetLastError();
    if (r.sent) {
        DWORD len = sizeof r.status;
        EXPECT_TRUE(HttpQueryInfoA(q, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &r.status,
                                   &len, nullptr));
        char buf[500];
        DWORD n = 0;
        // The body ends with a read that succeeds with 0 bytes. The 3003-byte page takes at least
        // seven reads of up to 500 bytes.
        while (InternetReadFile(q, buf, sizeof buf, &n) && n > 0)
            r.body.append(buf, n);
        // Reading again after the end must still succeed with nothing, not fail.
        EXPECT_TRUE(InternetReadFile(q, buf, sizeof buf, &n));
        EXPECT_EQ(n, 0u);
    }
    InternetCloseHandle(q);
    InternetCloseHandle(c);
    return r;
}

class WinInetTest : public ::testing::Test {
protected:
    void SetUp() override {
        site_ = root_.path() + "/site";
        fs::create_directories(site_);
        // 3003 bytes, more than one read can take, with a tail that shows the end of the page
        // arrived.
        std::string page(3000, 'x');
        page += "end";
        std::ofstream(site_ + "/connectiontest.html") << page;
        web_port_ = free_port();
        web_ = std::make_unique<Peer>(std::vector<std::string>{"python3", "-m", "http.server",
                                                               std::to_string(web_port_), "--bind",
                                                               "127.0.0.1", "--directory", site_},
                                      web_port_);
        ASSERT_TRUE(port_open(web_port_));
    }

    // The proxy demands credentials, which makes it a detector: a 407 proves that a request went
    // through it, and a 200 without credentials that it did not.
    void start_proxy() {
        proxy_port_ = free_port();
        const std::string conf = root_.path() + "/tinyproxy.conf";
        std::ofstream(conf) << "Port " << proxy_port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                            << "BasicAuth scanner s3cret\nAllow 127.0.0.1\nLogLevel Critical\n"
                            << "MaxClients 10\n";
        proxy_ = std::make_unique<Peer>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf},
                                        proxy_port_);
        ASSERT_TRUE(port_open(proxy_port_)) << "tinyproxy did not start";
    }

    // Writes the per-user proxy values that a PRECONFIG session is expected to follow. The string
    // sizes include the terminator. The callers write them before they open the session.
    void set_internet_settings(DWORD enable, const std::string& server, const std::string& bypass) {
        HKEY k;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER,
                                  "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                                  0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(k, "ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), 4);
        RegSetValueExA(k, "ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                       static_cast<DWORD>(server.size() + 1));
        RegSetValueExA(k, "ProxyOverride", 0, REG_SZ, reinterpret_cast<const BYTE*>(bypass.c_str()),
                       static_cast<DWORD>(bypass.size() + 1));
        RegCloseKey(k);
    }

    // Declared first, so it is destroyed last, after the peers that use files below its path have
    // stopped.
    testsupport::TempRoot root_;
    std::string site_;
    uint16_t web_port_ = 0, proxy_port_ = 0;
    std::unique_ptr<Peer> web_, proxy_;
};

TEST_F(WinInetTest, DirectGetAndHeaders) {
    HINTERNET s = InternetOpenA("test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(s, nullptr);
    // The object name has no leading slash here, while the requests below have one; both forms
    // must work.
    Result r = get(s, web_port_, "connectiontest.html");
    ASSERT_TRUE(r.sent) << r.error;
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body.size(), 3003u);
    EXPECT_EQ(r.body.substr(3000), "end");
    EXPECT_EQ(get(s, web_port_, "/missing.html").status, 404u);

    HINTERNET c =
        InternetConnectA(s, "127.0.0.1", web_port_, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    // A null verb means GET.
    HINTERNET q =
        HttpOpenRequestA(c, nullptr, "/connectiontest.html", nullptr, nullptr, nullptr, 0, 0);
    ASSERT_TRUE(HttpSendRequestA(q, nullptr, 0, nullptr, 0));
    char small[2];
    DWORD len = sizeof small;
    // The two-byte buffer is too small, so the call fails and puts the needed size, terminator
    // included, into len. On success len leaves the terminator out, hence the 4 below.
    EXPECT_FALSE(HttpQueryInfoA(q, HTTP_QUERY_CONTENT_LENGTH, small, &len, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(len, 5u); // "3003" and its terminator
    char text[16];
    len = sizeof text;
    ASSERT_TRUE(HttpQueryInfoA(q, HTTP_QUERY_CONTENT_LENGTH, text, &len, nullptr));
    EXPECT_STREQ(text, "3003");
    EXPECT_EQ(len, 4u);
    InternetCloseHandle(q);
    InternetCloseHandle(c);
    EXPECT_TRUE(InternetCloseHandle(s));
    // The first close ended the handle, so a second one has to fail.
    EXPECT_FALSE(InternetCloseHandle(s));
}

TEST_F(WinInetTest, ProxyAsksForCredentials) {
    start_proxy();
    const std::string proxy = "127.0.0.1:" + std::to_string(proxy_port_);
    HINTERNET s = InternetOpenA("test", INTERNET_OPEN_TYPE_PROXY, proxy.c_str(), "", 0);
    ASSERT_NE(s, nullptr);
    Result r = get(s, web_port_, "connectiontest.html");
    ASSERT_TRUE(r.sent) << r.error; // a 407 is an answer
    EXPECT_EQ(r.status, 407u);
    // Credentials set on the session pass to its connections and requests.
    ASSERT_TRUE(
        InternetSetOptionA(s, INTERNET_OPTION_PROXY_USERNAME, const_cast<char*>("scanner"), 7));
    ASSERT_TRUE(
        InternetSetOptionA(s, INTERNET_OPTION_PROXY_PASSWORD, const_cast<char*>("s3cret"), 6));
    // The session is the same, but get() opens a new connection and request, which must take over
    // the credentials set since.
    r = get(s, web_port_, "connectiontest.html");
    ASSERT_TRUE(r.sent) << r.error;
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body.size(), 3003u);
    char user[32];
    DWORD len = sizeof user;
    EXPECT_TRUE(InternetQueryOptionA(s, INTERNET_OPTION_PROXY_USERNAME, user, &len));
    EXPECT_STREQ(user, "scanner");
    // The query before this changed len, so the full buffer size is set again. The user name can
    // be read back, but the password is refused.
    len = sizeof user;
    EXPECT_FALSE(InternetQueryOptionA(s, INTERNET_OPTION_PROXY_PASSWORD, user, &len));
    InternetCloseHandle(s);

    // The per-scheme form.
    const std::string schemes = "https=127.0.0.1:1;http=" + proxy;
    // The https entry names a different port, so a 407 shows that the http entry was chosen. This
    // new session has no credentials of its own.
    s = InternetOpenA("test", INTERNET_OPEN_TYPE_PROXY, schemes.c_str(), nullptr, 0);
    EXPECT_EQ(get(s, web_port_, "connectiontest.html").status, 407u);
    InternetCloseHandle(s);
}

TEST_F(WinInetTest, PreconfiguredSettingsAndHostVariables) {
    start_proxy();
    const std::string proxy = "127.0.0.1:" + std::to_string(proxy_port_);
    // Both schemes lead to the proxy and nothing is bypassed, so the 407 shows that the registry
    // values were used.
    set_internet_settings(1, "http=" + proxy + ";https=" + proxy, "");
    HINTERNET s = InternetOpenA("test", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    EXPECT_EQ(get(s, web_port_, "connectiontest.html").status, 407u);
    InternetCloseHandle(s);
    set_internet_settings(1, proxy, "<local>;127.0.0.1");
    s = InternetOpenA("test", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    EXPECT_EQ(get(s, web_port_, "connectiontest.html").status, 200u); // bypassed
    InternetCloseHandle(s);
    // ProxyServer still names the proxy, but with ProxyEnable at 0 it must be ignored.
    set_internet_settings(0, proxy, "");
    s = InternetOpenA("test", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    EXPECT_EQ(get(s, web_port_, "connectiontest.html").status, 200u);
    InternetCloseHandle(s);

    // The host's proxy variables never apply: they name the authenticating proxy here.
    const std::string url = "http://" + proxy;
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        setenv(v, url.c_str(), 1);
    s = InternetOpenA("test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    // Had one of the variables been followed, the proxy would have answered 407.
    EXPECT_EQ(get(s, web_port_, "connectiontest.html").status, 200u);
    InternetCloseHandle(s);
    // The environment belongs to the whole process, so the variables are removed before other
    // tests run.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(v);
}

TEST_F(WinInetTest, FailuresGiveTheirCodes) {
    HINTERNET s = InternetOpenA("test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    // Set on the session before any connection exists, to show that the request made below
    // inherits it.
    DWORD ms = 1000;
    ASSERT_TRUE(InternetSetOptionA(s, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms));
    {
        FakeServer stall("", true);
        HINTERNET c = InternetConnectA(s, "127.0.0.1", stall.port, nullptr, nullptr,
                                       INTERNET_SERVICE_HTTP, 0, 0);
        HINTERNET q = HttpOpenRequestA(c, "GET", "/", nullptr, nullptr, nullptr, 0, 0);
        DWORD got = 0, len = sizeof got;
        ASSERT_TRUE(InternetQueryOptionA(q, INTERNET_OPTION_RECEIVE_TIMEOUT, &got, &len));
        EXPECT_EQ(got, 1000u); // from the session
        // The server accepts and reads but never answers, so the receive timeout ends the call.
        EXPECT_FALSE(HttpSendRequestA(q, nullptr, 0, nullptr, 0));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_TIMEOUT);
        InternetCloseHandle(q);
        InternetCloseHandle(c);
    }
    {
        // Reads the request and closes without a byte in reply, which must be told apart from a
        // timeout.
        FakeServer early("", false);
        Result r = get(s, early.port, "/");
        EXPECT_FALSE(r.sent);
        EXPECT_EQ(r.error, (DWORD)ERROR_INTERNET_CONNECTION_ABORTED);
    }
    {
        // The server does answer, but not with an HTTP status line, so the error concerns the
        // response and not the connection.
        FakeServer garbage("\x01\x02 no http here\r\n\r\n", false);
        Result r = get(s, garbage.port, "/");
        EXPECT_FALSE(r.sent);
        EXPECT_EQ(r.error, (DWORD)ERROR_HTTP_INVALID_SERVER_RESPONSE);
    }
    // free_port has closed its listener, so the connection is refused.
    Result refused = get(s, free_port(), "/");
    EXPECT_FALSE(refused.sent);
    EXPECT_EQ(refused.error, (DWORD)ERROR_INTERNET_CANNOT_CONNECT);
    // The .invalid domain is reserved and never resolves, so the failure comes before any
    // connection is tried.
    Result unknown = get(s, 80, "/", "no-such-host.invalid");
    EXPECT_FALSE(unknown.sent);
    EXPECT_EQ(unknown.error, (DWORD)ERROR_INTERNET_NAME_NOT_RESOLVED);
    InternetCloseHandle(s);
}

} // namespace
