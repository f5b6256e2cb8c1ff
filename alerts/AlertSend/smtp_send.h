// The two SMTP dialogues: the plain alert mail and the MIME mail with one attached file.
// Both need the socket library bound (wsock_bind) for their duration.
#pragma once

#include "AlertSend.h"

#include <string>

namespace alertsend {
struct Settings;
}

namespace alertsend {

struct MailArgs {
    const char* server = nullptr;
    const char* sender = nullptr;
    const char* recipient = nullptr;
    const char* subject = nullptr;
    const char* message = nullptr;
    const char* priority = nullptr;
    const char* charset = nullptr; // Param10
    const char* user = nullptr;
    const char* password = nullptr;
    const Settings* settings = nullptr; // read here when not given
};

// 0, 10-15, 257, -1 or a socket library error code.
int smtp_send_plain(const MailArgs& a);
// Reads `path`, encodes it and sends it attached; 1 when the hook cancels.
int smtp_send_file(const MailArgs& a, const char* path, ALERT_PROGRESS_HOOK hook, void* context);

// The From address cut from a MAIL FROM reply after authentication as `user`; "" for none.
std::string from_in_reply(const std::string& reply, const std::string& user);

} // namespace alertsend
