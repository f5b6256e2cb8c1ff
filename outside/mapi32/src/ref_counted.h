// Reference counting and QueryInterface for the stand-in's objects: an object answers IUnknown
// and the interfaces its Accepts names, and deletes itself with its last reference.
#pragma once

#include "mapi32.h"

#include <atomic>

namespace mapi32 {

template <class Interface> class RefCounted : public Interface {
public:
    virtual ~RefCounted() = default;

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (!ppv)
            return MAPI_E_INVALID_PARAMETER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || Accepts(riid)) {
            this->AddRef();
            *ppv = static_cast<Interface*>(this);
            return S_OK;
        }
        return MAPI_E_INTERFACE_NOT_SUPPORTED;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
    STDMETHOD_(ULONG, Release)() override {
        ULONG left = --refs_;
        if (!left)
            delete this;
        return left;
    }

protected:
    virtual bool Accepts(REFIID riid) const = 0;

private:
    std::atomic<ULONG> refs_{1};
};

// GetLastError of the interfaces that have one: no extended error information here.
#define MAPI32_NO_LAST_ERROR                                                                       \
    STDMETHOD(GetLastError)(HRESULT, ULONG, MAPIERROR * *error) override {                         \
        if (error)                                                                                 \
            *error = nullptr;                                                                      \
        return S_OK;                                                                               \
    }

} // namespace mapi32
