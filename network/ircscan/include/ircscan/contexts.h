// Context records that IrcScan hands to the proxy's application plug-ins through their export
// "SetContexto" (in-process: natural layout, the field order of the proxy's records).
#pragma once

#include <cstdint>

namespace ircscan {

using CloseConnectionFn = int (*)(void* filter);
using TextFn = int (*)(void* filter, char* buffer, int size);
using StreamCloseFn = int (*)(void* filter);
using AnyFn = intptr_t (*)();

// Behavioural plug-in context (natural layout, field order of the proxy's record).
struct ContextoPluginMorvik {
    uint16_t port;
    uint32_t protocol_kind;
    char program[260];
    uint32_t direction; // 3 client to server, 2 server to client
    uint8_t http_fields[4224];
    uint32_t host_values[3];
    CloseConnectionFn close_connection;
    void* filter;
    uint32_t has_data;
    uint32_t length;
    char block[3260]; // lines each with CR LF, zero-terminated, at most 3000 bytes
    uint32_t reserved;
};

// Anti-malware plug-in context.
struct ContextoPluginAMW {
    uint16_t port;
    uint32_t protocol_kind;
    char program[260];
    uint32_t direction; // the connection's own direction field: 0 for IRC
    uint8_t http_fields[4152];
    AnyFn stream[18];
    TextFn text;
    StreamCloseFn stream_close;
    uint32_t* status;
    void* filter;
};

} // namespace ircscan
