// IrcScan.dll, the IRC plug-in of the local web proxy: the proxy takes the interface object
// and runs one IRC connection per call of its run slot, on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>

// The proxy's record of one accepted connection (byte offsets fixed).
#pragma pack(push, 1)
struct DatosConexionProxy {
    uint32_t server_address; // network byte order; 0 none
    uint16_t server_port;    // host byte order
    uint8_t unused6[4];
    uint16_t kept10;
    uint32_t protocol_kind;
    char program[520]; // client program name, zero-terminated
    uint32_t client_socket;
    uint8_t unused540[12];
    uint32_t host_values[3]; // 552, 556, 560: passed on to the application plug-ins
    char text564[264];
    uint32_t kept828;
    uint8_t server_protocol_info[372]; // WSAPROTOCOL_INFOA of a prepared server socket
};
#pragma pack(pop)
static_assert(offsetof(DatosConexionProxy, protocol_kind) == 12);
static_assert(offsetof(DatosConexionProxy, program) == 16);
static_assert(offsetof(DatosConexionProxy, client_socket) == 536);
static_assert(offsetof(DatosConexionProxy, host_values) == 552);
static_assert(offsetof(DatosConexionProxy, text564) == 564);
static_assert(offsetof(DatosConexionProxy, server_protocol_info) == 832);
static_assert(sizeof(DatosConexionProxy) == 1204);

// The interface object handed to the proxy: slot 0 destroys it, slot 1 runs one connection
// (returns when it has ended, always 0), slot 2 is a no-op.
class ProxyInterfaceBase {
public:
    virtual ~ProxyInterfaceBase() = default;
    virtual int Run(const DatosConexionProxy* record, uint32_t host_value) = 0;
    virtual int Idle(uint32_t, uint32_t, uint32_t, uint32_t) = 0;
};

extern "C" {
// 0 with the object stored; -1 for a null pointer or no memory (the pointer then null).
int GetProxyInterface(ProxyInterfaceBase** out);
// -1 when *slot is null (or slot is); else destroys the object, clears *slot, 0.
int ReleaseProxyInterface(ProxyInterfaceBase** slot);
// No counters library is bound: always 4.
int KLTCOUNT_IncrCounter(void);
}
