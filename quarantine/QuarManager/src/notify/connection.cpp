/*
 * Carries records from client processes to the one serving a store, over local RPC. StartServer
 * claims the store through a named mutex, registers the interface, listens on a thread of its own
 * and then sets the ready event. Send hands a record straight to Deliver in the serving process;
 * elsewhere it goes through Open and Write to WriteData, which calls Deliver on the connection
 * kept in the process-wide ServerState. StopServer detaches that connection before it ends the
 * listener. Locks are taken in the order start_lock, call_lock, receiver_lock_.
 */
#include "connection.h"

#include "object_security.h"
#include "test_times.h"

#include "platform/win32.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace qnotify {
namespace {

constexpr int kUnexpected = static_cast<int>(0x8000FFFFu);
constexpr uint32_t kBindingTag = 0x12345678;
constexpr const char* kInterfaceText = "17880042-4d52-43dd-b12b-4ba080abaa6a";

// One byte is allocated even for an empty reply, so a null pointer can only mean that memory ran
// out.
RPC_STATUS Reply(const NdrWriter& w, BYTE** out, UINT* outLen) {
    *outLen = static_cast<UINT>(w.data().size());
    *out = static_cast<BYTE*>(MIDL_user_allocate(*outLen ? *outLen : 1));
    if (!*out)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (*outLen)
        memcpy(*out, w.data().data(), *outLen);
    return RPC_S_OK;
}

// The process's one server: the connection it serves and its kernel objects.
struct ServerState {
    std::mutex start_lock; // start and stop
    std::mutex call_lock;  // calls into the connection
    ManagerConnection* connection = nullptr;
    HANDLE mutex = nullptr;
    HANDLE ready = nullptr;
    HANDLE listener_done = nullptr;
    std::thread listener;
    bool started = false;
    // Destroying a std::thread that is still joinable would terminate the process, hence the
    // detach.
    ~ServerState() {
        if (listener.joinable())
            listener.detach(); // a server never stopped: its thread ends with the process
    }
};

ServerState& Server() {
    static ServerState s;
    return s;
}

// Procedure 0, EscribirDatos: kind, size, byte[size], [in, out] result.
RPC_STATUS CALLBACK WriteData(RPC_BINDING_HANDLE, const BYTE* in, UINT len, BYTE** out,
                              UINT* outLen) {
    NdrReader r(in, len);
    int32_t kind = r.get<int32_t>();
    int32_t size = r.get<int32_t>();
    UINT n = 0;
    const BYTE* data = r.array(n, 1);
    r.get<int32_t>();
    if (r.status())
        return r.status();
    // The size travels twice, as its own field and as the array's count. Both must agree, and a
    // negative size is refused before the cast could turn it into a huge one.
    if (size < 0 || n != static_cast<UINT>(size))
        return RPC_X_BAD_STUB_DATA;
    int result = kUnexpected;
    {
        // call_lock stays held during Deliver, so StopServer cannot clear the connection until a
        // running delivery has returned. With no connection the result stays kUnexpected.
        ServerState& s = Server();
        std::lock_guard<std::mutex> g(s.call_lock);
        if (s.connection)
            result = s.connection->Deliver(kind, data, n);
    }
    NdrWriter w;
    w.put<int32_t>(0);
    w.put<int32_t>(result);
    return Reply(w, out, outLen);
}

// Procedure 1, LeerDatos: answers what it was given, with result 0.
RPC_STATUS CALLBACK ReadData(RPC_BINDING_HANDLE, const BYTE* in, UINT len, BYTE** out,
                             UINT* outLen) {
    NdrReader r(in, len);
    int32_t value = r.get<int32_t>();
    uint32_t size = r.get<uint32_t>();
    UINT n = 0;
    const BYTE* data = r.array(n, 1);
    r.get<int32_t>();
    if (r.status())
        return r.status();
    NdrWriter w;
    w.put<int32_t>(0);
    w.put<int32_t>(value);
    w.put<uint32_t>(size);
    w.array(data, n, 1);
    w.put<int32_t>(0);
    return Reply(w, out, outLen);
}

// Callers must be local and authenticated.
RPC_STATUS CALLBACK Admit(RPC_IF_HANDLE, void* context) {
    RPC_AUTHZ_HANDLE privs = nullptr;
    ULONG level = 0, service = 0;
    // The service number must match the one StartServer registers; locality is enforced there by
    // RPC_IF_ALLOW_LOCAL_ONLY.
    if (RpcBindingInqAuthClientA(context, &privs, nullptr, &level, &service, nullptr) != RPC_S_OK ||
        service != 10)
        return ERROR_ACCESS_DENIED;
    return RPC_S_OK;
}

UUID InterfaceUuid() {
    UUID u{};
    std::string t = kInterfaceText;
    UuidFromStringA(reinterpret_cast<RPC_CSTR>(t.data()), &u);
    return u;
}

// The position in this array is the procedure number: Write calls 0, so reordering breaks clients
// already built.
const WL_RPC_PROC kProcedures[] = {WriteData, ReadData};
WL_RPC_INTERFACE& Interface() {
    static WL_RPC_INTERFACE i = {InterfaceUuid(), 1, 0, 2, kProcedures};
    return i;
}

void ReportRefusal(const std::string& object) {
    HANDLE log = RegisterEventSourceA(nullptr, "QuarManager");
    if (!log)
        return;
    std::string text = "The quarantine service was not started: " + object +
                       " exists already and belongs to another process.";
    const char* strings[] = {text.c_str()};
    ReportEventA(log, EVENTLOG_WARNING_TYPE, 0, 6, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
}

// The pointer is borrowed. A temporary made from a literal, as in Open, lives only to the end of
// the full call expression, which is long enough there.
RPC_CSTR Cstr(const std::string& s) {
    return reinterpret_cast<RPC_CSTR>(const_cast<char*>(s.c_str()));
}

} // namespace

uint32_t ConnectPollMs() {
    return static_cast<uint32_t>(TestTime("connect", 500));
}

struct ManagerConnection::Binding {
    uint32_t tag = kBindingTag;
    RPC_BINDING_HANDLE rpc = nullptr;
    HANDLE ready = nullptr;
};

ManagerConnection::ManagerConnection(const std::string& storeKey)
    : name_("MGC_CONNECTION_" + storeKey) {}

ManagerConnection::~ManagerConnection() {
    StopServer();
    std::lock_guard<std::mutex> g(client_lock_);
    Close(binding_);
}

// Server and clients must build the same name. Key "AB" gives
// "Global\QMQRPC_MUTEXMGC_CONNECTION_AB0"; the Global prefix makes it visible across sessions.
std::string ManagerConnection::MutexName() const {
    return ("Global\\QMQRPC_MUTEX" + name_ + "0").substr(0, 255);
}

std::string ManagerConnection::ReadyEventName() const {
    return ("Global\\QMQRPC_EVENTO" + name_ + "0").substr(0, 255);
}

void ManagerConnection::SetReceiver(Receiver receiver, void* context) {
    std::lock_guard<std::mutex> g(receiver_lock_);
    receiver_ = receiver;
    receiver_context_ = context;
}

// The receiver runs under receiver_lock_, so once SetReceiver returns the former one is no longer
// running. It must not call Send or SetReceiver on this connection while serving, as the lock is
// not recursive. Without a receiver the message is dropped with 0.
int ManagerConnection::Deliver(int kind, const void* data, uint32_t size) {
    std::lock_guard<std::mutex> g(receiver_lock_);
    try {
        return receiver_ ? receiver_(kind, data, size, receiver_context_) : 0;
    } catch (...) {
        return kUnexpected;
    }
}

int ManagerConnection::StartServer() {
    ServerState& s = Server();
    std::lock_guard<std::mutex> g(s.start_lock);
    if (s.started)
        return 6;
    // Others may wait on the mutex and event and read their owner, nothing more.
    ObjectSecurity objects(PrivilegedSddl("0x120000"));
    // An existing mutex comes back as a valid handle and shows only in the last error, so a stale
    // value is cleared first.
    SetLastError(0);
    HANDLE m = CreateMutexA(objects.Attributes(), FALSE, MutexName().c_str());
    if (!m)
        return 6;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // Served already, by this store's service or by a squatter.
        CloseHandle(m);
        ReportRefusal(MutexName());
        SetLastError(ERROR_ALREADY_EXISTS);
        return 6;
    }
    // Closing the mutex gives up the claim on the store, so each failure from here on goes through
    // this.
    auto fail = [&](int code) {
        CloseHandle(m);
        return code;
    };
    RpcServerRegisterAuthInfoA(nullptr, 10, nullptr, nullptr);
    // Every local account may send its records; the interface admits authenticated callers.
    ObjectSecurity endpoint(PrivilegedSddl("GRGW"));
    if (RpcServerUseProtseqEpA(Cstr("ncalrpc"), 20, Cstr(name_), endpoint.Descriptor()) != RPC_S_OK)
        return fail(3);
    if (RpcServerRegisterIf2(&Interface(), nullptr, nullptr, RPC_IF_ALLOW_LOCAL_ONLY, 1234,
                             0xFFFFFFFFu, Admit) != RPC_S_OK)
        return fail(3);
    {
        // Set before the listener starts, so that the first call taken already finds its
        // connection.
        std::lock_guard<std::mutex> c(s.call_lock);
        s.connection = this;
    }
    // Manual-reset: it stays set once RpcServerListen has returned, for the check below as well as
    // for a later wait in StopServer.
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!done) {
        RpcServerUnregisterIf(&Interface(), nullptr, FALSE);
        return fail(5);
    }
    try {
        // RpcServerListen blocks until listening is stopped, hence the separate thread.
        s.listener = std::thread([done] {
            RpcServerListen(1, 1234, FALSE);
            SetEvent(done);
        });
    } catch (...) {
        CloseHandle(done);
        RpcServerUnregisterIf(&Interface(), nullptr, FALSE);
        return fail(5);
    }
    auto unwind = [&](int code) {
        {
            std::lock_guard<std::mutex> c(s.call_lock);
            s.connection = nullptr;
        }
        RpcMgmtStopServerListening(nullptr);
        RpcServerUnregisterIf(&Interface(), nullptr, FALSE);
        if (WaitForSingleObject(done, 5000) == WAIT_OBJECT_0)
            s.listener.join();
        else
            s.listener.detach();
        CloseHandle(done);
        return fail(code);
    };
    // A listener still running after 1000 ms counts as started, so a successful start takes at
    // least that long.
    if (WaitForSingleObject(done, 1000) == WAIT_OBJECT_0)
        return unwind(5); // listening ended at once
    SetLastError(0);
    // Made only after the listener has passed its check, because clients read a set event as a
    // server that listens.
    HANDLE ready = CreateEventA(objects.Attributes(), TRUE, FALSE, ReadyEventName().c_str());
    if (ready && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(ready);
        ReportRefusal(ReadyEventName());
        return unwind(6);
    }
    if (ready)
        SetEvent(ready);
    s.mutex = m;
    s.ready = ready;
    s.listener_done = done;
    s.started = true;
    // Set last: from here Send in this process skips RPC and calls Deliver directly.
    serving_ = true;
    return 0;
}

// Does nothing unless this connection is the one being served, so the destructor may call it on a
// pure client.
void ManagerConnection::StopServer() {
    if (!serving_)
        return;
    ServerState& s = Server();
    std::lock_guard<std::mutex> g(s.start_lock);
    if (!s.started || s.connection != this)
        return;
    {
        std::lock_guard<std::mutex> c(s.call_lock);
        s.connection = nullptr;
    }
    if (s.ready) {
        // Client bindings may hold the event open beyond this close. Resetting it makes their next
        // Write answer 4.
        ResetEvent(s.ready);
        CloseHandle(s.ready);
        s.ready = nullptr;
    }
    RpcMgmtStopServerListening(nullptr);
    RpcServerUnregisterIf(&Interface(), nullptr, FALSE);
    // A listener that does not end within the bound is left to end by itself.
    if (WaitForSingleObject(s.listener_done, 5000) == WAIT_OBJECT_0) {
        s.listener.join();
        CloseHandle(s.listener_done);
    } else {
        s.listener.detach();
    }
    s.listener_done = nullptr;
    // The mutex is closed after the listener has been dealt with, since its name is what keeps a
    // second server of the store out.
    CloseHandle(s.mutex);
    s.mutex = nullptr;
    s.started = false;
    serving_ = false;
}

int ManagerConnection::Open(Binding*& out) {
    out = nullptr;
    // READ_CONTROL is needed to read the mutex's owner. A missing mutex means that no server holds
    // the store.
    HANDLE m = OpenMutexA(SYNCHRONIZE | READ_CONTROL, FALSE, MutexName().c_str());
    if (!m) {
        DWORD e = GetLastError();
        return e ? static_cast<int>(e) : 2;
    }
    // Records name users' files: only a server of a trusted account gets them.
    bool trusted = OwnerTrusted(m);
    // Closed at once, because a handle kept here would keep the name alive after the server is
    // gone and make the next StartServer find it taken.
    CloseHandle(m);
    if (!trusted)
        return ERROR_ACCESS_DENIED;
    // From here Open answers 0 even when a part is missing; Write reports that, with 2 for no RPC
    // binding and 4 for no ready event.
    auto* b = new Binding;
    char computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD n = sizeof(computer);
    GetComputerNameA(computer, &n);
    RPC_CSTR text = nullptr;
    if (RpcStringBindingComposeA(Cstr(kInterfaceText), Cstr("ncalrpc"), Cstr(computer), Cstr(name_),
                                 nullptr, &text) == RPC_S_OK) {
        if (RpcBindingFromStringBindingA(text, &b->rpc) != RPC_S_OK)
            b->rpc = nullptr;
        RpcStringFreeA(&text);
    }
    // Five failed checks at 500 ms sleep 2.5 s in total. Running out is no error here, as Write
    // tests the ready event itself.
    for (int i = 0; b->rpc && i < 5 && RpcMgmtIsServerListening(b->rpc) != RPC_S_OK; ++i)
        Sleep(ConnectPollMs());
    // Only the server makes the ready event; without it the server is not listening (4).
    b->ready = OpenEventA(SYNCHRONIZE, FALSE, ReadyEventName().c_str());
    out = b;
    return 0;
}

// Accepts null and clears the caller's pointer, which is how Send knows that it must open a new
// binding.
void ManagerConnection::Close(Binding*& b) {
    if (!b || b->tag != kBindingTag)
        return;
    if (b->rpc)
        RpcBindingFree(&b->rpc);
    if (b->ready)
        CloseHandle(b->ready);
    delete b;
    b = nullptr;
}

int ManagerConnection::Write(Binding* b, int kind, const void* data, uint32_t size) {
    if (!b || !b->rpc || !data)
        return 2;
    if (!b->ready || WaitForSingleObject(b->ready, 0) != WAIT_OBJECT_0)
        return 4;
    // The fields go in the order WriteData reads them, with the count and the size field both
    // taken from `size`.
    NdrWriter w;
    w.put<int32_t>(kind);
    w.put<int32_t>(static_cast<int32_t>(size));
    w.array(data, size, 1);
    w.put<int32_t>(0);
    BYTE* reply = nullptr;
    UINT n = 0;
    RPC_STATUS st = WlRpcCall(b->rpc, &Interface(), 0, w.data().data(),
                              static_cast<UINT>(w.data().size()), &reply, &n);
    // The receiver's answer inside the reply is not read: 0 means that the call went through, not
    // that the receiver accepted the record.
    if (reply)
        MIDL_user_free(reply);
    if (st != RPC_S_OK) {
        OutputDebugStringA("Excepcion en EscribirDatos\n");
        return kUnexpected;
    }
    return 0;
}

int ManagerConnection::Send(int kind, const void* data, uint32_t size) {
    if (!data)
        return 87;
    if (serving_) {
        Deliver(kind, data, size);
        return 0;
    }
    // Held across the retries, so senders of one connection wait for each other. If the server
    // never answers as listening, four Opens sleep 2.5 s each, 10 s in total.
    std::lock_guard<std::mutex> g(client_lock_);
    if (!binding_)
        if (int r = Open(binding_))
            return r;
    int r = Write(binding_, kind, data, size);
    // Only a failed Write leads here; a first Open that fails returns at once. A fresh binding
    // reaches a server that was restarted since the last send.
    for (int attempt = 0; attempt < 3 && r != 0; ++attempt) {
        Close(binding_);
        int o = Open(binding_);
        r = o ? o : Write(binding_, kind, data, size);
    }
    return r;
}

} // namespace qnotify
