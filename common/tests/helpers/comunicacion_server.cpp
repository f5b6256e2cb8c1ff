// A local server of the manager's class for the client tests: records every call as one line
// ("<method> <arguments>", BSTRs as their bytes in hex) in $COMUNICACION_LOG and answers
// success. RecargarConfiguracion(0xDEAD) does not return (the tests kill the server in it);
// the server ends 2 s after its last object: it revokes its class first, then serves what an
// activation already under way made before it leaves.
#include "common/comunicacion.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::atomic<long> g_objects{0};
ITypeInfo* g_info = nullptr;

void Record(const std::string& line) {
    const char* path = std::getenv("COMUNICACION_LOG");
    if (!path)
        return;
    FILE* f = std::fopen(path, "a");
    if (!f)
        return;
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
}

std::string Hex(BSTR b) {
    if (!b)
        return "null";
    std::string out;
    char t[3];
    UINT n = SysStringByteLen(b);
    for (UINT i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, "%02x", reinterpret_cast<const unsigned char*>(b)[i]);
        out += t;
    }
    return out.empty() ? "empty" : out;
}

class Object final : public IComunicacion {
public:
    Object() { ++g_objects; }
    ~Object() {
        --g_objects;
        Record("released");
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IComunicacion) {
            *ppv = static_cast<IComunicacion*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG r = --refs_;
        if (!r)
            delete this;
        return r;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 1;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** i) override {
        g_info->AddRef();
        *i = g_info;
        return S_OK;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* n, UINT c, LCID, DISPID* d) override {
        return DispGetIDsOfNames(g_info, n, c, d);
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD f, DISPPARAMS* p, VARIANT* r, EXCEPINFO* e,
                        UINT* a) override {
        return DispInvoke(static_cast<IComunicacion*>(this), g_info, id, f, p, r, e, a);
    }
    STDMETHODIMP CambiarEstado(ULONG) override { return S_OK; }
    STDMETHODIMP RecargarConfiguracion(ULONG m) override {
        Record("RecargarConfiguracion " + std::to_string(m));
        if (m == 0xDEAD)
            Sleep(INFINITE);
        return m == 0xBAD ? E_FAIL : S_OK;
    }
    STDMETHODIMP CogerEstado(ULONG*, ULONG*) override { return S_OK; }
    STDMETHODIMP CogerEstadoProteccion(BYTE*, BYTE*, BYTE*, ULONG*) override { return S_OK; }
    STDMETHODIMP LanzarTareaComoLocalSystem(BSTR a, BSTR b, ULONG s, BYTE* ok) override {
        Record("LanzarTareaComoLocalSystem " + Hex(a) + " " + Hex(b) + " " + std::to_string(s));
        *ok = 1;
        return S_OK;
    }
    STDMETHODIMP LanzarReparacionExchange(BYTE* ok) override {
        Record("LanzarReparacionExchange");
        *ok = 1;
        return S_OK;
    }
    STDMETHODIMP RecargarModulosInstalados(ULONG m, BYTE r) override {
        Record("RecargarModulosInstalados " + std::to_string(m) + " " + std::to_string(r));
        return S_OK;
    }
    STDMETHODIMP CogerEstadoAntiSpam(BYTE*, BYTE*) override { return S_OK; }
    STDMETHODIMP EnviarDatosSesion(LPSTR, BYTE, ULONG) override { return S_OK; }
    STDMETHODIMP RecargarIdioma() override { return S_OK; }
    STDMETHODIMP LanzarTareaComoLocalSystem2(BSTR, BSTR, ULONG, BYTE*) override { return S_OK; }

private:
    std::atomic<ULONG> refs_{1};
};

// Counted: the registration and every activation under way hold a reference.
class Factory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = riid == IID_IUnknown || riid == IID_IClassFactory ? this : nullptr;
        if (*ppv)
            AddRef();
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override { return --refs_; }
    bool Held() const { return refs_.load() > 0; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* o = new Object;
        HRESULT hr = o->QueryInterface(riid, ppv);
        o->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
    std::atomic<ULONG> refs_{0};
};

} // namespace

int main() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 4;
    ITypeLib* lib = nullptr;
    if (FAILED(LoadRegTypeLib(LIBID_GuardSvcLib, 1, 0, 0, &lib)) ||
        FAILED(lib->GetTypeInfoOfGuid(IID_IComunicacion, &g_info)))
        return 5;
    static Factory factory;
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(CLSID_Comunicacion, &factory, CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie)))
        return 8;
    ULONGLONG idle = GetTickCount64();
    for (;;) {
        Sleep(20);
        if (g_objects.load() > 0)
            idle = GetTickCount64();
        else if (GetTickCount64() - idle > 2000)
            break;
    }
    // A client may have found the class just before the revoke: its activation holds the
    // factory, and the object it made is served to its release.
    CoRevokeClassObject(cookie);
    while (factory.Held() || g_objects.load() > 0)
        Sleep(20);
    CoUninitialize();
    return 0;
}
