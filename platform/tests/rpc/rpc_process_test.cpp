// ctest-label: process
// ncalrpc between real processes of a temporary root: the status codes, a 64 KiB array, the
// caller's identity and the interface callback, a kill during a call and a stop during one.
#include "helpers/rpc_test_iface.h"
#include "kernel/proclist.h"
#include "support/machine_root.h"
#include "advapi/token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Runs rpc_server as a child process and calls it over ncalrpc, checking status codes, payloads,
// caller identity and a server that dies or stops in mid-call. Server starts the child and holds
// its pipes; a test waits for the first printed line before it calls, as the child prints it once
// its endpoint is registered. bind_to makes a handle that the test must free, and call sends one
// request and copies the reply out. posix_spawn passes environ on, so the child gets this
// process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// rpc_server with its input and output on pipes.
class Server {
public:
    // Without pipes the object has no child, and line() returns false. After a failed spawn line()
    // also returns false, because the output pipe has no writer left.
    explicit Server(std::vector<std::string> args) {
        std::string prog = testsupport::tests_bin_dir() + "/rpc_server";
        std::vector<char*> argv{prog.data()};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        // The actions run in the order added, so the copies to 0 and 1 come first. The child then
        // drops the parent's ends; if it kept the write end of its own input, it would never see
        // end of file.
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // While the parent held this write end, reading the output would not reach end of file
        // after the child died.
        close(out[1]);
        close(in[0]);
        out_ = fdopen(out[0], "r");
        in_ = in[1];
    }
    // Ends and reaps the child first; this does nothing if the test has already killed it.
    ~Server() {
        kill_now();
        if (out_)
            fclose(out_);
        if (in_ >= 0)
            close(in_);
    }
    // Waits up to 10 seconds for output and returns one line without its newline. False means a
    // timeout, end of file or no pipe, so a silent server fails the test instead of hanging it.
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
    void say(const char* text) {
        // A failed write is ignored here; the test notices when the line it expects next does not
        // come.
        if (write(in_, text, strlen(text)) < 0) {
        }
    }
    void kill_now() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            // Makes a second call do nothing. Otherwise the destructor could signal a pid that the
            // system has since given to another process.
            pid_ = -1;
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    int in_ = -1;
};

RPC_CSTR cstr(const char* s) {
    return reinterpret_cast<RPC_CSTR>(const_cast<char*>(s));
}

// Composes a binding from the interface UUID, ncalrpc, this computer's name and the endpoint. Both
// texts are freed here, while the handle passes to the caller, who must free it.
RPC_BINDING_HANDLE bind_to(const std::string& endpoint, RPC_STATUS* status = nullptr) {
    RPC_CSTR text = nullptr;
    RPC_CSTR uuid = nullptr;
    UuidToStringA(&kRpcTestUuid, &uuid);
    char name[64];
    DWORD n = sizeof name;
    GetComputerNameA(name, &n);
    RpcStringBindingComposeA(uuid, cstr("ncalrpc"), cstr(name), cstr(endpoint.c_str()), nullptr,
                             &text);
    RpcStringFreeA(&uuid);
    RPC_BINDING_HANDLE b = nullptr;
    RPC_STATUS st = RpcBindingFromStringBindingA(text, &b);
    RpcStringFreeA(&text);
    if (status)
        *status = st;
    return b;
}

// The version and the procedure count match kIf in the server. The handler table is null, as this
// side serves nothing.
WL_RPC_INTERFACE client_if(const UUID& uuid = kRpcTestUuid) {
    return {uuid, 1, 0, 4, nullptr};
}

RPC_STATUS call(RPC_BINDING_HANDLE b, UINT proc, const NdrWriter& w,
                std::vector<BYTE>* out = nullptr, const UUID& uuid = kRpcTestUuid) {
    WL_RPC_INTERFACE ifc = client_if(uuid);
    // Start as null and 0, so a failed call that sets neither leaves out empty.
    BYTE* o = nullptr;
    UINT len = 0;
    RPC_STATUS st =
        WlRpcCall(b, &ifc, proc, w.data().data(), static_cast<UINT>(w.data().size()), &o, &len);
    if (out)
        out->assign(o, o + len);
    // The reply is already copied, so tests never own RPC memory.
    MIDL_user_free(o);
    return st;
}

class RpcProcess : public ::testing::Test {
protected:
    testsupport::TempRoot root_;
};

// First checks this process as a server, then calls the child. The order matters: listening
// without an endpoint has to be tried before one is registered.
TEST_F(RpcProcess, StatusCodes) {
    // Codes of this process's own server.
    EXPECT_EQ(RpcServerListen(1, 1234, TRUE), RPC_S_NO_PROTSEQS_REGISTERED);
    EXPECT_EQ(RpcMgmtIsServerListening(nullptr), RPC_S_NOT_LISTENING);
    EXPECT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_NOT_LISTENING);
    EXPECT_EQ(RpcServerUseProtseqEpA(cstr("ncacn_ip_tcp"), 20, cstr("x"), nullptr),
              RPC_S_PROTSEQ_NOT_SUPPORTED);
    Server held({"rpc_codes_held"});
    std::string line;
    // Once this line arrives the child owns its endpoint, so registering the same name here must
    // clash.
    ASSERT_TRUE(held.line(line));
    EXPECT_EQ(RpcServerUseProtseqEpA(cstr("ncalrpc"), 20, cstr("rpc_codes_held"), nullptr),
              RPC_S_DUPLICATE_ENDPOINT);
    ASSERT_EQ(RpcServerUseProtseqEpA(cstr("ncalrpc"), 20, cstr("rpc_codes_own"), nullptr),
              RPC_S_OK);
    // TRUE means do not wait: the call returns while the server listens, so this thread can query
    // and stop it.
    EXPECT_EQ(RpcServerListen(1, 1234, TRUE), RPC_S_OK);
    EXPECT_EQ(RpcServerListen(1, 1234, TRUE), RPC_S_ALREADY_LISTENING);
    EXPECT_EQ(RpcMgmtIsServerListening(nullptr), RPC_S_OK);
    EXPECT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_OK);
    EXPECT_EQ(RpcMgmtIsServerListening(nullptr), RPC_S_NOT_LISTENING);

    // String bindings.
    struct Case {
        const char* text;
        RPC_STATUS status;
    } cases[] = {
        {"not a binding", RPC_S_INVALID_STRING_BINDING},
        {"ncalrpc:[unclosed", RPC_S_INVALID_STRING_BINDING},
        {"ncacn_ip_tcp:[x]", RPC_S_PROTSEQ_NOT_SUPPORTED},
        {"ncalrpc:otherhost[x]", RPC_S_INVALID_NET_ADDR},
        {"ncalrpc:.[x]", RPC_S_OK},
        {"ncalrpc:[x]", RPC_S_OK},
    };
    // A refused text must leave the handle null, and RpcBindingFree must null a good one, so b is
    // null after each row either way.
    for (auto& c : cases) {
        RPC_BINDING_HANDLE b = nullptr;
        EXPECT_EQ(RpcBindingFromStringBindingA(cstr(c.text), &b), c.status) << c.text;
        if (b) {
            EXPECT_EQ(RpcBindingFree(&b), RPC_S_OK);
        }
        EXPECT_EQ(b, nullptr);
    }

    // Calls to the other process.
    RPC_BINDING_HANDLE b = bind_to("rpc_codes_held");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(RpcMgmtIsServerListening(b), RPC_S_OK);
    NdrWriter none;
    const UUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(call(b, 0, none, nullptr, other), RPC_S_UNKNOWN_IF);
    // The interface has procedures 0 to 3.
    EXPECT_EQ(call(b, 9, none), RPC_S_PROCNUM_OUT_OF_RANGE);
    std::vector<BYTE> big(64 * 1024);
    // Since 7 is odd, i * 7 cut to a byte takes all 256 values before it repeats, so a shift of
    // fewer than 256 bytes would show.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<BYTE>(i * 7);
    NdrWriter w;
    w.array(big.data(), static_cast<UINT>(big.size()), 1);
    std::vector<BYTE> out;
    ASSERT_EQ(call(b, 0, w, &out), RPC_S_OK);
    NdrReader r(out.data(), out.size());
    UINT n = 0;
    const BYTE* p = r.array(n, 1);
    ASSERT_EQ(n, big.size());
    EXPECT_EQ(std::vector<BYTE>(p, p + n), big);
    // A conformant count beyond the message.
    NdrWriter lie;
    // Claims 100000 elements in a message that holds just two numbers. The reader in procedure 3
    // must refuse the count, and its status comes back as the result of the call.
    lie.put<UINT>(100000);
    lie.put<UINT>(0);
    EXPECT_EQ(call(b, 3, lie), RPC_X_INVALID_BOUND);
    // Who called: our pid, WINNT, our account.
    ASSERT_EQ(call(b, 2, none, &out), RPC_S_OK);
    NdrReader who(out.data(), out.size());
    EXPECT_EQ(who.get<UINT>(), static_cast<UINT>(getpid()));
    EXPECT_EQ(who.get<UINT>(), 10u);
    // The admin byte is read only to reach the name behind it.
    who.get<BYTE>();
    EXPECT_NE(who.string().find('\\'), std::string::npos);
    RpcBindingFree(&b);
}

TEST_F(RpcProcess, CallbackAdmitsAdministratorsOnly) {
    Server s({"rpc_admins", "admins"});
    std::string line;
    ASSERT_TRUE(s.line(line));
    // The loop replaces the token of the whole process, so the original is kept and put back at
    // the end.
    auto saved = winlayer::process_token()->snapshot();
    struct Case {
        const char* who;
        winlayer::TokenData token;
        RPC_STATUS status;
    } cases[] = {
        {"user", winlayer::make_logon_token("S-1-5-21-1-2-3-1001", 1), ERROR_ACCESS_DENIED},
        {"system", winlayer::make_logon_token("S-1-5-18", 0), RPC_S_OK},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.who);
        winlayer::set_process_token(c.token);
        RPC_BINDING_HANDLE b = bind_to("rpc_admins"); // a new connection for the new identity
        NdrWriter none;
        std::vector<BYTE> out;
        EXPECT_EQ(call(b, 2, none, &out), c.status);
        if (c.status == RPC_S_OK) {
            NdrReader r(out.data(), out.size());
            r.get<UINT>();
            r.get<UINT>();
            // An admitted caller must also be seen as an administrator inside the handler, not
            // only by the interface callback.
            EXPECT_EQ(r.get<BYTE>(), 1);
        }
        RpcBindingFree(&b);
    }
    winlayer::set_process_token(saved);
}

TEST_F(RpcProcess, KillAndStopDuringCalls) {
    // Killed in a call: 1726 when the socket ends; afterwards 1722 at once.
    {
        Server s({"rpc_kill"});
        std::string line;
        ASSERT_TRUE(s.line(line));
        RPC_BINDING_HANDLE b = bind_to("rpc_kill");
        // The delay gives the call time to reach the server before the kill.
        std::thread killer([&] {
            Sleep(300);
            s.kill_now();
        });
        NdrWriter w;
        // 20 seconds is far beyond the 5 second limit below, so an early return shows that the
        // kill ended the call and not the sleep.
        w.put<UINT>(20000);
        auto t0 = Clock::now();
        EXPECT_EQ(call(b, 1, w), RPC_S_CALL_FAILED);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
        killer.join();
        t0 = Clock::now();
        EXPECT_EQ(call(b, 1, w), RPC_S_SERVER_UNAVAILABLE);
        EXPECT_EQ(RpcMgmtIsServerListening(b), RPC_S_NOT_LISTENING);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
        RpcBindingFree(&b);
    }
    // Stopped during a call: the call finishes, then the listen returns.
    {
        Server s({"rpc_stop"});
        std::string line;
        ASSERT_TRUE(s.line(line));
        RPC_BINDING_HANDLE b = bind_to("rpc_stop");
        // Written by the caller thread and read only after join, so it needs no lock.
        RPC_STATUS in_call = -1;
        std::thread caller([&] {
            NdrWriter w;
            // Keeps the handler busy long enough for the stop to arrive during the call.
            w.put<UINT>(800);
            in_call = call(b, 1, w);
        });
        ASSERT_TRUE(s.line(line)); // the call runs
        EXPECT_EQ(line, "sleeping");
        s.say("stop\n");
        ASSERT_TRUE(s.line(line));
        // The server prints this after RpcServerListen returns; the 0 is the status of that call,
        // RPC_S_OK.
        EXPECT_EQ(line, "stopped 0");
        caller.join();
        EXPECT_EQ(in_call, RPC_S_OK);
        RpcBindingFree(&b);
    }
}

} // namespace
