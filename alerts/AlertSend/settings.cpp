/*
 * Reads the program's registry key into a Settings value, with a built-in default wherever the key
 * or a usable value is missing. Nothing is cached: each read_settings call opens the key, passes
 * it through the two typed readers and closes it. The two time limits do not come from the
 * registry; they are constants that an environment variable can only lower.
 */
#include "settings.h"

#include "platform/win32.h"

#include <cstdlib>
#include <cstring>

namespace alertsend {
namespace {

constexpr const char* kKey = "SOFTWARE\\Qimra Software\\AlertSend";
// Index i here pairs with edition_senders[i], so both keep the same ten entries in the same order.
// The codes also form the value names, as in Sender288.
constexpr int kEditionCodes[10] = {2, 4, 8, 16, 32, 64, 128, 256, 288, 320};

// A null key, a failed query, another type or a value over 1023 bytes gives the fallback.
// REG_EXPAND_SZ text is returned with its variables unexpanded.
std::string read_sz(HKEY key, const char* name, const char* fallback) {
    char buf[1024];
    DWORD type = 0, size = sizeof buf - 1;
    if (key &&
        RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) ==
            ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // Registry strings can be stored without a terminator; the size passed in keeps one byte
        // free for this one.
        buf[size < sizeof buf ? size : sizeof buf - 1] = 0;
        return buf;
    }
    return fallback;
}

DWORD read_dword(HKEY key, const char* name, DWORD fallback) {
    DWORD v = 0, type = 0, size = sizeof v;
    if (key &&
        RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof v)
        return v;
    return fallback;
}

// With "recv=500,wait=2000", "wait" fails at the first entry, matches after the comma and gives
// 2000. A value without digits, or not below the standard, gives the standard.
unsigned test_time(const char* name, unsigned standard) {
    const char* env = std::getenv("ALERTSEND_TEST_TIMES");
    if (!env)
        return standard;
    const size_t n = std::strlen(name);
    for (const char* p = env; *p;) {
        if (std::strncmp(p, name, n) == 0 && p[n] == '=') {
            char* end = nullptr;
            unsigned long v = std::strtoul(p + n + 1, &end, 10);
            if (end != p + n + 1 && v < standard)
                return static_cast<unsigned>(v);
            return standard;
        }
        const char* comma = std::strchr(p, ',');
        if (!comma)
            break;
        p = comma + 1;
    }
    return standard;
}

} // namespace

std::string Settings::sender_for_edition(int code) const {
    for (int i = 0; i < 10; ++i)
        if (kEditionCodes[i] == code)
            return edition_senders[i];
    return "";
}

Settings read_settings() {
    Settings s;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        key = nullptr;
    // Read before the senders, whose defaults are built on it: code 2 falls back to "alert2@" plus
    // this domain.
    s.alert_domain = read_sz(key, "AlertDomain", "alerts.qimra.example");
    for (int i = 0; i < 10; ++i) {
        const std::string name = "Sender" + std::to_string(kEditionCodes[i]);
        const std::string fallback =
            "alert" + std::to_string(kEditionCodes[i]) + "@" + s.alert_domain;
        s.edition_senders[i] = read_sz(key, name.c_str(), fallback.c_str());
    }
    s.helo_fallback = read_sz(key, "HeloFallbackName", "alertsend.localdomain");
    s.tls_verify = read_dword(key, "TlsVerify", 1) != 0;
    s.tls_ca_file = read_sz(key, "TlsCaFile", "");
    s.allow_plain_auth = read_dword(key, "AllowPlainAuth", 0) != 0;
    s.snmp_port = read_dword(key, "SnmpTrapPort", 162);
    if (s.snmp_port == 0 || s.snmp_port > 65535)
        s.snmp_port = 162;
    s.snmp_enterprise = read_sz(key, "SnmpEnterprise", "1.3.6.1.4.1.59999.1");
    s.queue_max_records = read_dword(key, "QueueMaxRecords", 20000);
    s.queue_max_bytes = static_cast<size_t>(read_dword(key, "QueueMaxBytes", 64u << 20));
    s.log_folder = read_sz(key, "LogFolder", "C:\\ProgramData\\Qimra Software\\AlertSend");
    s.notes_sender = read_sz(key, "NotesSender", "Qimra Security for Notes Servers");
    s.max_alert_in_queue = read_dword(key, "MaxAlertInQueue", 0);
    if (key)
        RegCloseKey(key);
    return s;
}

unsigned receive_timeout_ms() {
    return test_time("recv", 30000);
}
unsigned worker_wait_ms() {
    return test_time("wait", 60000);
}

} // namespace alertsend
