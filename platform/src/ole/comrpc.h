// COM between processes of one root (comrpc.cpp): object exports, proxies, the per-process
// listener, the class table and on-demand activation. comsec.cpp reads the call context.
#pragma once

#include "comwire.h"
#include "advapi/token.h"

#include <memory>
#include <vector>

namespace winlayer {

// What the server side knows about the call it is running (set on the thread that runs it).
struct CallContext {
    PeerIdentity peer;
    std::shared_ptr<Token> token; // the caller's process token, from its process record
    DWORD authn_level = RPC_C_AUTHN_LEVEL_PKT;
    bool impersonating = false;
};
CallContext* current_call();

// One request frame of a connection from `peer` (the listener's connections run each frame
// through it): the reply in `reply`; false for a malformed frame, which ends the connection.
bool serve_frame(const std::vector<uint8_t>& frame, const PeerIdentity& peer,
                 std::vector<uint8_t>& reply);
// Drops every reference `peer` holds, as when its connection ended with its process.
void drop_peer(const PeerIdentity& peer);

// comsec.cpp: whether the process's call security admits the caller (E_ACCESSDENIED if not):
// the descriptor of CoInitializeSecurity, else the AccessPermission of the process's AppID.
HRESULT check_call_access(const CallContext& call);
// comsec.cpp: drops the AppID's descriptor read so far (a class was registered).
void forget_appid_security();
// The classes this process registered as a local server.
std::vector<CLSID> local_server_classes();

} // namespace winlayer
