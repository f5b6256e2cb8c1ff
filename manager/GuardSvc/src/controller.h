// The protection controller: the configuration model, the resident modules and their handle
// table, the protection state and the global events every client watches, the residents thread
// and the other-tasks thread. CDeskWard, CFileWard and CNyra fill its virtual operations.
#pragma once

#include "appliers.h"
#include "config_model.h"
#include "floppy_check.h"
#include "resident.h"
#include "usage_report.h"
#include "wsc.h"

#include "platform/win32.h"

#include <atomic>
#include <memory>
#include <string>

namespace guardsvc {

// Hooks of the host the controller calls back (the service module).
struct ControllerHost {
    virtual ~ControllerHost() = default;
    virtual bool RepararCOMRegistro() = 0;
    virtual void MessageBoxServicio(const char* text) = 0;
    virtual void LogEvent(const char* text) = 0;
};

class CAntivirus {
public:
    CAntivirus(DWORD productCode, ControllerHost* host);
    virtual ~CAntivirus();
    CAntivirus(const CAntivirus&) = delete;
    CAntivirus& operator=(const CAntivirus&) = delete;

    // Slots 0 to 10.
    virtual void IniciarResidentes(DWORD modulos);
    virtual void EsperarResidentes();
    virtual void DescargarResidentes(bool soloDesinstalados);
    virtual void FinalizarResidentes();
    virtual void HiloResidentes() = 0;
    virtual void HiloOtrasTareas();
    virtual bool Inicializar();
    virtual void OnRecargarConfiguracion(DWORD modulos);
    virtual void OnRecargarModulosInstalados(DWORD modulos, bool sePermiteReiniciar);
    virtual void OnSessionChange() {}

    // COM queries (each waits until the configuration is loaded or the service stops).
    bool OnCogerEstado(ULONG* estado, ULONG* idioma);
    bool OnCogerEstadoProteccion(BYTE* protecciones, BYTE* otros, ULONG* procesos);
    bool OnCogerEstadoAntiSpam(BYTE* instalado, BYTE* activado);
    void RecargarIdioma();
    void NotificarSesionAIManager(bool conectar, BYTE esAdministrador, const char* usuario,
                                  DWORD sesion);

    void OperacionesAntesDeParar();
    void OperacionesAntesDeReinicio();

    DWORD Estado() const { return estado_.load(); }
    bool ConfiguracionCargada() const { return loaded_.load(); }
    DWORD ProductCode() const { return productCode_; }
    ConfigModel& Model() { return model_; }
    DWORD* Handles() { return handles_; }
    bool Stopping() const { return stop_.load(); }

protected:
    // Base residents thread steps 1 to 9; false when stopping.
    bool PasosBaseResidentes();
    void OperacionesAntesDeTerminarHiloResidentes();
    bool WaitLoaded();
    void CambiarEstado(DWORD estado, bool pulse);
    void CambiarMarcaBlanca();
    void ComprobarYEnviarEstadoProteccion(bool comprobarHandle, bool pulse);
    bool ResidentesCorrectos(bool comprobarHandle);
    void CogerConfiguracion();
    bool CrearEventosGlobales();
    void CargarMarcaBlanca();
    void AplicarConfiguracionAdmin();
    void ActualizarTrvProductId();
    void ComprobarSiHayUnidadesPorReiniciar();
    void BaseOnRecargarConfiguracion(DWORD modulos);
    // The other tasks, filled by the tray client's work; each does nothing yet.
    // Removes the layered provider when the configuration does not need the local proxy.
    void ComprobarDesinstalacionLSP();
    void IniciarServidorCuarentena();
    void FinalizarServidorCuarentena();
    void IniciarROI();
    void FinalizarROI();
    void IniciarAnalisisPeriodicos();
    void FinalizarAnalisisPeriodicos();
    void IniciarWSC();
    // The boot-sector check of removable drives at shutdown (only with general item 0x40007),
    // and the destruction's bounded wait for it.
    void AnalizarBootDisquetes();
    void FinalizarAnalisisBootDisquetes();
    // Sends the security centre the current states once it is registered (pulse thread).
    void RefrescarWSC();
    // Joins a thread within `ms`; a thread still running is left to the process's end.
    static void Join(HANDLE& thread, DWORD ms);

    std::unique_ptr<CResidente> MakeResident(int installed, const uint8_t* activation, DWORD mask,
                                             DWORD kind, int slot, bool openWhileInactive,
                                             DWORD openParameter, DWORD closeFlags,
                                             DWORD fixedBits = 0);
    const int32_t* InstalledFlag(int n) const;

    ControllerHost* host_;
    DWORD productCode_;
    ConfigModel model_;
    DWORD handles_[kHandleSlots] = {};
    std::atomic<DWORD> estado_{3};
    CRITICAL_SECTION stateLock_;
    std::atomic<bool> stop_{false}, shutDown_{false}, arrancando_{true}, reloadsBlocked_{true},
        loaded_{false};
    HANDLE eventoGlobal_ = nullptr, eventoEstado_ = nullptr, eventoMarcaBlanca_ = nullptr;
    HANDLE htResidentes_ = nullptr, htOtrasTareas_ = nullptr;
    HANDLE pulseThread_ = nullptr, whiteLabelThread_ = nullptr;
    DWORD rebootPending_ = 0;
    std::string companyName_ = "Qimra Security", applicationName_, firewallName_;
    std::unique_ptr<wsc::SecurityCentre> wsc_;
    std::unique_ptr<usage::Reporter> roi_;
    floppy::BootCheck floppy_;
    int32_t always1_[2] = {1, 1};
    uint8_t alwaysOn_ = 1;

    // The base residents, in creation order.
    std::unique_ptr<CResidente> files_, crl_, behavioural_, netVirus_, firewall_, cpoint_, http_,
        imanager_;

private:
    static DWORD WINAPI ResidentesMain(LPVOID self);
    static DWORD WINAPI OtrasTareasMain(LPVOID self);
    static DWORD WINAPI PulseMain(LPVOID self);
    static DWORD WINAPI WhiteLabelMain(LPVOID self);
    void Pulse(HANDLE& event);
};

// Creates the controller of a product code (1, 6, 8), null for any other.
std::unique_ptr<CAntivirus> CrearControlador(DWORD productCode, ControllerHost* host);

} // namespace guardsvc
