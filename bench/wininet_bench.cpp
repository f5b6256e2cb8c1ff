// A 1 MiB download from python3's http.server on 127.0.0.1 through HttpSendRequestA and
// InternetReadFile, against libcurl's easy interface alone in the same run (the ratio of the
// two medians is the layer's cost).
#include "platform/win32.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Times the download of one 1 MiB file through the WinINet calls and through libcurl alone, both
// from the same python3 child process. The first call of server() writes the file, starts the
// child and waits until it accepts connections; that call stands before the timed loops, so the
// start is not measured. Both benchmarks share that server, which is stopped when the program's
// statics are destroyed. Each iteration makes a request of its own and checks the number of bytes
// received.
struct Server {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string dir;
    Server() {
        dir =
            std::filesystem::temp_directory_path() / ("wininet_bench_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/mib.bin", std::ios::binary) << std::string(1 << 20, 'm');
        // The port in the zeroed address is 0, so bind lets the kernel choose a free one and
        // getsockname reads it back. The socket is closed again so that the child can bind the
        // same port.
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::close(s);
        pid = fork();
        if (pid == 0) {
            // The server's request log goes to /dev/null, else it would mix with the benchmark
            // report.
            int devnull = ::open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execlp("python3", "python3", "-m", "http.server", std::to_string(port).c_str(),
                   "--bind", "127.0.0.1", "--directory", dir.c_str(), nullptr);
            // Reached only if python3 cannot be executed. _exit leaves without running the static
            // destructors and exit handlers copied from the parent.
            _exit(127);
        }
        // Up to 200 tries 25 ms apart, about 5 seconds in all, each on a fresh socket. If none
        // connects the constructor still returns, and the benchmarks then report the failed
        // request.
        for (int i = 0; i < 200; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM, 0);
            a.sin_port = htons(port);
            const bool up = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(c);
            if (up)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~Server() {
        kill(pid, SIGTERM);
        // The child is reaped before its folder is removed, so nothing is serving from it by then.
        waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(dir);
    }
};

Server& server() {
    static Server s;
    return s;
}

void BM_InternetReadFile1MiB(benchmark::State& state) {
    HINTERNET s = InternetOpenA("bench", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET c = InternetConnectA(s, "127.0.0.1", server().port, nullptr, nullptr,
                                   INTERNET_SERVICE_HTTP, 0, 0);
    // With 64 KiB per call, the 1 MiB body takes at least 16 reads.
    std::vector<char> buf(64 * 1024);
    for (auto _ : state) {
        HINTERNET q = HttpOpenRequestA(c, "GET", "/mib.bin", nullptr, nullptr, nullptr, 0, 0);
        if (!HttpSendRequestA(q, nullptr, 0, nullptr, 0)) {
            state.SkipWithError("request failed");
            break;
        }
        size_t total = 0;
        DWORD n = 0;
        // The loop ends on a failed read as well as on the 0 bytes that mark the end of the body;
        // the comparison of total below tells a cut download from a full one.
        while (InternetReadFile(q, buf.data(), static_cast<DWORD>(buf.size()), &n) && n)
            total += n;
        InternetCloseHandle(q);
        if (total != (1u << 20)) {
            state.SkipWithError("short body");
            break;
        }
    }
    InternetCloseHandle(c);
    InternetCloseHandle(s);
    state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_InternetReadFile1MiB)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

size_t sink(char*, size_t size, size_t count, void* user) {
    *static_cast<size_t*>(user) += size * count;
    // libcurl aborts the transfer when the callback returns less than it was given, so the whole
    // chunk is reported as taken.
    return size * count;
}

void BM_LibcurlAlone1MiB(benchmark::State& state) {
    const std::string url = "http://127.0.0.1:" + std::to_string(server().port) + "/mib.bin";
    for (auto _ : state) {
        // A new easy handle for each iteration means that no connection is kept from the one
        // before, since the connection cache goes with the handle.
        CURL* c = curl_easy_init();
        size_t total = 0;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &total);
        const CURLcode rc = curl_easy_perform(c);
        curl_easy_cleanup(c);
        // An HTTP error page also ends in CURLE_OK, so the length check is what catches a wrong
        // answer.
        if (rc != CURLE_OK || total != (1u << 20)) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_LibcurlAlone1MiB)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
