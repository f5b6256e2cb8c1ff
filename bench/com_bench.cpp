// COM and ncalrpc between processes: a CogerEstado-shaped call against a bare Unix-socket
// round trip of the same bytes, CoCreateInstance of a running server, a 3160-byte ncalrpc call.
#include "../platform/tests/ole/helpers/com_test_iface.h"
#include "../platform/tests/rpc/helpers/rpc_test_iface.h"
#include "kernel/paths.h"
#include "kernel/proclist.h"
#include "support/machine_root.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; it is passed to posix_spawn so that the RPC server
// gets this process's environment.
extern char** environ;

namespace {

// One temporary root with the test server registered, for the whole run.
struct Setup {
    testsupport::TempRoot root;
    Setup() {
        std::string idl = root.host("C:\\Bench\\test.idl");
        std::filesystem::create_directories(std::filesystem::path(idl).parent_path());
        std::ofstream(idl) << kTestComIdl;
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ITypeLib* lib = nullptr;
        // Loaded only for the registration it performs; the library pointer itself is not needed
        // and is released at once.
        if (SUCCEEDED(LoadTypeLibEx(u"C:\\Bench\\test.idl", REGKIND_REGISTER, &lib)))
            lib->Release();
        std::string cmd = winlayer::windows_path(testsupport::tests_bin_dir() + "/com_server");
        HKEY k;
        RegCreateKeyExA(HKEY_CLASSES_ROOT,
                        "CLSID\\{1D13E84F-91EE-45C7-9656-A05E3417B4D5}\\LocalServer32", 0, nullptr,
                        0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
        // The null value name sets the key's default value, the command that starts the server.
        // The size counts the terminator, as REG_SZ data requires.
        RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(cmd.c_str()),
                       static_cast<DWORD>(cmd.size() + 1));
        RegCloseKey(k);
    }
};
// Built on first use and never deleted, so the root and its registration last through every
// benchmark and the clean-up in main.
Setup& setup() {
    static Setup* s = new Setup;
    return *s;
}

// Returns null when creation fails, since obj then stays unset; otherwise the caller owns one
// reference and must release it.
ITestCom* create() {
    ITestCom* obj = nullptr;
    CoCreateInstance(CLSID_TestCom, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestCom,
                     reinterpret_cast<void**>(&obj));
    return obj;
}

void BM_CogerEstadoBetweenProcesses(benchmark::State& state) {
    setup();
    // Created before the loop, so starting the server is not counted in the call time.
    ITestCom* obj = create();
    if (!obj) {
        state.SkipWithError("no server");
        return;
    }
    ULONG a = 0, b = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(obj->CogerEstado(&a, &b));
    obj->Release();
}
// Much of the work happens in another process, so wall time is used rather than this process's CPU
// time.
BENCHMARK(BM_CogerEstadoBetweenProcesses)->UseRealTime();

// The same bytes as that call (a 33-byte request frame, a 16-byte reply) over a socket pair
// to a forked echo process.
void BM_BareSocketRoundTrip(benchmark::State& state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        // The child must not keep the parent's end open, or its own copy would stop it from seeing
        // end of file when the parent closes.
        close(sv[0]);
        char buf[64];
        // Ends on anything but a full 33-byte request, including the 0 that read returns once the
        // parent has closed its end.
        while (read(sv[1], buf, 33) == 33)
            if (write(sv[1], buf, 16) != 16)
                break;
        // _exit skips the exit handlers and stdio buffers copied from the parent by fork.
        _exit(0);
    }
    close(sv[1]);
    char req[33] = {}, rep[16];
    for (auto _ : state) {
        if (write(sv[0], req, sizeof req) != sizeof req ||
            read(sv[0], rep, sizeof rep) != sizeof rep)
            state.SkipWithError("echo");
    }
    // Must come before waitpid: closing is what ends the child's read loop, and waiting first
    // would block both sides.
    close(sv[0]);
    waitpid(child, nullptr, 0);
}
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime();

void BM_CoCreateInstanceOfRunningServer(benchmark::State& state) {
    setup();
    ITestCom* keep = create(); // keeps the server running
    if (!keep) {
        state.SkipWithError("no server");
        return;
    }
    for (auto _ : state) {
        // With the reference above held, each round measures creating and releasing an object, not
        // launching a process.
        ITestCom* obj = create();
        if (obj)
            obj->Release();
    }
    keep->Release();
}
BENCHMARK(BM_CoCreateInstanceOfRunningServer)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_Ncalrpc3160ByteCall(benchmark::State& state) {
    setup();
    std::string prog = testsupport::tests_bin_dir() + "/rpc_server";
    std::string ep = "bench_ep";
    char* argv[] = {prog.data(), ep.data(), nullptr};
    int in[2];
    if (pipe(in) != 0)
        return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The server's standard input becomes the read end of the pipe; this process keeps the write
    // end until the loop is over.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    pid_t pid = -1;
    posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    RPC_BINDING_HANDLE b = nullptr;
    RpcBindingFromStringBindingA(
        reinterpret_cast<RPC_CSTR>(const_cast<char*>("ncalrpc:[bench_ep]")), &b);
    // The server needs time to start listening, so this polls up to 200 times at 10 ms, about 2
    // seconds in all.
    for (int i = 0; i < 200 && RpcMgmtIsServerListening(b) != RPC_S_OK; ++i)
        Sleep(10);
    std::vector<BYTE> record(3160, 0x5A);
    // The request is marshalled once here, so the loop times the transfer and the server's work,
    // not the packing.
    NdrWriter w;
    w.array(record.data(), static_cast<UINT>(record.size()), 1);
    WL_RPC_INTERFACE ifc{kRpcTestUuid, 1, 0, 4, nullptr};
    for (auto _ : state) {
        BYTE* out = nullptr;
        UINT len = 0;
        if (WlRpcCall(b, &ifc, 0, w.data().data(), static_cast<UINT>(w.data().size()), &out,
                      &len) != RPC_S_OK)
            state.SkipWithError("call");
        // The reply buffer belongs to the caller and is freed every round, within the measured
        // time.
        MIDL_user_free(out);
    }
    RpcBindingFree(&b);
    close(in[1]);
    kill(pid, SIGKILL);
    // Collects the killed server so that it does not remain as a zombie.
    waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_Ncalrpc3160ByteCall)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

// Written out instead of BENCHMARK_MAIN because work remains after the last benchmark. The process
// skips its own pid, or it would kill itself before returning.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // End the servers the run started.
    for (auto& p : winlayer::list_processes())
        if (p.pid != static_cast<DWORD>(getpid()))
            kill(static_cast<pid_t>(p.pid), SIGKILL);
    return 0;
}
