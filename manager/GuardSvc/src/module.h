// The service host: command line, registration, the control dispatcher and handler, the COM
// server's message loop on the main thread, the one controller and the per-session user data.
#pragma once

#include "controller.h"

#include "platform/win32.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace guardsvc {

struct SessionData {
    BYTE esAdministrador = 0;
    char nombreUsuario[259] = {};
};

class CGuardSvcModule final : public ControllerHost {
public:
    CGuardSvcModule();
    ~CGuardSvcModule() override;

    int WinMain(const char* commandLine);
    // True when no registration option was found (the program then runs).
    bool ParseCommandLine(const char* commandLine, HRESULT* result);

    // Forwarders of IComunicacion: 0 done, 1 no dispatchable controller.
    int OnRecargarConfiguracion(DWORD modulos);
    int OnCogerEstado(ULONG* estado, ULONG* idioma);
    int OnCogerEstadoProteccion(BYTE* a, BYTE* b, ULONG* n);
    int OnRecargarModulosInstalados(DWORD modulos, BYTE reiniciar);
    int OnCogerEstadoAntiSpam(BYTE* a, BYTE* b);
    int OnRecargarIdioma();
    int OnEnviarDatosSesion(const char* usuario, BYTE esAdministrador, DWORD sesion);
    void OnSessionChange(DWORD eventType, DWORD session);
    bool LookupSession(DWORD session, SessionData* out);

    // ControllerHost
    bool RepararCOMRegistro() override;
    void MessageBoxServicio(const char* text) override;
    void LogEvent(const char* text) override;

    // COM object lifetime (delayed shutdown of the plain local server).
    void Lock();
    void Unlock();

    static CGuardSvcModule* Instance();
    bool IsService() const { return service_; }

private:
    static void WINAPI ServiceMainThunk(DWORD argc, LPSTR* argv);
    static DWORD WINAPI HandlerThunk(DWORD control, DWORD type, LPVOID data, LPVOID context);
    void ServiceMain();
    DWORD HandlerEx(DWORD control, DWORD type, LPVOID data);
    void Start();
    HRESULT Run();
    HRESULT PreMessageLoop();
    bool InicializarAntivirus();
    void InitializeSecurity();
    void OnStop(bool shutdown);
    void SetState(DWORD state, DWORD waitHint = 0);
    bool Dispatchable() const;

    HRESULT RegisterServer(bool service);
    HRESULT UnregisterServer();
    bool Install();
    bool Uninstall();

    std::string name_ = "Qimra Software Controller";
    SERVICE_STATUS status_{};
    SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
    bool service_ = true;
    bool repairing_ = false;
    DWORD mainThread_ = 0;
    DWORD productCode_ = 10;
    std::unique_ptr<CAntivirus> controller_;
    std::mutex controllerMu_;
    std::mutex sessionsMu_;
    std::map<DWORD, SessionData> sessions_;
    DWORD classCookie_ = 0;
    std::atomic<long> locks_{0};
    std::atomic<ULONGLONG> lastActivity_{0};
    std::mutex statusMu_;
};

} // namespace guardsvc
