// ncalrpc server of the RPC process tests. Usage: rpc_server <endpoint> [admins]
// ("admins": the interface's callback admits only members of Administrators). Prints
// "listening", serves until a line "stop" arrives on its input, then prints "stopped".
#include "rpc_test_iface.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Serves four procedures on a local endpoint for a test in another process. main registers the
// endpoint and kIf, starts a thread that reads the input, and blocks in RpcServerListen until that
// thread stops it. Handlers read arguments through NdrReader, return its status if the message is
// malformed, and pass results to reply, which copies them into a MIDL_user_allocate buffer.
// Progress lines are flushed at once, as the test waits for them on a pipe.
RPC_STATUS reply(const NdrWriter& w, BYTE** out, UINT* outLen) {
    *outLen = static_cast<UINT>(w.data().size());
    *out = static_cast<BYTE*>(MIDL_user_allocate(*outLen));
    if (*outLen)
        std::memcpy(*out, w.data().data(), *outLen);
    return RPC_S_OK;
}

RPC_STATUS CALLBACK echo(RPC_BINDING_HANDLE, const BYTE* in, UINT len, BYTE** out, UINT* outLen) {
    NdrReader r(in, len);
    UINT n = 0;
    const BYTE* p = r.array(n, 1);
    // Checked before p and n are used, since a count larger than the message fails here.
    if (r.status())
        return r.status();
    NdrWriter w;
    w.array(p, n, 1);
    return reply(w, out, outLen);
}

RPC_STATUS CALLBACK sleep_for(RPC_BINDING_HANDLE, const BYTE* in, UINT len, BYTE**, UINT*) {
    NdrReader r(in, len);
    UINT ms = r.get<UINT>();
    if (r.status())
        return r.status();
    std::printf("sleeping\n"); // tells the test that a call is running
    std::fflush(stdout);
    Sleep(ms);
    return RPC_S_OK;
}

// CheckTokenMembership with a null token tests the thread's current identity, so it must run
// between impersonating and reverting. S-1-5-32-544 is the Administrators group; a failure at any
// step counts as not a member.
bool caller_is_admin(RPC_BINDING_HANDLE b) {
    if (RpcImpersonateClient(b) != RPC_S_OK)
        return false;
    PSID sid = nullptr;
    BOOL member = FALSE;
    if (ConvertStringSidToSidA("S-1-5-32-544", &sid)) {
        CheckTokenMembership(nullptr, sid, &member);
        LocalFree(sid);
    }
    RpcRevertToSelf();
    return member != FALSE;
}

RPC_STATUS CALLBACK who(RPC_BINDING_HANDLE b, const BYTE*, UINT, BYTE** out, UINT* outLen) {
    ULONG pid = 0, level = 0, svc = 0;
    RPC_AUTHZ_HANDLE privs = nullptr;
    I_RpcBindingInqLocalClientPID(b, &pid);
    RpcBindingInqAuthClientA(b, &privs, nullptr, &level, &svc, nullptr);
    NdrWriter w;
    // The test reads the fields back in this same order: pid, service, admin byte, name.
    w.put<UINT>(pid);
    w.put<UINT>(svc);
    w.put<BYTE>(caller_is_admin(b) ? 1 : 0);
    w.string(privs ? static_cast<const char*>(privs) : "");
    return reply(w, out, outLen);
}

RPC_STATUS CALLBACK admins_only(RPC_IF_HANDLE, void* context) {
    return caller_is_admin(context) ? RPC_S_OK : ERROR_ACCESS_DENIED;
}

// The procedure number is the index, and the count in kIf must match this table. echo also stands
// at 3.
const WL_RPC_PROC kProcs[] = {echo, sleep_for, who, echo};
WL_RPC_INTERFACE kIf = {kRpcTestUuid, 1, 0, 4, kProcs};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    bool admins = argc > 2 && std::string(argv[2]) == "admins";
    RPC_STATUS st = RpcServerUseProtseqEpA(reinterpret_cast<RPC_CSTR>(const_cast<char*>("ncalrpc")),
                                           20, reinterpret_cast<RPC_CSTR>(argv[1]), nullptr);
    if (st != RPC_S_OK) {
        std::printf("endpoint %ld\n", static_cast<long>(st));
        return 3;
    }
    RpcServerRegisterAuthInfoA(nullptr, 10, nullptr, nullptr);
    RpcServerRegisterIf2(&kIf, nullptr, nullptr, RPC_IF_ALLOW_LOCAL_ONLY, 1234, 0xFFFFFFFFu,
                         admins ? admins_only : nullptr);
    std::thread stopper([] {
        char line[64];
        // End of input ends the loop too, so the server also stops when its input is closed.
        while (std::fgets(line, sizeof line, stdin))
            if (std::strncmp(line, "stop", 4) == 0)
                break;
        RpcMgmtStopServerListening(nullptr);
    });
    std::printf("listening\n");
    std::fflush(stdout);
    st = RpcServerListen(1, 1234, FALSE);
    std::printf("stopped %ld\n", static_cast<long>(st));
    std::fflush(stdout);
    RpcServerUnregisterIf(&kIf, nullptr, FALSE);
    // Destroying a std::thread that is still joinable would terminate the program.
    stopper.join();
    return 0;
}
