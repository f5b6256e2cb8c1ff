// The network message (mode 8, KLTALERT_NETALERT) through netapi32's messenger function. The
// binding is counted, so up to 64 concurrent senders never unbind it under one another.
#include "AlertSend.h"
#include "text.h"
#include "trace.h"
#include "transports.h"

#include <cstdlib>
#include <mutex>
#include <string>

namespace alertsend {
namespace {

// The signature follows NetMessageBufferSend: server, recipient, sender, buffer and buffer length
// in bytes.
typedef DWORD(WINAPI* SendFn)(LPCWSTR, LPCWSTR, LPCWSTR, LPBYTE, DWORD);

std::mutex g_mu;
HMODULE g_net = nullptr;
HMODULE g_snmp = nullptr;
SendFn g_send = nullptr;
int g_count = 0;

// Null, empty or partly numeric text falls back to the ANSI code page: "1252" gives 1252, "1252x"
// gives CP_ACP because parsing stops at the "x".
UINT code_page_of(const char* text) {
    if (!text || !*text)
        return CP_ACP;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    return *end ? CP_ACP : static_cast<UINT>(v);
}

} // namespace

// Returns 0 with one reference taken, or a nonzero code with nothing bound, so net_logoff belongs
// only after a 0.
int net_logon() {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_count > 0) {
        ++g_count;
        return 0;
    }
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (!GetVersionExA(&v))
        return -1;
    g_net = LoadLibraryA("netapi32.dll");
    if (!g_net)
        return 1;
    // This second library is optional: a null g_snmp does not fail the logon, and both release
    // paths check for it.
    g_snmp = LoadLibraryExA((own_folder() + "kltsnmp.dll").c_str(), nullptr,
                            LOAD_WITH_ALTERED_SEARCH_PATH);
    g_send = reinterpret_cast<SendFn>(GetProcAddress(g_net, "NetMessageBufferSend"));
    if (!g_send) {
        FreeLibrary(g_net);
        g_net = nullptr;
        if (g_snmp)
            FreeLibrary(g_snmp);
        g_snmp = nullptr;
        return 2;
    }
    g_count = 1;
    return 0;
}

// Only the call that brings the count to 0 unloads; a call at 0 does nothing.
int net_logoff() {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_count > 0 && --g_count == 0) {
        g_send = nullptr;
        if (g_snmp)
            FreeLibrary(g_snmp);
        if (g_net)
            FreeLibrary(g_net);
        g_snmp = g_net = nullptr;
    }
    return 0;
}

int net_message(const char* target, const char* message, bool broadcast, const char* code_page) {
    int rc = net_logon();
    if (rc != 0)
        return rc; // nothing was bound, so nothing to release
    std::string name = target ? target : "";
    if (broadcast)
        name += "*";
    const std::u16string to = wide_text(name.c_str(), CP_ACP);
    std::u16string text = wide_text(message, code_page_of(code_page));
    // The pointer is copied under the lock but called outside it: the reference from net_logon
    // keeps it valid, and a slow send does not hold up others.
    SendFn send;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        send = g_send;
    }
    // The length is in bytes without the terminator: "Hola" gives 4 * 2 = 8.
    rc = static_cast<int>(send(nullptr, to.c_str(), nullptr, reinterpret_cast<LPBYTE>(text.data()),
                               static_cast<DWORD>(text.size() * sizeof(char16_t))));
    if (rc != 0)
        trace_num("NetMessageBufferSend:", rc);
    net_logoff();
    return rc;
}

} // namespace alertsend
