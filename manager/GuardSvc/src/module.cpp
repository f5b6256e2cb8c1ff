// The service host.
#include "module.h"

#include "comobject.h"
#include "service_mgmt.h"

#include "common/os_info.h"
#include "common/registry_helpers.h"
#include "common/comunicacion.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace guardsvc {
namespace {

// Hosts a COM class in a process that runs either as a Windows service or as a plain local server,
// and does its own registration. WinMain reads the switches; unless one ends the run, Start picks
// the mode from the AppID's LocalService value. Run then registers the class object, creates the
// product's controller and pumps messages until WM_QUIT, which the stop handler or the idle thread
// posts. The On... methods pass requests on to the controller, and sessionsMu_ guards the table of
// logged-on users.
constexpr const char kProductKey[] = "SOFTWARE\\Qimra Software\\Qimra Shield Basic";
CGuardSvcModule* g_instance = nullptr;

// Widens character by character with no code page conversion, so the text comes out the same only
// for ASCII.
std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

std::string ProgramPath() {
    char path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // On truncation GetModuleFileNameA returns the full buffer size. With 260 bytes, a result of
    // 259 is accepted and 260 gives an empty string, the same as a failed call.
    return n && n < sizeof path ? std::string(path, n) : std::string();
}

// Registry scripts of the AppID (200) and of the class (201).
std::string Script200() {
    return "HKCR { NoRemove AppID { '%APPID%' = s 'GuardSvc' 'GuardSvc.EXE' { val AppID = s "
           "'%APPID%' } } }";
}
std::string Script201() {
    // ForceRemove clears an existing class key before it is written again, while NoRemove keeps
    // the shared CLSID parent when the script is unregistered. RunScript supplies %MODULE% and
    // %APPID%.
    return "HKCR { GuardSvc.Comunicacion.1 = s 'Comunicacion Class' { CLSID = s "
           "'{1D13E84F-91EE-45C7-9656-A05E3417B4D5}' } GuardSvc.Comunicacion = s 'Comunicacion "
           "Class' { CLSID = s '{1D13E84F-91EE-45C7-9656-A05E3417B4D5}' CurVer = s "
           "'GuardSvc.Comunicacion.1' } NoRemove CLSID { ForceRemove "
           "{1D13E84F-91EE-45C7-9656-A05E3417B4D5} = s 'Comunicacion Class' { ProgID = s "
           "'GuardSvc.Comunicacion.1' VersionIndependentProgID = s 'GuardSvc.Comunicacion' "
           "Programmable LocalServer32 = s '%MODULE%' val AppID = s '%APPID%' TypeLib = s "
           "'{D76788C8-21A8-4F3C-91D8-E0FF91316F07}' } } }";
}

// The calling thread must have COM initialised, because the registrar is itself a COM object. The
// replacements have to be added before the script is handed over, as they are filled in while it
// is parsed.
HRESULT RunScript(const std::string& script, bool reg) {
    IRegistrar* r = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_Registrar, nullptr, CLSCTX_INPROC_SERVER, IID_IRegistrar,
                                  reinterpret_cast<void**>(&r));
    if (FAILED(hr))
        return hr;
    r->AddReplacement(u"APPID", Wide(kGuardSvcAppId).c_str());
    r->AddReplacement(u"MODULE", Wide(ProgramPath()).c_str());
    std::u16string text = Wide(script);
    hr = reg ? r->StringRegister(text.c_str()) : r->StringUnregister(text.c_str());
    r->Release();
    return hr;
}

HRESULT RegisterTypeLibrary(bool reg) {
    if (!reg)
        return UnRegisterTypeLib(LIBID_GuardSvcLib, 1, 0, 0, SYS_WIN64);
    std::string path = ProgramPath();
    // Keeps everything up to and including the last backslash: "C:\App\GuardSvc.exe" gives
    // "C:\App\" plus the library's file name. Without a backslash, npos + 1 wraps to 0 and only
    // the file name is left.
    path = path.substr(0, path.find_last_of('\\') + 1) + kGuardSvcTypeLibFile;
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadTypeLibEx(Wide(path).c_str(), REGKIND_REGISTER, &lib);
    if (lib)
        lib->Release();
    return hr;
}

// The token's first word after "-" or "/", compared without case up to a blank.
bool TokenIs(const char* at, const char* word) {
    size_t n = std::strlen(word);
    // The character at[n] is read only after n characters have matched, so the read stays within
    // the string. "Service" matches "service -x" but not "Services".
    return strncasecmp(at, word, n) == 0 && (at[n] == '\0' || at[n] == ' ' || at[n] == '\t');
}

} // namespace

CGuardSvcModule::CGuardSvcModule() {
    // The service thunks are static functions with no object of their own; they reach the module
    // through this pointer.
    g_instance = this;
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = SERVICE_STOPPED;
}

CGuardSvcModule::~CGuardSvcModule() {
    std::lock_guard<std::mutex> g(sessionsMu_);
    sessions_.clear();
    g_instance = nullptr;
}

CGuardSvcModule* CGuardSvcModule::Instance() {
    return g_instance;
}

void CGuardSvcModule::Lock() {
    ++locks_;
    lastActivity_ = GetTickCount64();
}
// The time stamp restarts the idle period, so the local server's five seconds count from the last
// release and not from its start.
void CGuardSvcModule::Unlock() {
    --locks_;
    lastActivity_ = GetTickCount64();
}

int CGuardSvcModule::WinMain(const char* commandLine) {
    status_.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    if (GetOSCode() >= 64)
        status_.dwControlsAccepted |= SERVICE_ACCEPT_SESSIONCHANGE;
    status_.dwWaitHint = 30000;
    HRESULT hr = S_OK;
    if (ParseCommandLine(commandLine ? commandLine : "", &hr))
        Start();
    return 0;
}

bool CGuardSvcModule::ParseCommandLine(const char* line, HRESULT* result) {
    *result = S_OK;
    // Each "-" or "/" is tried as the start of a switch, and the first known one decides. Unknown
    // switches are passed over, so the "-Embedding" that COM adds when it launches a local server
    // ends in true and a normal start.
    for (const char* p = line; *p; ++p) {
        if (*p != '-' && *p != '/')
            continue;
        const char* t = p + 1;
        if (TokenIs(t, "UnregServer")) {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            *result = UnregisterServer();
            CoUninitialize();
            return false;
        }
        // Both switches register the server; "Service" also installs the service and writes
        // LocalService, which makes later starts run as a service.
        if (TokenIs(t, "RegServer") || TokenIs(t, "Service")) {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            *result = RegisterServer(TokenIs(t, "Service"));
            CoUninitialize();
            return false;
        }
        if (TokenIs(t, "Repair")) {
            // Only leaves a flag in the registry; no registration is done in this run.
            RegWriteDwordHKLM(kProductKey, "FixCOM", 1);
            return false;
        }
    }
    return true;
}

HRESULT CGuardSvcModule::RegisterServer(bool service) {
    HRESULT hr = RunScript(Script200(), true);
    if (FAILED(hr))
        return hr;
    std::string key = std::string("AppID\\") + kGuardSvcAppId;
    HKEY k;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                        nullptr) == ERROR_SUCCESS) {
        // Deleted first in either case, so that registering as a plain server also turns an
        // earlier service registration back. Start looks for this value to choose the mode.
        RegDeleteValueA(k, "LocalService");
        if (service)
            RegSetValueExA(k, "LocalService", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(name_.c_str()),
                           static_cast<DWORD>(name_.size() + 1));
        RegCloseKey(k);
    }
    // The service comes before the class script, so a failed installation returns before the class
    // and the type library are registered.
    if (service && !Install())
        return E_FAIL;
    hr = RunScript(Script201(), true);
    if (FAILED(hr))
        return hr;
    return RegisterTypeLibrary(true);
}

HRESULT CGuardSvcModule::UnregisterServer() {
    // The results of these two steps are ignored, so a registration that is only partly there can
    // still be removed. The AppID script runs last because LocalService is deleted from its key
    // first.
    RunScript(Script201(), false);
    RegisterTypeLibrary(false);
    // During a repair the service stays installed, since it is the one running this code and
    // Uninstall would ask it to stop.
    if (!repairing_ && !Uninstall())
        return E_FAIL;
    std::string key = std::string("AppID\\") + kGuardSvcAppId;
    HKEY k;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_SET_VALUE, &k) == ERROR_SUCCESS) {
        RegDeleteValueA(k, "LocalService");
        RegCloseKey(k);
    }
    return RunScript(Script200(), false);
}

bool CGuardSvcModule::Install() {
    std::string path = ProgramPath();
    if (path.empty() || path.size() >= MAX_PATH)
        return false;
    // The quotes keep a path with spaces together as one program name when the service is started.
    std::string quoted = "\"" + path + "\"";
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm)
        return false;
    DWORD type = GetOSCode() < 256 ? SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS
                                   : SERVICE_WIN32_OWN_PROCESS;
    // The dependency list must end with two null characters: the written one and the one the
    // literal adds itself.
    static const char kDeps[] = "RPCSS\0";
    SC_HANDLE s = CreateServiceA(scm, name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS, type,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, quoted.c_str(), nullptr,
                                 nullptr, kDeps, nullptr, nullptr);
    bool ok = s != nullptr;
    // A service that is already installed is reconfigured instead of counted as a failure.
    // Registering again is therefore possible, and a repair depends on it because it leaves the
    // service in place.
    if (!s && GetLastError() == ERROR_SERVICE_EXISTS) {
        s = OpenServiceA(scm, name_.c_str(), SERVICE_ALL_ACCESS);
        ok = s &&
             ChangeServiceConfigA(s, type, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, quoted.c_str(),
                                  nullptr, nullptr, kDeps, nullptr, nullptr, name_.c_str());
    }
    if (s)
        CloseServiceHandle(s);
    CloseServiceHandle(scm);
    return ok;
}

bool CGuardSvcModule::Uninstall() {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm)
        return false;
    SC_HANDLE s = OpenServiceA(scm, name_.c_str(), SERVICE_STOP | DELETE | SERVICE_QUERY_STATUS);
    if (!s) {
        // A service that does not exist counts as removed. The error is read before
        // CloseServiceHandle, which could overwrite it.
        bool absent = GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
        CloseServiceHandle(scm);
        return absent;
    }
    SERVICE_STATUS st{};
    // The result is ignored, as a service that is not running refuses the stop and can still be
    // deleted.
    ControlService(s, SERVICE_CONTROL_STOP, &st);
    bool ok = DeleteService(s) || GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
    return ok;
}

void CGuardSvcModule::Start() {
    std::string key = std::string("AppID\\") + kGuardSvcAppId;
    HKEY k;
    LONG r = RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k);
    if (r != ERROR_SUCCESS) {
        status_.dwWin32ExitCode = static_cast<DWORD>(r);
        return;
    }
    char value[260] = {};
    DWORD size = sizeof value - 1;
    // Only the presence of the value matters; its text is not compared with the service name. A
    // text that does not fit in the 259 bytes makes the query fail and counts as absent.
    service_ = RegQueryValueExA(k, "LocalService", nullptr, nullptr, reinterpret_cast<BYTE*>(value),
                                &size) == ERROR_SUCCESS;
    RegCloseKey(k);
    if (service_) {
        SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(name_.c_str()), ServiceMainThunk},
                                        {nullptr, nullptr}};
        // This call blocks until the service has stopped. ServiceMain runs on another thread,
        // while the control handler runs on this one.
        if (!StartServiceCtrlDispatcherA(table))
            status_.dwWin32ExitCode = GetLastError();
    } else {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        status_.dwWin32ExitCode = static_cast<DWORD>(Run());
        CoUninitialize();
    }
}

void WINAPI CGuardSvcModule::ServiceMainThunk(DWORD, LPSTR*) {
    g_instance->ServiceMain();
}

DWORD WINAPI CGuardSvcModule::HandlerThunk(DWORD control, DWORD type, LPVOID data, LPVOID) {
    return g_instance->HandlerEx(control, type, data);
}

// Called from the service thread, the control handler and the stop ticker, hence the lock. The
// check point grows with each pending report, which shows the service manager progress, and goes
// back to 0 in other states. As a plain server there is no status handle and nothing is sent.
void CGuardSvcModule::SetState(DWORD state, DWORD waitHint) {
    std::lock_guard<std::mutex> g(statusMu_);
    status_.dwCurrentState = state;
    status_.dwWaitHint = waitHint;
    if (state == SERVICE_STOP_PENDING || state == SERVICE_START_PENDING)
        ++status_.dwCheckPoint;
    else
        status_.dwCheckPoint = 0;
    if (statusHandle_)
        SetServiceStatus(statusHandle_, &status_);
}

void CGuardSvcModule::ServiceMain() {
    status_.dwCurrentState = SERVICE_START_PENDING;
    statusHandle_ = RegisterServiceCtrlHandlerExA(name_.c_str(), HandlerThunk, nullptr);
    if (!statusHandle_) {
        LogEvent("Handler not installed");
        return;
    }
    status_.dwWin32ExitCode = 0;
    status_.dwCheckPoint = 0;
    SetState(SERVICE_START_PENDING, 30000);
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        return;
    HRESULT hr = Run();
    // The exit code is stored before SERVICE_STOPPED is reported, and COM is closed before it too,
    // because the process may end soon after that report.
    status_.dwWin32ExitCode = static_cast<DWORD>(hr);
    CoUninitialize();
    SetState(SERVICE_STOPPED);
}

HRESULT CGuardSvcModule::Run() {
    HRESULT hr = PreMessageLoop();
    if (hr == S_OK) {
        // The service reports itself as running only once the class object is registered and the
        // controller has initialised.
        if (service_)
            SetState(SERVICE_RUNNING);
        MSG msg;
        // GetMessageA returns 0 for WM_QUIT and -1 for an error; "> 0" ends the loop on both.
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    } else if (FAILED(hr) || hr == static_cast<HRESULT>(-1)) {
        if (classCookie_)
            CoRevokeClassObject(classCookie_);
        classCookie_ = 0;
        return hr;
    }
    // After a normal run the result of the revocation becomes the return value, and so the exit
    // code.
    if (classCookie_)
        hr = CoRevokeClassObject(classCookie_);
    classCookie_ = 0;
    ReleaseComunicacionTypeInfo();
    return hr;
}

void CGuardSvcModule::InitializeSecurity() {
    // Callers: SYSTEM, Administrators and interactive users; network logons denied; packet
    // integrity at least. Each method also checks its caller's token.
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Entries are checked in order, so the denial for network logons must stand before the grants;
    // an administrator coming over the network would otherwise be let in by the BA entry.
    // CoInitializeSecurity needs the owner and group to be set.
    ConvertStringSecurityDescriptorToSecurityDescriptorA(
        "O:SYG:SYD:(D;;0x1;;;NU)(A;;0x1;;;SY)(A;;0x1;;;BA)(A;;0x1;;;IU)", 1, &sd, nullptr);
    HRESULT hr = CoInitializeSecurity(sd, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_INTEGRITY,
                                      RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
    if (sd)
        LocalFree(sd);
    if (FAILED(hr)) {
        char text[64];
        std::snprintf(text, sizeof text, "Fail initializing security 0x%08X",
                      static_cast<unsigned>(hr));
        LogEvent(text);
        Sleep(500);
    }
}

HRESULT CGuardSvcModule::PreMessageLoop() {
    // Stored first, because the idle thread and OnStop post WM_QUIT to this thread, the one that
    // runs the message loop.
    mainThread_ = GetCurrentThreadId();
    if (service_)
        InitializeSecurity();
    // Loaded before the class object is registered, since clients may connect from then on.
    LoadComunicacionTypeInfo();
    HRESULT hr = CoRegisterClassObject(CLSID_Comunicacion, ComunicacionFactory(),
                                       CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &classCookie_);
    if (FAILED(hr))
        return hr;
    if (!service_) {
        // A plain local server ends 5 s after its last object and lock went.
        lastActivity_ = GetTickCount64();
        CreateThread(
            nullptr, 0,
            [](LPVOID self) -> DWORD {
                auto* m = static_cast<CGuardSvcModule*>(self);
                // Polls every 250 ms. If the last unlock was at tick 10000 and the count stays at
                // 0, the first poll at or after 15000 posts WM_QUIT; a new lock in between keeps
                // the server alive.
                for (;;) {
                    Sleep(250);
                    if (m->locks_.load() <= 0 &&
                        GetTickCount64() - m->lastActivity_.load() >= 5000) {
                        PostThreadMessageA(m->mainThread_, WM_QUIT, 0, 0);
                        return 0;
                    }
                }
            },
            this, 0, nullptr);
    }
    // The -1 sends Run into its failure branch, which revokes the class object registered above.
    return InicializarAntivirus() ? S_OK : static_cast<HRESULT>(-1);
}

bool CGuardSvcModule::InicializarAntivirus() {
    productCode_ = GetProductId();
    std::unique_ptr<CAntivirus> c = CrearControlador(productCode_, this);
    if (!c)
        return false;
    // Initialised before it is stored, so that the On... methods find no controller until this is
    // done. It is stored even when initialisation fails, and the failure is reported through the
    // return value.
    bool ok = c->Inicializar();
    {
        std::lock_guard<std::mutex> g(controllerMu_);
        controller_ = std::move(c);
    }
    if (!ok)
        MessageBoxServicio("Error initializing Service");
    return ok;
}

bool CGuardSvcModule::Dispatchable() const {
    // Requests are passed on only for product codes 1, 6 and 8. With another code a controller may
    // exist, but the On... methods return 1 and OnStop does not take it out.
    return controller_ && (productCode_ == 1 || productCode_ == 6 || productCode_ == 8);
}

DWORD CGuardSvcModule::HandlerEx(DWORD control, DWORD type, LPVOID data) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
        OnStop(false);
        return 0;
    case SERVICE_CONTROL_SHUTDOWN:
        OnStop(true);
        return 0;
    case SERVICE_CONTROL_SESSIONCHANGE:
        // The structure holds two DWORDs, 8 bytes in all; a notification of another size is
        // ignored.
        if (data && static_cast<WTSSESSION_NOTIFICATION*>(data)->cbSize == 8)
            OnSessionChange(type, static_cast<WTSSESSION_NOTIFICATION*>(data)->dwSessionId);
        return 0;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
        return 0;
    default:
        LogEvent("Bad service request");
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void CGuardSvcModule::OnStop(bool shutdown) {
    DWORD hint = shutdown ? 5000 : 20000;
    SetState(SERVICE_STOP_PENDING, hint);
    std::unique_ptr<CAntivirus> c;
    {
        std::lock_guard<std::mutex> g(controllerMu_);
        // Taking the controller out under the lock makes Dispatchable false for later requests,
        // and the slow shutdown then runs without holding the lock.
        if (Dispatchable())
            c = std::move(controller_);
    }
    if (c) {
        if (shutdown)
            c->OperacionesAntesDeReinicio();
        else
            c->OperacionesAntesDeParar();
        // The check point advances while the controller winds down.
        std::atomic<bool> done{false};
        struct Ticker {
            CGuardSvcModule* m;
            std::atomic<bool>* done;
            DWORD hint;
        } ticker{this, &done, hint};
        HANDLE t = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* k = static_cast<Ticker*>(p);
                // The flag is read again after the sleep, so no further pending report is sent
                // once the controller is gone. With a hint of 20000 ms, a report every 500 ms
                // comes well within the promised time.
                while (!k->done->load()) {
                    Sleep(500);
                    if (!k->done->load())
                        k->m->SetState(SERVICE_STOP_PENDING, k->hint);
                }
                return 0;
            },
            &ticker, 0, nullptr);
        // Destroying the controller is part of the wind-down and may take long, which is why the
        // ticker runs around it.
        c.reset();
        done = true;
        if (t) {
            // The ticker and the flag live on this stack frame, so the thread must have ended
            // before the function returns.
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
        }
    }
    SetState(SERVICE_STOP_PENDING, hint);
    // Ends the message loop in Run; ServiceMain then reports SERVICE_STOPPED.
    PostThreadMessageA(mainThread_, WM_QUIT, 0, 0);
}

void CGuardSvcModule::OnSessionChange(DWORD eventType, DWORD session) {
    CAntivirus* c = nullptr;
    {
        std::lock_guard<std::mutex> g(controllerMu_);
        c = controller_.get();
    }
    if (!c)
        return;
    SessionData data;
    switch (eventType) {
    case WTS_CONSOLE_CONNECT:
    case WTS_REMOTE_CONNECT:
        // A connect is passed on only for a session whose user was sent earlier through
        // OnEnviarDatosSesion; the event itself carries just the session number.
        if (LookupSession(session, &data))
            c->NotificarSesionAIManager(true, data.esAdministrador, data.nombreUsuario, session);
        break;
    case WTS_SESSION_LOGOFF:
        c->NotificarSesionAIManager(false, 0, nullptr, session);
        {
            std::lock_guard<std::mutex> g(sessionsMu_);
            // Windows can use a session number again, so the entry goes at logoff and a later user
            // does not inherit the name and administrator flag.
            sessions_.erase(session);
        }
        break;
    case WTS_SESSION_LOGON:
        c->OnSessionChange();
        break;
    default:
        break;
    }
}

bool CGuardSvcModule::LookupSession(DWORD session, SessionData* out) {
    std::lock_guard<std::mutex> g(sessionsMu_);
    auto it = sessions_.find(session);
    // An unknown session leaves *out unchanged. A found one is copied under the lock, so the
    // caller holds no reference into the map.
    if (it == sessions_.end())
        return false;
    *out = it->second;
    return true;
}

int CGuardSvcModule::OnEnviarDatosSesion(const char* usuario, BYTE esAdministrador, DWORD sesion) {
    SessionData data;
    data.esAdministrador = esAdministrador;
    // A null user becomes an empty name, and a name longer than the field is cut but still
    // terminated.
    std::snprintf(data.nombreUsuario, sizeof data.nombreUsuario, "%s", usuario ? usuario : "");
    {
        std::lock_guard<std::mutex> g(sessionsMu_);
        // Stored before the controller is checked, so data that arrives while requests cannot be
        // passed on is still there for a later connect event.
        sessions_.emplace(sesion, data);
    }
    if (!Dispatchable())
        return 1;
    controller_->NotificarSesionAIManager(true, data.esAdministrador, data.nombreUsuario, sesion);
    return 0;
}

int CGuardSvcModule::OnRecargarConfiguracion(DWORD modulos) {
    // In this group of methods 1 means that no controller took the request, and 0 only that it was
    // passed on. On 1 the output parameters are not written.
    if (!Dispatchable())
        return 1;
    controller_->OnRecargarConfiguracion(modulos);
    return 0;
}
int CGuardSvcModule::OnCogerEstado(ULONG* estado, ULONG* idioma) {
    if (!Dispatchable())
        return 1;
    controller_->OnCogerEstado(estado, idioma);
    return 0;
}
int CGuardSvcModule::OnCogerEstadoProteccion(BYTE* a, BYTE* b, ULONG* n) {
    if (!Dispatchable())
        return 1;
    controller_->OnCogerEstadoProteccion(a, b, n);
    return 0;
}
int CGuardSvcModule::OnRecargarModulosInstalados(DWORD modulos, BYTE reiniciar) {
    if (!Dispatchable())
        return 1;
    controller_->OnRecargarModulosInstalados(modulos, reiniciar != 0);
    return 0;
}
int CGuardSvcModule::OnCogerEstadoAntiSpam(BYTE* a, BYTE* b) {
    if (!Dispatchable())
        return 1;
    controller_->OnCogerEstadoAntiSpam(a, b);
    return 0;
}
int CGuardSvcModule::OnRecargarIdioma() {
    if (!Dispatchable())
        return 1;
    controller_->RecargarIdioma();
    return 0;
}

bool CGuardSvcModule::RepararCOMRegistro() {
    // The registration scripts go through the registrar object: the controller's thread that
    // asks for the repair needs COM of its own for them.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Makes UnregisterServer skip Uninstall. RegisterServer(true) then finds the service still
    // installed, and Install only updates its configuration.
    repairing_ = true;
    UnregisterServer();
    repairing_ = false;
    const bool ok = SUCCEEDED(RegisterServer(true));
    // CoInitializeEx also succeeds, with S_FALSE, when COM was already initialised, and that needs
    // its own CoUninitialize. After a failure, such as another threading model on this thread,
    // there is nothing to balance.
    if (SUCCEEDED(com))
        CoUninitialize();
    return ok;
}

void CGuardSvcModule::MessageBoxServicio(const char* text) {
    // A service notification must have no owner window, hence the null handle. The title is the
    // service name, cut to 50 characters.
    MessageBoxA(nullptr, text, name_.substr(0, 50).c_str(), MB_OK | MB_SERVICE_NOTIFICATION);
}

void CGuardSvcModule::LogEvent(const char* text) {
    // As a plain server the text goes to the console as well as to the event log.
    if (!service_)
        std::printf("%s\n", text);
    HANDLE source = RegisterEventSourceA(nullptr, name_.c_str());
    if (!source)
        return;
    const char* strings[] = {text};
    ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

} // namespace guardsvc
