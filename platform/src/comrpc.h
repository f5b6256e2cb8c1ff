// COM between processes of one root (comrpc.cpp): object exports, proxies, the per-process
// listener, the class table and on-demand activation. comsec.cpp reads the call context.
#pragma once

#include "comwire.h"
#include "token.h"

#include <memory>

namespace winlayer {

// What the server side knows about the call it is running (set on the thread that runs it).
struct CallContext {
    PeerIdentity peer;
    std::shared_ptr<Token> token; // the caller's process token, from its process record
    DWORD authn_level = RPC_C_AUTHN_LEVEL_PKT;
    bool impersonating = false;
};
CallContext* current_call();

// comsec.cpp: whether the process's call security admits the caller (E_ACCESSDENIED if not).
HRESULT check_call_access(const CallContext& call);

} // namespace winlayer
