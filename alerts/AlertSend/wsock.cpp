/*
 * Loads the socket library on the first bind, counts its users and unloads it on the last release.
 * The mutex covers loading and counting, while wsock() returns the table without locking, so
 * callers must hold a bind as long as they use its pointers.
 */
#include "wsock.h"

#include <mutex>

namespace alertsend {
namespace {

std::mutex g_mu;
HMODULE g_lib = nullptr;
int g_count = 0;
bool g_complete = false;
Wsock g_ws{};

template <class F> bool bind_one(F& slot, const char* name) {
    slot = reinterpret_cast<F>(GetProcAddress(g_lib, name));
    return slot != nullptr;
}

} // namespace

int wsock_bind() {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_lib) {
        g_lib = LoadLibraryA("wsock32.dll");
        if (!g_lib)
            return 14;
        g_count = 0;
        Wsock w{};
        // The chain stops at the first missing name, leaving that slot and the later ones null.
        g_complete =
            bind_one(w.WSACleanup, "WSACleanup") && bind_one(w.closesocket, "closesocket") &&
            bind_one(w.recv, "recv") && bind_one(w.shutdown, "shutdown") &&
            bind_one(w.WSAGetLastError, "WSAGetLastError") && bind_one(w.connect, "connect") &&
            bind_one(w.bind, "bind") && bind_one(w.socket, "socket") &&
            bind_one(w.inet_addr, "inet_addr") && bind_one(w.inet_ntoa, "inet_ntoa") &&
            bind_one(w.gethostbyname, "gethostbyname") &&
            bind_one(w.getservbyname, "getservbyname") && bind_one(w.WSAStartup, "WSAStartup") &&
            bind_one(w.send, "send") && bind_one(w.gethostname, "gethostname") &&
            bind_one(w.setsockopt, "setsockopt");
        g_ws = w;
    }
    // Counted even when 16 is returned, so that bind needs a release too; 14 leaves the count
    // untouched.
    ++g_count;
    return g_complete ? 0 : 16;
}

int wsock_release() {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_lib && --g_count <= 0) {
        FreeLibrary(g_lib);
        g_lib = nullptr;
        g_count = 0;
        g_complete = false;
    }
    return 0;
}

const Wsock& wsock() {
    return g_ws;
}

} // namespace alertsend
