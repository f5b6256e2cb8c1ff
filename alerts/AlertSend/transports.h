// The transports besides SMTP, and what the library knows of itself.
#pragma once

#include <string>

namespace alertsend {

// The SNMP trap of mode 64: 0 sent, 2140 when no destination could be reached (or a "*"
// destination, which asks for the server enumeration this system lacks), 1 when the SNMP
// library cannot be loaded.
int snmp_trap(const char* destination, const char* param2, const char* message);

// The network message: the messenger service's answer (50 here) or ALE_NetLogon's code.
int net_message(const char* target, const char* message, bool broadcast, const char* code_page);

// The folder of AlertSend.dll (Windows form, trailing backslash).
std::string own_folder();
void set_own_module(void* module);

} // namespace alertsend
