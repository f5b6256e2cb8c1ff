// The client's sink of _IComunicacionEvents.
#include "sink.h"

#include "client.h"

#include <atomic>

namespace guardcli {
namespace {

// The object lives by its reference count, which starts at one for the caller of CreateEventSink;
// the last Release deletes it. It offers no type information or name lookup, so a caller must
// already know the DISPID.
class EventSink final : public IDispatch {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        // The events interface is a dispinterface, so the same IDispatch pointer answers for all
        // three ids.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IComunicacionEvents) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        // The new count is kept in a local because refs_ no longer exists after the delete.
        ULONG n = --refs_;
        if (n == 0)
            delete this;
        return n;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        if (n)
            *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        // A C++ exception must not cross the COM boundary, so it becomes E_FAIL.
        try {
            if (id != 1)
                return DISP_E_MEMBERNOTFOUND;
            if (!p || p->cArgs != 1)
                return DISP_E_BADPARAMCOUNT;
            VARIANT v;
            VariantInit(&v);
            // The conversion also accepts other numeric types, so a 16-bit 2 arrives as the long
            // 2.
            if (FAILED(VariantChangeType(&v, &p->rgvarg[0], 0, VT_I4)))
                return DISP_E_TYPEMISMATCH;
            // With no client instance the event is dropped but still reported as handled.
            if (CDeskWardCliente* c = CDeskWardCliente::Instance())
                c->OnCambiarEstado(v.lVal);
            return S_OK;
        } catch (...) {
            return E_FAIL;
        }
    }

private:
    std::atomic<ULONG> refs_{1};
};

} // namespace

IDispatch* CreateEventSink() {
    return new EventSink();
}

} // namespace guardcli
