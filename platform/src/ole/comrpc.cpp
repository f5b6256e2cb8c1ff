// COM between processes of one root. Every process that hands out an interface pointer has a
// listener "com/<pid>.<start>"; a pointer crossing processes travels as a reference
// (exporter pid and start, object id, IID). Calls are request/reply frames on pooled
// connections; the stub runs the call in the object's apartment (its STA thread's queue, or
// the connection's thread for the MTA). A reference belongs to the process that received it:
// when that process is gone its references are dropped.
#include "com_internal.h"
#include "comrpc.h"
#include "user/msgqueue.h"
#include "core/objects.h"
#include "kernel/proclist.h"
#include "core/root.h"
#include "advapi/svcstate.h"
#include "core/textconv.h"
#include "typelib.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace winlayer {
namespace {

// The first byte of each request frame; serve_frame switches on it and drops the connection for
// other values. The fields that follow are: kCall object id, IID, slot, arguments; kRelease object
// id, count; kQueryInterface object id, IID; kActivate CLSID, IID. Each reply starts with an
// HRESULT as u32. Client and server code must change together when a number or a field order
// changes.
enum MsgType : uint8_t { kCall = 1, kRelease = 2, kQueryInterface = 3, kActivate = 4 };

// Names one process run: the start time tells a process from a later one that was given the same
// pid. Both operators compare both fields, so {5, 10} sorts before {5, 20}, which sorts before {6,
// 1}, and the three are distinct keys in Export::refs.
struct ProcKey {
    DWORD pid = 0;
    uint64_t start = 0;
    bool operator<(const ProcKey& o) const { return pid != o.pid ? pid < o.pid : start < o.start; }
    bool operator==(const ProcKey& o) const { return pid == o.pid && start == o.start; }
};

// Computed afresh on each call rather than cached, which lets start_listener notice that the
// process's identity, and with it the endpoint name, has changed.
ProcKey self_key() {
    return {static_cast<DWORD>(current_pid()), self_start_time()};
}

// Derives the socket name from the key alone, so a client needs no lookup to find an exporter: pid
// 42 with start 1000 gives "com/42.1000", handed to socket_name.
std::string endpoint_of(const ProcKey& k) {
    return socket_name("com/" + std::to_string(k.pid) + "." + std::to_string(k.start));
}

// True while the kernel ends the process (PF_EXITING in the flags of /proc/<pid>/stat): a
// killed server closes its sockets before it reads as gone, and its listener may still take
// a connection meanwhile.
bool exiting(DWORD pid) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
    FILE* f = std::fopen(path, "re");
    // No stat file to open means there is no process to talk to, so it counts as exiting and
    // alive() answers false.
    if (!f)
        return true;
    // The flags stand near the start of the line, so cutting the tail at 1023 bytes loses nothing
    // this function needs.
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name (field 2) may hold spaces and parentheses: fields from 3 follow the
    // last ')'; the flags are field 9.
    const char* p = std::strrchr(buf, ')');
    // Starts at the ')' that ends field 2, and each round moves to the space before the next
    // field. Seven rounds (field 2 to 8) leave p on the space before field 9. A line with too few
    // fields makes p null and stops the loop.
    for (int field = 2; p && field < 9; ++field) {
        p = std::strchr(p + 1, ' ');
    }
    // A line that cannot be parsed is no sign of an ending process; alive() then rests on
    // process_alive alone.
    if (!p)
        return false;
    // With the flags 4194564 (0x400104) bit 0x4 is set and the process is exiting; with 4194560
    // (0x400100) it is not.
    constexpr unsigned long kPfExiting = 0x4;
    return (std::strtoul(p + 1, nullptr, 10) & kPfExiting) != 0;
}

// An exporter is there while its process lives and is not being ended.
bool alive(const ProcKey& k) {
    return process_alive(static_cast<int32_t>(k.pid), k.start) && !exiting(k.pid);
}

// The call this thread is serving, null outside one. It is per thread because calls run on
// different STA and connection threads at once; CallScope sets it and puts the previous value
// back.
thread_local CallContext* t_call = nullptr;

// ---------------------------------------------------------------- exports

struct Export {
    // Ids count up from 1, so 0 is free to mean "not exported" in the result of export_object.
    uint64_t oid = 0;
    IUnknown* identity = nullptr; // holds one reference
    DWORD apartment = 0;          // STA thread id, 0 for the MTA
    // How many references each process holds. An entry is erased when its count would reach 0, so
    // an empty map means that no process holds the object, and release_refs then ends the export.
    std::map<ProcKey, uint64_t> refs;
};

// Guards exports() and export_ids(), which must be changed together under one hold. The mutex and
// both maps are allocated once and not destroyed, so the detached connection threads can still use
// them while the process exits. It is not recursive: do not call an object's Release under it,
// since the object's destructor may come back into this code.
std::mutex& exports_lock() {
    static auto* m = new std::mutex;
    return *m;
}
// Exports by object id. The records are shared, so a record returned by find_export can be read
// after the lock is dropped, even if the entry has been erased meanwhile.
std::map<uint64_t, std::shared_ptr<Export>>& exports() {
    static auto* m = new std::map<uint64_t, std::shared_ptr<Export>>;
    return *m;
}
// The reverse index, keyed by the pointer an object answers for IID_IUnknown. COM requires that
// pointer to be the same for each query of an object, so one object handed out through two
// interfaces gets one id and one record.
std::map<IUnknown*, uint64_t>& export_ids() {
    static auto* m = new std::map<IUnknown*, uint64_t>;
    return *m;
}
std::atomic<uint64_t> g_next_oid{1};

void start_listener();

// Exports `p` for `to` (one more reference of `to`); 0 when `p` answers no IUnknown.
uint64_t export_object(IUnknown* p, const ProcKey& to, DWORD apartment) {
    // The object is looked up by its IUnknown pointer, not by `p`, because `p` may be any of its
    // interfaces. This query also yields the reference that a new record keeps.
    void* id = nullptr;
    if (FAILED(p->QueryInterface(IID_IUnknown, &id)) || !id)
        return 0;
    auto* identity = static_cast<IUnknown*>(id);
    // The receiver can call back as soon as it has the reference, so the listener must be up
    // first. It is started before exports_lock is taken, so the two locks are not nested.
    start_listener();
    std::lock_guard<std::mutex> g(exports_lock());
    auto it = export_ids().find(identity);
    // Already exported: the record holds its own reference, so the one from the query is given
    // back. The count for `to` goes up by one (a new entry starts at 0 and becomes 1), and the
    // apartment of the first export stays in force.
    if (it != export_ids().end()) {
        identity->Release();
        auto& e = exports()[it->second];
        e->refs[to]++;
        return e->oid;
    }
    auto e = std::make_shared<Export>();
    e->oid = g_next_oid++;
    // The reference from QueryInterface moves into the record. It is given up by release_refs when
    // the last holder goes, or by CoDisconnectObject.
    e->identity = identity;
    e->apartment = apartment;
    e->refs[to] = 1;
    exports()[e->oid] = e;
    export_ids()[identity] = e->oid;
    return e->oid;
}

// Null for an id that was not handed out or whose export has ended; serve_call, read_ref and
// serve_frame answer RPC_E_DISCONNECTED for it.
std::shared_ptr<Export> find_export(uint64_t oid) {
    std::lock_guard<std::mutex> g(exports_lock());
    auto it = exports().find(oid);
    return it == exports().end() ? nullptr : it->second;
}

// Drops `count` references of `from` (all of them when count is 0); the object is released
// when no process holds one.
void release_refs(uint64_t oid, const ProcKey& from, uint64_t count) {
    // The object is remembered here and released after the lock is gone: its last Release may run
    // a destructor that drops proxies or exports, which would take exports_lock a second time and
    // deadlock.
    IUnknown* drop = nullptr;
    {
        std::lock_guard<std::mutex> g(exports_lock());
        auto it = exports().find(oid);
        if (it == exports().end())
            return;
        auto& e = *it->second;
        auto r = e.refs.find(from);
        // A process can give back just what it holds itself. A release from a process without an
        // entry is ignored and leaves the counts of the others alone.
        if (r == e.refs.end())
            return;
        // With 3 references held, count 1 leaves 2, while count 3, 5 or 0 removes the entry.
        // Comparing before subtracting keeps the unsigned count from wrapping.
        if (count == 0 || r->second <= count)
            e.refs.erase(r);
        else
            r->second -= count;
        // Both maps lose the object under the same lock, so no other thread can find the id once
        // the Release below is due. The export_ids entry goes first because `e` refers into the
        // record that exports().erase may destroy.
        if (e.refs.empty()) {
            drop = e.identity;
            export_ids().erase(e.identity);
            exports().erase(it);
        }
    }
    if (drop)
        drop->Release();
}

// Gives up everything a process held. The ids are collected first, because release_refs takes the
// lock itself and may erase entries of the map being walked. A reference that disappears between
// the two steps does no harm: release_refs ignores it.
void drop_process(const ProcKey& who) {
    std::vector<uint64_t> oids;
    {
        std::lock_guard<std::mutex> g(exports_lock());
        for (auto& [oid, e] : exports())
            if (e->refs.count(who))
                oids.push_back(oid);
    }
    for (uint64_t oid : oids)
        release_refs(oid, who, 0);
}

// Processes holding references that are gone.
void sweep_dead_holders() {
    // Each holder is checked once, however many objects it holds, and outside the lock, since
    // alive() reads /proc. The own process is skipped. The listener thread calls this when a
    // second passes without a new connection.
    std::set<ProcKey> holders;
    {
        std::lock_guard<std::mutex> g(exports_lock());
        for (auto& [oid, e] : exports())
            for (auto& [k, n] : e->refs)
                holders.insert(k);
    }
    for (auto& k : holders)
        if (!(k == self_key()) && !alive(k))
            drop_process(k);
}

// ---------------------------------------------------------------- proxies

struct IfaceProxy {
    // Must stay the first member, and the struct must not gain virtual functions: a client uses
    // the IfaceProxy pointer as a COM interface pointer, whose first word is the address of the
    // method table.
    void** vtbl;
    // Counts local users of this proxy. The exporter sees one reference per proxy however often
    // AddRef is called, which saves a round trip for each AddRef and Release.
    std::atomic<ULONG> refs{1};
    ProcKey exporter;
    uint64_t oid = 0;
    GUID iid{};
    // Describes the methods and their parameters. When it is null, proxy_call answers E_NOTIMPL
    // for slots from 3 up, while QueryInterface, AddRef and Release still work.
    std::shared_ptr<const InterfaceDescr> desc;
};

void** proxy_vtable();

// The new proxy takes over one reference that the exporter has already counted for this process;
// nothing is sent here. proxy_release sends it back. Making a proxy without such a reference would
// release one that belongs to another proxy.
IfaceProxy* new_proxy(const ProcKey& exporter, uint64_t oid, const GUID& iid) {
    auto* p = new IfaceProxy;
    p->vtbl = proxy_vtable();
    p->exporter = exporter;
    p->oid = oid;
    p->iid = iid;
    p->desc = find_interface(iid);
    return p;
}

// ---------------------------------------------------------------- connections (client side)

std::mutex& pool_lock() {
    static auto* m = new std::mutex;
    return *m;
}
// Idle connections by endpoint name. A socket is either in here or owned by a single request()
// call, which is what lets a reply be matched to its request without any id in the frames.
std::map<std::string, std::vector<int>>& pool() {
    static auto* m = new std::map<std::string, std::vector<int>>;
    return *m;
}

// Takes the connection returned last and hands its ownership to the caller, who must close it or
// give it back. Answers -1 when none is idle. The server may have closed the socket meanwhile, so
// a failed send on it is not yet an error.
int pooled(const std::string& ep) {
    std::lock_guard<std::mutex> g(pool_lock());
    auto& v = pool()[ep];
    if (v.empty())
        return -1;
    int fd = v.back();
    v.pop_back();
    return fd;
}

// Keeps up to eight idle connections per endpoint and closes a ninth, so a burst of parallel calls
// does not hold sockets, and server threads, for good.
void give_back(const std::string& ep, int fd) {
    std::lock_guard<std::mutex> g(pool_lock());
    auto& v = pool()[ep];
    if (v.size() < 8)
        v.push_back(fd);
    else
        close(fd);
}

// Closes all idle connections to an endpoint after one has failed. They are swapped out under the
// lock and closed after it. Connections in use by other threads are not in the pool and stay
// untouched.
void forget_endpoint(const std::string& ep) {
    std::vector<int> fds;
    {
        std::lock_guard<std::mutex> g(pool_lock());
        auto it = pool().find(ep);
        if (it == pool().end())
            return;
        fds.swap(it->second);
        pool().erase(it);
    }
    for (int fd : fds)
        close(fd);
}

// One request and its reply. 0x800706BA when the exporter is not there, 0x800706BE when it
// went away during the call. An STA thread runs incoming calls while it waits.
HRESULT request(const ProcKey& to, const std::vector<uint8_t>& req, std::vector<uint8_t>& reply) {
    if (!alive(to))
        return RPC_E_SERVER_UNAVAILABLE_HR;
    // A server reads its peer's identity once per connection, in serve_connection. When
    // publish_own_token reports true, the idle connections are therefore closed, so that this
    // request and later ones travel on connections whose identity is read anew.
    if (publish_own_token()) {
        std::map<std::string, std::vector<int>> old;
        {
            std::lock_guard<std::mutex> g(pool_lock());
            old.swap(pool());
        }
        for (auto& [e, fds] : old)
            for (int f : fds)
                close(f);
    }
    start_listener();
    std::string ep = endpoint_of(to);
    int fd = pooled(ep);
    // A pooled connection may have gone stale, so a failed send, like an empty pool (fd -1), leads
    // to one new connection. This is the one retry: after a request has been sent it is not
    // repeated, because the method may already have run.
    bool sent = fd >= 0 && send_frame(fd, req);
    if (!sent) {
        if (fd >= 0)
            close(fd);
        fd = connect_to(ep);
        if (fd < 0) {
            forget_endpoint(ep);
            return RPC_E_SERVER_UNAVAILABLE_HR;
        }
        if (!send_frame(fd, req)) {
            close(fd);
            return RPC_E_SERVER_UNAVAILABLE_HR;
        }
    }
    // An STA waits on its task queue along with the socket. The server may call back into this
    // apartment before it replies, and in_apartment posts such a call to this very thread; without
    // running the queue both sides would wait for each other. Other threads pass -1 and have no
    // queue to serve.
    bool sta = com_apartment_tid() != 0;
    int qfd = sta ? thread_queue_fd() : -1;
    RecvResult r = recv_frame_waiting(fd, reply, qfd, [&] {
        if (sta)
            run_thread_tasks();
        return alive(to);
    });
    if (r != RecvResult::Frame) {
        // The socket is closed rather than pooled: a reply that arrived late would be taken for
        // the answer to the next request.
        close(fd);
        forget_endpoint(ep);
        return RPC_E_CALL_FAILED_HR;
    }
    give_back(ep, fd);
    return S_OK;
}

// ---------------------------------------------------------------- references on the wire

void write_ref(WireWriter& w, IUnknown* p, const GUID& iid, const ProcKey& to) {
    // A null pointer is the single u32 pid 0, and read_ref stops there. Other references are pid,
    // start, object id and IID, in that order.
    if (!p) {
        w.u32(0);
        return;
    }
    // The reference is counted for `to` before the frame leaves, so the object cannot go away
    // while the reference is on its way. The calling thread's apartment is recorded as the
    // object's, so this must run on a thread of the apartment the pointer belongs to.
    uint64_t oid = export_object(p, to, com_apartment_tid());
    if (oid == 0) {
        w.u32(0);
        return;
    }
    ProcKey me = self_key();
    w.u32(me.pid);
    w.u64(me.start);
    w.u64(oid);
    w.guid(iid);
}

// Unmarshals a reference into an interface pointer the caller owns (null for a null one).
HRESULT read_ref(WireReader& r, void** out) {
    *out = nullptr;
    ProcKey k;
    // Pid 0 may be a null reference or the result of a read past the end; r.ok() tells the two
    // apart.
    k.pid = r.u32();
    if (k.pid == 0)
        return r.ok() ? S_OK : RPC_E_INVALID_DATA;
    k.start = r.u64();
    uint64_t oid = r.u64();
    GUID iid = r.guid();
    if (!r.ok())
        return RPC_E_INVALID_DATA;
    // The reference names this process, as when it activates a class that it serves itself. The
    // caller gets the object's own interface instead of a proxy. The query comes first because
    // dropping the wire reference may end the export; the wire reference is dropped even if the
    // query fails.
    if (k == self_key()) {
        auto e = find_export(oid);
        if (!e)
            return RPC_E_DISCONNECTED;
        HRESULT hr = e->identity->QueryInterface(iid, out);
        release_refs(oid, self_key(), 1);
        return hr;
    }
    *out = new_proxy(k, oid, iid);
    return S_OK;
}

// The types an [in, out] (VT_BYREF) argument of Invoke may point to.
bool byref_base_ok(VARTYPE base) {
    // Used on both sides, by byref_value before sending and by run_dispatch on arrival, so the two
    // accept the same types. A type added here also needs its width handled in byref_value and
    // store_byref, and a case in the variant reader and writer.
    switch (base) {
    case VT_I4:
    case VT_UI4:
    case VT_UI1:
    case VT_BOOL:
    case VT_I2:
    case VT_ERROR:
    case VT_INT:
    case VT_UINT:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
    case VT_VARIANT:
        return true;
    default:
        return false;
    }
}

// The value a VT_BYREF argument points to, as a VARIANT of its base type (shallow: it owns
// nothing). False for a null pointer or an unsupported base.
bool byref_value(const VARIANT& v, VARIANT& out) {
    // Masking gives the base type: 0x4003 (VT_BYREF | VT_I4) becomes 3 (VT_I4). VT_VARIANT is
    // turned down here because write_variant sends the whole inner VARIANT itself.
    VariantInit(&out);
    const VARTYPE base = static_cast<VARTYPE>(v.vt & ~VT_BYREF);
    if (!v.byref || !byref_base_ok(base) || base == VT_VARIANT)
        return false;
    out.vt = base;
    // Reads exactly the width of the pointed-to type (1, 2 or 4 bytes, or a pointer), since the
    // caller's variable may be no larger. Strings and interfaces are copied as bare pointers, so
    // the result must not be passed to VariantClear.
    switch (base) {
    case VT_UI1:
        out.bVal = *static_cast<const BYTE*>(v.byref);
        break;
    case VT_BOOL:
    case VT_I2:
        out.iVal = *static_cast<const SHORT*>(v.byref);
        break;
    case VT_BSTR:
        out.bstrVal = *v.pbstrVal;
        break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
        out.punkVal = *static_cast<IUnknown* const*>(v.byref);
        break;
    default:
        out.ulVal = *static_cast<const ULONG*>(v.byref);
        break;
    }
    return true;
}

// Puts the value an [in, out] argument came back with where the argument points, releasing
// what was there (Windows' marshaler does the same). A value of another type is dropped.
void store_byref(const VARIANT& arg, VARIANT& val) {
    // Takes over `val`: each path either moves its content to the target or clears it, and the
    // caller must not clear it again.
    const VARTYPE base = static_cast<VARTYPE>(arg.vt & ~VT_BYREF);
    // A type mismatch arises when, for example, the stub sent VT_EMPTY for a value it could not
    // write; the caller's variable then keeps what it had. A VT_VARIANT target takes a value of
    // any type.
    if (!arg.byref || (base != VT_VARIANT && val.vt != base)) {
        VariantClear(&val);
        return;
    }
    switch (base) {
    case VT_VARIANT:
        // The old value is freed first, then `val` is moved over as it stands; strings and
        // interfaces in it now belong to the caller's VARIANT.
        VariantClear(arg.pvarVal);
        *arg.pvarVal = val;
        break;
    case VT_UI1:
        *static_cast<BYTE*>(arg.byref) = val.bVal;
        break;
    case VT_BOOL:
    case VT_I2:
        *static_cast<SHORT*>(arg.byref) = val.iVal;
        break;
    case VT_BSTR:
        SysFreeString(*arg.pbstrVal);
        *arg.pbstrVal = val.bstrVal;
        break;
    case VT_DISPATCH:
    case VT_UNKNOWN: {
        // The slot takes over the reference that `val` holds, so there is no AddRef here.
        auto** slot = static_cast<IUnknown**>(arg.byref);
        if (*slot)
            (*slot)->Release();
        *slot = val.punkVal;
        break;
    }
    default:
        *static_cast<ULONG*>(arg.byref) = val.ulVal;
        break;
    }
}

// The value of a VARIANT of a plain type, without its vt.
HRESULT write_variant_value(WireWriter& w, const VARIANT& v, const ProcKey& to) {
    switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
        return S_OK;
    case VT_I4:
    case VT_UI4:
    case VT_UI1:
    case VT_BOOL:
    case VT_I2:
    case VT_ERROR:
    case VT_INT:
    case VT_UINT:
        // Integers travel as u64 cut to the width of their type, so leftover bytes of the union
        // are not sent. VARIANT_TRUE (-1) goes out as 0xFFFF, and the reader's cast to SHORT turns
        // it back into -1.
        w.u64(static_cast<uint64_t>(v.llVal) & (v.vt == VT_UI1                     ? 0xFFu
                                                : v.vt == VT_BOOL || v.vt == VT_I2 ? 0xFFFFu
                                                                                   : 0xFFFFFFFFu));
        return S_OK;
    case VT_BSTR:
        // The flag byte keeps a null BSTR apart from an empty one. The length is in bytes, so
        // embedded zeros and odd byte lengths survive the trip.
        w.u8(v.bstrVal ? 1 : 0);
        if (v.bstrVal)
            w.bytes(v.bstrVal, SysStringByteLen(v.bstrVal));
        return S_OK;
    case VT_DISPATCH:
    case VT_UNKNOWN:
        write_ref(w, v.punkVal, v.vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, to);
        return S_OK;
    default:
        return DISP_E_BADVARTYPE;
    }
}

// VARIANT values: vt, then the value. A VT_BYREF value (Invoke's arguments only, `byref`)
// sends what it points to; a VT_BYREF | VT_VARIANT the whole VARIANT it points to.
HRESULT write_variant(WireWriter& w, const VARIANT& v, const ProcKey& to, bool byref = false) {
    w.u16(v.vt);
    if (!(v.vt & VT_BYREF))
        return write_variant_value(w, v, to);
    if (!byref)
        return DISP_E_BADVARTYPE;
    // For 0x400C (VT_BYREF | VT_VARIANT) the wire holds 0x400C, then the inner vt, then the inner
    // value. One level is allowed: an inner VARIANT that is itself VT_BYREF is refused, which also
    // bounds the recursion.
    if ((v.vt & ~VT_BYREF) == VT_VARIANT) {
        if (!v.pvarVal || (v.pvarVal->vt & VT_BYREF))
            return DISP_E_BADVARTYPE;
        return write_variant(w, *v.pvarVal, to);
    }
    VARIANT val;
    if (!byref_value(v, val))
        return DISP_E_BADVARTYPE;
    return write_variant_value(w, val, to);
}

// A value of plain type `vt` as write_variant_value wrote it.
HRESULT read_variant_value(WireReader& r, VARTYPE vt, VARIANT& v) {
    // Starts as VT_EMPTY and gets its real type in the last step. After any failure the caller can
    // thus pass it to VariantClear, which will not touch a half-read string or pointer.
    VariantInit(&v);
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
        break;
    case VT_I4:
    case VT_UI4:
    case VT_UI1:
    case VT_BOOL:
    case VT_I2:
    case VT_ERROR:
    case VT_INT:
    case VT_UINT: {
        uint64_t x = r.u64();
        if (vt == VT_UI1)
            v.bVal = static_cast<BYTE>(x);
        else if (vt == VT_BOOL || vt == VT_I2)
            v.iVal = static_cast<SHORT>(x);
        else
            v.ulVal = static_cast<ULONG>(x);
        break;
    }
    case VT_BSTR: {
        if (r.u8()) {
            std::string b;
            if (!r.bytes(b))
                return RPC_E_INVALID_DATA;
            v.bstrVal = SysAllocStringByteLen(b.data(), static_cast<UINT>(b.size()));
        }
        break;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: {
        void* p = nullptr;
        HRESULT hr = read_ref(r, &p);
        if (FAILED(hr))
            return hr;
        v.punkVal = static_cast<IUnknown*>(p);
        break;
    }
    default:
        return RPC_E_INVALID_DATA;
    }
    if (!r.ok())
        return RPC_E_INVALID_DATA;
    v.vt = vt;
    return S_OK;
}

// A VARIANT of a plain type; a VT_BYREF one is refused (only Invoke's stub takes those).
HRESULT read_variant(WireReader& r, VARIANT& v) {
    return read_variant_value(r, r.u16(), v);
}

void write_bstr(WireWriter& w, BSTR b) {
    w.u8(b ? 1 : 0);
    if (b)
        w.bytes(b, SysStringByteLen(b));
}

// A null BSTR is a success with `out` null. False means that the frame was too short or the string
// could not be allocated.
bool read_bstr(WireReader& r, BSTR& out) {
    out = nullptr;
    if (!r.u8())
        return r.ok();
    std::string b;
    if (!r.bytes(b))
        return false;
    out = SysAllocStringByteLen(b.data(), static_cast<UINT>(b.size()));
    return out != nullptr;
}

// ---------------------------------------------------------------- the proxy's calls

HRESULT proxy_qi(IfaceProxy* self, REFIID riid, void** ppv);
// Local count only: no frame is sent, because the exporter knows one reference per proxy.
ULONG proxy_addref(IfaceProxy* self) {
    return ++self->refs;
}
// The last Release returns the proxy's single remote reference (count 1) and frees the proxy
// whatever the request answers. Earlier calls stay within this process.
ULONG proxy_release(IfaceProxy* self) {
    ULONG r = --self->refs;
    if (r == 0) {
        WireWriter w;
        w.u8(kRelease);
        w.u64(self->oid);
        w.u64(1);
        std::vector<uint8_t> reply;
        request(self->exporter, w.data(), reply); // a gone server is released locally
        delete self;
    }
    return r;
}

// Sets the out parameters to zero or null before anything is sent, so a caller that cleans up
// after a failed call does not free stale pointers. Each is written in its own width, since the
// caller's variable may be just one byte. Null pointers are passed over here; proxy_call answers
// E_POINTER for them later.
void zero_outs(const MethodDesc& m, const uint64_t* a) {
    for (size_t i = 0; i < m.params.size(); ++i) {
        const ParamDesc& p = m.params[i];
        if (!p.out || !a[i])
            continue;
        switch (p.type) {
        case ParamType::UI1:
            *reinterpret_cast<BYTE*>(a[i]) = 0;
            break;
        case ParamType::Bool:
            *reinterpret_cast<VARIANT_BOOL*>(a[i]) = 0;
            break;
        case ParamType::UI4:
        case ParamType::I4:
            *reinterpret_cast<ULONG*>(a[i]) = 0;
            break;
        case ParamType::Bstr:
        case ParamType::Iface:
        case ParamType::Lpstr:
            *reinterpret_cast<void**>(a[i]) = nullptr;
            break;
        case ParamType::Variant:
            VariantInit(reinterpret_cast<VARIANT*>(a[i]));
            break;
        case ParamType::GuidRef:
            *reinterpret_cast<GUID*>(a[i]) = GUID{};
            break;
        }
    }
}

// Handles the IDispatch methods whose arguments a parameter table cannot describe. It gets the raw
// arguments, so the indexes into `a` follow the C signatures with `this` left out. The layouts
// written here must match what run_dispatch reads.
HRESULT proxy_dispatch(IfaceProxy* self, int slot, const uint64_t* a) {
    WireWriter w;
    w.u8(kCall);
    w.u64(self->oid);
    w.guid(self->iid);
    w.u32(static_cast<uint32_t>(slot));
    if (slot == 4) { // GetTypeInfo(index, lcid, ITypeInfo**): from our copy of the library
        auto** out = reinterpret_cast<ITypeInfo**>(a[2]);
        if (!out)
            return E_POINTER;
        *out = nullptr;
        // There is one type description per interface, at index 0.
        if (a[0] != 0)
            return DISP_E_BADINDEX;
        return self->desc && self->desc->lib ? type_info_of(self->desc->lib, self->iid, out)
                                             : E_NOTIMPL;
    }
    if (slot == 5) { // GetIDsOfNames(riid, names, count, lcid, ids)
        auto** names = reinterpret_cast<LPOLESTR*>(a[1]);
        UINT count = static_cast<UINT>(a[2]);
        auto* ids = reinterpret_cast<DISPID*>(a[4]);
        // run_dispatch refuses more than 64 names as well; checking here saves sending a request
        // that would be turned down.
        if (!names || !ids || count == 0 || count > 64)
            return E_INVALIDARG;
        w.guid(*reinterpret_cast<const GUID*>(a[0]));
        w.u32(count);
        for (UINT i = 0; i < count; ++i) {
            // A null name travels as an empty string, so the count and the order still match
            // `ids`. Lengths are in bytes: a name of 4 UTF-16 units is sent as 8 bytes.
            const OLECHAR* n = names[i] ? names[i] : u"";
            size_t len = 0;
            while (n[len])
                ++len;
            w.bytes(n, static_cast<uint32_t>(len * 2));
        }
        w.u32(static_cast<uint32_t>(a[3]));
        std::vector<uint8_t> reply;
        HRESULT hr = request(self->exporter, w.data(), reply);
        if (FAILED(hr))
            return hr;
        WireReader r(reply);
        hr = static_cast<HRESULT>(r.u32());
        // The ids are read whatever the object answered, because the stub sends them after a
        // failed lookup too: names that were not found can then be told from the others by
        // DISPID_UNKNOWN.
        for (UINT i = 0; i < count; ++i)
            ids[i] = static_cast<DISPID>(r.u32());
        return r.ok() ? hr : RPC_E_INVALID_DATA;
    }
    if (slot != 6)
        return E_NOTIMPL;
    // Invoke(id, riid, lcid, flags, params, result, excep, argErr)
    auto* params = reinterpret_cast<DISPPARAMS*>(a[4]);
    auto* result = reinterpret_cast<VARIANT*>(a[5]);
    auto* excep = reinterpret_cast<EXCEPINFO*>(a[6]);
    auto* argErr = reinterpret_cast<UINT*>(a[7]);
    w.u32(static_cast<uint32_t>(a[0]));
    w.guid(a[1] ? *reinterpret_cast<const GUID*>(a[1]) : IID_NULL);
    w.u32(static_cast<uint32_t>(a[2]));
    w.u16(static_cast<uint16_t>(a[3]));
    UINT cargs = params ? params->cArgs : 0, cnamed = params ? params->cNamedArgs : 0;
    if ((cargs && !params->rgvarg) || (cnamed && !params->rgdispidNamedArgs) || cargs > 64)
        return E_INVALIDARG;
    w.u32(cargs);
    for (UINT i = 0; i < cargs; ++i) {
        // The one place that allows VT_BYREF, since Invoke's reply carries such values back. On
        // failure *argErr gets the index into rgvarg and nothing is sent.
        HRESULT hr = write_variant(w, params->rgvarg[i], self->exporter, true);
        if (FAILED(hr)) {
            if (argErr)
                *argErr = i;
            return hr;
        }
    }
    w.u32(cnamed);
    for (UINT i = 0; i < cnamed; ++i)
        w.u32(static_cast<uint32_t>(params->rgdispidNamedArgs[i]));
    // Tells the stub whether the caller wants a result; without it the object gets a null result
    // pointer, just as it would in a direct call.
    w.u8(result ? 1 : 0);
    std::vector<uint8_t> reply;
    HRESULT hr = request(self->exporter, w.data(), reply);
    if (FAILED(hr))
        return hr;
    WireReader r(reply);
    hr = static_cast<HRESULT>(r.u32());
    VARIANT res;
    VariantInit(&res);
    if (r.u8()) {
        HRESULT vr = read_variant(r, res);
        if (FAILED(vr))
            return vr;
    }
    HRESULT scode = static_cast<HRESULT>(r.u32());
    UINT err = r.u32();
    // The values the callee left in the VT_BYREF arguments.
    std::vector<std::pair<UINT, VARIANT>> back;
    uint32_t nback = r.u32();
    // The number of returned values cannot exceed the number of arguments sent. A larger one marks
    // the reply as malformed before the loop trusts it.
    bool bad = !r.ok() || nback > cargs;
    for (uint32_t k = 0; k < nback && !bad; ++k) {
        UINT idx = r.u32();
        VARIANT v;
        bad = FAILED(read_variant(r, v));
        // A returned value must name an argument that exists and was passed by reference;
        // otherwise store_byref would write through a field that holds a plain value, not a
        // pointer.
        if (!bad && (idx >= cargs || !(params->rgvarg[idx].vt & VT_BYREF))) {
            VariantClear(&v);
            bad = true;
        }
        if (!bad)
            back.emplace_back(idx, v);
    }
    // Nothing has been written to the caller's arguments so far: the values wait in `back` until
    // the whole reply has been read, so a malformed reply frees them and leaves the arguments as
    // they were.
    if (bad || !r.ok()) {
        for (auto& b : back)
            VariantClear(&b.second);
        VariantClear(&res);
        return RPC_E_INVALID_DATA;
    }
    for (auto& b : back)
        store_byref(params->rgvarg[b.first], b.second);
    // The value moves to the caller without a copy, so `res` must not be cleared afterwards. When
    // no result was asked for, it is freed instead.
    if (result)
        *result = res;
    else
        VariantClear(&res);
    // Of the exception details just the code crosses the processes; the memset leaves the string
    // fields null, so the caller has nothing to free.
    if (excep && hr == DISP_E_EXCEPTION) {
        std::memset(excep, 0, sizeof *excep);
        excep->scode = scode;
    }
    if (argErr)
        *argErr = err;
    return hr;
}

// Every proxy method from slot 3 up ends here, through its thunk. The interface description drives
// two passes over the parameters: the first writes the inputs, the second reads the outputs from
// the reply. run_method walks the same description in the same order, so both processes must
// describe the interface alike. Exceptions stop here, because the caller is plain COM code that
// expects an HRESULT.
HRESULT proxy_call(IfaceProxy* self, int slot, const uint64_t* a) {
    try {
        if (!self->desc || slot - 3 >= static_cast<int>(self->desc->methods.size()))
            return E_NOTIMPL;
        const MethodDesc& m = self->desc->methods[static_cast<size_t>(slot - 3)];
        if (m.custom)
            return self->desc->dispatch ? proxy_dispatch(self, slot, a) : E_NOTIMPL;
        // From here on `a` holds one value per described parameter, so that a[i] belongs to
        // m.params[i]. The custom methods have branched off before this and see the raw arguments.
        // Both arrays have 12 places, the limit run_method also applies.
        uint64_t logical[12] = {};
        VARIANT by_value[12];
        if (!unpack_args(m, a, logical, by_value))
            return E_INVALIDARG;
        a = logical;
        // CreateInstance with an outer object: aggregation needs both objects in one process, so
        // it is refused here without a request.
        if (self->iid == IID_IClassFactory && slot == 3 && a[0] != 0) {
            if (a[2])
                *reinterpret_cast<void**>(a[2]) = nullptr;
            return CLASS_E_NOAGGREGATION;
        }
        zero_outs(m, a);
        WireWriter w;
        w.u8(kCall);
        w.u64(self->oid);
        w.guid(self->iid);
        w.u32(static_cast<uint32_t>(slot));
        for (size_t i = 0; i < m.params.size(); ++i) {
            const ParamDesc& p = m.params[i];
            // Outputs send nothing; the stub knows from the description that they exist and
            // provides storage for them. A null output pointer ends the call before any request is
            // made.
            if (p.out) {
                if (!a[i])
                    return E_POINTER;
                continue;
            }
            switch (p.type) {
            case ParamType::UI1:
            case ParamType::UI4:
            case ParamType::I4:
            case ParamType::Bool:
                w.u32(static_cast<uint32_t>(a[i]));
                break;
            case ParamType::Bstr:
                write_bstr(w, reinterpret_cast<BSTR>(a[i]));
                break;
            case ParamType::Lpstr: {
                auto* s = reinterpret_cast<const char*>(a[i]);
                // The flag byte keeps a null pointer apart from an empty string; the VARIANT case
                // below does the same for its pointer.
                w.u8(s ? 1 : 0);
                if (s)
                    w.str(s);
                break;
            }
            case ParamType::Variant: {
                auto* v = reinterpret_cast<const VARIANT*>(a[i]);
                w.u8(v ? 1 : 0);
                if (v) {
                    HRESULT hr = write_variant(w, *v, self->exporter);
                    if (FAILED(hr))
                        return hr;
                }
                break;
            }
            case ParamType::GuidRef:
                if (!a[i])
                    return E_INVALIDARG;
                w.guid(*reinterpret_cast<const GUID*>(a[i]));
                break;
            case ParamType::Iface:
                write_ref(w, reinterpret_cast<IUnknown*>(a[i]), p.iid, self->exporter);
                break;
            }
        }
        std::vector<uint8_t> reply;
        HRESULT hr = request(self->exporter, w.data(), reply);
        if (FAILED(hr))
            return hr;
        WireReader r(reply);
        HRESULT result = static_cast<HRESULT>(r.u32());
        // The outputs follow the HRESULT in parameter order, without any tags, so one failed read
        // makes the rest meaningless and the loop stops.
        for (size_t i = 0; i < m.params.size() && r.ok(); ++i) {
            const ParamDesc& p = m.params[i];
            if (!p.out)
                continue;
            switch (p.type) {
            case ParamType::UI1:
                *reinterpret_cast<BYTE*>(a[i]) = static_cast<BYTE>(r.u32());
                break;
            case ParamType::Bool:
                *reinterpret_cast<VARIANT_BOOL*>(a[i]) = static_cast<VARIANT_BOOL>(r.u32());
                break;
            case ParamType::UI4:
            case ParamType::I4:
                *reinterpret_cast<ULONG*>(a[i]) = r.u32();
                break;
            case ParamType::Bstr:
                read_bstr(r, *reinterpret_cast<BSTR*>(a[i]));
                break;
            case ParamType::Variant:
                if (FAILED(read_variant(r, *reinterpret_cast<VARIANT*>(a[i]))))
                    r.fail();
                break;
            case ParamType::GuidRef:
                *reinterpret_cast<GUID*>(a[i]) = r.guid();
                break;
            case ParamType::Iface:
                // The caller receives a pointer it owns: a proxy, or the real object when the
                // reference names this process.
                if (FAILED(read_ref(r, reinterpret_cast<void**>(a[i]))))
                    r.fail();
                break;
            case ParamType::Lpstr:
                break;
            }
        }
        return r.ok() ? result : RPC_E_INVALID_DATA;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// One function per slot, since a COM call does not say which method was meant; N supplies it. Each
// takes 12 integer-sized arguments whatever the real signature is, so the places beyond the real
// ones hold arbitrary values and must not be read.
template <int N>
HRESULT thunk(IfaceProxy* self, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
              uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8, uint64_t a9, uint64_t a10,
              uint64_t a11) {
    uint64_t a[12] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11};
    return proxy_call(self, N, a);
}

// The table covers slots 0 to 63: three for IUnknown and 61 for an interface's own methods. An
// interface with more methods needs a larger number here.
constexpr int kProxySlots = 64;

// Expands to one assignment per index: I = 0 fills slot 3, and I = 60 fills slot 63.
template <int... I> void fill_thunks(void** v, std::integer_sequence<int, I...>) {
    ((v[I + 3] = reinterpret_cast<void*>(&thunk<I + 3>)), ...);
}

// One table serves all proxies, because a thunk finds the interface through `self`. It is built on
// first use and kept for the life of the process. The first three entries must stay in IUnknown's
// order.
void** proxy_vtable() {
    static void** table = [] {
        auto** v = new void*[kProxySlots];
        v[0] = reinterpret_cast<void*>(&proxy_qi);
        v[1] = reinterpret_cast<void*>(&proxy_addref);
        v[2] = reinterpret_cast<void*>(&proxy_release);
        fill_thunks(v, std::make_integer_sequence<int, kProxySlots - 3>{});
        return v;
    }();
    return table;
}

HRESULT proxy_qi(IfaceProxy* self, REFIID riid, void** ppv) {
    try {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // Answered without the exporter: one more local reference on this proxy, and none on the
        // other side.
        if (riid == IID_IUnknown || riid == self->iid) {
            ++self->refs;
            *ppv = self;
            return S_OK;
        }
        // Any other interface is asked of the object itself. On success the exporter has counted
        // one more reference for this process, which the new proxy takes over. The object id stays
        // the same, because an export stands for the whole object and not for one interface.
        WireWriter w;
        w.u8(kQueryInterface);
        w.u64(self->oid);
        w.guid(riid);
        std::vector<uint8_t> reply;
        HRESULT hr = request(self->exporter, w.data(), reply);
        if (FAILED(hr))
            return hr;
        WireReader r(reply);
        hr = static_cast<HRESULT>(r.u32());
        if (!r.ok())
            return RPC_E_INVALID_DATA;
        if (FAILED(hr))
            return hr;
        *ppv = new_proxy(self->exporter, self->oid, riid);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// ---------------------------------------------------------------- the stub's side

// Storage of one argument of a call being served.
struct StubArg {
    // For an input this holds the value; for an output the method writes here through a pointer.
    // It starts at 0, so an output the method leaves alone reads back as zero or null.
    uint64_t value = 0; // scalars, pointers, BSTR, interface
    VARIANT var{};
    GUID guid{};
    std::string text;
    // Set when `var` is in use, and tells the cleanup to call VariantClear on it.
    bool have_var = false;
};

void serve_call(WireReader& r, const PeerIdentity& peer, WireWriter& out);

HRESULT run_method(IUnknown* obj, const InterfaceDescr& d, int slot, WireReader& r,
                   const ProcKey& caller, WireWriter& out) {
    // Serves one described method in three steps: read the inputs, call the object, write the
    // HRESULT and the outputs. An error returned from here means that the request could not be
    // carried out; the method's own failure code goes into the reply, with S_OK returned.
    const MethodDesc& m = d.methods[static_cast<size_t>(slot - 3)];
    if (m.params.size() > 12)
        return RPC_E_INVALID_DATA;
    // Sized once and not resized after, because a[i] points into its elements, including the
    // characters held by `text`.
    std::vector<StubArg> s(m.params.size());
    uint64_t a[12] = {};
    std::vector<IUnknown*> in_ifaces;
    // Frees what the stub owns: input strings, VARIANTs in both directions, and one reference per
    // input interface. A callee that wants to keep an input must copy it or AddRef it, as COM
    // requires. Output strings and interfaces are freed where they are written.
    auto cleanup = [&] {
        for (size_t i = 0; i < m.params.size(); ++i) {
            const ParamDesc& p = m.params[i];
            if (p.type == ParamType::Bstr && !p.out)
                SysFreeString(reinterpret_cast<BSTR>(s[i].value));
            if (s[i].have_var)
                VariantClear(&s[i].var);
        }
        for (auto* u : in_ifaces)
            u->Release();
    };
    for (size_t i = 0; i < m.params.size(); ++i) {
        const ParamDesc& p = m.params[i];
        StubArg& x = s[i];
        // An output reads nothing from the frame; its argument is the address of the storage that
        // fits its type.
        if (p.out) {
            if (p.type == ParamType::Variant) {
                VariantInit(&x.var);
                x.have_var = true;
                a[i] = reinterpret_cast<uint64_t>(&x.var);
            } else if (p.type == ParamType::GuidRef) {
                a[i] = reinterpret_cast<uint64_t>(&x.guid);
            } else {
                a[i] = reinterpret_cast<uint64_t>(&x.value);
            }
            continue;
        }
        switch (p.type) {
        case ParamType::UI1:
            a[i] = static_cast<BYTE>(r.u32());
            break;
        case ParamType::Bool:
            a[i] = static_cast<uint16_t>(r.u32());
            break;
        case ParamType::UI4:
        case ParamType::I4:
            a[i] = r.u32();
            break;
        case ParamType::Bstr: {
            BSTR b = nullptr;
            if (!read_bstr(r, b))
                r.fail();
            x.value = reinterpret_cast<uint64_t>(b);
            a[i] = x.value;
            break;
        }
        case ParamType::Lpstr:
            if (r.u8()) {
                r.bytes(x.text);
                a[i] = reinterpret_cast<uint64_t>(x.text.c_str());
            }
            break;
        case ParamType::Variant:
            if (r.u8()) {
                // Set before the read: a failed read leaves VT_EMPTY, which the cleanup can clear.
                x.have_var = true;
                if (FAILED(read_variant(r, x.var)))
                    r.fail();
                a[i] = reinterpret_cast<uint64_t>(&x.var);
            }
            break;
        case ParamType::GuidRef:
            x.guid = r.guid();
            a[i] = reinterpret_cast<uint64_t>(&x.guid);
            break;
        case ParamType::Iface: {
            void* p2 = nullptr;
            if (FAILED(read_ref(r, &p2)))
                r.fail();
            if (p2)
                in_ifaces.push_back(static_cast<IUnknown*>(p2));
            a[i] = reinterpret_cast<uint64_t>(p2);
            break;
        }
        }
        if (!r.ok())
            break;
    }
    // Bytes left over mean that the two sides disagree about the parameters, so this is refused
    // like a short frame, before the object has been called.
    if (!r.ok() || r.left() != 0) {
        cleanup();
        return RPC_E_INVALID_DATA;
    }
    HRESULT hr = call_method(obj, m, slot, a);
    out.u32(static_cast<uint32_t>(hr));
    for (size_t i = 0; i < m.params.size(); ++i) {
        const ParamDesc& p = m.params[i];
        if (!p.out)
            continue;
        StubArg& x = s[i];
        switch (p.type) {
        case ParamType::UI1:
            out.u32(static_cast<BYTE>(x.value));
            break;
        case ParamType::Bool:
            out.u32(static_cast<uint16_t>(x.value));
            break;
        case ParamType::UI4:
        case ParamType::I4:
            out.u32(static_cast<uint32_t>(x.value));
            break;
        case ParamType::Bstr:
            write_bstr(out, reinterpret_cast<BSTR>(x.value));
            // The method allocated the string for its caller, and here that caller is the stub: it
            // frees the string once the bytes are in the reply.
            SysFreeString(reinterpret_cast<BSTR>(x.value));
            break;
        case ParamType::Variant:
            if (FAILED(write_variant(out, x.var, caller)))
                out.u16(VT_EMPTY);
            break;
        case ParamType::GuidRef:
            out.guid(x.guid);
            break;
        case ParamType::Iface: {
            auto* u = reinterpret_cast<IUnknown*>(x.value);
            GUID iid = p.iid;
            // The type of some interface outputs is named by another parameter: with iid_is 1, the
            // GUID received as parameter 1 is used. A negative iid_is keeps the fixed IID of the
            // description.
            if (p.iid_is >= 0 && static_cast<size_t>(p.iid_is) < s.size())
                iid = s[static_cast<size_t>(p.iid_is)].guid;
            // Exporting takes its own reference on the object, so the one the method returned is
            // released afterwards. The order matters: released first, the object could be gone
            // before it is exported.
            write_ref(out, u, iid, caller);
            if (u)
                u->Release();
            break;
        }
        case ParamType::Lpstr:
            break;
        }
    }
    cleanup();
    return S_OK;
}

HRESULT run_dispatch(IDispatch* obj, int slot, WireReader& r, const ProcKey& caller,
                     WireWriter& out) {
    // GetIDsOfNames is slot 5 and Invoke slot 6. GetTypeInfo (slot 4) does not come here, since
    // the proxy answers it from its own library.
    if (slot == 5) {
        GUID riid = r.guid();
        UINT count = r.u32();
        if (!r.ok() || count == 0 || count > 64)
            return RPC_E_INVALID_DATA;
        // Both vectors have their full size from the start: `ptrs` points into the strings, and
        // growing `names` would move short strings that are stored inside their objects.
        std::vector<std::u16string> names(count);
        std::vector<LPOLESTR> ptrs(count);
        for (UINT i = 0; i < count; ++i) {
            std::string b;
            // Names are UTF-16, two bytes per unit, so an odd byte count cannot be right.
            if (!r.bytes(b) || b.size() % 2)
                return RPC_E_INVALID_DATA;
            names[i].assign(reinterpret_cast<const char16_t*>(b.data()), b.size() / 2);
            ptrs[i] = reinterpret_cast<LPOLESTR>(names[i].data());
        }
        LCID lcid = r.u32();
        if (!r.ok() || r.left())
            return RPC_E_INVALID_DATA;
        // Preset, so the reply holds a defined id for each name even if the object fails without
        // filling the array.
        std::vector<DISPID> ids(count, DISPID_UNKNOWN);
        HRESULT hr = obj->GetIDsOfNames(riid, ptrs.data(), count, lcid, ids.data());
        out.u32(static_cast<uint32_t>(hr));
        for (DISPID id : ids)
            out.u32(static_cast<uint32_t>(id));
        return S_OK;
    }
    if (slot != 6)
        return E_NOTIMPL;
    DISPID id = static_cast<DISPID>(r.u32());
    GUID riid = r.guid();
    LCID lcid = r.u32();
    WORD flags = r.u16();
    UINT cargs = r.u32();
    if (!r.ok() || cargs > 64)
        return RPC_E_INVALID_DATA;
    std::vector<VARIANT> args(cargs);
    std::vector<VARIANT> store(cargs); // what the VT_BYREF arguments point to
    for (auto& v : store)
        VariantInit(&v);
    HRESULT hr = S_OK;
    UINT got = 0;
    // `got` also counts the argument that failed, because `continue` still runs the increment: a
    // failure at index 1 leaves got at 2, and the cleanup below covers both. The failed entry is
    // VT_EMPTY by then and clears without effect.
    for (; got < cargs && SUCCEEDED(hr); ++got) {
        const VARTYPE vt = r.u16();
        const VARTYPE base = static_cast<VARTYPE>(vt & ~VT_BYREF);
        if (!(vt & VT_BYREF)) {
            hr = read_variant_value(r, vt, args[got]);
            continue;
        }
        VariantInit(&args[got]);
        if (!byref_base_ok(base)) {
            hr = RPC_E_INVALID_DATA;
            continue;
        }
        // For VT_BYREF | VT_VARIANT a complete VARIANT follows, with its own vt; for the others
        // just the value, whose type is already known.
        hr = base == VT_VARIANT ? read_variant(r, store[got])
                                : read_variant_value(r, base, store[got]);
        if (SUCCEEDED(hr) && base != VT_VARIANT && store[got].vt != base)
            hr = RPC_E_INVALID_DATA;
        args[got].vt = vt;
        // The object gets a pointer into `store`: the whole VARIANT, or the start of its value,
        // which the union's members share. What the object writes there is what travels back
        // later.
        args[got].byref = base == VT_VARIANT ? static_cast<void*>(&store[got])
                                             : static_cast<void*>(&store[got].llVal);
    }
    UINT cnamed = FAILED(hr) ? 0 : r.u32();
    std::vector<DISPID> named;
    if (SUCCEEDED(hr) && cnamed <= 64)
        for (UINT i = 0; i < cnamed; ++i)
            named.push_back(static_cast<DISPID>(r.u32()));
    bool want = r.u8() != 0;
    // The request is checked to its last byte before Invoke runs, so a malformed one has no effect
    // on the object. VT_BYREF arguments own nothing themselves; their values are freed through
    // `store`.
    if (FAILED(hr) || cnamed > 64 || !r.ok() || r.left()) {
        for (UINT i = 0; i < got; ++i) {
            if (!(args[i].vt & VT_BYREF))
                VariantClear(&args[i]);
            VariantClear(&store[i]);
        }
        return RPC_E_INVALID_DATA;
    }
    DISPPARAMS dp{args.empty() ? nullptr : args.data(), named.empty() ? nullptr : named.data(),
                  cargs, cnamed};
    VARIANT res;
    VariantInit(&res);
    EXCEPINFO ex{};
    UINT err = 0;
    hr = obj->Invoke(id, riid, lcid, flags, &dp, want ? &res : nullptr, &ex, &err);
    // Plain arguments are done with after the call. The by-reference ones stay in `store` until
    // they have been written to the reply.
    for (auto& v : args)
        if (!(v.vt & VT_BYREF))
            VariantClear(&v);
    // From here on the order is fixed by what proxy_dispatch reads: HRESULT, result flag and
    // result, scode, argument error, then the count and the by-reference values.
    out.u32(static_cast<uint32_t>(hr));
    out.u8(want ? 1 : 0);
    if (want && FAILED(write_variant(out, res, caller))) {
        // A result type that cannot travel fails after write_variant has put out the two bytes of
        // its vt; these are taken back and VT_EMPTY goes in their place, so the fields after it
        // stay aligned.
        out.data().pop_back();
        out.data().pop_back();
        out.u16(VT_EMPTY);
    }
    VariantClear(&res);
    // Invoke hands these strings to its caller, which is the stub, so they are freed here;
    // SysFreeString accepts null for those not set.
    SysFreeString(ex.bstrSource);
    SysFreeString(ex.bstrDescription);
    SysFreeString(ex.bstrHelpFile);
    // An object may report its error in scode or in wCode; the one in use is sent, and the proxy
    // passes it on as scode.
    out.u32(static_cast<uint32_t>(ex.scode ? ex.scode : ex.wCode));
    out.u32(err);
    // The VT_BYREF arguments travel back: index, then the value the callee left.
    uint32_t nback = 0;
    for (auto& v : args)
        nback += (v.vt & VT_BYREF) ? 1 : 0;
    out.u32(nback);
    for (UINT i = 0; i < cargs; ++i) {
        if (!(args[i].vt & VT_BYREF))
            continue;
        out.u32(i);
        const size_t at = out.data().size();
        // The callee may have left a type that cannot travel. The buffer goes back to where this
        // value began and VT_EMPTY is sent; the proxy then leaves a caller's variable of another
        // type unchanged.
        if (FAILED(write_variant(out, store[i], caller))) {
            out.data().resize(at);
            out.u16(VT_EMPTY);
        }
        VariantClear(&store[i]);
    }
    return S_OK;
}

// Runs `fn` in the apartment of an export: on its STA thread through the queue, or here.
HRESULT in_apartment(DWORD apartment, const std::function<void()>& fn) {
    // The MTA case runs on the connection's thread. An STA's own thread must also run `fn`
    // directly: posting to itself and then waiting would block the one thread able to run the
    // task.
    if (apartment == 0 || apartment == GetCurrentThreadId()) {
        fn();
        return S_OK;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    // Fails when the task cannot be handed to that thread, so the caller learns that the apartment
    // is not there. On success this thread waits, which is why `fn` may refer to its caller's
    // locals.
    if (!post_thread_task(apartment, [fn, done] {
            fn();
            done->set_value();
        }))
        return RPC_E_DISCONNECTED;
    try {
        fut.get();
    } catch (...) {
        return RPC_E_DISCONNECTED; // the apartment's thread ended first
    }
    return S_OK;
}

// Makes a call's context current for the time the object runs. It has to be created on the thread
// that runs the method, so serve_call and serve_activate do so inside in_apartment. Saving the old
// values allows nesting: an STA waiting in request() may serve another call and must then find its
// own context again.
struct CallScope {
    CallContext ctx;
    CallContext* saved;
    std::shared_ptr<Token> saved_token;
    explicit CallScope(const PeerIdentity& p) : saved(t_call) {
        ctx.peer = p;
        TokenData d;
        // A missing or unreadable token leaves ctx.token null.
        if (!p.token.empty() && parse_token(p.token, d))
            ctx.token = std::make_shared<Token>(d);
        t_call = &ctx;
        saved_token = thread_token();
    }
    ~CallScope() {
        t_call = saved;
        set_thread_token(saved_token); // an impersonation the call left open ends here
    }
};

void serve_call(WireReader& r, const PeerIdentity& peer, WireWriter& out) {
    // The caller is identified by its connection, not by anything in the frame, so references in
    // the reply are counted for the process at the other end.
    ProcKey caller{peer.pid, peer.start};
    uint64_t oid = r.u64();
    GUID iid = r.guid();
    int slot = static_cast<int>(r.u32());
    if (!r.ok()) {
        out.u32(static_cast<uint32_t>(RPC_E_INVALID_DATA));
        return;
    }
    auto e = find_export(oid);
    if (!e) {
        out.u32(static_cast<uint32_t>(RPC_E_DISCONNECTED));
        return;
    }
    auto d = find_interface(iid);
    // Slots 0 to 2 are IUnknown's and do not travel as kCall: the proxy has separate messages for
    // them. The upper bound protects the index into the method list.
    if (!d || slot < 3 || slot - 3 >= static_cast<int>(d->methods.size())) {
        out.u32(static_cast<uint32_t>(d ? RPC_E_INVALID_DATA : E_NOINTERFACE));
        return;
    }
    HRESULT hr = in_apartment(e->apartment, [&] {
        CallScope scope(peer);
        // Checked on the thread that will run the method and with the caller's context in place,
        // before the object is asked for anything.
        HRESULT allowed = check_call_access(scope.ctx);
        if (FAILED(allowed)) {
            out.u32(static_cast<uint32_t>(allowed));
            return;
        }
        void* p = nullptr;
        // The export keeps the IUnknown pointer; the slot is counted in the table of `iid`, so
        // that very interface has to be fetched for the call and released after it.
        HRESULT qi = e->identity->QueryInterface(iid, &p);
        if (FAILED(qi) || !p) {
            out.u32(static_cast<uint32_t>(FAILED(qi) ? qi : E_NOINTERFACE));
            return;
        }
        auto* obj = static_cast<IUnknown*>(p);
        const MethodDesc& m = d->methods[static_cast<size_t>(slot - 3)];
        HRESULT run = m.custom ? run_dispatch(static_cast<IDispatch*>(obj), slot, r, caller, out)
                               : run_method(obj, *d, slot, r, caller, out);
        obj->Release();
        // A failed run may have written part of a reply. It is discarded, so that the frame holds
        // just the HRESULT.
        if (FAILED(run)) {
            out.data().clear();
            out.u32(static_cast<uint32_t>(run));
        }
    });
    if (FAILED(hr)) {
        out.data().clear();
        out.u32(static_cast<uint32_t>(hr));
    }
}

// ---------------------------------------------------------------- class registrations

struct ClassEntry {
    // Counted from 1, so 0 can stand for "no registration", the value CoRegisterClassObject hands
    // out until it succeeds.
    DWORD cookie = 0;
    CLSID clsid{};
    // Holds one reference, from registration until CoRevokeClassObject.
    IUnknown* unk = nullptr;
    DWORD clsctx = 0;
    DWORD flags = 0;
    DWORD apartment = 0;
    // True once other processes may activate the class; false for one registered with
    // REGCLS_SUSPENDED until CoResumeClassObjects.
    bool published = false;
    // Set when a REGCLS_SINGLEUSE class has served its one activation; serve_activate then passes
    // over the entry.
    bool used = false;
};

std::mutex& classes_lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<ClassEntry>& classes() {
    static auto* v = new std::vector<ClassEntry>;
    return *v;
}
std::atomic<DWORD> g_next_cookie{1};

std::string class_dir() {
    return machine_root() + "/com/classes";
}

// A row's name carries all that is needed to reach the server: "{...}.42.1000.3" is cookie 3 in
// the process with pid 42 and start 1000. find_row parses this form, so the two must change
// together. The cookie keeps two registrations of one class apart.
std::string row_path(const ClassEntry& c) {
    ProcKey me = self_key();
    return class_dir() + "/" + guid_text(c.clsid) + "." + std::to_string(me.pid) + "." +
           std::to_string(me.start) + "." + std::to_string(c.cookie);
}

bool write_row(const ClassEntry& c) {
    make_dirs(class_dir());
    std::string user;
    DWORD session = 0;
    auto tok = process_token()->snapshot();
    user = tok.user_sid;
    session = tok.session_id;
    std::string text = "flags=" + std::to_string(c.flags) + "\nsession=" + std::to_string(session) +
                       "\nuser=" + user + "\n";
    // Written under a temporary name and then renamed, which is atomic within a directory: a
    // client sees the whole row or none. find_row skips names with ".tmp".
    std::string path = row_path(c), tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok =
        write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// A running class of the root that serves this caller: its process, or false.
bool find_row(const CLSID& clsid, const std::string& user, DWORD session, ProcKey& out,
              std::string& path_out) {
    // The dot belongs to the prefix, so what follows it is the pid. The guid_text form must be the
    // same as the one row_path used.
    std::string dir = class_dir(), prefix = guid_text(clsid) + ".";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0 || name.find(".tmp") != std::string::npos)
            continue;
        ProcKey k;
        unsigned long long start = 0;
        unsigned long pid = 0, cookie = 0;
        if (std::sscanf(name.c_str() + prefix.size(), "%lu.%llu.%lu", &pid, &start, &cookie) != 3)
            continue;
        k.pid = static_cast<DWORD>(pid);
        k.start = start;
        std::string path = dir + "/" + name;
        // A server that died without revoking its classes leaves rows behind; whoever comes across
        // them removes them. The start time in the name keeps a reused pid from passing as the old
        // server.
        if (!alive(k)) {
            unlink(path.c_str());
            continue;
        }
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f)
            continue;
        char line[512];
        std::string row_user;
        DWORD row_session = 0;
        while (std::fgets(line, sizeof line, f)) {
            std::string l = line;
            if (!l.empty() && l.back() == '\n')
                l.pop_back();
            if (l.compare(0, 5, "user=") == 0)
                row_user = l.substr(5);
            else if (l.compare(0, 8, "session=") == 0)
                row_session = static_cast<DWORD>(std::strtoul(l.c_str() + 8, nullptr, 10));
        }
        std::fclose(f);
        // A service's class serves every session; a plain server its own session and user.
        bool service = row_user == "S-1-5-18" || row_user == "S-1-5-19" || row_user == "S-1-5-20";
        // The first match wins, in whatever order the directory lists its entries. The path is
        // returned too, so the caller can delete the row if the server turns out not to answer.
        if (service || (row_user == user && row_session == session)) {
            out = k;
            path_out = path;
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

void serve_activate(WireReader& r, const PeerIdentity& peer, WireWriter& out) {
    CLSID clsid = r.guid();
    GUID iid = r.guid();
    if (!r.ok() || r.left()) {
        out.u32(static_cast<uint32_t>(RPC_E_INVALID_DATA));
        return;
    }
    IUnknown* unk = nullptr;
    DWORD apartment = 0;
    {
        std::lock_guard<std::mutex> g(classes_lock());
        for (auto& c : classes()) {
            if (c.clsid != clsid || !(c.clsctx & CLSCTX_LOCAL_SERVER) || !c.published)
                continue;
            // REGCLS_SINGLEUSE is the value 0, so it is compared and not tested as a bit;
            // CoRegisterClassObject has removed the suspended bit beforehand. The entry is marked
            // under the lock, so two clients cannot both get it, and its row goes away so that
            // later clients look elsewhere.
            if (c.flags == REGCLS_SINGLEUSE) {
                if (c.used)
                    continue;
                c.used = true;
                unlink(row_path(c).c_str());
            }
            unk = c.unk;
            // Taken under the lock: a revocation on another thread could otherwise release the
            // class object before it is used below.
            unk->AddRef();
            apartment = c.apartment;
            break;
        }
    }
    if (!unk) {
        out.u32(static_cast<uint32_t>(CO_E_OBJNOTREG));
        return;
    }
    HRESULT hr = S_OK;
    ProcKey caller{peer.pid, peer.start};
    // The reference is built apart from the reply, because the HRESULT that precedes it is known
    // only after the call into the apartment.
    WireWriter body;
    HRESULT ap = in_apartment(apartment, [&] {
        CallScope scope(peer);
        hr = check_call_access(scope.ctx);
        if (FAILED(hr))
            return;
        void* p = nullptr;
        hr = unk->QueryInterface(iid, &p);
        if (SUCCEEDED(hr) && p) {
            // Writes the reference in the form read_ref expects. The export belongs to the
            // apartment that registered the class, so later calls on the class object run there.
            // It holds a reference of its own, hence the Release that follows.
            uint64_t oid = export_object(static_cast<IUnknown*>(p), caller, apartment);
            ProcKey me = self_key();
            body.u32(me.pid);
            body.u64(me.start);
            body.u64(oid);
            body.guid(iid);
            static_cast<IUnknown*>(p)->Release();
        }
    });
    unk->Release();
    if (FAILED(ap))
        hr = ap;
    out.u32(static_cast<uint32_t>(hr));
    if (SUCCEEDED(hr))
        out.raw(body.data().data(), body.data().size());
}

// ---------------------------------------------------------------- the listener

void serve_connection(int fd) {
    // Established once and used for all frames of this connection. One thread serves one
    // connection, a frame at a time, so replies leave in the order of the requests.
    PeerIdentity peer;
    if (!peer_identity(fd, peer)) {
        close(fd); // a peer outside the root
        return;
    }
    std::vector<uint8_t> frame, reply;
    while (recv_frame(fd, frame)) {
        if (!serve_frame(frame, peer, reply))
            break; // a malformed message drops the connection
        if (!send_frame(fd, reply))
            break; // the caller is gone: its reply is dropped
    }
    close(fd);
    ProcKey who{peer.pid, peer.start};
    // A closed connection alone does not end the caller's references: the client may just have
    // trimmed its pool. They are dropped if the process is gone; one that dies later is found by
    // sweep_dead_holders.
    if (!alive(who))
        drop_process(who);
}

std::mutex& listener_lock() {
    static auto* m = new std::mutex;
    return *m;
}

void start_listener() {
    // The endpoint that is being served. Callers may come here before each request, as the usual
    // case ends at the comparison; a changed process identity gives another name and starts a new
    // listener.
    static std::string* listening_for = new std::string;
    std::string ep = endpoint_of(self_key());
    std::lock_guard<std::mutex> g(listener_lock());
    if (*listening_for == ep)
        return;
    int fd = listen_on(ep);
    // The name is not recorded on failure, so the next call tries again.
    if (fd < 0)
        return;
    *listening_for = ep;
    publish_own_token();
    std::thread([fd] {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // Waits up to 1000 ms for a connection; a quiet second is used to drop the references
            // of dead processes.
            int r = poll(&p, 1, 1000);
            if (r == 0) {
                sweep_dead_holders();
                continue;
            }
            if (r < 0 && errno == EINTR)
                continue;
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                // These errors concern one connection or a passing shortage of descriptors, so the
                // listener goes on; any other error ends its thread.
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE)
                    continue;
                return;
            }
            // Each connection has its own thread, because a call may take long or lead to further
            // calls into this process, and these must not wait for one another.
            std::thread(serve_connection, c).detach();
        }
    }).detach();
}

// Asks `server` for the class object. read_ref turns the answer into a pointer that the caller
// owns and that carries the reference counted by the server.
HRESULT activate_at(const ProcKey& server, REFCLSID clsid, REFIID riid, void** ppv) {
    WireWriter w;
    w.u8(kActivate);
    w.guid(clsid);
    w.guid(riid);
    std::vector<uint8_t> reply;
    HRESULT hr = request(server, w.data(), reply);
    if (FAILED(hr))
        return hr;
    WireReader r(reply);
    hr = static_cast<HRESULT>(r.u32());
    if (!r.ok())
        return RPC_E_INVALID_DATA;
    if (FAILED(hr))
        return hr;
    return read_ref(r, ppv);
}

// Starts the class's service through the control manager, as the system's activator does for
// any caller, and waits for the service to register the class: the service stopping first, or
// the start time-out passing, is CO_E_SERVER_EXEC_FAILURE; a service that cannot be started
// answers its start error.
HRESULT service_class_object(const std::string& service, REFCLSID clsid, REFIID riid, void** ppv,
                             const std::string& user, DWORD session, DWORD limit) {
    const DWORD rc = start_service_by_name(service, {});
    if (rc == ERROR_PROCESS_ABORTED)
        return CO_E_SERVER_EXEC_FAILURE;
    // A service that is already running is as good as one just started: what counts is that its
    // class gets registered.
    if (rc != ERROR_SUCCESS && rc != ERROR_SERVICE_ALREADY_RUNNING)
        return HRESULT_FROM_WIN32(rc);
    const uint64_t deadline = GetTickCount64() + limit;
    ProcKey server;
    std::string row;
    for (;;) {
        if (find_row(clsid, user, session, server, row))
            return activate_at(server, clsid, riid, ppv);
        SERVICE_STATUS_PROCESS st{};
        // The status is read after the search for the row, so a row may have appeared in between.
        // The search is therefore repeated before a stop or the time-out is reported as a failure.
        const bool stopped = !service_status(service, st) || st.dwCurrentState == SERVICE_STOPPED;
        if (stopped || GetTickCount64() >= deadline)
            return find_row(clsid, user, session, server, row)
                       ? activate_at(server, clsid, riid, ppv)
                       : CO_E_SERVER_EXEC_FAILURE;
        Sleep(20);
    }
}

} // namespace

bool serve_frame(const std::vector<uint8_t>& frame, const PeerIdentity& peer,
                 std::vector<uint8_t>& reply) {
    // The sender comes from the connection's identity, so a process can release references in its
    // own name alone.
    ProcKey who{peer.pid, peer.start};
    WireReader r(frame);
    WireWriter out;
    uint8_t type = r.u8();
    switch (type) {
    case kCall:
        serve_call(r, peer, out);
        break;
    case kRelease: {
        uint64_t oid = r.u64(), n = r.u64();
        // A count of 0 is ignored, because release_refs takes 0 to mean all references of the
        // process.
        if (r.ok() && n > 0)
            release_refs(oid, who, n);
        out.u32(S_OK);
        break;
    }
    case kQueryInterface: {
        uint64_t oid = r.u64();
        GUID iid = r.guid();
        auto e = r.ok() ? find_export(oid) : nullptr;
        HRESULT hr = RPC_E_DISCONNECTED;
        if (e) {
            void* p = nullptr;
            hr = e->identity->QueryInterface(iid, &p);
            if (SUCCEEDED(hr) && p) {
                // Counts one more reference for the sender, which the proxy made in proxy_qi will
                // own. The id is not sent back: the identity is the same, so it is the one the
                // sender already has.
                export_object(static_cast<IUnknown*>(p), who, e->apartment);
                static_cast<IUnknown*>(p)->Release();
            }
        }
        out.u32(static_cast<uint32_t>(hr));
        break;
    }
    case kActivate:
        serve_activate(r, peer, out);
        break;
    default:
        // Marks the frame as malformed, which makes this function return false and
        // serve_connection close the connection.
        r.fail();
    }
    reply = std::move(out.data());
    return r.ok();
}

void drop_peer(const PeerIdentity& peer) {
    drop_process(ProcKey{peer.pid, peer.start});
}

// Includes classes that are registered but still suspended. A class registered twice is listed
// twice.
std::vector<CLSID> local_server_classes() {
    std::vector<CLSID> out;
    std::lock_guard<std::mutex> g(classes_lock());
    for (const auto& c : classes())
        if (c.clsctx & CLSCTX_LOCAL_SERVER)
            out.push_back(c.clsid);
    return out;
}

// The context lives in a CallScope on the stack of the thread serving the call, so the pointer
// must not be kept beyond that call or passed to another thread.
CallContext* current_call() {
    return t_call;
}

HRESULT registered_class_object(REFCLSID clsid, REFIID riid, void** ppv) {
    IUnknown* unk = nullptr;
    {
        // Takes the first entry of the class, whatever its context or suspension, because this
        // lookup is for the own process. The reference is taken under the lock; the query runs
        // after it, since object code may itself register or revoke classes.
        std::lock_guard<std::mutex> g(classes_lock());
        for (auto& c : classes())
            if (c.clsid == clsid) {
                unk = c.unk;
                unk->AddRef();
                break;
            }
    }
    if (!unk)
        return REGDB_E_CLASSNOTREG;
    HRESULT hr = unk->QueryInterface(riid, ppv);
    unk->Release();
    return hr;
}

// The control manager's start of a service by name (svcstate.h), without the caller's rights:
// COM starts a class's service on behalf of its client.
DWORD start_service_by_name(const std::string& name, const std::vector<std::string>& args);

HRESULT local_server_class_object(REFCLSID clsid, REFIID riid, void** ppv) {
    auto tok = process_token()->snapshot();
    ProcKey server;
    std::string row;
    // A row can outlive its registration. The three codes tested below mean that the server behind
    // the row is gone or no longer has the class: the row is deleted and the search repeated once.
    // Any other answer, failures included, comes from a live server and is final.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!find_row(clsid, tok.user_sid, tok.session_id, server, row))
            break;
        HRESULT hr = activate_at(server, clsid, riid, ppv);
        if (hr != RPC_E_SERVER_UNAVAILABLE_HR && hr != RPC_E_CALL_FAILED_HR && hr != CO_E_OBJNOTREG)
            return hr;
        unlink(row.c_str());
    }
    std::string key = "CLSID\\" + guid_text(clsid);
    std::string command, appid, service;
    // The AppID's service comes first; else the program of LocalServer32.
    const bool as_service = classes_value(key, "AppID", appid) &&
                            classes_value("AppID\\" + appid, "LocalService", service) &&
                            !service.empty();
    if (!as_service && !classes_value(key + "\\LocalServer32", nullptr, command))
        return REGDB_E_CLASSNOTREG;
    // Two minutes in milliseconds unless the test setting is lower. It bounds the wait for the
    // server to register its class.
    DWORD limit = test_time("com_start", DWORD{120000});
    // One mutex per class, shared between processes, so that clients asking at the same time start
    // one server and not several.
    std::string mutex_name = "Global\\winlayer-com-start-" + guid_text(clsid);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, mutex_name.c_str());
    if (!mutex)
        return HRESULT_FROM_WIN32(GetLastError());
    // Waits 5 seconds longer than a start may take (125000 ms by default), so a client does not
    // give up while another is still within its start limit. An abandoned mutex counts as
    // acquired: its owner died, and the start begins afresh.
    DWORD w = WaitForSingleObject(mutex, limit + 5000);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return CO_E_SERVER_EXEC_FAILURE;
    }
    // Once the mutex is held, each return must pass through here, or the other clients of the
    // class would wait until this thread ends.
    auto finish = [&](HRESULT hr) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        return hr;
    };
    // Looks again now that the mutex is held: the client that had it before may have started the
    // server in the meantime.
    if (find_row(clsid, tok.user_sid, tok.session_id, server, row)) {
        HRESULT hr = activate_at(server, clsid, riid, ppv);
        if (hr != RPC_E_SERVER_UNAVAILABLE_HR && hr != RPC_E_CALL_FAILED_HR && hr != CO_E_OBJNOTREG)
            return finish(hr);
        unlink(row.c_str());
    }
    if (as_service)
        return finish(
            service_class_object(service, clsid, riid, ppv, tok.user_sid, tok.session_id, limit));
    // COM's usual switch, which tells a program that it was started as a server. CreateProcessA
    // takes a non-const command line, hence the copy with its own terminator.
    std::string line = command + " -Embedding";
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, buf.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
        DWORD err = GetLastError();
        // A missing directory and a missing file are reported alike, as "file not found".
        if (err == ERROR_PATH_NOT_FOUND)
            err = ERROR_FILE_NOT_FOUND;
        return finish(HRESULT_FROM_WIN32(err ? err : ERROR_FILE_NOT_FOUND));
    }
    CloseHandle(pi.hThread);
    uint64_t deadline = GetTickCount64() + limit;
    HRESULT hr = CO_E_SERVER_EXEC_FAILURE;
    for (;;) {
        if (find_row(clsid, tok.user_sid, tok.session_id, server, row)) {
            hr = activate_at(server, clsid, riid, ppv);
            break;
        }
        // Also paces the loop: it looks for the row about every 20 ms and wakes at once if the
        // program ends.
        bool ended = WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0;
        if (ended) {
            // The program may have registered through another process that lives on, or the row
            // may have come just before the check, so the row decides and not the exit. Without
            // one, the start has failed.
            if (find_row(clsid, tok.user_sid, tok.session_id, server, row))
                continue;
            break;
        }
        if (GetTickCount64() >= deadline)
            break;
    }
    CloseHandle(pi.hProcess);
    return finish(hr);
}

} // namespace winlayer

using namespace winlayer;

WL_API HRESULT WINAPI CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN unk, DWORD clsctx,
                                            DWORD flags, LPDWORD cookie) {
    try {
        if (!unk || !cookie)
            return E_INVALIDARG;
        *cookie = 0;
        if (!com_usable())
            return CO_E_NOTINITIALIZED;
        ClassEntry c;
        c.cookie = g_next_cookie++;
        c.clsid = clsid;
        c.unk = unk;
        c.clsctx = clsctx;
        // The suspended state lives in `published`; removing the bit lets serve_activate compare
        // the rest with REGCLS_SINGLEUSE.
        c.flags = flags & ~REGCLS_SUSPENDED;
        // The calling thread's apartment becomes the home of the class object: activations and
        // calls from other processes are run there.
        c.apartment = com_apartment_tid();
        unk->AddRef();
        bool publish = (clsctx & CLSCTX_LOCAL_SERVER) && !(flags & REGCLS_SUSPENDED);
        // The listener must be up before the row appears, since a client may connect as soon as it
        // finds the row.
        if (clsctx & CLSCTX_LOCAL_SERVER) {
            publish_own_token();
            start_listener();
        }
        c.published = publish;
        {
            std::lock_guard<std::mutex> g(classes_lock());
            classes().push_back(c);
        }
        // The row goes out once the class is in the table: a client that reads it at once
        // finds the class it names (before, it could be told CO_E_OBJNOTREG by the starting
        // server itself).
        if (publish && !write_row(c)) {
            {
                std::lock_guard<std::mutex> g(classes_lock());
                auto& v = classes();
                // Takes the registration back when the row could not be written. The entry is
                // searched by cookie, because other threads may have changed the table since it
                // was added.
                for (auto it = v.begin(); it != v.end(); ++it)
                    if (it->cookie == c.cookie) {
                        v.erase(it);
                        break;
                    }
            }
            unk->Release();
            return CO_E_WRONG_SERVER_IDENTITY;
        }
        forget_appid_security(); // the process's AppID may come from this class
        *cookie = c.cookie;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

WL_API HRESULT WINAPI CoResumeClassObjects(void) {
    try {
        std::lock_guard<std::mutex> g(classes_lock());
        // Publishes all suspended local-server classes of the process. The lock is held
        // throughout, so a client that has already read a new row waits in serve_activate until
        // the entry is marked as published.
        for (auto& c : classes())
            if ((c.clsctx & CLSCTX_LOCAL_SERVER) && !c.published) {
                c.published = true;
                write_row(c);
            }
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

WL_API HRESULT WINAPI CoRevokeClassObject(DWORD cookie) {
    try {
        IUnknown* unk = nullptr;
        {
            std::lock_guard<std::mutex> g(classes_lock());
            auto& v = classes();
            for (auto it = v.begin(); it != v.end(); ++it)
                if (it->cookie == cookie) {
                    // The row goes first, so new clients stop finding the class. Those that
                    // already hold the class object keep it, because its export has a reference of
                    // its own.
                    if (it->published)
                        unlink(row_path(*it).c_str());
                    unk = it->unk;
                    v.erase(it);
                    break;
                }
        }
        if (!unk)
            return CO_E_OBJNOTREG;
        unk->Release();
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

WL_API HRESULT WINAPI CoDisconnectObject(LPUNKNOWN unk, DWORD) {
    try {
        if (!unk)
            return E_INVALIDARG;
        void* id = nullptr;
        if (FAILED(unk->QueryInterface(IID_IUnknown, &id)) || !id)
            return E_INVALIDARG;
        auto* identity = static_cast<IUnknown*>(id);
        IUnknown* drop = nullptr;
        {
            // Ends the export for all processes at once, whatever their counts; their later calls
            // find no such id and get RPC_E_DISCONNECTED. An object that was not exported is left
            // alone and still answers S_OK.
            std::lock_guard<std::mutex> g(exports_lock());
            auto it = export_ids().find(identity);
            if (it != export_ids().end()) {
                drop = exports()[it->second]->identity;
                exports().erase(it->second);
                export_ids().erase(it);
            }
        }
        // Two references are given up: the one from the query above, and the one the export held.
        // Both go after the lock is released, because the last may run the object's destructor.
        identity->Release();
        if (drop)
            drop->Release();
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}
