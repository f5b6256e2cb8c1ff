// Mode 64: one enterprise-specific SNMPv1 trap through kltsnmp.dll (net-snmp), loaded by full
// path from this library's folder.
#include "settings.h"
#include "trace.h"
#include "transports.h"

#include "platform/win32.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace alertsend {
namespace {

// Sends one SNMPv1 trap for an alert with the net-snmp functions of a DLL loaded at run time.
// snmp_trap screens the destination, takes the lock, reads the settings, loads the DLL and binds
// its exports before it opens a UDP session. The trap carries two text bindings, the local time
// and then the message. The loaded module is kept between calls, while the function table, the
// session and the PDU belong to one call. Winsock startup and cleanup enclose the session work.
constexpr size_t kMaxTrapText = 1200; // the two bindings stay inside one UDP datagram

// Filled anew on each call by bind(). The signatures must match the DLL's exports, because the
// cast in bind() hides a mismatch from the compiler.
struct Snmp {
    void (*init_snmp)(const char*);
    char* (*winsock_startup)();
    void (*winsock_cleanup)();
    void (*snmp_sess_init)(netsnmp_session*);
    netsnmp_session* (*snmp_open)(netsnmp_session*);
    int (*snmp_close)(netsnmp_session*);
    int (*snmp_send)(netsnmp_session*, netsnmp_pdu*);
    netsnmp_pdu* (*snmp_pdu_create)(int);
    void (*snmp_free_pdu)(netsnmp_pdu*);
    netsnmp_variable_list* (*snmp_pdu_add_variable)(netsnmp_pdu*, const oid*, size_t, u_char,
                                                    const void*, size_t);
};

std::mutex g_mu; // one trap at a time: the library's sessions are process-wide

// Turns "1.3.6" into {1, 3, 6}. A part that does not start as a number, or one followed by
// something other than a dot, empties the whole result, so "1.3x" gives {}. A single trailing dot
// is accepted.
std::vector<oid> parse_oid(const std::string& dotted) {
    std::vector<oid> out;
    const char* p = dotted.c_str();
    while (*p) {
        char* end = nullptr;
        unsigned long v = std::strtoul(p, &end, 10);
        if (end == p)
            return {};
        out.push_back(static_cast<oid>(v));
        p = *end == '.' ? end + 1 : end;
        if (*end && *end != '.')
            return {};
    }
    return out;
}

// F is deduced from the slot, so the cast takes the pointer type declared in Snmp.
template <class F> bool bind(HMODULE lib, F& slot, const char* name) {
    slot = reinterpret_cast<F>(GetProcAddress(lib, name));
    return slot != nullptr;
}

} // namespace

// Returns 2140 for a refused destination or a session that does not open, and 1 when the DLL or an
// export is missing. Once the session is open the result is 0; a failed send is traced and does
// not change it.
int snmp_trap(const char* destination, const char* param2, const char* message) {
    if (param2 && param2[0] == '*')
        return 2140; // the domain's server list: no server enumeration here
    if (!destination || !*destination || std::strlen(destination) > 253)
        return 2140;
    // A host name or IPv4 address only: nothing that would change the transport of the session.
    for (const char* c = destination; *c; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '.' && *c != '-')
            return 2140;
    // Taken after the checks, so a refused destination does not wait for another trap. It also
    // guards the static module handle.
    std::lock_guard<std::mutex> lock(g_mu);
    const Settings s = read_settings();
    // Loaded once and kept: net-snmp keeps process-wide state of its own.
    static HMODULE lib = nullptr;
    // A failed load leaves the handle null, so the next call tries again. The altered search path
    // lets the DLL's own dependencies be found in its folder.
    if (!lib)
        lib = LoadLibraryExA((own_folder() + "kltsnmp.dll").c_str(), nullptr,
                             LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib) {
        trace("no se carga kltsnmp.dll");
        return 1;
    }
    Snmp f{};
    // The chain stops at the first missing export and returns before winsock_startup, so there is
    // nothing to clean up yet.
    if (!bind(lib, f.init_snmp, "init_snmp") || !bind(lib, f.winsock_startup, "winsock_startup") ||
        !bind(lib, f.winsock_cleanup, "winsock_cleanup") ||
        !bind(lib, f.snmp_sess_init, "snmp_sess_init") || !bind(lib, f.snmp_open, "snmp_open") ||
        !bind(lib, f.snmp_close, "snmp_close") || !bind(lib, f.snmp_send, "snmp_send") ||
        !bind(lib, f.snmp_pdu_create, "snmp_pdu_create") ||
        !bind(lib, f.snmp_free_pdu, "snmp_free_pdu") ||
        !bind(lib, f.snmp_pdu_add_variable, "snmp_pdu_add_variable"))
        return 1;
    f.init_snmp("snmpapp");
    f.winsock_startup();
    int result = 2140;
    char peer[320];
    std::snprintf(peer, sizeof peer, "udp:%.255s:%u", destination, s.snmp_port);
    netsnmp_session session;
    // Fills in the defaults, so it has to run before the fields are set below.
    f.snmp_sess_init(&session);
    session.version = SNMP_VERSION_1;
    session.peername = peer;
    static u_char empty_community[1] = {0};
    session.community = empty_community;
    session.community_len = 0;
    netsnmp_session* ss = f.snmp_open(&session);
    if (!ss) {
        trace("snmpd: create_trap_session");
    } else {
        netsnmp_pdu* pdu = f.snmp_pdu_create(SNMP_MSG_TRAP);
        std::vector<oid> enterprise = parse_oid(s.snmp_enterprise);
        if (enterprise.empty())
            enterprise = parse_oid("1.3.6.1.4.1.59999.1");
        // Allocated with malloc because snmp_free_pdu releases the enterprise array with free.
        pdu->enterprise = static_cast<oid*>(std::malloc(enterprise.size() * sizeof(oid)));
        std::memcpy(pdu->enterprise, enterprise.data(), enterprise.size() * sizeof(oid));
        pdu->enterprise_length = enterprise.size();
        pdu->trap_type = SNMP_TRAP_ENTERPRISESPECIFIC;
        pdu->specific_type = 1;
        // Milliseconds to the hundredths of a second that SNMP counts in: 12345 ms becomes 1234.
        pdu->time = static_cast<u_long>(GetTickCount() / 10);
        // sysDescr.0, used for both bindings, so a receiver tells the time from the text by their
        // order.
        static const oid kDescr[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};
        SYSTEMTIME t{};
        GetLocalTime(&t);
        char when[64];
        std::snprintf(when, sizeof when, "%02d/%02d/%d %02d:%02d:%02d", t.wDay, t.wMonth, t.wYear,
                      t.wHour, t.wMinute, t.wSecond);
        std::string text = message ? message : "";
        if (text.size() > kMaxTrapText)
            text.resize(kMaxTrapText);
        f.snmp_pdu_add_variable(pdu, kDescr, 9, ASN_OCTET_STR, when, std::strlen(when));
        f.snmp_pdu_add_variable(pdu, kDescr, 9, ASN_OCTET_STR, text.data(), text.size());
        // A successful snmp_send takes over the PDU and frees it. On 0 it still belongs to this
        // function.
        if (f.snmp_send(ss, pdu) == 0) {
            trace("snmpd: send_trap");
            f.snmp_free_pdu(pdu);
        }
        f.snmp_close(ss);
        result = 0;
    }
    f.winsock_cleanup();
    return result;
}

} // namespace alertsend
