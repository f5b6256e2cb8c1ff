// The manager service of the tests: class Comunicacion as a multiple-use local server in a
// multithreaded apartment. It records each call in C:\Records\com.log ("<call>|<values>") and
// starts the program of a LocalSystem-task request, deciphered as the service does, in its own
// identity (the test starts it as LocalSystem). DS_COMSERVER_REFUSE answers "not started".
#include "common/cipherkit_mod.h"
#include "common/registry_helpers.h"
#include "common/comunicacion.h"
#include "common/request_key.h"

#include "platform/win32.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Opens and closes the log for each line: FILE_APPEND_DATA puts the write at the end and
// OPEN_ALWAYS creates the file on first use. A failed open drops the line silently and does not
// change the answer of the call being logged.
void Record(const std::string& line) {
    HANDLE f = CreateFileA("C:\\Records\\com.log", FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                           OPEN_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return;
    std::string text = line + "\n";
    DWORD put = 0;
    WriteFile(f, text.data(), DWORD(text.size()), &put, nullptr);
    CloseHandle(f);
}

// The BSTR carries raw 8-bit text, so its length is taken in bytes, not in characters. A null BSTR
// counts as zero bytes and gives an empty string.
std::string Decode(BSTR text, bool cipher) {
    UINT bytes = text ? SysStringByteLen(text) : 0;
    // The extra byte is not touched by either decoding below, so the text is terminated even when
    // the decoded bytes hold no zero.
    std::vector<BYTE> b(bytes + 1, 0);
    if (bytes)
        std::memcpy(b.data(), text, bytes);
    if (cipher) {
        BYTE key[kRequestKeySize];
        ReadRequestKey(key);
        // On failure the marker is returned as ordinary text, so it shows up in the log in place
        // of the program or parameters.
        if (bytes && !CIPHERKIT_MOD_CifrarDescifrarMemoria(b.data(), bytes, key, sizeof key, 0))
            return "<undecipherable>";
    } else {
        BYTE x = ReadRequestScramble();
        for (UINT i = 0; i < bytes; ++i)
            b[i] ^= x;
    }
    // The conversion stops at the first zero byte, so anything after the terminator is dropped.
    return std::string(reinterpret_cast<const char*>(b.data()));
}

// Gives the product folder with a trailing backslash, or an empty string when GetProductDir leaves
// the buffer empty.
std::string Folder() {
    char dir[MAX_PATH + 1] = "";
    GetProductDir(dir, MAX_PATH);
    std::string f = dir;
    if (!f.empty() && f.back() != '\\')
        f += '\\';
    return f;
}

std::atomic<long> g_objects{0};

// Only the reload, language and two launch calls leave a log line; the remaining calls give fixed
// answers so that a client can go on. The count starts at 1, owned by whoever creates the object.
class Manager final : public IComunicacion {
public:
    Manager() { ++g_objects; }
    ~Manager() { --g_objects; }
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
        // The new count is kept in a local because refs_ no longer exists after the delete.
        ULONG n = --refs_;
        if (n == 0)
            delete this;
        return n;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP CambiarEstado(ULONG) override { return S_OK; }
    STDMETHODIMP RecargarConfiguracion(ULONG modules) override {
        Record("reload|" + std::to_string(modules));
        // Setting the variable to whatever value makes the call fail. The line is already logged
        // by then, so a test can see a failed reload too.
        return std::getenv("DS_COMSERVER_FAIL") ? E_FAIL : S_OK;
    }
    STDMETHODIMP CogerEstado(ULONG* a, ULONG* b) override {
        *a = 1, *b = 1;
        return S_OK;
    }
    STDMETHODIMP CogerEstadoProteccion(BYTE*, BYTE*, BYTE*, ULONG*) override { return S_OK; }
    STDMETHODIMP LanzarTareaComoLocalSystem(BSTR a, BSTR b, ULONG session, BYTE* ok) override {
        return Launch("cipher", true, a, b, session, ok);
    }
    STDMETHODIMP LanzarReparacionExchange(BYTE* ok) override {
        *ok = 0;
        return S_OK;
    }
    STDMETHODIMP RecargarModulosInstalados(ULONG, BYTE) override { return S_OK; }
    STDMETHODIMP CogerEstadoAntiSpam(BYTE*, BYTE*) override { return S_OK; }
    STDMETHODIMP EnviarDatosSesion(LPSTR, BYTE, ULONG) override { return S_OK; }
    STDMETHODIMP RecargarIdioma() override {
        Record("language");
        return S_OK;
    }
    STDMETHODIMP LanzarTareaComoLocalSystem2(BSTR a, BSTR b, ULONG session, BYTE* ok) override {
        return Launch("scramble", false, a, b, session, ok);
    }

private:
    // Shared by both launch calls, which differ only in the decoding and the log label. The
    // HRESULT is S_OK on each path; whether a program started is told only through ok.
    HRESULT Launch(const char* how, bool cipher, BSTR a, BSTR b, ULONG session, BYTE* ok) {
        *ok = 0;
        // The cipher library is open just for the two decodings. If it cannot be initialised, the
        // call ends before logging.
        if (cipher && !CIPHERKIT_MOD_Inicializar(Folder().c_str()))
            return S_OK;
        std::string program = Decode(a, cipher), parameters = Decode(b, cipher);
        if (cipher)
            CIPHERKIT_MOD_Finalizar();
        // The last field is the byte length of the first argument as received, before decoding.
        Record(std::string(how) + "|" + program + "|" + parameters + "|" + std::to_string(session) +
               "|" + std::to_string(SysStringByteLen(a)));
        // Tested after the log line is written, so a refused request is still on record.
        if (std::getenv("DS_COMSERVER_REFUSE"))
            return S_OK;
        // The quotes keep a program path with spaces together, since CreateProcessA gets no
        // separate application name.
        std::string line = "\"" + program + "\" " + parameters;
        // The working folder is the path up to the last backslash, without it: "C:\A\b.exe" gives
        // "C:\A".
        std::string folder = program.substr(0, program.find_last_of('\\'));
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // The child gets the server's own token and session; the requested session is only logged.
        if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                           folder.c_str(), &si, &pi)) {
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            *ok = 1;
        }
        return S_OK;
    }
    std::atomic<ULONG> refs_{1};
};

// The single instance is static and outlives all clients, so AddRef and Release return constants
// and nothing is deleted.
class Factory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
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
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* o = new Manager;
        HRESULT hr = o->QueryInterface(riid, ppv);
        // Gives up the creator's reference. After a successful query the caller holds the only
        // one; after a failed query the count reaches 0 and the object deletes itself.
        o->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

} // namespace

int main() {
    // In the multithreaded apartment calls arrive on RPC threads, so the main thread can sleep
    // without pumping messages.
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 4;
    ITypeLib* lib = nullptr;
    ITypeInfo* info = nullptr;
    if (FAILED(LoadRegTypeLib(LIBID_GuardSvcLib, 1, 0, 0, &lib)) ||
        FAILED(lib->GetTypeInfoOfGuid(IID_IComunicacion, &info)))
        return 5;
    // Must run before an interface is marshaled; otherwise COM settles on default security for the
    // process and this call fails.
    if (FAILED(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                    RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr)))
        return 7;
    static Factory factory;
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(CLSID_Comunicacion, &factory, CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie)))
        return 8;
    // Written only after the class is registered, so a test that sees this line can already
    // activate the object.
    Record("ready");
    Sleep(120000);
    // New activations are stopped before COM is closed down.
    CoRevokeClassObject(cookie);
    info->Release();
    lib->Release();
    CoUninitialize();
    return 0;
}
