// A 10 MiB stream of IRC lines from a client to a server: through IrcScan.dll (installed in a
// temporary machine root, the benchmark as the proxy) against a plain two-thread socket relay.
// Apart: the same stream through the line handling alone (no sockets, no plug-ins), and the
// load and free of an application plug-in that every block makes.
#include "support/install.h"
#include "support/machine_root.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "ircscan/ircscan.h"
#include "lines.h"

#include "platform/win32.h"
#include "platform/win32/winsock.h"

namespace {

constexpr size_t kStream = 10u << 20;

// CPU time of every thread of the process, in milliseconds: steadier than the wall time on a
// loaded machine, and it counts the relay's threads.
double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

SOCKET Listen(int& port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at);
    listen(s, 4);
    int length = sizeof at;
    getsockname(s, reinterpret_cast<sockaddr*>(&at), &length);
    port = ntohs(at.sin_port);
    return s;
}

SOCKET ConnectTo(int port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return s;
}

std::string Lines() {
    std::string line = "PRIVMSG #bench :" + std::string(80, 'x') + "\r\n";
    std::string all;
    while (all.size() < kStream)
        all += line;
    return all;
}

// Sends the stream from the client and counts what reaches the server until the relay closes.
size_t Pump(SOCKET client, SOCKET server, const std::string& data) {
    std::thread writer([&] {
        size_t sent = 0;
        while (sent < data.size()) {
            const int n = send(client, data.data() + sent,
                               static_cast<int>(std::min<size_t>(65536, data.size() - sent)), 0);
            if (n <= 0)
                break;
            sent += n;
        }
        shutdown(client, SD_SEND);
    });
    size_t got = 0;
    static char buffer[65536];
    for (;;) {
        const int n = recv(server, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got += n;
    }
    writer.join();
    return got;
}

void PlainRelay(benchmark::State& state) {
    WSADATA wsa;
    WSAStartup(0x0202, &wsa);
    const std::string data = Lines();
    for (auto _ : state) {
        int sp = 0, pp = 0;
        SOCKET sl = Listen(sp), pl = Listen(pp);
        SOCKET client = ConnectTo(pp);
        SOCKET accepted = accept(pl, nullptr, nullptr);
        SOCKET upstream = ConnectTo(sp);
        SOCKET server = accept(sl, nullptr, nullptr);
        const double cpu = ProcessCpuMs();
        auto copy = [](SOCKET from, SOCKET to) {
            static thread_local char b[40960];
            for (;;) {
                const int n = recv(from, b, sizeof b, 0);
                if (n <= 0 || send(to, b, n, 0) <= 0)
                    break;
            }
            shutdown(to, SD_BOTH);
        };
        std::thread up(copy, accepted, upstream);
        std::thread down(copy, upstream, accepted);
        const size_t got = Pump(client, server, data);
        up.join();
        down.join();
        state.counters["cpu_ms"] = ProcessCpuMs() - cpu;
        for (SOCKET s : {sl, pl, client, accepted, upstream, server})
            closesocket(s);
        state.counters["bytes"] = static_cast<double>(got);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void ThroughIrcScan(benchmark::State& state) {
    testsupport::TempRoot root;
    const std::string install = testsupport::install_build();
    std::ofstream(root.host(install + "HttpRelay.ini"), std::ios::binary)
        << "[Plugins Protocolo]\r\n[Plugins Aplicacion]\r\nPluginAMW=\"KltAMW.dll\"\r\n"
           "PluginMorvik=\"KltSInet.dll\"\r\n";
    HMODULE lib =
        LoadLibraryExA((install + "IrcScan.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // In the proxy a proxy module is loaded (its program, its configuration library), so the
    // plug-in finds the proxy's folder once; without one it asks the registry for every block.
    // The benchmark is not named as the proxy, and the layer does not count IrcScan's own
    // import of Nwl_cfg.dll as loaded: it loads that library itself.
    HMODULE proxy =
        LoadLibraryExA((install + "Nwl_cfg.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    auto get =
        reinterpret_cast<decltype(&GetProxyInterface)>(GetProcAddress(lib, "GetProxyInterface"));
    auto release = reinterpret_cast<decltype(&ReleaseProxyInterface)>(
        GetProcAddress(lib, "ReleaseProxyInterface"));
    ProxyInterfaceBase* face = nullptr;
    if (!get || get(&face) != 0) {
        state.SkipWithError("IrcScan.dll not loaded");
        return;
    }
    WSADATA wsa;
    WSAStartup(0x0202, &wsa);
    const std::string data = Lines();
    for (auto _ : state) {
        int sp = 0, pp = 0;
        SOCKET sl = Listen(sp), pl = Listen(pp);
        SOCKET client = ConnectTo(pp);
        SOCKET accepted = accept(pl, nullptr, nullptr);
        DatosConexionProxy record{};
        record.server_address = htonl(INADDR_LOOPBACK);
        record.server_port = static_cast<uint16_t>(sp);
        record.protocol_kind = 3;
        record.client_socket = static_cast<uint32_t>(accepted);
        const double cpu = ProcessCpuMs();
        std::thread run([&] { face->Run(&record, 0); });
        SOCKET server = accept(sl, nullptr, nullptr);
        const size_t got = Pump(client, server, data);
        run.join();
        state.counters["cpu_ms"] = ProcessCpuMs() - cpu;
        for (SOCKET s : {sl, pl, client, server})
            closesocket(s);
        state.counters["bytes"] = static_cast<double>(got);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    release(&face);
    FreeLibrary(lib);
    if (proxy)
        FreeLibrary(proxy);
}

// The line handling of one direction: 40960-byte receives cut into lines, inspected and
// handed out in blocks.
void LineHandlingOnly(benchmark::State& state) {
    const std::string data = Lines();
    size_t blocks = 0;
    for (auto _ : state) {
        auto side = std::make_unique<ircscan::LineDirection>();
        for (size_t at = 0; at < data.size(); at += 40960) {
            side->Receive(data.data() + at,
                          static_cast<long>(std::min<size_t>(40960, data.size() - at)));
            ircscan::InspectClientLines(side->lines());
            ircscan::ForEachBlock(side->lines(), [&](const char*, int) { ++blocks; });
            benchmark::DoNotOptimize(side->Joined().size());
            side->lines().clear();
        }
    }
    state.counters["blocks"] =
        static_cast<double>(blocks) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// What each block adds for its behavioural plug-in: load it by its full path while the plug-in
// stays loaded for the process, find "SetContexto", free it.
void PluginLoadPerBlock(benchmark::State& state) {
    testsupport::TempRoot root;
    const std::string path = testsupport::install_build() + "KltSInet.dll";
    HMODULE kept = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!kept) {
        state.SkipWithError("KltSInet.dll not loaded");
        return;
    }
    for (auto _ : state) {
        HMODULE m = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        benchmark::DoNotOptimize(GetProcAddress(m, "SetContexto"));
        FreeLibrary(m);
    }
    FreeLibrary(kept);
}

BENCHMARK(PlainRelay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ThroughIrcScan)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LineHandlingOnly)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PluginLoadPerBlock)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
