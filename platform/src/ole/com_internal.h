// Shared state of the COM families (com.cpp, comrpc.cpp, comsec.cpp, typelib.cpp).
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <new>
#include <string>

namespace winlayer {

// The calling thread's apartment: 0 when it has not joined one, else COINIT_APARTMENTTHREADED
// + 1 or COINIT_MULTITHREADED + 1.
DWORD com_thread_model();
// True when COM may be used on the calling thread: it joined an apartment, or the process has
// a multi-threaded one (the implicit MTA).
bool com_usable();
// Thread id of the calling thread's single-threaded apartment, 0 for the MTA.
DWORD com_apartment_tid();

// Class objects registered by this process (comrpc.cpp): S_OK with *ppv, or
// REGDB_E_CLASSNOTREG when this process serves no such class.
HRESULT registered_class_object(REFCLSID clsid, REFIID riid, void** ppv);
// The layer's own in-process classes (the registrar); REGDB_E_CLASSNOTREG for others.
HRESULT builtin_class_object(REFCLSID clsid, REFIID riid, void** ppv);
// The firewall classes (netfw.cpp); REGDB_E_CLASSNOTREG for others.
HRESULT firewall_class_object(REFCLSID clsid, REFIID riid, void** ppv);
// A class object of a local server of the root, started on demand (comrpc.cpp).
HRESULT local_server_class_object(REFCLSID clsid, REFIID riid, void** ppv);

// "{XXXXXXXX-...}" of a GUID.
std::string guid_text(const GUID& g);
// Reads the default (or named) string value of HKCR\<path>; false when missing.
bool classes_value(const std::string& path, const char* name, std::string& out);

// True when the host file is a module (ELF or PE) rather than text.
bool is_module_file(const std::string& host_path);
// The bytes of resource `type`/`name` (ordinal or text, as FindResourceW takes them) of the
// module at `windows_path`, read from its file without loading it (com_resource.cpp). S_OK, or
// the Win32 failure as an HRESULT: 126 no file, 1812-1814 no such resource.
HRESULT module_resource_bytes(const std::string& windows_path, LPCWSTR type, LPCWSTR name,
                              std::string& out);

// The WINLAYER_TEST_TIMES entry `key` (ms) when it is below `def`, else `def`.
DWORD test_time(const char* key, DWORD def);

// The IUnknown part of a COM object of one interface `I` (besides IUnknown): QueryInterface
// for the two, a thread-safe reference count starting at 1, and deletion at the last Release.
template <class I, const IID& Iid> class SingleInterfaceObject : public I {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == Iid) {
            *ppv = static_cast<I*>(this);
            this->AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG r = --refs_;
        if (r == 0)
            delete this;
        return r;
    }

protected:
    virtual ~SingleInterfaceObject() = default;

private:
    std::atomic<ULONG> refs_{1};
};

// The class object of a built-in class `T` (a COM object whose reference count starts at 1): a
// static object that is never freed, making instances without aggregation.
template <class T> class BuiltinClassFactory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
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
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* obj = new (std::nothrow) T;
        if (!obj)
            return E_OUTOFMEMORY;
        HRESULT hr = obj->QueryInterface(riid, ppv);
        obj->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

} // namespace winlayer
