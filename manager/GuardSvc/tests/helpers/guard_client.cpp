// A COM client of the service in its own process. guard_client <output file> <command> [args]:
// makes one call (or, for "advise", holds a sink for a while) and writes one result line per
// answer to the output file:
//   state | prot | spam | lang | repair | session <name> <admin> <session>
//   reload <mask> | modules <mask> <restart> | change <state>
//   launch <1|2> <program> <parameters> <session>   (1 enciphered, 2 scrambled)
//   advise <ms>     prints "ready", then "event <n>" per OnCambiarEstado
//   twice <ms>      two queries on one object, <ms> apart ("first", "second")
//   bench <n>       "bench <ns of CogerEstado> <ns of a bare call>", means of n each
//   post <window hex> <message>   posts the message to a window (no COM call): "posted"
#include "common/comunicacion.h"
#include "common/request_key.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

FILE* g_out = nullptr;

void Out(const std::string& s) {
    std::fprintf(g_out, "%s\n", s.c_str());
    std::fflush(g_out);
}

std::string Hex(HRESULT hr) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
    return b;
}

class Sink final : public IDispatch {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IComunicacionEvents) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        long v = p && p->cArgs == 1 ? p->rgvarg[0].lVal : -1;
        Out("event " + std::to_string(id) + " " + std::to_string(v));
        return S_OK;
    }
};

// The request bytes of a launch, as the service's clients build them.
BSTR Encode(const std::string& text, bool cipher) {
    if (!cipher) {
        std::string b = text;
        BYTE x = ReadRequestScramble();
        for (char& c : b)
            c = static_cast<char>(c ^ x);
        return SysAllocStringByteLen(b.data(), static_cast<UINT>(b.size()));
    }
    char dir[MAX_PATH] = {};
    DWORD size = sizeof dir;
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\Qimra Shield Basic", 0,
                      KEY_QUERY_VALUE, &k) == ERROR_SUCCESS) {
        RegQueryValueExA(k, "Dir", nullptr, nullptr, reinterpret_cast<BYTE*>(dir), &size);
        RegCloseKey(k);
    }
    HMODULE lib = LoadLibraryA((std::string(dir) + "CipherKit.dll").c_str());
    auto need = reinterpret_cast<DWORD (*)(DWORD)>(GetProcAddress(lib, "TamagnoNecesarioBuffer"));
    auto run = reinterpret_cast<BOOL (*)(BYTE*, DWORD, const BYTE*, DWORD, int)>(
        GetProcAddress(lib, "CifrarDescifrarMemoria"));
    if (!need || !run)
        return nullptr;
    DWORD n = need(static_cast<DWORD>(text.size() + 1));
    std::vector<BYTE> b(n, 0);
    std::memcpy(b.data(), text.c_str(), text.size());
    BYTE key[kRequestKeySize];
    ReadRequestKey(key);
    run(b.data(), n, key, sizeof key, 1);
    return SysAllocStringByteLen(reinterpret_cast<const char*>(b.data()), n);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    g_out = std::fopen(argv[1], "a");
    if (!g_out)
        return 3;
    std::string cmd = argv[2];
    if (cmd == "post") {
        auto* window = reinterpret_cast<HWND>(
            static_cast<uintptr_t>(std::strtoull(argc > 3 ? argv[3] : "0", nullptr, 16)));
        UINT message = static_cast<UINT>(std::strtoul(argc > 4 ? argv[4] : "0", nullptr, 0));
        Out(PostMessageA(window, message, 0, 0) ? "posted"
                                                : "failed " + std::to_string(GetLastError()));
        std::fclose(g_out);
        return 0;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IComunicacion* c = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_Comunicacion, nullptr, CLSCTX_LOCAL_SERVER,
                                  IID_IComunicacion, reinterpret_cast<void**>(&c));
    if (FAILED(hr)) {
        Out("create " + Hex(hr));
        return 4;
    }
    auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
    auto num = [&](int i) { return static_cast<ULONG>(std::strtoul(arg(i).c_str(), nullptr, 0)); };
    if (cmd == "state") {
        ULONG e = 99, l = 99;
        hr = c->CogerEstado(&e, &l);
        Out(Hex(hr) + " " + std::to_string(e) + " " + std::to_string(l));
    } else if (cmd == "prot") {
        BYTE a = 99, b = 99, r = 99;
        ULONG n = 99;
        hr = c->CogerEstadoProteccion(&a, &b, &r, &n);
        Out(Hex(hr) + " " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(r) +
            " " + std::to_string(n));
    } else if (cmd == "spam") {
        BYTE a = 99, b = 99;
        hr = c->CogerEstadoAntiSpam(&a, &b);
        Out(Hex(hr) + " " + std::to_string(a) + " " + std::to_string(b));
    } else if (cmd == "lang") {
        Out(Hex(c->RecargarIdioma()));
    } else if (cmd == "repair") {
        BYTE ok = 99;
        hr = c->LanzarReparacionExchange(&ok);
        Out(Hex(hr) + " " + std::to_string(ok));
    } else if (cmd == "session") {
        std::string name = arg(3);
        Out(Hex(c->EnviarDatosSesion(name.data(), static_cast<BYTE>(num(4)), num(5))));
    } else if (cmd == "reload") {
        Out(Hex(c->RecargarConfiguracion(num(3))));
    } else if (cmd == "modules") {
        Out(Hex(c->RecargarModulosInstalados(num(3), static_cast<BYTE>(num(4)))));
    } else if (cmd == "change") {
        Out(Hex(c->CambiarEstado(num(3))));
    } else if (cmd == "launch") {
        bool cipher = arg(3) == "1";
        BSTR a = Encode(arg(4), cipher), b = Encode(arg(5), cipher);
        BYTE ok = 99;
        hr = cipher ? c->LanzarTareaComoLocalSystem(a, b, num(6), &ok)
                    : c->LanzarTareaComoLocalSystem2(a, b, num(6), &ok);
        Out(Hex(hr) + " " + std::to_string(ok));
        SysFreeString(a);
        SysFreeString(b);
    } else if (cmd == "twice") {
        // Two queries on one object, <ms> apart.
        BYTE a = 0, b = 0;
        Out("first " + Hex(c->CogerEstadoAntiSpam(&a, &b)));
        Sleep(num(3));
        Out("second " + Hex(c->CogerEstadoAntiSpam(&a, &b)));
    } else if (cmd == "bench") {
        // Mean nanoseconds of a state query and of a bare call of the transport (an IDispatch
        // slot the server answers without work), alternating in one run.
        ULONG n = num(3) ? num(3) : 1000, e = 0, l = 0;
        UINT count = 0;
        ULONGLONG coger = 0, bare = 0;
        LARGE_INTEGER f, a, b;
        QueryPerformanceFrequency(&f);
        for (ULONG i = 0; i < n; ++i) {
            QueryPerformanceCounter(&a);
            c->CogerEstado(&e, &l);
            QueryPerformanceCounter(&b);
            coger += static_cast<ULONGLONG>(b.QuadPart - a.QuadPart);
            QueryPerformanceCounter(&a);
            c->GetTypeInfoCount(&count);
            QueryPerformanceCounter(&b);
            bare += static_cast<ULONGLONG>(b.QuadPart - a.QuadPart);
        }
        double scale = 1e9 / static_cast<double>(f.QuadPart) / n;
        Out("bench " + std::to_string(static_cast<unsigned long long>(coger * scale)) + " " +
            std::to_string(static_cast<unsigned long long>(bare * scale)));
    } else if (cmd == "advise") {
        IConnectionPointContainer* cpc = nullptr;
        IConnectionPoint* cp = nullptr;
        static Sink sink;
        DWORD cookie = 0;
        if (SUCCEEDED(
                c->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc))) &&
            SUCCEEDED(cpc->FindConnectionPoint(DIID__IComunicacionEvents, &cp)) &&
            SUCCEEDED(cp->Advise(&sink, &cookie)))
            Out("ready");
        else
            Out("advise failed");
        Sleep(num(3));
        if (cp) {
            cp->Unadvise(cookie);
            cp->Release();
        }
        if (cpc)
            cpc->Release();
    }
    c->Release();
    CoUninitialize();
    std::fclose(g_out);
    return 0;
}
