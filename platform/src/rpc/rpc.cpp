// Local RPC (ncalrpc): endpoints are abstract Unix sockets "ncalrpc/<endpoint>" of the root,
// interfaces our descriptors, calls request/reply frames. The caller is the socket's peer
// process, its token the one in its process record.
#include "advapi/access.h"
#include "ole/comwire.h"
#include "core/objects.h"
#include "advapi/token.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace winlayer {
namespace {

// Carries calls between processes of one machine over Unix sockets, with both client and server
// side here. A server opens endpoints, registers interfaces and starts listening; accept_loop then
// gives each connection a thread running serve, which identifies the peer once and answers its
// frames in order. A client turns a binding string into a ClientBinding and sends requests with
// WlRpcCall, connecting on first use. The Server object holds the endpoints, interfaces, listening
// flag and count of running calls under one lock, and its condition variable wakes threads that
// wait for the server to stop or fall idle.
enum RpcOp : uint8_t { kRpcCall = 1, kRpcIsListening = 2 };

// The descriptor is kept by pointer, so it must outlive the registration and the calls still
// running on it.
struct RegisteredIf {
    const WL_RPC_INTERFACE* desc = nullptr;
    RPC_IF_CALLBACK_FN callback = nullptr;
};

struct Server {
    std::mutex lock;
    // Notified when listening turns false and when a call ends; the waits depend on listening and
    // active.
    std::condition_variable cv;
    std::map<std::string, int> endpoints; // name -> listening socket
    // Applies to connections on all endpoints, not just the one that supplied it.
    std::vector<uint8_t> sd;              // of the first endpoint that gave one
    bool has_sd = false;
    std::vector<RegisteredIf> ifs;
    bool listening = false;
    // Calls that have passed the interface lookup and not yet finished replying.
    int active = 0;
};
// The object is never destroyed, so detached accept and connection threads can still use it while
// the process exits.
Server& server() {
    static auto* s = new Server;
    return *s;
}

// The server side of one call: what the binding handle given to handlers points at.
struct ServerCall {
    // Both handle types begin with a magic number, which lets call_of and binding_of tell a server
    // call from a client binding. It has to stay the first member in each.
    uint32_t magic = 0x4C41434C; // "LCAL"
    PeerIdentity peer;
    std::shared_ptr<Token> token;
    std::string who; // "DOMAIN\user"
};
// The call being run on this thread, used when a handler passes a null binding. Null outside a
// call.
thread_local ServerCall* t_call = nullptr;

// Null means the current call of this thread; a handle with another magic number gives null.
ServerCall* call_of(RPC_BINDING_HANDLE b) {
    auto* c = b ? static_cast<ServerCall*>(b) : t_call;
    return c && c->magic == 0x4C41434C ? c : nullptr;
}

struct ClientBinding {
    uint32_t magic = 0x444E4942; // "BIND"
    UUID object{};
    std::string endpoint;
    // Held for a whole request and reply, so threads sharing a binding take turns on its one
    // socket.
    std::mutex lock;
    // -1 while not connected. Opened by the first request and kept for later ones.
    int fd = -1;
};

ClientBinding* binding_of(RPC_BINDING_HANDLE b) {
    auto* c = static_cast<ClientBinding*>(b);
    return c && c->magic == 0x444E4942 ? c : nullptr;
}

std::string account_name(const std::string& sid) {
    PSID psid = nullptr;
    std::string who = sid;
    if (ConvertStringSidToSidA(sid.c_str(), &psid)) {
        char name[256], domain[256];
        DWORD nl = sizeof name, dl = sizeof domain;
        SID_NAME_USE use;
        if (LookupAccountSidA(nullptr, psid, name, &nl, domain, &dl, &use))
            who = std::string(domain) + "\\" + name;
        LocalFree(psid);
    }
    return who;
}

// The caller must hold the server lock, and the result points into ifs, so it is good only until
// the list changes. The minor version is not compared; of two matches the first registered wins.
const RegisteredIf* find_if(const UUID& uuid, USHORT major) {
    for (auto& i : server().ifs)
        if (i.desc->uuid == uuid && i.desc->versionMajor == major)
            return &i;
    return nullptr;
}

// A reply is the status followed by the output bytes, the order client_request reads them in. With
// a null out the length is taken as 0.
void reply(int fd, RPC_STATUS st, const BYTE* out = nullptr, UINT len = 0) {
    WireWriter w;
    w.u32(static_cast<uint32_t>(st));
    w.bytes(out, out ? len : 0);
    send_frame(fd, w.data()); // a caller that is gone loses its reply
}

// Owns the socket and runs on its own thread until the peer leaves or sends something malformed.
// Identity, token and access decision are fixed when the connection starts and hold for all its
// calls.
void serve(int fd) {
    PeerIdentity peer;
    if (!peer_identity(fd, peer)) {
        close(fd);
        return;
    }
    auto call = std::make_unique<ServerCall>();
    call->peer = peer;
    TokenData d;
    if (!peer.token.empty() && parse_token(peer.token, d))
        call->token = std::make_shared<Token>(d);
    // A peer without a readable token stays connected and can ask whether the server listens, but
    // its calls are denied.
    bool admitted = call->token != nullptr;
    {
        std::vector<uint8_t> sd;
        bool has_sd;
        {
            // The descriptor is copied so that the access check below runs without the lock.
            std::lock_guard<std::mutex> g(server().lock);
            sd = server().sd;
            has_sd = server().has_sd;
        }
        if (admitted && has_sd) {
            // check_access is given no token, so the caller's is put on this thread for the check
            // and the previous one is put back. Without a descriptor, having a token is enough.
            auto saved = thread_token();
            set_thread_token(call->token);
            admitted = check_access(sd.data(), sd.size(), MAXIMUM_ALLOWED, kFileMapping);
            set_thread_token(saved);
        }
    }
    if (call->token)
        call->who = account_name(call->token->snapshot().user_sid);
    std::vector<uint8_t> frame;
    while (recv_frame(fd, frame)) {
        WireReader r(frame);
        uint8_t op = r.u8();
        // Answered before the admission test, so a denied peer gets an answer as well.
        if (op == kRpcIsListening) {
            std::lock_guard<std::mutex> g(server().lock);
            reply(fd, server().listening ? RPC_S_OK : RPC_S_NOT_LISTENING);
            continue;
        }
        if (op != kRpcCall)
            break;
        // The fields must be read in the order WlRpcCall writes them: interface UUID, major
        // version, procedure number, input bytes.
        UUID uuid = r.guid();
        USHORT major = r.u16();
        UINT proc = r.u32();
        std::string in;
        if (!r.bytes(in) || r.left())
            break; // a malformed message drops the connection
        if (!admitted) {
            reply(fd, ERROR_ACCESS_DENIED);
            continue;
        }
        RegisteredIf target;
        {
            // The listening test, the lookup and the count form one step under the lock. A thread
            // that stops the server or unregisters an interface therefore sees this call either
            // counted or not started.
            std::lock_guard<std::mutex> g(server().lock);
            if (!server().listening) {
                reply(fd, RPC_S_SERVER_UNAVAILABLE);
                continue;
            }
            const RegisteredIf* i = find_if(uuid, major);
            if (!i) {
                reply(fd, RPC_S_UNKNOWN_IF);
                continue;
            }
            // Copied because the list may change once the lock is released.
            target = *i;
            ++server().active;
        }
        RPC_STATUS st;
        BYTE* out = nullptr;
        UINT out_len = 0;
        // Saved before the callback and the handler, as either may impersonate the caller.
        auto saved_token = thread_token();
        t_call = call.get();
        // The procedure number comes from the peer, so it is checked against the table, and empty
        // slots are refused. This precedes the callback, which is asked only about procedures that
        // exist.
        if (proc >= target.desc->procCount || !target.desc->procs[proc]) {
            // The three outcomes share the cleanup below, so the token is restored and the count
            // lowered for refused calls too.
            st = RPC_S_PROCNUM_OUT_OF_RANGE;
        } else if (target.callback &&
                   target.callback(const_cast<WL_RPC_INTERFACE*>(target.desc), call.get()) != 0) {
            st = ERROR_ACCESS_DENIED;
        } else {
            // A handler's exception becomes a failure status, and the connection goes on to its
            // next request.
            try {
                st = target.desc->procs[proc](call.get(), reinterpret_cast<const BYTE*>(in.data()),
                                              static_cast<UINT>(in.size()), &out, &out_len);
            } catch (...) {
                st = RPC_S_CALL_FAILED;
            }
        }
        t_call = nullptr;
        set_thread_token(saved_token); // an impersonation left open ends with the call
        reply(fd, st, out, out_len);
        // The output buffer is freed here after sending, so handlers must allocate it with
        // MIDL_user_allocate and not keep it. Null is fine.
        MIDL_user_free(out);
        {
            // Lowered only after the reply was sent, so whoever waits for active to reach 0 knows
            // the replies are out.
            std::lock_guard<std::mutex> g(server().lock);
            --server().active;
        }
        server().cv.notify_all();
    }
    close(fd);
}

// Accepts connections on one endpoint, each served by a detached thread. Transient errors are
// retried; any other ends the loop.
void accept_loop(int fd) {
    for (;;) {
        // SOCK_CLOEXEC keeps the connection from being inherited by programs this process starts.
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE)
                continue;
            return;
        }
        std::thread(serve, c).detach();
    }
}

// "uuid@ncalrpc:addr[endpoint]" parts; false for text that is not a binding.
bool parse_binding(const std::string& s, std::string& uuid, std::string& protseq, std::string& addr,
                   std::string& ep) {
    // "ncalrpc:[print,x=1]" gives protseq "ncalrpc", an empty addr and ep "print"; what follows
    // the comma is dropped. Without '@' uuid keeps the value it came in with.
    size_t at = s.find('@');
    std::string rest = s;
    if (at != std::string::npos) {
        uuid = s.substr(0, at);
        rest = s.substr(at + 1);
    }
    size_t colon = rest.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    protseq = rest.substr(0, colon);
    rest = rest.substr(colon + 1);
    size_t lb = rest.find('['), rb = rest.rfind(']');
    // No brackets means no endpoint: the rest is the address and the text still parses.
    // RpcBindingFromStringBindingA then rejects the empty endpoint.
    if (lb == std::string::npos) {
        addr = rest;
        ep.clear();
        return true;
    }
    // The closing bracket has to be the last character.
    if (rb == std::string::npos || rb < lb || rb != rest.size() - 1)
        return false;
    addr = rest.substr(0, lb);
    ep = rest.substr(lb + 1, rb - lb - 1);
    size_t comma = ep.find(',');
    if (comma != std::string::npos)
        ep = ep.substr(0, comma);
    return true;
}

// Accepts an empty address, "." or this computer's name in any case, since the transport reaches
// only the local machine.
bool local_address(const std::string& a) {
    if (a.empty() || a == ".")
        return true;
    char name[64];
    DWORD n = sizeof name;
    if (!GetComputerNameA(name, &n))
        return false;
    return strcasecmp(a.c_str(), name) == 0;
}

// Sends one request and reads its reply. The return value tells whether the exchange worked; st
// receives the status the server put in the reply and is meaningful only with RPC_S_OK.
RPC_STATUS client_request(ClientBinding& b, const std::vector<uint8_t>& req, RPC_STATUS& st,
                          std::string& payload) {
    std::lock_guard<std::mutex> g(b.lock);
    // Comes before connecting, because serve takes the peer's token once, right at the start of a
    // connection.
    publish_own_token();
    bool fresh = false;
    if (b.fd < 0) {
        b.fd = connect_to(socket_name("ncalrpc/" + b.endpoint));
        if (b.fd < 0)
            return RPC_S_SERVER_UNAVAILABLE;
        fresh = true;
    }
    // A kept connection may have been closed by the server since the last call, so a failed send
    // on it is tried once more on a new connection. A failure on a fresh one is final.
    if (!send_frame(b.fd, req)) {
        close(b.fd);
        b.fd = -1;
        if (fresh)
            return RPC_S_SERVER_UNAVAILABLE;
        b.fd = connect_to(socket_name("ncalrpc/" + b.endpoint));
        if (b.fd < 0 || !send_frame(b.fd, req)) {
            if (b.fd >= 0)
                close(b.fd);
            b.fd = -1;
            return RPC_S_SERVER_UNAVAILABLE;
        }
    }
    std::vector<uint8_t> frame;
    // Not retried: the request was sent, so the server may already have run it, and sending it
    // again could run it twice.
    if (!recv_frame(b.fd, frame)) {
        close(b.fd);
        b.fd = -1;
        return RPC_S_CALL_FAILED;
    }
    WireReader r(frame);
    st = static_cast<RPC_STATUS>(r.u32());
    if (!r.bytes(payload) || r.left())
        return RPC_X_BAD_STUB_DATA;
    return RPC_S_OK;
}

// Keeps exceptions from leaving the exported functions; whatever was thrown is reported as out of
// memory.
template <class F> RPC_STATUS guard(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return RPC_S_OUT_OF_MEMORY;
    }
}

RPC_STATUS register_if(RPC_IF_HANDLE spec, RPC_IF_CALLBACK_FN cb) {
    auto* d = static_cast<const WL_RPC_INTERFACE*>(spec);
    if (!d)
        return RPC_S_INVALID_ARG;
    std::lock_guard<std::mutex> g(server().lock);
    // Registering the same descriptor again replaces its callback and adds no second entry.
    // Descriptors are compared by address, not by UUID.
    for (auto& i : server().ifs)
        if (i.desc == d) {
            i.callback = cb;
            return RPC_S_OK;
        }
    server().ifs.push_back({d, cb});
    return RPC_S_OK;
}

} // namespace
} // namespace winlayer

using namespace winlayer;

WL_API void* WINAPI MIDL_user_allocate(SIZE_T size) {
    // Zero bytes become one, so a null result always means that memory ran out.
    return std::malloc(size ? size : 1);
}

WL_API void WINAPI MIDL_user_free(void* p) {
    std::free(p);
}

WL_API RPC_STATUS WINAPI RpcServerUseProtseqEpA(RPC_CSTR protseq, UINT, RPC_CSTR endpoint,
                                                void* sd) {
    return guard([&]() -> RPC_STATUS {
        if (!protseq || !endpoint)
            return RPC_S_INVALID_ARG;
        if (std::string(reinterpret_cast<char*>(protseq)) != "ncalrpc")
            return RPC_S_PROTSEQ_NOT_SUPPORTED;
        std::string ep = reinterpret_cast<char*>(endpoint);
        // A slash would blend into the socket name's "ncalrpc/" prefix, and brackets are the
        // delimiters of a string binding.
        if (ep.empty() || ep.size() > 53 || ep.find_first_of("/\\[]") != std::string::npos)
            return RPC_S_INVALID_ENDPOINT_FORMAT;
        std::vector<uint8_t> blob;
        if (sd) {
            // Converted to one contiguous block that the server keeps, so the caller's descriptor
            // is not needed after the call.
            blob = to_self_relative(sd);
            if (blob.empty())
                return ERROR_INVALID_SECURITY_DESCR;
        }
        publish_own_token();
        std::lock_guard<std::mutex> g(server().lock);
        // An endpoint this process already opened counts as success, and a descriptor passed this
        // time is ignored.
        if (server().endpoints.count(ep))
            return RPC_S_OK;
        int fd = listen_on(socket_name("ncalrpc/" + ep));
        if (fd < 0)
            return errno == EADDRINUSE ? RPC_S_DUPLICATE_ENDPOINT : RPC_S_CANT_CREATE_ENDPOINT;
        server().endpoints[ep] = fd;
        // Stored before the accept thread starts, so the first connection served on this endpoint
        // is already checked against it.
        if (sd && !server().has_sd) {
            server().has_sd = true;
            server().sd = std::move(blob);
        }
        std::thread(accept_loop, fd).detach();
        return RPC_S_OK;
    });
}

// Accepts and ignores its arguments; callers are identified through the socket in serve.
WL_API RPC_STATUS WINAPI RpcServerRegisterAuthInfoA(RPC_CSTR, ULONG, void*, void*) {
    return RPC_S_OK;
}

// Passes no callback, so it also clears one set by an earlier registration of the same descriptor.
// The manager UUID and entry point vector are ignored.
WL_API RPC_STATUS WINAPI RpcServerRegisterIf(RPC_IF_HANDLE spec, UUID*, RPC_MGR_EPV*) {
    return guard([&] { return register_if(spec, nullptr); });
}

// The flags and limits are ignored; only the descriptor and the callback take effect.
WL_API RPC_STATUS WINAPI RpcServerRegisterIf2(RPC_IF_HANDLE spec, UUID*, RPC_MGR_EPV*, UINT, UINT,
                                              UINT, RPC_IF_CALLBACK_FN cb) {
    return guard([&] { return register_if(spec, cb); });
}

WL_API RPC_STATUS WINAPI RpcServerRegisterIfEx(RPC_IF_HANDLE spec, UUID*, RPC_MGR_EPV*, UINT, UINT,
                                               RPC_IF_CALLBACK_FN cb) {
    return guard([&] { return register_if(spec, cb); });
}

WL_API RPC_STATUS WINAPI RpcServerUnregisterIf(RPC_IF_HANDLE spec, UUID*, UINT waitForCalls) {
    return guard([&]() -> RPC_STATUS {
        std::unique_lock<std::mutex> g(server().lock);
        auto& v = server().ifs;
        // A null spec removes all interfaces.
        for (auto it = v.begin(); it != v.end();)
            it = (!spec || it->desc == spec) ? v.erase(it) : it + 1;
        // Waits for the calls of every interface, as active is one count for the whole server. A
        // handler must not ask for this, since its own call keeps the count above 0.
        if (waitForCalls)
            server().cv.wait(g, [] { return server().active == 0; });
        return RPC_S_OK;
    });
}

WL_API RPC_STATUS WINAPI RpcServerListen(UINT, UINT, UINT dontWait) {
    return guard([&]() -> RPC_STATUS {
        std::unique_lock<std::mutex> g(server().lock);
        if (server().endpoints.empty())
            return RPC_S_NO_PROTSEQS_REGISTERED;
        if (server().listening)
            return RPC_S_ALREADY_LISTENING;
        // From here on serve lets calls through. Endpoints accept connections earlier, but calls
        // on them are answered with RPC_S_SERVER_UNAVAILABLE.
        server().listening = true;
        if (dontWait)
            return RPC_S_OK;
        // Blocks until RpcMgmtStopServerListening was called and the running calls have ended. The
        // wait releases the lock, so calls can proceed meanwhile.
        server().cv.wait(g, [] { return !server().listening && server().active == 0; });
        return RPC_S_OK;
    });
}

// The waiting half for a server started with dontWait.
WL_API RPC_STATUS WINAPI RpcMgmtWaitServerListen(void) {
    return guard([&]() -> RPC_STATUS {
        std::unique_lock<std::mutex> g(server().lock);
        if (!server().listening)
            return RPC_S_NOT_LISTENING;
        server().cv.wait(g, [] { return !server().listening && server().active == 0; });
        return RPC_S_OK;
    });
}

// Acts on this process's server whatever binding is given. Running calls finish and the sockets
// stay open, so RpcServerListen can start it again.
WL_API RPC_STATUS WINAPI RpcMgmtStopServerListening(RPC_BINDING_HANDLE) {
    return guard([&]() -> RPC_STATUS {
        {
            std::lock_guard<std::mutex> g(server().lock);
            if (!server().listening)
                return RPC_S_NOT_LISTENING;
            server().listening = false;
        }
        server().cv.notify_all();
        return RPC_S_OK;
    });
}

WL_API RPC_STATUS WINAPI RpcMgmtIsServerListening(RPC_BINDING_HANDLE binding) {
    return guard([&]() -> RPC_STATUS {
        // A null binding asks about this process's own server, without any socket.
        if (!binding) {
            std::lock_guard<std::mutex> g(server().lock);
            return server().listening ? RPC_S_OK : RPC_S_NOT_LISTENING;
        }
        ClientBinding* b = binding_of(binding);
        if (!b)
            return RPC_S_INVALID_BINDING;
        WireWriter w;
        w.u8(kRpcIsListening);
        RPC_STATUS st = 0;
        std::string payload;
        // A server that cannot be reached or gives no proper answer is reported as not listening.
        if (client_request(*b, w.data(), st, payload) != RPC_S_OK)
            return RPC_S_NOT_LISTENING;
        return st;
    });
}

WL_API RPC_STATUS WINAPI RpcStringBindingComposeA(RPC_CSTR objUuid, RPC_CSTR protseq, RPC_CSTR addr,
                                                  RPC_CSTR endpoint, RPC_CSTR options,
                                                  RPC_CSTR* out) {
    return guard([&]() -> RPC_STATUS {
        if (!out)
            return RPC_S_INVALID_ARG;
        auto s = [](RPC_CSTR p) { return p ? std::string(reinterpret_cast<char*>(p)) : ""; };
        std::string text;
        // Empty parts are left out with their delimiters: "ncalrpc" with endpoint "print" gives
        // "ncalrpc:[print]". With options and no endpoint the brackets start with a comma.
        if (objUuid && *objUuid)
            text = s(objUuid) + "@";
        text += s(protseq) + ":" + s(addr);
        if ((endpoint && *endpoint) || (options && *options)) {
            text += "[" + s(endpoint);
            if (options && *options)
                text += "," + s(options);
            text += "]";
        }
        // Allocated with malloc because RpcStringFreeA releases it with free.
        auto* buf = static_cast<char*>(std::malloc(text.size() + 1));
        if (!buf)
            return RPC_S_OUT_OF_MEMORY;
        std::memcpy(buf, text.c_str(), text.size() + 1);
        *out = reinterpret_cast<RPC_CSTR>(buf);
        return RPC_S_OK;
    });
}

// Checks the text and creates the binding without connecting, so a missing server shows up only at
// the first request.
WL_API RPC_STATUS WINAPI RpcBindingFromStringBindingA(RPC_CSTR text, RPC_BINDING_HANDLE* binding) {
    return guard([&]() -> RPC_STATUS {
        if (!binding)
            return RPC_S_INVALID_ARG;
        *binding = nullptr;
        if (!text)
            return RPC_S_INVALID_STRING_BINDING;
        std::string uuid, protseq, addr, ep;
        if (!parse_binding(reinterpret_cast<char*>(text), uuid, protseq, addr, ep))
            return RPC_S_INVALID_STRING_BINDING;
        if (protseq != "ncalrpc")
            return RPC_S_PROTSEQ_NOT_SUPPORTED;
        if (!local_address(addr))
            return RPC_S_INVALID_NET_ADDR;
        if (ep.empty())
            return RPC_S_INVALID_ENDPOINT_FORMAT;
        // Held by unique_ptr until the object UUID has been checked, so a bad one frees the
        // binding and the caller's handle stays null.
        auto b = std::make_unique<ClientBinding>();
        if (!uuid.empty() &&
            UuidFromStringA(reinterpret_cast<RPC_CSTR>(uuid.data()), &b->object) != RPC_S_OK)
            return RPC_S_INVALID_STRING_UUID;
        b->endpoint = ep;
        *binding = b.release();
        return RPC_S_OK;
    });
}

WL_API RPC_STATUS WINAPI RpcBindingFree(RPC_BINDING_HANDLE* binding) {
    if (!binding)
        return RPC_S_INVALID_ARG;
    ClientBinding* b = binding_of(*binding);
    if (!b)
        return RPC_S_INVALID_BINDING;
    // The lock is not taken, so no request may be in progress on the binding when it is freed.
    if (b->fd >= 0)
        close(b->fd);
    b->magic = 0;
    delete b;
    *binding = nullptr;
    return RPC_S_OK;
}

// Only checks that the handle is a client binding; the authentication settings are ignored.
WL_API RPC_STATUS WINAPI RpcBindingSetAuthInfoA(RPC_BINDING_HANDLE binding, RPC_CSTR, ULONG, ULONG,
                                                RPC_AUTH_IDENTITY_HANDLE, ULONG) {
    return binding_of(binding) ? RPC_S_OK : RPC_S_INVALID_BINDING;
}

// Client side of a call. The result is the transport's error if the exchange failed, otherwise the
// server's status. The caller frees the output with MIDL_user_free.
WL_API RPC_STATUS WINAPI WlRpcCall(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE spec, UINT proc,
                                   const BYTE* in, UINT inLen, BYTE** out, UINT* outLen) {
    return guard([&]() -> RPC_STATUS {
        if (out)
            *out = nullptr;
        if (outLen)
            *outLen = 0;
        ClientBinding* b = binding_of(binding);
        auto* d = static_cast<const WL_RPC_INTERFACE*>(spec);
        if (!b)
            return RPC_S_INVALID_BINDING;
        if (!d || (inLen && !in))
            return RPC_S_INVALID_ARG;
        WireWriter w;
        w.u8(kRpcCall);
        w.guid(d->uuid);
        w.u16(d->versionMajor);
        w.u32(proc);
        w.bytes(in, in ? inLen : 0);
        RPC_STATUS st = 0;
        std::string payload;
        RPC_STATUS t = client_request(*b, w.data(), st, payload);
        if (t != RPC_S_OK)
            return t;
        // Output is handed over even when the server's status is an error. An empty payload leaves
        // the pointer null and the length 0.
        if (out && !payload.empty()) {
            *out = static_cast<BYTE*>(MIDL_user_allocate(payload.size()));
            if (!*out)
                return RPC_S_OUT_OF_MEMORY;
            std::memcpy(*out, payload.data(), payload.size());
            if (outLen)
                *outLen = static_cast<UINT>(payload.size());
        }
        return st;
    });
}

WL_API RPC_STATUS WINAPI RpcImpersonateClient(RPC_BINDING_HANDLE binding) {
    return guard([&]() -> RPC_STATUS {
        ServerCall* c = call_of(binding);
        if (!c)
            return RPC_S_NO_CALL_ACTIVE;
        if (!c->token)
            return ERROR_ACCESS_DENIED;
        // Works on a copy, so the token kept for the connection stays as it was. Once the handler
        // returns, serve puts the thread's earlier token back.
        TokenData d = c->token->snapshot();
        d.type = 2;                // TokenImpersonation
        d.impersonation_level = 2; // SecurityImpersonation
        set_thread_token(std::make_shared<Token>(d));
        return RPC_S_OK;
    });
}

WL_API RPC_STATUS WINAPI RpcRevertToSelfEx(RPC_BINDING_HANDLE binding) {
    if (!call_of(binding))
        return RPC_S_NO_CALL_ACTIVE;
    // Clears the thread's token, whatever it was before the impersonation.
    set_thread_token(nullptr);
    return RPC_S_OK;
}

WL_API RPC_STATUS WINAPI RpcRevertToSelf(void) {
    // Null selects the call running on this thread, so this works only inside a handler or
    // callback.
    return RpcRevertToSelfEx(nullptr);
}

WL_API RPC_STATUS WINAPI RpcBindingInqAuthClientA(RPC_BINDING_HANDLE binding,
                                                  RPC_AUTHZ_HANDLE* privs, RPC_CSTR* principal,
                                                  ULONG* authnLevel, ULONG* authnSvc,
                                                  ULONG* authzSvc) {
    ServerCall* c = call_of(binding);
    if (!c)
        return RPC_S_NO_CALL_ACTIVE;
    // Points into the ServerCall, so the caller must not free it or use it after the connection
    // ends.
    if (privs)
        *privs = const_cast<char*>(c->who.c_str());
    if (principal)
        *principal = nullptr;
    if (authnLevel)
        *authnLevel = 6; // packet privacy: the local transport
    if (authnSvc)
        *authnSvc = 10; // RPC_C_AUTHN_WINNT
    if (authzSvc)
        *authzSvc = 0;
    return RPC_S_OK;
}

// The process id comes from the peer identity read off the socket, not from anything in the
// request.
WL_API RPC_STATUS WINAPI I_RpcBindingInqLocalClientPID(RPC_BINDING_HANDLE binding, ULONG* pid) {
    ServerCall* c = call_of(binding);
    if (!c)
        return RPC_S_NO_CALL_ACTIVE;
    if (!pid)
        return RPC_S_INVALID_ARG;
    *pid = c->peer.pid;
    return RPC_S_OK;
}
