// Local RPC (ncalrpc) of the Windows layer. Both ends are ours: an interface is a descriptor
// (UUID, version, one handler per procedure) behind RPC_IF_HANDLE; a client call carries the
// procedure number and its arguments encoded with the NDR-style helpers below, and returns
// its status (no exceptions): non-zero is the stub's failure path.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"
#include "platform/win32/guid.h"

#ifdef __cplusplus
#include <cstring>
#include <string>
#include <vector>
#endif

typedef void* RPC_BINDING_HANDLE;
typedef RPC_BINDING_HANDLE handle_t;
typedef void* RPC_IF_HANDLE;
typedef void* RPC_AUTHZ_HANDLE;
typedef void* RPC_AUTH_IDENTITY_HANDLE;
typedef void* RPC_MGR_EPV;

#define RPC_S_INVALID_STRING_BINDING 1700L
#define RPC_S_WRONG_KIND_OF_BINDING 1701L
#define RPC_S_INVALID_BINDING 1702L
#define RPC_S_PROTSEQ_NOT_SUPPORTED 1703L
#define RPC_S_INVALID_RPC_PROTSEQ 1704L
#define RPC_S_INVALID_ENDPOINT_FORMAT 1706L
#define RPC_S_INVALID_NET_ADDR 1707L
#define RPC_S_ALREADY_LISTENING 1713L
#define RPC_S_NO_PROTSEQS_REGISTERED 1714L
#define RPC_S_NOT_LISTENING 1715L
#define RPC_S_UNKNOWN_IF 1717L
#define RPC_S_SERVER_UNAVAILABLE 1722L
#define RPC_S_CALL_FAILED 1726L
#define RPC_X_BAD_STUB_DATA 1783L
#define RPC_S_PROCNUM_OUT_OF_RANGE 1745L
#define RPC_S_DUPLICATE_ENDPOINT 1740L
#define RPC_S_CANT_CREATE_ENDPOINT 1720L
#define RPC_S_NO_CALL_ACTIVE 1725L
#define RPC_X_INVALID_BOUND 1734L
#define RPC_S_ACCESS_DENIED 5L

#define RPC_C_LISTEN_MAX_CALLS_DEFAULT 1234u
#define RPC_C_PROTSEQ_MAX_REQS_DEFAULT 10u
#define RPC_IF_AUTOLISTEN 0x0001u
#define RPC_IF_ALLOW_LOCAL_ONLY 0x0020u
#define RPC_IF_ALLOW_SECURE_ONLY 0x0008u

// A procedure of an interface: `in` is the encoded arguments; the handler sets *out (allocated
// with MIDL_user_allocate) and *outLen, and answers a status for the client.
typedef RPC_STATUS(CALLBACK* WL_RPC_PROC)(RPC_BINDING_HANDLE caller, const BYTE* in, UINT inLen,
                                          BYTE** out, UINT* outLen);
// The descriptor behind RPC_IF_HANDLE.
typedef struct _WL_RPC_INTERFACE {
    UUID uuid;
    USHORT versionMajor;
    USHORT versionMinor;
    UINT procCount;
    const WL_RPC_PROC* procs;
} WL_RPC_INTERFACE;

// Security callback of RpcServerRegisterIf2/IfEx: `context` is the caller's binding; a
// non-zero answer refuses the call with ERROR_ACCESS_DENIED.
typedef RPC_STATUS(CALLBACK* RPC_IF_CALLBACK_FN)(RPC_IF_HANDLE ifSpec, void* context);

WL_API void* WINAPI MIDL_user_allocate(SIZE_T size);
WL_API void WINAPI MIDL_user_free(void* p);

// Server. Only "ncalrpc": another protocol 1703; an endpoint a live process holds 1740. The
// descriptor is checked against the caller's token at connect (refused: 5 on every call).
WL_API RPC_STATUS WINAPI RpcServerUseProtseqEpA(RPC_CSTR protseq, UINT maxCalls, RPC_CSTR endpoint,
                                                void* securityDescriptor);
WL_API RPC_STATUS WINAPI RpcServerRegisterAuthInfoA(RPC_CSTR principal, ULONG authnSvc,
                                                    void* getKeyFn, void* arg);
WL_API RPC_STATUS WINAPI RpcServerRegisterIf(RPC_IF_HANDLE ifSpec, UUID* mgrType, RPC_MGR_EPV* epv);
WL_API RPC_STATUS WINAPI RpcServerRegisterIf2(RPC_IF_HANDLE ifSpec, UUID* mgrType, RPC_MGR_EPV* epv,
                                              UINT flags, UINT maxCalls, UINT maxRpcSize,
                                              RPC_IF_CALLBACK_FN callback);
WL_API RPC_STATUS WINAPI RpcServerRegisterIfEx(RPC_IF_HANDLE ifSpec, UUID* mgrType,
                                               RPC_MGR_EPV* epv, UINT flags, UINT maxCalls,
                                               RPC_IF_CALLBACK_FN callback);
// Without an endpoint 1714, twice 1713. With dontWait FALSE it returns after
// RpcMgmtStopServerListening, once the running calls ended.
WL_API RPC_STATUS WINAPI RpcServerListen(UINT minThreads, UINT maxCalls, UINT dontWait);
WL_API RPC_STATUS WINAPI RpcMgmtWaitServerListen(void);
WL_API RPC_STATUS WINAPI RpcMgmtStopServerListening(RPC_BINDING_HANDLE binding); // 1715 if not
// waitForCalls FALSE: new calls fail with 1717 at once; TRUE also waits for running ones.
WL_API RPC_STATUS WINAPI RpcServerUnregisterIf(RPC_IF_HANDLE ifSpec, UUID* mgrType,
                                               UINT waitForCalls);
// Null: this process's server; a binding: asks that server. RPC_S_OK or 1715, never blocking
// on a dead server.
WL_API RPC_STATUS WINAPI RpcMgmtIsServerListening(RPC_BINDING_HANDLE binding);

// Client. "<uuid>@ncalrpc:<address>[<endpoint>]"; the address is empty, "." or the computer
// name (else 1707); text that is not a binding 1700.
WL_API RPC_STATUS WINAPI RpcStringBindingComposeA(RPC_CSTR objUuid, RPC_CSTR protseq,
                                                  RPC_CSTR networkAddr, RPC_CSTR endpoint,
                                                  RPC_CSTR options, RPC_CSTR* stringBinding);
WL_API RPC_STATUS WINAPI RpcBindingFromStringBindingA(RPC_CSTR stringBinding,
                                                      RPC_BINDING_HANDLE* binding);
WL_API RPC_STATUS WINAPI RpcBindingFree(RPC_BINDING_HANDLE* binding);
WL_API RPC_STATUS WINAPI RpcBindingSetAuthInfoA(RPC_BINDING_HANDLE binding, RPC_CSTR principal,
                                                ULONG authnLevel, ULONG authnSvc,
                                                RPC_AUTH_IDENTITY_HANDLE identity, ULONG authzSvc);
// One call: server gone 1722, gone during the call 1726, interface unknown 1717, procedure out
// of range 1745; otherwise the handler's status. *out is freed with MIDL_user_free.
WL_API RPC_STATUS WINAPI WlRpcCall(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE ifSpec, UINT proc,
                                   const BYTE* in, UINT inLen, BYTE** out, UINT* outLen);

// Inside a call (binding null = the calling thread's call): 1725 outside one.
WL_API RPC_STATUS WINAPI RpcImpersonateClient(RPC_BINDING_HANDLE binding);
WL_API RPC_STATUS WINAPI RpcRevertToSelf(void);
WL_API RPC_STATUS WINAPI RpcRevertToSelfEx(RPC_BINDING_HANDLE binding);
// privs: "DOMAIN\user" (valid during the call); RPC_C_AUTHN_WINNT, the level of the client.
WL_API RPC_STATUS WINAPI RpcBindingInqAuthClientA(RPC_BINDING_HANDLE binding,
                                                  RPC_AUTHZ_HANDLE* privs, RPC_CSTR* principal,
                                                  ULONG* authnLevel, ULONG* authnSvc,
                                                  ULONG* authzSvc);
WL_API RPC_STATUS WINAPI I_RpcBindingInqLocalClientPID(RPC_BINDING_HANDLE binding, ULONG* pid);

#ifdef __cplusplus
// NDR-style encoding of the arguments: little-endian, each value aligned to its size,
// conformant arrays as a u32 count and the elements.
class NdrWriter {
public:
    template <class T> void put(T v) {
        align(sizeof(T));
        append(&v, sizeof(T));
    }
    void array(const void* data, UINT count, UINT elementSize) {
        put<UINT>(count);
        align(elementSize > 8 ? 8 : elementSize);
        append(data, size_t{count} * elementSize);
    }
    void string(const std::string& s) { array(s.c_str(), static_cast<UINT>(s.size() + 1), 1); }
    const std::vector<BYTE>& data() const { return buf_; }

private:
    void append(const void* p, size_t n) {
        if (!p || n == 0)
            return;
        const auto* b = static_cast<const BYTE*>(p);
        buf_.insert(buf_.end(), b, b + n);
    }
    void align(size_t a) {
        static const BYTE zeros[8] = {};
        size_t pad = a > 1 ? (a - buf_.size() % a) % a : 0;
        append(zeros, pad);
    }
    std::vector<BYTE> buf_;
};

// Reads what NdrWriter wrote; status() turns 1734 (RPC_X_INVALID_BOUND) once a count passes
// the end of the message, 1783 once a value does.
class NdrReader {
public:
    NdrReader(const BYTE* p, size_t n) : p_(p), n_(n) {}
    template <class T> T get() {
        T v{};
        align(sizeof(T));
        if (status_ == 0 && n_ - pos_ >= sizeof(T)) {
            std::memcpy(&v, p_ + pos_, sizeof(T));
            pos_ += sizeof(T);
        } else if (status_ == 0) {
            status_ = RPC_X_BAD_STUB_DATA;
        }
        return v;
    }
    // Pointer to `count` elements inside the message (null on a bad count).
    const BYTE* array(UINT& count, UINT elementSize) {
        count = get<UINT>();
        align(elementSize > 8 ? 8 : elementSize);
        if (status_ != 0)
            return nullptr;
        if (elementSize && count > (n_ - pos_) / elementSize) {
            status_ = RPC_X_INVALID_BOUND;
            count = 0;
            return nullptr;
        }
        const BYTE* at = p_ + pos_;
        pos_ += size_t{count} * elementSize;
        return at;
    }
    std::string string() {
        UINT n = 0;
        const BYTE* p = array(n, 1);
        if (!p || n == 0)
            return {};
        return std::string(reinterpret_cast<const char*>(p), n - (p[n - 1] == 0 ? 1 : 0));
    }
    RPC_STATUS status() const { return status_; }

private:
    void align(size_t a) {
        size_t to = a > 1 ? (pos_ + a - 1) / a * a : pos_;
        if (to > n_) {
            if (status_ == 0)
                status_ = RPC_X_BAD_STUB_DATA;
        } else {
            pos_ = to;
        }
    }
    const BYTE* p_;
    size_t n_;
    size_t pos_ = 0;
    RPC_STATUS status_ = 0;
};
#endif
