// CDeskWardCliente: the tray client of one session. It keeps a COM connection to the manager
// service (IComunicacion and its state events), shows the protection state as a notification-
// area icon of its hidden window, tells the service who is logged on, opens the tray menu of
// the alert-forms library on a click and runs the immediate update and the anti-spam duties.
// All icon changes but the update animation run on the main thread (the window's and the COM
// apartment's); the waiter, update and animation threads only post window messages.
#pragma once

#include "common/comunicacion.h"
#include "worker.h"

#include <atomic>
#include <mutex>
#include <string>

namespace guardcli {

// Messages of the icon window.
enum : UINT {
    WMU_TASK_CALLBACK = WM_USER + 1,
    WMU_RECARGAR_COM = WM_USER + 2,
    WMU_COGER_ESTADO = WM_USER + 3,
    WMU_CREAR_ICONO_TASKBAR = WM_USER + 4,
    WMU_RECARGAR_COM_SEGUIR_Y_COGER_ESTADO = WM_USER + 5,
    WMU_COMENZAR_UPDATE_NOW = WM_USER + 6,
    WMU_FINALIZAR_UPDATE_NOW = WM_USER + 7,
    WMU_RECARGAR_MARCA_BLANCA = WM_USER + 8,
};

// Client states: 1-3 are the service's (eCorrecto, eNoCorrecto, eServicioParado).
enum : LONG {
    kStateInitial = 0,
    kStateNoConnection = 4,
    kStateUpdating = 5,
    kStateLeaving = -1,
};

inline constexpr const char kClientMutex[] = "Local\\AntivirusControlCliente";
inline constexpr const char kPresenceEvent[] = "Global\\EventoAntivirusComunicacion";
inline constexpr const char kStateEvent[] = "Global\\EventoAntivirusComunicacionEstado";
inline constexpr const char kWhiteLabelEvent[] = "Global\\EventoAntivirusComunicacionMarcaBlanca";
inline constexpr const char kServiceName[] = "Qimra Software Controller";
inline constexpr const char kWindowClass[] = "GuardCliTrayWindow";

class CDeskWardCliente {
public:
    CDeskWardCliente();
    ~CDeskWardCliente();
    CDeskWardCliente(const CDeskWardCliente&) = delete;
    CDeskWardCliente& operator=(const CDeskWardCliente&) = delete;

    // The process-wide client (the last one made), for the window procedure and the sink.
    static CDeskWardCliente* Instance();

    // False: another client runs in the session, the window cannot be made, or the process
    // is to end (exitCode set: 1 after a COM activation failure other than 0x80080005).
    bool Inicializar(HINSTANCE instance, int* exitCode);

    // Event of the manager: a new protection state.
    void OnCambiarEstado(LONG state);
    LRESULT WndProc(HWND window, UINT msg, WPARAM w, LPARAM l);

    LONG State() const { return state_.load(); }
    HWND Window() const { return window_; }

private:
    friend class UpdateNow;

    // COM.
    HRESULT CrearCOM(bool* created);
    bool IniciarCOM(int* exitCode);
    bool CrearEventosCOM();
    void FinalizarCOM();

    // Icon.
    void CogerEstado(bool addIcon);
    // `teardown`: in states 3 and 4 drop the connection and wait for the service.
    void CambiarIconoTaskbar(LONG state, DWORD message, bool teardown = true);
    bool AddIcon();
    void PrepararTextoIconoTaskbar();
    bool CrearVentanaIconoTaskbar(HINSTANCE instance);
    void IniciarDatosMarcaBlanca();
    void DestroyIcons();

    // Menu, session, state threads.
    void VisualizarMenu(HWND window, LONG x, LONG y, bool doubleClick);
    void MandarInformacionSesion();
    void StartServiceWait(DWORD delayMs);
    void StartStateThread();
    void StopStateThread();
    void ServiceWaitBody(StopToken stop, DWORD delayMs);
    void EventThreadBody(StopToken stop, const char* eventName, UINT message, bool watchService);

    // Update now and anti-spam (update_now.cpp, antispam.cpp).
    void GestionarUpdateNow(bool finished);
    void HiloUpdateNow();
    void HiloAnimacionUpdate();
    void EnviarFinUpdateNow();
    bool EstaAntiSpamActivado();
    void PonerBotonesAntiSpamExpress();
    void QuitarBotonesAntiSpamExpress();
    void CrearReglaAntiSpam();
    void RunSpamCleaner();

    HWND window_ = nullptr;
    UINT taskbarCreated_ = 0;
    HANDLE mutex_ = nullptr;
    Worker stateThread_, serviceWait_, whiteLabelThread_, updateThread_, animationThread_;
    std::atomic<bool> animate_{false};

    std::atomic<LONG> state_{kStateInitial};
    DWORD productId_ = 10;
    LANGID langId_ = 1033;
    std::string installFolder_;

    HMODULE antiSpamButtons_ = nullptr;
    bool antiSpamButtonsReady_ = false;

    std::mutex iconLock_; // the icon data, the tooltip and the icons (animation thread too)
    std::string tooltip_;
    bool antivirusInstalled_ = true;
    bool iconAdded_ = false;
    std::string productName_, updatedFormat_, updatingText_;
    HICON protected_ = nullptr, unprotected_ = nullptr, animation_[4] = {};
    unsigned frame_ = 0;

    IComunicacion* manager_ = nullptr;
    IConnectionPoint* point_ = nullptr;
    DWORD cookie_ = 0;
    IDispatch* sink_ = nullptr;

    DWORD updateResult_ = 0, updateFirst_ = 0, updateSecond_ = 0;
    std::atomic<bool> resultPending_{false};
    bool menuOpen_ = false;
};

} // namespace guardcli
