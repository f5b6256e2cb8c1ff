// Fuzz target of what COM between processes reads from a peer, and of the text type-library
// parser. The first byte picks the form:
//   even: request frames a client sends to a local server, as [u16 length][frame bytes]... (at
//         most 16). The harness serves them, as its listener would, for a caller of this root:
//         activation, calls (the stubs of IClassFactory, IDispatch and the registered test
//         interface unmarshal their arguments, run a harmless object and marshal the outs),
//         QueryInterface and Release. An object id below 256 in a frame counts from the class
//         object's id of this input (0 the class object, 1 the first object made, ...), so
//         that inputs replay alike. Every reference the caller got is dropped at the end.
//   odd:  the rest is the text of a type library for the parser.
#include "ole/comrpc.h"
#include "helpers/com_test_iface.h"
#include "kernel/paths.h"
#include "core/root.h"
#include "ole/typelib.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace winlayer;

namespace {

constexpr uint8_t kCall = 1, kRelease = 2, kQueryInterface = 3, kActivate = 4;
constexpr size_t kMaxFrames = 16;

ITypeInfo* g_info = nullptr;

void put(BYTE* p, BYTE v) {
    if (p)
        *p = v;
}
void put(ULONG* p, ULONG v) {
    if (p)
        *p = v;
}

// The test interface with nothing behind it: every member answers at once.
class Harmless final : public ITestCom {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_ITestCom)
            return E_NOINTERFACE;
        *ppv = static_cast<ITestCom*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG r = --refs_;
        if (r == 0)
            delete this;
        return r;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        if (n)
            *n = 1;
        return n ? S_OK : E_POINTER;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (!info)
            return E_POINTER;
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
    STDMETHODIMP CambiarEstado(ULONG) override { return S_OK; }
    STDMETHODIMP RecargarConfiguracion(ULONG) override { return S_OK; }
    STDMETHODIMP CogerEstado(ULONG* estado, ULONG* pid) override {
        put(estado, 7);
        put(pid, 1);
        return S_FALSE;
    }
    STDMETHODIMP CogerEstadoProteccion(BYTE* a, BYTE* b, BYTE* c, ULONG*) override {
        put(a, 1), put(b, 2), put(c, 3);
        return S_OK;
    }
    STDMETHODIMP LanzarTareaComoLocalSystem(BSTR a, BSTR b, ULONG n, BYTE* ok) override {
        put(ok, static_cast<BYTE>(SysStringByteLen(a) + SysStringByteLen(b) + n));
        return S_OK;
    }
    STDMETHODIMP LanzarReparacionExchange(BYTE* admin) override {
        put(admin, 0);
        return S_OK;
    }
    STDMETHODIMP RecargarModulosInstalados(ULONG, BYTE) override { return S_OK; }
    STDMETHODIMP CogerEstadoAntiSpam(BYTE* a, BYTE* b) override {
        put(a, 0), put(b, 0);
        return S_OK;
    }
    STDMETHODIMP EnviarDatosSesion(LPSTR text, BYTE, ULONG) override {
        return text && std::strlen(text) > 3 ? S_OK : S_FALSE;
    }
    STDMETHODIMP RecargarIdioma() override { return S_OK; }
    STDMETHODIMP LanzarTareaComoLocalSystem2(BSTR a, BSTR, ULONG, ULONG, BYTE* ok) override {
        put(ok, static_cast<BYTE>(SysStringLen(a)));
        return S_OK;
    }
    STDMETHODIMP Eco(BSTR in, BSTR* out) override {
        if (!out)
            return E_POINTER;
        *out = in ? SysAllocStringByteLen(reinterpret_cast<const char*>(in), SysStringByteLen(in))
                  : nullptr;
        return S_OK;
    }
    STDMETHODIMP QuienLlama(BSTR* who) override {
        if (!who)
            return E_POINTER;
        *who = SysAllocString(u"fuzz");
        return S_OK;
    }

    STDMETHODIMP Describir(VARIANT v, ULONG n, VARIANT w, BSTR* text) override {
        return describe_call(v, n, w, text);
    }

private:
    std::atomic<ULONG> refs_{1};
};

class Factory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory)
            return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* o = new Harmless;
        HRESULT hr = o->QueryInterface(riid, ppv);
        o->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

struct Harness {
    std::string root;
    PeerIdentity peer;
    ITypeLib* lib = nullptr; // the test library, loaded for the whole run
};

void remove_root();

Harness& harness() {
    static Harness* h = [] {
        auto* h = new Harness;
        char tmpl[] = "/tmp/wl-comfuzz-XXXXXX";
        if (!mkdtemp(tmpl))
            std::abort();
        h->root = tmpl;
        setenv("WINLAYER_ROOT", tmpl, 1);
        if (!create_machine_root(h->root))
            std::abort();
        std::atexit(remove_root);
        if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
            std::abort();
        std::string idl;
        if (!host_path("C:\\fuzz-test.idl", idl))
            std::abort();
        std::ofstream(idl) << kTestComIdl;
        if (FAILED(LoadTypeLibEx(reinterpret_cast<LPCOLESTR>(u"C:\\fuzz-test.idl"), REGKIND_NONE,
                                 &h->lib)) ||
            FAILED(h->lib->GetTypeInfoOfGuid(IID_ITestCom, &g_info)))
            std::abort();
        static Factory factory;
        DWORD cookie = 0;
        if (FAILED(CoRegisterClassObject(CLSID_TestCom, &factory, CLSCTX_LOCAL_SERVER,
                                         REGCLS_MULTIPLEUSE, &cookie)))
            std::abort();
        // The caller is this process, as a peer of the root.
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 ||
            !peer_identity(fds[0], h->peer))
            std::abort();
        close(fds[0]);
        close(fds[1]);
        return h;
    }();
    return *h;
}

void remove_root() {
    std::error_code ec;
    std::filesystem::remove_all(harness().root, ec);
}

uint64_t load_u64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The class object exported for this input's caller; its id is where the input's ids count.
uint64_t activate_class_object(const Harness& h) {
    std::vector<uint8_t> frame(1 + 32), reply;
    frame[0] = kActivate;
    std::memcpy(frame.data() + 1, &CLSID_TestCom, 16);
    std::memcpy(frame.data() + 17, &IID_IClassFactory, 16);
    if (!serve_frame(frame, h.peer, reply) || reply.size() < 24)
        std::abort();
    return load_u64(reply.data() + 16);
}

void serve_frames(const uint8_t* data, size_t size) {
    Harness& h = harness();
    const uint64_t base = activate_class_object(h);
    std::vector<uint8_t> reply;
    for (size_t n = 0; n < kMaxFrames && size >= 2; ++n) {
        size_t length = size_t(data[0]) | size_t(data[1]) << 8;
        data += 2;
        size -= 2;
        if (length > size)
            length = size;
        std::vector<uint8_t> frame(data, data + length);
        data += length;
        size -= length;
        if (frame.size() >= 9 &&
            (frame[0] == kCall || frame[0] == kRelease || frame[0] == kQueryInterface)) {
            uint64_t oid = load_u64(frame.data() + 1);
            if (oid < 256) {
                oid += base;
                std::memcpy(frame.data() + 1, &oid, 8);
            }
        }
        if (!serve_frame(frame, h.peer, reply))
            break; // the listener would drop the connection here
    }
    drop_peer(h.peer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    if (data[0] % 2 == 0) {
        serve_frames(data + 1, size - 1);
    } else {
        TypeLibrary lib;
        std::string error;
        parse_type_library(std::string(reinterpret_cast<const char*>(data + 1), size - 1), lib,
                           error);
    }
    return 0;
}
