// Values under HKLM\SOFTWARE\Qimra Software\AlertSend, read when asked (each send or start).
#pragma once

#include <cstddef>
#include <string>

namespace alertsend {

struct Settings {
    std::string sender_for_edition(int code) const; // "" for a code without its own address
    std::string alert_domain;                       // AlertDomain
    std::string helo_fallback;                      // HeloFallbackName
    bool tls_verify = true;                         // TlsVerify
    std::string tls_ca_file;                        // TlsCaFile (Windows path; "" system store)
    bool allow_plain_auth = false;                  // AllowPlainAuth
    unsigned snmp_port = 162;                       // SnmpTrapPort
    std::string snmp_enterprise;                    // SnmpEnterprise (dotted OID)
    size_t queue_max_records = 0;                   // QueueMaxRecords
    size_t queue_max_bytes = 0;                     // QueueMaxBytes
    std::string log_folder;                         // LogFolder
    std::string notes_sender;                       // NotesSender (the mailbox memo's From)
    unsigned max_alert_in_queue = 0;                // MaxAlertInQueue (0: absent)
    std::string edition_senders[10];                // Sender<code>
};

Settings read_settings();

// The time limits, shortened (never lengthened) by ALERTSEND_TEST_TIMES "recv=<ms>,wait=<ms>".
unsigned receive_timeout_ms();
unsigned worker_wait_ms();

} // namespace alertsend
