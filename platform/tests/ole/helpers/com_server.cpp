// Local server of the COM process tests: serves the test class from the registered type
// library. Started by the layer with -Embedding; the environment sets its behaviour:
//   COM_SERVER_MODE=sta|mta   apartment of the registering thread (default mta)
//   COM_SERVER_LATE=<ms>      registers the class that late
//   COM_SERVER_EXIT=1         ends without registering
//   COM_SERVER_IDLE=<ms>      ends that long after the last object went (default 5000)
//   COM_SERVER_SD=<SDDL>      call security descriptor (default: none)
// Run as the service "ComTestSvc" with "-Service <idle ms>": the same class, registered on the
// ServiceMain thread; a stop control ends it.
#include "com_test_iface.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Live TestObjects and LockServer locks. While either is above zero, the loop in serve keeps
// restarting its idle clock.
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};
// Type description of ITestCom, set by serve before the class is registered. GetTypeInfo,
// GetIDsOfNames and Invoke use it without a check, so it has to be there before the first object.
ITypeInfo* g_info = nullptr;

// Sinks of every object of the server: an event of one client reaches all.
struct SinkEntry {
    DWORD cookie;
    // Holds the reference that QueryInterface gave in Advise; whoever removes the entry must
    // release it.
    IDispatch* sink;
    const void* owner;
};
// Guards g_sinks and g_next_cookie. It is not recursive and is never held across a call to a
// sink's method, as such a call may leave the process and lead back into this server.
std::mutex g_sinks_lock;
std::vector<SinkEntry> g_sinks;
DWORD g_next_cookie = 1;

// An unset variable gives def, but one that is set without leading digits gives 0, not def.
long env_num(const char* name, long def) {
    const char* v = std::getenv(name);
    return v ? std::strtol(v, nullptr, 10) : def;
}

// Widens char by char, so only ASCII text keeps its meaning. The length is passed along, so no
// terminator is needed in the vector.
BSTR bstr(const std::string& s) {
    std::vector<OLECHAR> w(s.begin(), s.end());
    return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

class TestObject;

// Connection point embedded in a TestObject. It has no count of its own: AddRef and Release go to
// the owner, so a client holding only the point keeps the whole object alive. The sink list is
// global, though, and outlasts the object that took the Advise.
class Point final : public IConnectionPoint {
public:
    explicit Point(TestObject* owner) : owner_(owner) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP GetConnectionInterface(IID* iid) override {
        *iid = DIID_ITestComEvents;
        return S_OK;
    }
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** c) override;
    STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override {
        if (!sink || !cookie)
            return E_POINTER;
        IDispatch* d = nullptr;
        // Asked for before the lock is taken, since the sink may live in the client's process. The
        // reference gained here is not released in this method but passes to the list.
        if (FAILED(sink->QueryInterface(DIID_ITestComEvents, reinterpret_cast<void**>(&d))))
            return CONNECT_E_CANNOTCONNECT;
        std::lock_guard<std::mutex> g(g_sinks_lock);
        // Cookies start at 1 and are unique across all objects of the server, so a cookie alone
        // identifies an entry.
        g_sinks.push_back({g_next_cookie, d, this});
        *cookie = g_next_cookie++;
        return S_OK;
    }
    // Searches the list of the whole server, so a cookie is accepted at any object's point, not
    // just the one that issued it.
    STDMETHODIMP Unadvise(DWORD cookie) override {
        IDispatch* d = nullptr;
        {
            std::lock_guard<std::mutex> g(g_sinks_lock);
            for (auto it = g_sinks.begin(); it != g_sinks.end(); ++it)
                if (it->cookie == cookie) {
                    d = it->sink;
                    g_sinks.erase(it);
                    break;
                }
        }
        if (!d)
            return CONNECT_E_NOCONNECTION;
        // Released after the lock is gone, because dropping the last reference can run code
        // outside this server.
        d->Release();
        return S_OK;
    }
    STDMETHODIMP EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

    // Fires Cambio(estado) at every sink of the server; the first failure is answered. A
    // dead sink is dropped at once.
    static HRESULT fire(LONG estado) {
        // Works on a snapshot with a reference of its own for each sink. A handler may therefore
        // call Advise or Unadvise while events go out: the lock is free, and an entry removed
        // meanwhile stays valid until its turn is over.
        std::vector<std::pair<DWORD, IDispatch*>> copy;
        {
            std::lock_guard<std::mutex> g(g_sinks_lock);
            for (auto& s : g_sinks) {
                copy.push_back({s.cookie, s.sink});
                s.sink->AddRef();
            }
        }
        HRESULT first = S_OK;
        for (auto& s : copy) {
            VARIANT arg;
            VariantInit(&arg);
            arg.vt = VT_I4;
            arg.lVal = estado;
            // One argument, none of them named. The client's sink expects exactly this shape, a
            // single VT_I4.
            DISPPARAMS dp{&arg, nullptr, 1, 0};
            HRESULT hr = s.second->Invoke(1, IID_NULL, 1024, DISPATCH_METHOD, &dp, nullptr, nullptr,
                                          nullptr);
            if (FAILED(hr)) {
                // Later failures don't replace the first, and the loop goes on, so one failing
                // sink doesn't keep the event from the others.
                if (SUCCEEDED(first))
                    first = hr;
                // These two results count as a dead sink. Any other failure leaves the sink
                // advised, to be called again next time.
                if (hr == static_cast<HRESULT>(0x800706BA) ||
                    hr == static_cast<HRESULT>(0x800706BE))
                    drop(s.first);
            }
            // Gives back the snapshot's reference; the list's own one was released in drop, if
            // that ran.
            s.second->Release();
        }
        return first;
    }
    // Does the same as Unadvise but accepts a missing cookie quietly, as the client may have
    // unadvised while fire was calling.
    static void drop(DWORD cookie) {
        IDispatch* d = nullptr;
        {
            std::lock_guard<std::mutex> g(g_sinks_lock);
            for (auto it = g_sinks.begin(); it != g_sinks.end(); ++it)
                if (it->cookie == cookie) {
                    d = it->sink;
                    g_sinks.erase(it);
                    break;
                }
        }
        if (d)
            d->Release();
    }
    static size_t count() {
        std::lock_guard<std::mutex> g(g_sinks_lock);
        return g_sinks.size();
    }
    // The sinks advised through this object go with it.
    void clear() {
        std::vector<IDispatch*> v;
        {
            std::lock_guard<std::mutex> g(g_sinks_lock);
            for (auto it = g_sinks.begin(); it != g_sinks.end();) {
                if (it->owner == this) {
                    v.push_back(it->sink);
                    it = g_sinks.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto* s : v)
            s->Release();
    }

private:
    TestObject* owner_;
};

// The object clients create. It starts with one reference, owned by CreateInstance, and its
// constructor and destructor keep g_objects right, on which the server's lifetime depends.
class TestObject final : public ITestCom, public IConnectionPointContainer {
public:
    TestObject() : point_(this) { ++g_objects; }
    // Sinks stay advised until Unadvise or until firing finds them dead.
    ~TestObject() { --g_objects; }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // IUnknown is answered through the ITestCom base every time, as both bases derive from it
        // and COM compares IUnknown pointers to tell objects apart.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_ITestCom)
            *ppv = static_cast<ITestCom*>(this);
        else if (riid == IID_IConnectionPointContainer)
            *ppv = static_cast<IConnectionPointContainer*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        // The new count is kept in a local, since refs_ is gone once the object has deleted
        // itself.
        ULONG r = --refs_;
        if (r == 0)
            delete this;
        return r;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 1;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        g_info->AddRef();
        *info = g_info;
        return S_OK;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return DispGetIDsOfNames(g_info, names, count, ids);
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excep, UINT* argErr) override {
        return DispInvoke(static_cast<ITestCom*>(this), g_info, id, flags, params, result, excep,
                          argErr);
    }
    STDMETHODIMP CambiarEstado(ULONG estado) override {
        // Stored before firing, so a handler that calls back into CogerEstado already sees the new
        // value. The answer is that of fire: S_OK without sinks, otherwise the first failure.
        estado_ = estado;
        return Point::fire(static_cast<LONG>(estado));
    }
    STDMETHODIMP RecargarConfiguracion(ULONG ms) override {
        Sleep(ms);
        return S_OK;
    }
    STDMETHODIMP CogerEstado(ULONG* estado, ULONG* pid) override {
        *estado = estado_;
        *pid = GetCurrentProcessId();
        // State 7 answers S_FALSE with both outs filled, a success code other than S_OK that a
        // caller can check for.
        return estado_ == 7 ? S_FALSE : S_OK;
    }
    STDMETHODIMP CogerEstadoProteccion(BYTE* a, BYTE* b, BYTE* c, ULONG*) override {
        *a = 1, *b = 2, *c = 0xFE;
        return S_OK;
    }
    // The sum counts bytes, not characters, and is cut to one byte: "ab", "c" and n = 3 give 4 + 2
    // + 3 = 9, while a sum of 260 gives 4. A null string counts 0.
    STDMETHODIMP LanzarTareaComoLocalSystem(BSTR a, BSTR b, ULONG n, BYTE* ok) override {
        *ok = static_cast<BYTE>(SysStringByteLen(a) + SysStringByteLen(b) + n);
        return S_OK;
    }
    STDMETHODIMP LanzarReparacionExchange(BYTE* admin) override {
        *admin = 0;
        if (FAILED(CoImpersonateClient()))
            return E_FAIL;
        PSID sid = nullptr;
        BOOL member = FALSE;
        if (ConvertStringSidToSidA("S-1-5-32-544", &sid)) {
            // A null token means the calling thread's impersonation token, so this asks whether
            // the client, not the server, belongs to the Administrators group named by the SID. It
            // has to run between CoImpersonateClient and CoRevertToSelf.
            CheckTokenMembership(nullptr, sid, &member);
            LocalFree(sid);
        }
        CoRevertToSelf();
        *admin = member ? 1 : 0;
        return S_OK;
    }
    STDMETHODIMP RecargarModulosInstalados(ULONG, BYTE) override { return S_OK; }
    // Reports the server-wide counts, each cut to one byte. The object being called is included,
    // so a single live object gives 1.
    STDMETHODIMP CogerEstadoAntiSpam(BYTE* objects, BYTE* sinks) override {
        *objects = static_cast<BYTE>(g_objects.load());
        *sinks = static_cast<BYTE>(Point::count());
        return S_OK;
    }
    STDMETHODIMP EnviarDatosSesion(LPSTR text, BYTE, ULONG len) override {
        // The length is in bytes without the terminator: "abc" matches 3 and nothing else.
        return text && std::strlen(text) == len ? S_OK : E_INVALIDARG;
    }
    STDMETHODIMP RecargarIdioma() override { return S_OK; }
    STDMETHODIMP LanzarTareaComoLocalSystem2(BSTR a, BSTR b, ULONG n, ULONG m, BYTE* ok) override {
        *ok = static_cast<BYTE>(SysStringByteLen(a) + SysStringByteLen(b) + n + m);
        return S_OK;
    }
    // Copies by byte length, so embedded nulls and an odd last byte survive; a null string comes
    // back as null, not as an empty one.
    STDMETHODIMP Eco(BSTR in, BSTR* out) override {
        *out = in ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(in), SysStringByteLen(in))
                  : nullptr;
        return S_OK;
    }
    // Answers "service|level|name" as seen from the call being served: service 10, level 5 and
    // name X give "10|5|X". The name part is empty if no name came back.
    STDMETHODIMP QuienLlama(BSTR* who) override {
        DWORD svc = 0, level = 0;
        void* privs = nullptr;
        HRESULT hr = CoQueryClientBlanket(&svc, nullptr, nullptr, &level, nullptr, &privs, nullptr);
        if (FAILED(hr))
            return hr;
        std::string s;
        for (auto* p = static_cast<WCHAR*>(privs); p && *p; ++p)
            s.push_back(static_cast<char>(*p));
        CoTaskMemFree(privs);
        *who = bstr(std::to_string(svc) + "|" + std::to_string(level) + "|" + s);
        return S_OK;
    }
    STDMETHODIMP Describir(VARIANT v, ULONG n, VARIANT w, BSTR* text) override {
        return describe_call(v, n, w, text);
    }
    // IConnectionPointContainer
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** cp) override {
        if (!cp)
            return E_POINTER;
        *cp = nullptr;
        if (riid != DIID_ITestComEvents)
            return CONNECT_E_NOCONNECTION;
        // The point is part of this object, so this reference counts on the object itself.
        point_.AddRef();
        *cp = &point_;
        return S_OK;
    }

private:
    friend class Point;
    std::atomic<ULONG> refs_{1};
    ULONG estado_ = 0;
    Point point_;
};

HRESULT Point::QueryInterface(REFIID riid, void** ppv) {
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
        *ppv = this;
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}
ULONG Point::AddRef() {
    return owner_->AddRef();
}
ULONG Point::Release() {
    return owner_->Release();
}
HRESULT Point::GetConnectionPointContainer(IConnectionPointContainer** c) {
    return owner_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(c));
}

// A static object whose counts are constants: references to it neither free it nor keep the server
// running. Only objects and LockServer do that.
class Factory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* o = new TestObject;
        HRESULT hr = o->QueryInterface(riid, ppv);
        // Drops the reference the object was born with. If QueryInterface refused riid, this was
        // the last one and the object is deleted; otherwise the client's remains.
        o->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        lock ? ++g_locks : --g_locks;
        return S_OK;
    }
};

// Registers the class and serves until the server is idle (or a service stop comes).
std::atomic<bool> g_stop{false};

// Runs the server from COM start-up to shutdown and returns the exit code: 0 after an idle end or
// a stop, 4 to 8 for the step that failed. Type information and security come before registration,
// because activations can arrive as soon as the class is registered.
int serve(bool sta, DWORD idle) {
    if (FAILED(CoInitializeEx(nullptr, sta ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED)))
        return 4;
    ITypeLib* lib = nullptr;
    if (FAILED(LoadRegTypeLib(LIBID_TestCom, 1, 0, 0, &lib)) ||
        FAILED(lib->GetTypeInfoOfGuid(IID_ITestCom, &g_info)))
        return 5;
    // Stays null without COM_SERVER_SD, so CoInitializeSecurity then gets no descriptor.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (const char* sddl = std::getenv("COM_SERVER_SD"))
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, 1, &sd, nullptr))
            return 6;
    if (FAILED(CoInitializeSecurity(sd, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                    RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr)))
        return 7;
    static Factory factory;
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(CLSID_TestCom, &factory, CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie)))
        return 8;
    // Starts the clock at registration, so a server nobody calls also ends after the idle time.
    ULONGLONG empty_since = GetTickCount64();
    while (!g_stop.load()) {
        if (sta) {
            MSG m;
            while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageA(&m);
            // Waits up to 20 ms but wakes early for input. Calls to this apartment come as
            // messages, so a plain Sleep would delay each of them.
            MsgWaitForMultipleObjectsEx(0, nullptr, 20, QS_ALLINPUT, 0);
        } else {
            Sleep(20);
        }
        if (g_objects.load() > 0 || g_locks.load() > 0) {
            // Moved forward at every pass with something alive. With idle 5000 the loop ends at
            // the first pass at least 5000 ms after the last such one.
            empty_since = GetTickCount64();
        } else if (GetTickCount64() - empty_since >= idle) {
            break;
        }
    }
    // Revoked first, so that no new object is made once g_info is given up.
    CoRevokeClassObject(cookie);
    g_info->Release();
    lib->Release();
    CoUninitialize();
    return 0;
}

// Service form ("-Service <idle ms>"): the class is registered on the ServiceMain thread.
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
DWORD g_service_idle = 5000;

// A stop is accepted only in the running state. A nonzero exit_code goes out as the
// service-specific code: if serve returns 5, Win32 code ERROR_SERVICE_SPECIFIC_ERROR carries 5
// beside it.
void report(DWORD state, DWORD exit_code = 0) {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    st.dwWin32ExitCode = exit_code ? ERROR_SERVICE_SPECIFIC_ERROR : 0;
    st.dwServiceSpecificExitCode = exit_code;
    SetServiceStatus(g_status_handle, &st);
}

// Only raises the flag and reports the pending stop. The loop in serve sees g_stop at its next
// pass, about 20 ms later at most when idle, and service_main reports the final state.
DWORD WINAPI control(DWORD code, DWORD, LPVOID, LPVOID) {
    if (code == SERVICE_CONTROL_STOP) {
        g_stop = true;
        report(SERVICE_STOP_PENDING);
    }
    return NO_ERROR;
}

void WINAPI service_main(DWORD, LPSTR*) {
    g_status_handle = RegisterServiceCtrlHandlerExA("ComTestSvc", control, nullptr);
    if (!g_status_handle)
        return;
    report(SERVICE_RUNNING);
    // The service form is multithreaded whatever COM_SERVER_MODE says. STOPPED is reported only
    // after serve has returned, with its result as the exit code.
    report(SERVICE_STOPPED, static_cast<DWORD>(serve(false, g_service_idle)));
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "-Service") {
        // Kept in a global because service_main receives the service's start arguments, not this
        // command line.
        if (argc >= 3)
            g_service_idle = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
        char name[] = "ComTestSvc";
        SERVICE_TABLE_ENTRYA table[] = {{name, service_main}, {nullptr, nullptr}};
        // Blocks until the service has stopped. It fails, giving 9, when the process wasn't
        // started by the service control manager.
        return StartServiceCtrlDispatcherA(table) ? 0 : 9;
    }
    bool sta =
        std::getenv("COM_SERVER_MODE") && std::string(std::getenv("COM_SERVER_MODE")) == "sta";
    // Checked before the delay, so COM_SERVER_EXIT wins over COM_SERVER_LATE and ends the process
    // at once.
    if (env_num("COM_SERVER_EXIT", 0))
        return 3;
    Sleep(static_cast<DWORD>(env_num("COM_SERVER_LATE", 0)));
    return serve(sta, static_cast<DWORD>(env_num("COM_SERVER_IDLE", 5000)));
}
