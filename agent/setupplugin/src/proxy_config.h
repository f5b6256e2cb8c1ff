// The proxy the agent should use for its downloads: the stored one, or what the user enters
// after a notification. The password is never traced and every local copy is zeroed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace agentsetup {

#pragma pack(push, 1)
struct ProxySettings {
    char host[256];
    uint32_t port;
    uint8_t authentication;
    char user[256];
    char password[256];
    uint8_t padding[3];
};
#pragma pack(pop)
static_assert(sizeof(ProxySettings) == 776);
static_assert(offsetof(ProxySettings, port) == 256);
static_assert(offsetof(ProxySettings, authentication) == 260);
static_assert(offsetof(ProxySettings, user) == 261);
static_assert(offsetof(ProxySettings, password) == 517);

int GetInetConfig(ProxySettings* proxy);

// The interface manager's answer to the packet, -1 when it cannot be started. Packets of the
// plug-in: the reboot event (7839) and the proxy question (7833).
int DispatchNotification(const void* packet);

} // namespace agentsetup
