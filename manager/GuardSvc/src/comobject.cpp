// CComunicacion: forwards every method to the service module after checking its caller.
#include "comobject.h"

#include "caller.h"
#include "launch.h"
#include "module.h"
#include "service_mgmt.h"

#include "common/session_launch.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace guardsvc {
namespace {

// Shared by all objects; while it is null, the type information and late-binding methods answer
// E_FAIL and GetTypeInfoCount reports 0.
ITypeInfo* g_info = nullptr;

enum class Who { Interactive, Administrator };

// An unidentified caller is refused at both levels. An administrator or SYSTEM passes both,
// because CurrentCaller also counts them as interactive; an ordinary interactive user passes only
// Who::Interactive.
bool Allowed(Who who) {
    Caller c = CurrentCaller();
    if (!c.known)
        return false;
    return who == Who::Administrator ? (c.system || c.admin) : c.interactive;
}

class CComunicacion;

// Connection point embedded in its CComunicacion. It has no count of its own: AddRef and Release
// go to the owner, so a client holding only the point keeps the whole object alive.
class Point final : public IConnectionPoint {
public:
    explicit Point(CComunicacion* owner) : owner_(owner) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP GetConnectionInterface(IID* iid) override {
        if (!iid)
            return E_POINTER;
        *iid = DIID__IComunicacionEvents;
        return S_OK;
    }
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** c) override;
    // The reference gained by QueryInterface stays in sinks_ until Unadvise or Clear releases it.
    // Emptied slots are reused first: with slots {A, empty, C} a new sink goes to index 1 and gets
    // cookie 2.
    STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override {
        if (!sink || !cookie)
            return E_POINTER;
        IDispatch* d = nullptr;
        if (FAILED(sink->QueryInterface(DIID__IComunicacionEvents, reinterpret_cast<void**>(&d))) &&
            FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d))))
            return CONNECT_E_CANNOTCONNECT;
        // The cookie is the position in the array (plus one).
        for (size_t i = 0; i < sinks_.size(); ++i)
            if (!sinks_[i]) {
                sinks_[i] = d;
                *cookie = static_cast<DWORD>(i + 1);
                return S_OK;
            }
        sinks_.push_back(d);
        *cookie = static_cast<DWORD>(sinks_.size());
        return S_OK;
    }
    // Empties the slot instead of erasing it, because erasing would shift later sinks and break
    // the cookies their clients hold. Cookie 0 is refused before the subtraction could wrap.
    STDMETHODIMP Unadvise(DWORD cookie) override {
        if (cookie == 0 || cookie > sinks_.size() || !sinks_[cookie - 1])
            return CONNECT_E_NOCONNECTION;
        IDispatch* d = sinks_[cookie - 1];
        sinks_[cookie - 1] = nullptr;
        d->Release();
        return S_OK;
    }
    STDMETHODIMP EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

    // Fires OnCambiarEstado at every sink; the last Invoke's result.
    HRESULT Fire(LONG estado) {
        HRESULT last = S_OK;
        // Works on a referenced copy, so a sink that advises or unadvises during its Invoke can't
        // disturb the loop or be destroyed before its turn.
        std::vector<IDispatch*> copy;
        for (IDispatch* d : sinks_)
            if (d) {
                d->AddRef();
                copy.push_back(d);
            }
        for (IDispatch* d : copy) {
            VARIANT arg;
            VariantInit(&arg);
            arg.vt = VT_I4;
            arg.lVal = estado;
            DISPPARAMS dp{&arg, nullptr, 1, 0};
            // The sink gets one positional argument, the state as a VT_I4, on dispatch id 1. With
            // no sinks the result stays S_OK.
            last = d->Invoke(1, IID_NULL, 1024, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr);
            d->Release();
        }
        return last;
    }
    void Clear() {
        for (IDispatch*& d : sinks_)
            if (d) {
                d->Release();
                d = nullptr;
            }
    }

private:
    CComunicacion* owner_;
    std::vector<IDispatch*> sinks_;
};

// Every object's connection point: a client's CambiarEstado reaches every advised sink.
std::vector<Point*>& Points() {
    // Holds plain pointers without references: the CComunicacion constructor adds its point and
    // the destructor removes it, so the list does not keep objects alive.
    static std::vector<Point*> points;
    return points;
}

// The control object handed to each client. Its methods check the caller's token first, then
// forward to the module, turning a result of 0 into S_OK and others into S_FALSE. S_FALSE is still
// a success code, so a client must compare with S_OK.
class CComunicacion final : public IComunicacion, public IConnectionPointContainer {
public:
    CComunicacion() : point_(this) {
        // Each live object holds one module lock, given back in the destructor.
        CGuardSvcModule::Instance()->Lock();
        Points().push_back(&point_);
    }
    // Leaves the shared list first, so that CambiarEstado no longer finds the point, then drops
    // the sinks, and gives up the module lock last.
    ~CComunicacion() {
        auto& p = Points();
        for (auto it = p.begin(); it != p.end(); ++it)
            if (*it == &point_) {
                p.erase(it);
                break;
            }
        point_.Clear();
        CGuardSvcModule::Instance()->Unlock();
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // IUnknown is answered through the IComunicacion base, so the object's identity pointer
        // stays the same. The casts matter because the two bases have different addresses. The
        // events identifier is also answered with the IComunicacion pointer.
        if (riid == IID_IUnknown || riid == IID_IComunicacion || riid == IID_IDispatch ||
            riid == DIID__IComunicacionEvents)
            *ppv = static_cast<IComunicacion*>(this);
        else if (riid == IID_IConnectionPointContainer)
            *ppv = static_cast<IConnectionPointContainer*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        // The count is kept in a local because the member no longer exists after the delete.
        ULONG r = --refs_;
        if (r == 0)
            delete this;
        return r;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        if (!n)
            return E_POINTER;
        *n = g_info ? 1 : 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (!info || !g_info)
            return E_FAIL;
        g_info->AddRef();
        *info = g_info;
        return S_OK;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return g_info ? DispGetIDsOfNames(g_info, names, count, ids) : E_FAIL;
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excep, UINT* argErr) override {
        if (!g_info)
            return E_FAIL;
        // DispInvoke calls through the IComunicacion vtable, so a late-bound client passes the
        // same caller checks as an early-bound one.
        return DispInvoke(static_cast<IComunicacion*>(this), g_info, id, flags, params, result,
                          excep, argErr);
    }

    // Reaches the sinks of other clients' objects too, hence the administrator level. The answer
    // is the last point's result, which is S_OK when that point has no sinks.
    STDMETHODIMP CambiarEstado(ULONG estado) override {
        if (!Allowed(Who::Administrator))
            return E_ACCESSDENIED;
        HRESULT last = S_OK;
        std::vector<Point*> points = Points();
        for (Point* p : points)
            last = p->Fire(static_cast<LONG>(estado));
        return last;
    }
    STDMETHODIMP RecargarConfiguracion(ULONG modulos) override {
        if (!Allowed(Who::Interactive))
            return E_ACCESSDENIED;
        return Module()->OnRecargarConfiguracion(modulos) == 0 ? S_OK : S_FALSE;
    }
    STDMETHODIMP CogerEstado(ULONG* estado, ULONG* idioma) override {
        if (!estado || !idioma)
            return E_POINTER;
        if (!Allowed(Who::Interactive))
            return E_ACCESSDENIED;
        return Module()->OnCogerEstado(estado, idioma) == 0 ? S_OK : S_FALSE;
    }
    // The reserved output is zeroed before the access check, so it is written even when the call
    // is denied; the other outputs are left to the module.
    STDMETHODIMP CogerEstadoProteccion(BYTE* a, BYTE* b, BYTE* reservado, ULONG* n) override {
        if (!a || !b || !reservado || !n)
            return E_POINTER;
        *reservado = 0;
        if (!Allowed(Who::Interactive))
            return E_ACCESSDENIED;
        return Module()->OnCogerEstadoProteccion(a, b, n) == 0 ? S_OK : S_FALSE;
    }
    STDMETHODIMP LanzarTareaComoLocalSystem(BSTR command, BSTR parameters, ULONG session,
                                            BYTE* launched) override {
        return Launch(command, parameters, session, launched, true);
    }
    // The caller chooses neither program nor argument: both are fixed here. A failed start still
    // returns S_OK, and only *launched tells the difference.
    STDMETHODIMP LanzarReparacionExchange(BYTE* launched) override {
        if (!launched)
            return E_POINTER;
        *launched = 0;
        if (!Allowed(Who::Interactive))
            return E_ACCESSDENIED;
        std::string program = InstallFolder() + "RepairTool.exe";
        *launched = LaunchProcess(program.c_str(), "RprOtlkCmp", true, false, nullptr) ? 1 : 0;
        return S_OK;
    }
    STDMETHODIMP RecargarModulosInstalados(ULONG modulos, BYTE reiniciar) override {
        if (!Allowed(Who::Administrator))
            return E_ACCESSDENIED;
        return Module()->OnRecargarModulosInstalados(modulos, reiniciar) == 0 ? S_OK : S_FALSE;
    }
    STDMETHODIMP CogerEstadoAntiSpam(BYTE* instalado, BYTE* activado) override {
        if (!instalado || !activado)
            return E_POINTER;
        if (!Allowed(Who::Interactive))
            return E_ACCESSDENIED;
        return Module()->OnCogerEstadoAntiSpam(instalado, activado) == 0 ? S_OK : S_FALSE;
    }
    STDMETHODIMP EnviarDatosSesion(LPSTR, BYTE, ULONG) override {
        // The session, the user and the administrator flag are the caller's own, from its
        // token, whatever the arguments say.
        Caller c = CurrentCaller();
        if (!c.known || !c.interactive)
            return E_ACCESSDENIED;
        std::string user = c.user;
        // Keeps the part after the first backslash: "PC\ana" becomes "ana", and a name without one
        // is passed whole.
        size_t slash = user.find('\\');
        if (slash != std::string::npos)
            user = user.substr(slash + 1);
        return Module()->OnEnviarDatosSesion(user.c_str(), c.admin ? 1 : 0, c.session) == 0
                   ? S_OK
                   : S_FALSE;
    }
    STDMETHODIMP RecargarIdioma() override {
        if (!Allowed(Who::Interactive))
            return E_ACCESSDENIED;
        return Module()->OnRecargarIdioma() == 0 ? S_OK : S_FALSE;
    }
    STDMETHODIMP LanzarTareaComoLocalSystem2(BSTR command, BSTR parameters, ULONG session,
                                             BYTE* launched) override {
        return Launch(command, parameters, session, launched, false);
    }
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** cp) override {
        if (!cp)
            return E_POINTER;
        *cp = nullptr;
        if (riid != DIID__IComunicacionEvents)
            return CONNECT_E_NOCONNECTION;
        point_.AddRef();
        *cp = &point_;
        return S_OK;
    }

private:
    static CGuardSvcModule* Module() { return CGuardSvcModule::Instance(); }

    // Shared by both task methods, which differ only in the cipher flag given to DecodeRequest.
    // Requests that can't be decoded, are refused or don't start all return S_OK with *launched 0;
    // of these only a refusal is logged here. The decision is made on the decoded program and
    // arguments, so decoding must come first.
    HRESULT Launch(BSTR command, BSTR parameters, ULONG session, BYTE* launched, bool cipher) {
        if (!launched)
            return E_POINTER;
        *launched = 0;
        Caller c = CurrentCaller();
        std::string program, arguments;
        if (!DecodeRequest(command, parameters, cipher, program, arguments))
            return S_OK;
        if (!RequestAllowed(c, program, arguments, session)) {
            Module()->LogEvent(("Refused task request from " + c.user).c_str());
            return S_OK;
        }
        *launched = LaunchAsSystem(program, arguments, session) ? 1 : 0;
        return S_OK;
    }

    // Starts at one: the reference belongs to the creator, and Factory::CreateInstance releases
    // it.
    std::atomic<ULONG> refs_{1};
    Point point_;
};

// The point answers only for its own interfaces; the container is reached through
// GetConnectionPointContainer.
HRESULT Point::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
        *ppv = static_cast<IConnectionPoint*>(this);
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

// One static instance serves the whole process, so the counts are constants and Release destroys
// nothing. That is also why QueryInterface needs no AddRef.
class Factory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* o = new CComunicacion;
        // On success the count goes from 1 to 2, and the Release below leaves the client's single
        // reference. If the interface is unknown, the same Release takes it from 1 to 0 and
        // deletes the object.
        HRESULT hr = o->QueryInterface(riid, ppv);
        o->Release();
        return hr;
    }
    // A client's lock uses the same module count as live objects, so each TRUE needs a matching
    // FALSE.
    STDMETHODIMP LockServer(BOOL lock) override {
        lock ? CGuardSvcModule::Instance()->Lock() : CGuardSvcModule::Instance()->Unlock();
        return S_OK;
    }
};

} // namespace

IClassFactory* ComunicacionFactory() {
    static Factory factory;
    return &factory;
}

bool LoadComunicacionTypeInfo() {
    // Repeated calls keep the first type information, so no reference is leaked.
    if (g_info)
        return true;
    ITypeLib* lib = nullptr;
    if (FAILED(LoadRegTypeLib(LIBID_GuardSvcLib, 1, 0, 0, &lib)))
        return false;
    HRESULT hr = lib->GetTypeInfoOfGuid(IID_IComunicacion, &g_info);
    lib->Release();
    return SUCCEEDED(hr);
}

// Clearing the pointer makes a second call do nothing and lets a later load start again.
void ReleaseComunicacionTypeInfo() {
    if (g_info)
        g_info->Release();
    g_info = nullptr;
}

} // namespace guardsvc
