// Client of the COM process tests: creates the test object (the layer starts the server),
// advises a sink and holds both until it is killed. Prints "ready <server pid>" and then
// "event <dispid> <value>" for every event. Argument: sta (events arrive inside its
// GetMessage loop) or mta.
#include "com_test_iface.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

class Sink final : public IDispatch {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID_ITestComEvents) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    // Only counts and never deletes, because the one sink is a static in main and outlives every
    // reference a server holds.
    STDMETHODIMP_(ULONG) Release() override { return --refs_; }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* p, VARIANT*,
                        EXCEPINFO*, UINT*) override {
        // Only a call with exactly one VT_I4 argument yields its value; anything else prints -1.
        long v = p && p->cArgs == 1 && p->rgvarg[0].vt == VT_I4 ? p->rgvarg[0].lVal : -1;
        // After dispid and value come the locale, the call flags and 1 or 0 for whether the call
        // arrived on main's thread. CambiarEstado(7) on the server gives "event 1 7 1024 ..."
        // here.
        std::printf("event %ld %ld %lu %u %lu\n", static_cast<long>(id), v,
                    static_cast<unsigned long>(lcid), flags,
                    static_cast<unsigned long>(GetCurrentThreadId() == main_tid));
        // The process ends by being killed, so a line left in the stdio buffer would be lost.
        std::fflush(stdout);
        return S_OK;
    }
    DWORD main_tid = 0;

private:
    std::atomic<ULONG> refs_{1};
};

} // namespace

int main(int argc, char** argv) {
    bool sta = argc > 1 && std::string(argv[1]) == "sta";
    if (FAILED(CoInitializeEx(nullptr, sta ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED)))
        return 2;
    ITestCom* obj = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_TestCom, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestCom,
                                  reinterpret_cast<void**>(&obj));
    if (FAILED(hr)) {
        std::printf("create %08lx\n", static_cast<unsigned long>(hr));
        return 3;
    }
    IConnectionPointContainer* cpc = nullptr;
    IConnectionPoint* cp = nullptr;
    static Sink sink;
    // Set before Advise, since an event may arrive as soon as the sink is known to the server.
    sink.main_tid = GetCurrentThreadId();
    DWORD cookie = 0;
    if (FAILED(
            obj->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc))) ||
        FAILED(cpc->FindConnectionPoint(DIID_ITestComEvents, &cp)) ||
        FAILED(hr = cp->Advise(&sink, &cookie))) {
        std::printf("advise %08lx\n", static_cast<unsigned long>(hr));
        return 4;
    }
    ULONG estado = 0, pid = 0;
    obj->CogerEstado(&estado, &pid);
    // Printed only after Advise succeeded, so whoever reads this line can fire events and expect
    // them here.
    std::printf("ready %lu\n", static_cast<unsigned long>(pid));
    std::fflush(stdout);
    if (sta) {
        MSG m;
        // Calls into a single-threaded apartment are delivered through its message queue; without
        // this loop no event would reach the sink.
        while (GetMessageA(&m, nullptr, 0, 0) > 0)
            DispatchMessageA(&m);
    } else {
        // In the multithreaded apartment calls come in on other threads, so this one only keeps
        // the process alive.
        for (;;)
            Sleep(1000);
    }
    return 0;
}
