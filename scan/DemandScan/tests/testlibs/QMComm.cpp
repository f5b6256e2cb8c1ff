// The cloud library of the tests: DllGetClassObject hands out a class factory whose object
// answers the library interface and the proxy interface; each proxy slot call is recorded as
// "<slot>:<value>;" and read back with QMCommTest_Calls.
#include "platform/win32.h"

#include <string>

namespace {

// A caller passes from DllGetClassObject to the static factory, and from its CreateInstance to the
// one static object, whose method table is laid out by hand. Calls through slots 12 to 16 add to a
// global text, and references to the object move a global count. Both outlive any single client,
// so a test can read them after its client has let go.
const CLSID kClass = {0xA5DE3A6B, 0x8661, 0x4D22, {0x93, 0x05, 0xD1, 0x80, 0x29, 0xCB, 0x25, 0x2A}};
const IID kLibrary = {0x41524153, 0xC449, 0x4344, {0xBF, 0x49, 0x08, 0xEE, 0xE6, 0xDE, 0xCF, 0xE6}};
const IID kProxy = {0xB4FCF314, 0xA36D, 0x45A7, {0x8D, 0x2A, 0x1C, 0xE5, 0x61, 0xBA, 0x68, 0xB6}};

std::string g_calls;
long g_refs = 0;

std::string Narrow(BSTR b) {
    std::string out;
    // A null string gives an empty result. Copying stops at the first zero unit, and each unit is
    // cut to one char, so only ASCII text comes through unchanged.
    for (const OLECHAR* p = b; p && *p; ++p)
        out += char(*p);
    return out;
}

HRESULT STDMETHODCALLTYPE QueryInterface(void* self, REFIID riid, void** out);
ULONG STDMETHODCALLTYPE AddRef(void*) {
    return ULONG(++g_refs);
}
ULONG STDMETHODCALLTYPE Release(void*) {
    // Nothing is destroyed at zero, because the object is static. The count only shows whether
    // references and releases balance.
    return ULONG(--g_refs);
}
HRESULT STDMETHODCALLTYPE Nothing(void*) {
    return S_OK;
}
// The slot number is a template argument, since a method called through the table is not told its
// own position: Number<13> called with 5 records "13:5;".
template <int N> HRESULT STDMETHODCALLTYPE Number(void*, uint32_t v) {
    g_calls += std::to_string(N) + ":" + std::to_string(v) + ";";
    return S_OK;
}
template <int N> HRESULT STDMETHODCALLTYPE Text(void*, BSTR b) {
    g_calls += std::to_string(N) + ":" + Narrow(b) + ";";
    return S_OK;
}

// Position is the contract here: callers reach a method by its index, so the number in Text<12> or
// Number<13> must equal the entry's place counted from 0. Slots 3 to 11 succeed without recording.
void* g_vtable[17] = {
    reinterpret_cast<void*>(QueryInterface), reinterpret_cast<void*>(AddRef),
    reinterpret_cast<void*>(Release),        reinterpret_cast<void*>(Nothing),
    reinterpret_cast<void*>(Nothing),        reinterpret_cast<void*>(Nothing),
    reinterpret_cast<void*>(Nothing),        reinterpret_cast<void*>(Nothing),
    reinterpret_cast<void*>(Nothing),        reinterpret_cast<void*>(Nothing),
    reinterpret_cast<void*>(Nothing),        reinterpret_cast<void*>(Nothing),
    reinterpret_cast<void*>(Text<12>),       reinterpret_cast<void*>(Number<13>),
    reinterpret_cast<void*>(Text<14>),       reinterpret_cast<void*>(Text<15>),
    reinterpret_cast<void*>(Number<16>),
};
// COM callers read the method table pointer from the start of the object, so vtable has to stay
// the first member.
struct Object {
    void** vtable = g_vtable;
} g_object;

HRESULT STDMETHODCALLTYPE QueryInterface(void* self, REFIID riid, void** out) {
    if (IsEqualGUID(riid, kLibrary) || IsEqualGUID(riid, kProxy) ||
        IsEqualGUID(riid, IID_IUnknown)) {
        *out = self;
        // All three interfaces are answered with the same pointer and share one table. The
        // reference handed out is counted here, and the caller gives it back with Release.
        ++g_refs;
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

struct Factory : IClassFactory {
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
        *out = IsEqualGUID(riid, IID_IClassFactory) ? this : nullptr;
        return *out ? S_OK : E_NOINTERFACE;
    }
    // The factory is static and leaves g_refs alone, so the count read by the tests covers the
    // object only.
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        // The leading :: is needed: without it the name would find the factory's own
        // QueryInterface, which knows only IClassFactory.
        return ::QueryInterface(&g_object, riid, out);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
} g_factory;

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE
DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
    if (!IsEqualGUID(clsid, kClass))
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, out);
}

extern "C" __attribute__((visibility("default"))) const char* QMCommTest_Calls() {
    return g_calls.c_str();
}
extern "C" __attribute__((visibility("default"))) long QMCommTest_References() {
    return g_refs;
}
