/*
 * Sends one alert through the transport its mode selects and answers that transport's result code.
 * send_v1 and send_v2 both trace the alert first and then switch on the mode; they differ in where
 * the sender comes from, in progress reporting and in how Notes is bound. The mail modes meet in
 * smtp_mode, which holds the socket library for the length of one send. Settings carried by the
 * alert take precedence over freshly read ones.
 */
#include "dispatch.h"

#include "mapi.h"
#include "notes.h"
#include "settings.h"
#include "smtp_send.h"
#include "trace.h"
#include "transports.h"
#include "wsock.h"

#include <string>

namespace alertsend {
namespace {

std::string computer_name() {
    char name[261] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size))
        return "";
    return name;
}

// Binds the socket library for one send: 0, or the send result 1 (missing) or 3 (incomplete).
int bind_sockets() {
    const int rc = wsock_bind();
    if (rc == 0)
        return 0;
    // With 14 nothing is released; after any other failure the binding is undone here. Only a 0
    // leaves the library bound, and the caller then owes the wsock_release.
    if (rc != 14)
        wsock_release();
    return rc == 14 ? 1 : 3;
}

int smtp_mode(const Alert& a, const std::string& sender, bool with_file, bool hook,
              const Settings& settings) {
    int rc = bind_sockets();
    if (rc != 0)
        return rc;
    // Holds borrowed pointers only, so the alert, sender and settings must outlive the send.
    MailArgs m;
    m.server = a.p[1];
    m.sender = sender.c_str();
    m.recipient = a.p[0];
    m.subject = a.title;
    m.message = a.message;
    m.priority = a.p[3];
    m.charset = a.p10;
    m.user = a.p11;
    m.password = a.p12;
    m.settings = &settings;
    if (with_file) {
        rc = smtp_send_file(m, a.p[2], hook ? a.hook : nullptr, a.hook_context);
    } else {
        if (m.sender[0] == 0) {
            // m.sender is read after this block ends, so the string needs static storage; one per
            // thread keeps parallel sends from overwriting each other's name.
            static thread_local std::string name;
            name = computer_name();
            m.sender = name.c_str();
        }
        rc = smtp_send_plain(m);
    }
    // Runs after a failed send too, pairing with the bind above.
    wsock_release();
    if (rc != 0)
        trace_num("SMTP:", rc);
    return rc;
}

} // namespace

const char* mode_label(int mode) {
    switch (mode) {
    case 2:
        return "ModoAlerta: MAPI";
    case 4:
        return "ModoAlerta: SMTP";
    case 8:
        return "ModoAlerta: Alerta de Red";
    case 16:
        return "ModoAlerta: Notes";
    case 32:
        return "ModoAlerta: SMTP Atacheado";
    case 64:
        return "ModoAlerta: SNMP";
    case 128:
        return "ModoAlerta: Cliente Notes";
    case 256:
        return "ModoAlerta: Remitente Destinatario";
    default:
        return nullptr;
    }
}

void trace_alert(const Alert& a) {
    // The last argument tells only whether p12 is present: smtp_mode uses it as the password, so
    // its text stays out of the trace.
    const char* label = mode_label(a.mode);
    trace_block(label ? label : "ModoAlerta: Erroneo", a.title, a.flags, a.p, a.p10, a.p11,
                a.p12 != nullptr);
}

int send_v1(const Alert& a) {
    trace_alert(a);
    if (!a.p[0])
        return 100;
    const Settings s = a.settings ? *a.settings : read_settings();
    switch (a.mode) {
    case 2:
    case 256:
        return mapi_send(a.mode == 256 ? 1 : 0, a, false);
    case 4: {
        std::string sender = s.sender_for_edition(a.flags);
        if (sender.empty()) {
            const std::string name = computer_name();
            sender = name.empty() ? "" : name + "@" + s.alert_domain;
        }
        // An empty p[2] counts as no file, so the mail goes out plain.
        return smtp_mode(a, sender, a.p[2] && *a.p[2], false, s);
    }
    case 8:
        return net_message(a.p[0], a.message, a.p[1] != nullptr, a.p10);
    case 16:
        notes_mailbox_memo(a); // through the session a mode-16 post opened
        return 0;
    case 32:
        return smtp_mode(a, computer_name(), true, false, s);
    case 64:
        return snmp_trap(a.p[0], a.p[1], a.message);
    case 128:
        if (notes_bind() != 0)
            return 256;
        notes_client_memo(a);
        notes_release();
        return 0;
    default:
        return 5;
    }
}

// Unlike send_v1, takes the sender from the alert, binds Notes itself for mode 16, and has no mode
// 128, which answers 5. A missing p[0] is checked here for mode 64 alone, with 1 instead of 100.
int send_v2(const Alert& a) {
    trace_alert(a);
    const std::string sender = a.sender ? a.sender : "";
    switch (a.mode) {
    case 2:
    case 256:
        return mapi_send(a.mode == 256 ? 1 : 0, a, true);
    case 4:
        // smtp_mode hands the hook only to sends with a file, so for a mail without one completion
        // is reported here, before the send; its answer can't cancel anything.
        if (!a.p[2] && a.hook)
            a.hook(a.hook_context, 100, 100);
        return smtp_mode(a, sender, a.p[2] && *a.p[2], true,
                         a.settings ? *a.settings : read_settings());
    case 8:
        return net_message(a.p[0], a.message, a.p[1] != nullptr, a.p10);
    case 16:
        if (notes_bind() != 0)
            return 256;
        notes_mailbox_memo(a);
        notes_release();
        return 0;
    case 32:
        return smtp_mode(a, sender, true, true, a.settings ? *a.settings : read_settings());
    case 64:
        if (!a.p[0])
            return 1;
        return snmp_trap(a.p[0], a.p[1], a.message);
    default:
        return 5;
    }
}

} // namespace alertsend
