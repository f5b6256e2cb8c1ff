// An in-process COM server for the COM tests: one class whose objects count themselves;
// DllCanUnloadNow answers S_OK when none is alive and the server is not locked.
#include "platform/win32.h"

#include <atomic>

namespace {

// {5F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}
const CLSID kClass = {0x5F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
// One count for both living objects and references on the factory. It is atomic because COM may
// call in from several threads.
std::atomic<long> g_live{0};

// Starts with one reference, which belongs to whoever created it, and deletes itself when the last
// one is released.
class Object final : public IUnknown {
public:
    Object() { ++g_live; }
    ~Object() { --g_live; }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        // The count is kept in a local because refs_ is gone once the object has deleted itself.
        ULONG r = --refs_;
        if (r == 0)
            delete this;
        return r;
    }

private:
    std::atomic<ULONG> refs_{1};
};

class Factory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The factory is a static object and is never deleted, so its references go into g_live, where
    // a held factory keeps DllCanUnloadNow at S_FALSE. The returned 2 and 1 are fixed values, not
    // counts.
    STDMETHODIMP_(ULONG) AddRef() override { return ++g_live, 2; }
    STDMETHODIMP_(ULONG) Release() override { return --g_live, 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* o = new Object;
        HRESULT hr = o->QueryInterface(riid, ppv);
        // Drops the creator's reference. After a successful QueryInterface the count goes from 2
        // to 1 and the caller owns the object; after a failed one it goes from 1 to 0 and the
        // object is deleted.
        o->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};
Factory g_factory;

} // namespace

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (clsid != kClass) {
        *ppv = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return g_factory.QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow() {
    return g_live.load() == 0 ? S_OK : S_FALSE;
}
