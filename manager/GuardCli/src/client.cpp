// The tray client: start, COM connection, icon, window procedure and the waiter threads.
#include "client.h"

#include "menu_request.h"
#include "sink.h"
#include "texts.h"

#include "common/alertforms_mod.h"
#include "common/binding_tables.h"
#include "common/languages.h"
#include "common/path_utils.h"
#include "common/registry_helpers.h"
#include "common/security_helpers.h"

#include <cstdio>
#include <cstring>

#ifndef WM_SYSCOMMAND
#define WM_SYSCOMMAND 0x0112u
#endif
#ifndef SC_CLOSE
#define SC_CLOSE 0xF060u
#endif

namespace guardcli {
namespace {

constexpr char kProductKey[] = "SOFTWARE\\Qimra Software\\Qimra Shield Basic";
constexpr char kAgentKey[] = "SOFTWARE\\Qimra Security\\Corvane\\ClientSystem";
// CO_E_SERVER_EXEC_FAILURE: the server process did not start in time. Unlike other activation
// errors it gets a second attempt and does not end the client.
constexpr HRESULT kServerExecFailed = static_cast<HRESULT>(0x80080005);
constexpr UINT_PTR kTimerSpamCleaner = 1;
constexpr UINT_PTR kTimerAddIcon = 2;
constexpr DWORD kAddIconRetryMs = 500;
constexpr DWORD kOpenRetryMs = 500;
constexpr DWORD kAfterSignalMs = 3000;
constexpr DWORD kLossDelayMs = 4000;
constexpr UINT TB_SETCMDID_ = WM_USER + 42;

// Set first in the constructor and cleared last in the destructor, so the WM_DESTROY sent by
// DestroyWindow still reaches WndProc. Outside that span messages get the default handling.
std::atomic<CDeskWardCliente*> g_client{nullptr};

LRESULT CALLBACK WindowProcedure(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (CDeskWardCliente* c = g_client.load())
        return c->WndProc(h, msg, w, l);
    return DefWindowProcA(h, msg, w, l);
}

bool FileExists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Returns the folder with a trailing backslash, so callers append relative names directly, or an
// empty string when the value is missing or empty.
std::string AgentInstallPath() {
    char value[MAX_PATH + 1] = "";
    DWORD n = MAX_PATH;
    if (!RegReadSzHKLM(kAgentKey, "InstallPath", value, &n) || !value[0])
        return {};
    // The read was given one byte less than the buffer holds, so this last position is free for a
    // terminator.
    value[MAX_PATH] = '\0';
    std::string path = value;
    if (path.back() != '\\')
        path += '\\';
    return path;
}

// The toolbar of the notification area, or null while there is none.
HWND NotificationToolbar() {
    HWND tray = FindWindowA("Shell_TrayWnd", nullptr);
    if (!tray)
        return nullptr;
    HWND notify = FindWindowExA(tray, nullptr, "TrayNotifyWnd", nullptr);
    if (!notify)
        return nullptr;
    // The toolbar may sit directly in the notification window or inside a pager; if neither is
    // found, the notification window itself stands in, so null means that no notification area
    // exists yet.
    if (HWND bar = FindWindowExA(notify, nullptr, "ToolbarWindow32", nullptr))
        return bar;
    if (HWND pager = FindWindowExA(notify, nullptr, "SysPager", nullptr))
        if (HWND bar = FindWindowExA(pager, nullptr, "ToolbarWindow32", nullptr))
            return bar;
    return notify;
}

// The running service's process, opened for waiting, or null.
HANDLE OpenServiceProcess() {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm)
        return nullptr;
    HANDLE process = nullptr;
    if (SC_HANDLE svc = OpenServiceA(scm, kServiceName, SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS_PROCESS st{};
        DWORD needed = 0;
        // The process id counts only in the running state; a service that is starting or stopping
        // gives null, and the caller then watches its event alone.
        if (QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st),
                                 sizeof st, &needed) &&
            st.dwCurrentState == SERVICE_RUNNING && st.dwProcessId)
            process = OpenProcess(SYNCHRONIZE, FALSE, st.dwProcessId);
        CloseServiceHandle(svc);
    }
    CloseServiceHandle(scm);
    return process;
}

} // namespace

// Fills in what the other methods rely on: a product id of 0 becomes 10, and a non-empty install
// folder ends in a backslash because file names are appended to it directly.
CDeskWardCliente::CDeskWardCliente() {
    g_client.store(this);
    productId_ = GetProductId();
    if (!productId_)
        productId_ = 10;
    langId_ = ProductLanguageToLangId(GetProductLanguage());
    char dir[MAX_PATH] = {};
    if (GetProductDir(dir, sizeof dir))
        installFolder_ = dir;
    if (!installFolder_.empty() && installFolder_.back() != '\\')
        installFolder_ += '\\';
}

// The workers are told to stop before the COM pointers, icons and window go, because their bodies
// use this object and post to its window. The window is destroyed while g_client still points
// here.
CDeskWardCliente::~CDeskWardCliente() {
    if (window_)
        KillTimer(window_, kTimerSpamCleaner);
    stateThread_.Stop(100);
    serviceWait_.Stop(100);
    whiteLabelThread_.Stop(100);
    animate_ = false;
    animationThread_.Stop(300);
    updateThread_.Stop(100);
    FinalizarCOM();
    if (sink_)
        sink_->Release();
    QuitarBotonesAntiSpamExpress();
    DestroyIcons();
    if (window_)
        DestroyWindow(window_);
    if (mutex_)
        CloseHandle(mutex_);
    // Clears the pointer only if it is still this object, so a client constructed later keeps its
    // registration.
    CDeskWardCliente* self = this;
    g_client.compare_exchange_strong(self, nullptr);
}

CDeskWardCliente* CDeskWardCliente::Instance() {
    return g_client.load();
}

// The order matters: the single-instance check, the wait for the service, the COM connection, the
// window, then the icon, which needs both the brand data and the window. On false, whatever was
// already made is left to the destructor.
bool CDeskWardCliente::Inicializar(HINSTANCE instance, int* exitCode) {
    mutex_ = CreateMutexA(nullptr, FALSE, kClientMutex);
    if (!mutex_)
        return false;
    // CreateMutexA also succeeds when the name exists, returning a handle to the existing mutex;
    // the last error tells the two apart and must be read before another call changes it.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex_);
        mutex_ = nullptr;
        return false;
    }
    // Until the service's presence event opens.
    StartServiceWait(0);
    // window_ is still null here, so the waiter finds the event and ends without posting its
    // reconnect messages; the connection is made directly below.
    while (!serviceWait_.Join(INFINITE)) {
    }
    if (!IniciarCOM(exitCode))
        return false;
    IniciarDatosMarcaBlanca();
    if (!CrearVentanaIconoTaskbar(instance))
        return false;
    CogerEstado(true);
    if (EstaAntiSpamActivado()) {
        PonerBotonesAntiSpamExpress();
        CrearReglaAntiSpam();
        RunSpamCleaner();
        // 86400000 ms is 24 hours; the cleaner has just run once, and each tick runs it again for
        // as long as the client lives.
        SetTimer(window_, kTimerSpamCleaner, 86400000, nullptr);
    }
    MandarInformacionSesion();
    whiteLabelThread_.Start([this](StopToken stop) {
        EventThreadBody(stop, kWhiteLabelEvent, WMU_RECARGAR_MARCA_BLANCA, false);
    });
    return true;
}

// COM ------------------------------------------------------------------------------------------

HRESULT CDeskWardCliente::CrearCOM(bool* created) {
    *created = false;
    IComunicacion* c = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_Comunicacion, nullptr, CLSCTX_LOCAL_SERVER,
                                  IID_IComunicacion, reinterpret_cast<void**>(&c));
    // A single second attempt, made only for the start timeout; its result replaces the first one.
    if (hr == kServerExecFailed)
        hr = CoCreateInstance(CLSID_Comunicacion, nullptr, CLSCTX_LOCAL_SERVER, IID_IComunicacion,
                              reinterpret_cast<void**>(&c));
    if (FAILED(hr) || !c) {
        // The service reads it; a user's refused write under the admin-only key is ignored.
        RegWriteDwordHKLM(kProductKey, "FixCOM", 1);
        // A success code with no pointer is turned into an error, so that callers never see S_OK
        // without a connection.
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    manager_ = c;
    // Each new connection gets a fresh state thread, since losing the service stops the previous
    // one.
    StartStateThread();
    *created = true;
    return S_OK;
}

bool CDeskWardCliente::IniciarCOM(int* exitCode) {
    bool created = false;
    HRESULT hr = CrearCOM(&created);
    // After a start timeout the result is still true, with manager_ null. During start-up
    // CogerEstado then shows state 4, and its teardown begins a new wait for the service. Any
    // other failure sets exitCode to 1.
    if (!created && hr != kServerExecFailed) {
        if (exitCode)
            *exitCode = 1;
        return false;
    }
    if (created)
        CrearEventosCOM();
    return true;
}

// Its result is not checked by IniciarCOM: without the subscription the client still learns of
// changes from the state event, which its thread turns into window messages.
bool CDeskWardCliente::CrearEventosCOM() {
    if (!manager_)
        return false;
    IConnectionPointContainer* cpc = nullptr;
    if (FAILED(manager_->QueryInterface(IID_IConnectionPointContainer,
                                        reinterpret_cast<void**>(&cpc))) ||
        !cpc)
        return false;
    IConnectionPoint* cp = nullptr;
    HRESULT hr = cpc->FindConnectionPoint(DIID__IComunicacionEvents, &cp);
    cpc->Release();
    if (FAILED(hr) || !cp)
        return false;
    // The sink is made once and reused for later connections; the destructor releases it.
    if (!sink_)
        sink_ = CreateEventSink();
    DWORD cookie = 0;
    if (FAILED(cp->Advise(sink_, &cookie))) {
        cp->Release();
        return false;
    }
    // The connection point's reference is kept with the cookie because Unadvise needs both; on the
    // failure path above it is released at once.
    point_ = cp;
    cookie_ = cookie;
    return true;
}

// Unsubscribes before the manager is released. Pointers are cleared as they go, so a second call,
// such as the destructor's after a lost service, does nothing.
void CDeskWardCliente::FinalizarCOM() {
    if (point_) {
        point_->Unadvise(cookie_);
        point_->Release();
        point_ = nullptr;
        cookie_ = 0;
    }
    if (manager_) {
        manager_->Release();
        manager_ = nullptr;
    }
}

// Icon -----------------------------------------------------------------------------------------

void CDeskWardCliente::CogerEstado(bool addIcon) {
    // Starts from "no connection" and improves on it only when the calls succeed, so a failed
    // CogerEstado or CogerEstadoProteccion shows as state 4.
    LONG state = kStateNoConnection;
    if (manager_) {
        ULONG e = 0, language = 0;
        if (SUCCEEDED(manager_->CogerEstado(&e, &language))) {
            state = static_cast<LONG>(e);
            // With the service stopped the protection query is skipped, and antivirusInstalled_
            // keeps its last value.
            if (e != eServicioParado) {
                BYTE p = 0, o = 0, reserved = 0;
                ULONG count = 0;
                if (SUCCEEDED(manager_->CogerEstadoProteccion(&p, &o, &reserved, &count))) {
                    std::lock_guard<std::mutex> g(iconLock_);
                    antivirusInstalled_ = (p & 1) != 0;
                } else {
                    state = kStateNoConnection;
                }
            }
        }
    } else if (state_ == eServicioParado || state_ == kStateNoConnection) {
        // Still waiting for the service: the icon stays as it is.
        return;
    }
    if (addIcon) {
        // This call also stores the state in state_, which PrepararTextoIconoTaskbar reads to
        // choose the text, so the text comes after it and before the add that shows it.
        CambiarIconoTaskbar(state, NIM_SETVERSION);
        PrepararTextoIconoTaskbar();
        CambiarIconoTaskbar(state, NIM_ADD);
        return;
    }
    if (state == state_)
        return;
    // Stored ahead of the text for the same reason: the tooltip depends on state_, not on the
    // local value.
    state_ = state;
    PrepararTextoIconoTaskbar();
    CambiarIconoTaskbar(state, NIM_MODIFY);
}

// False means there is no notification area yet; CambiarIconoTaskbar then skips the add and sets
// its retry timer.
bool CDeskWardCliente::AddIcon() {
    HWND bar = NotificationToolbar();
    if (!bar)
        return false;
    LRESULT count = SendMessageA(bar, TB_BUTTONCOUNT, 0, 0);
    SendMessageA(bar, TB_SETCMDID_, static_cast<WPARAM>(count), 1);
    return true;
}

// Stores the state, picks the icon and sends the change to the shell. States 3 and 4 also stop the
// state thread and, with teardown, release COM and begin waiting for the service. Callers that
// merely redraw or re-add pass false, so that a repaint in a lost state does not start another
// wait.
void CDeskWardCliente::CambiarIconoTaskbar(LONG state, DWORD message, bool teardown) {
    state_ = state;
    const bool lost = state == eServicioParado || state == kStateNoConnection;
    if (lost || state == kStateLeaving)
        StopStateThread();
    {
        // Covers the icon handles, the tooltip and iconAdded_, which the animation thread uses
        // too. The block ends before the teardown below, which is done without the lock.
        std::lock_guard<std::mutex> g(iconLock_);
        HICON icon = unprotected_;
        if (state == eCorrecto) {
            icon = protected_;
        } else if (state == kStateUpdating) {
            // Each call in the updating state shows the next frame, 0, 1, 2, 3 and then 0 again; a
            // missing frame falls back to the protected icon.
            icon = animation_[frame_] ? animation_[frame_] : protected_;
            frame_ = (frame_ + 1) % 4;
        }
        NOTIFYICONDATAA nid{};
        // Declares the older, shorter layout of the structure, which holds the fields filled in
        // here.
        nid.cbSize = NOTIFYICONDATAA_V2_SIZE32;
        nid.hWnd = window_;
        nid.uID = 0;
        nid.uFlags = message == NIM_DELETE ? 0 : (NIF_MESSAGE | NIF_ICON | NIF_TIP);
        nid.uCallbackMessage = WMU_TASK_CALLBACK;
        nid.hIcon = icon;
        std::snprintf(nid.szTip, sizeof nid.szTip, "%s", tooltip_.c_str());
        if (message == NIM_SETVERSION)
            nid.uVersion = 5;
        bool sent = false;
        if (message == NIM_ADD) {
            // No notification area yet: a timer tries again with the message loop running,
            // and "TaskbarCreated" adds the icon when a taskbar starts.
            if (AddIcon()) {
                sent = Shell_NotifyIconA(NIM_ADD, &nid) != FALSE;
                // An icon the host already has (a second add) counts as shown.
                iconAdded_ = sent || Shell_NotifyIconA(NIM_MODIFY, &nid) != FALSE;
            }
            if (!iconAdded_ && window_)
                SetTimer(window_, kTimerAddIcon, kAddIconRetryMs, nullptr);
            else if (window_)
                KillTimer(window_, kTimerAddIcon);
        } else if (message != NIM_MODIFY || iconAdded_) {
            Shell_NotifyIconA(message, &nid);
            if (message == NIM_DELETE)
                iconAdded_ = false;
        }
    }
    // The delay gives a stopping service 4 seconds before the waiter looks for its presence event.
    if (lost && teardown) {
        FinalizarCOM();
        StartServiceWait(kLossDelayMs);
    }
}

// Takes iconLock_ itself, so callers must not hold it: std::mutex is not recursive. Outside an
// update the text has a protection line and, if the antivirus is installed, a line with the
// signature date.
void CDeskWardCliente::PrepararTextoIconoTaskbar() {
    std::lock_guard<std::mutex> g(iconLock_);
    if (state_ == kStateUpdating) {
        tooltip_ = updatingText_.substr(0, kTooltipMax);
        return;
    }
    std::string line1 = FormatOne(LoadText(kTextProtection, langId_), productName_);
    std::string line2;
    if (antivirusInstalled_) {
        SYSTEMTIME st{};
        DWORD size = sizeof st;
        std::string when;
        // A value of another size is not a SYSTEMTIME and is ignored; the second line is then
        // built with an empty date.
        if (RegReadBinary(HKEY_LOCAL_MACHINE, kProductKey, "SigFileDate", &st, &size) &&
            size == sizeof st)
            when = FormatSignatureDate(st);
        line2 = FormatOne(updatedFormat_, when);
    }
    tooltip_ = ComposeTooltip(line1, line2);
}

bool CDeskWardCliente::CrearVentanaIconoTaskbar(HINSTANCE instance) {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProcedure;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    RegisterClassExA(&wc);
    // A hidden top-level window rather than a message-only one: broadcasts ("TaskbarCreated",
    // the end of the session) reach only top-level windows.
    window_ = CreateWindowExA(WS_EX_TOOLWINDOW, kWindowClass, "GuardCli", WS_POPUP, 0, 0, 0, 0,
                              nullptr, nullptr, instance, nullptr);
    if (!window_)
        return false;
    // The shell broadcasts this registered message when it creates a taskbar. Its number is known
    // only at run time, so WndProc compares it ahead of the switch.
    taskbarCreated_ = RegisterWindowMessageA("TaskbarCreated");
    return true;
}

// Clears each handle after destroying it, so it can run again on a reload and in the destructor.
// It locks iconLock_, which the caller must therefore not hold.
void CDeskWardCliente::DestroyIcons() {
    std::lock_guard<std::mutex> g(iconLock_);
    for (HICON* i : {&protected_, &unprotected_, &animation_[0], &animation_[1], &animation_[2],
                     &animation_[3]}) {
        if (*i)
            DestroyIcon(*i);
        *i = nullptr;
    }
}

// Runs at start and again on the white-label event. The brand files are read into locals first,
// and the lock is taken afterwards for storing the results, which keeps the animation thread from
// waiting on file access.
void CDeskWardCliente::IniciarDatosMarcaBlanca() {
    DestroyIcons();
    std::string name;
    HICON frames[4] = {};
    try {
        CLoaderBrandLabelDll brand(installFolder_.c_str());
        if (char* s = brand.BrandLabel_LoadStringBuffer(5, langId_)) {
            name = s;
            brand.BrandLabel_FreeStringBuffer(s);
        }
        // Asks for icons 28945 to 28948. Frames are replaced one by one: if the second is missing,
        // only that one comes from the program's resources 3 to 6, here 4.
        for (int i = 0; i < 4; ++i)
            frames[i] = brand.BrandLabel_LoadIcon(28945 + i);
    } catch (...) {
        // No white label: the program's own icons and an empty product name.
    }
    const std::string resources = installFolder_ + "QMWLRes.dll";
    HICON whiteProtected = nullptr, whiteUnprotected = nullptr;
    if (FileExists(resources)) {
        whiteProtected = ExtractIconA(nullptr, resources.c_str(), static_cast<UINT>(-1 * 1));
        whiteUnprotected = ExtractIconA(nullptr, resources.c_str(), static_cast<UINT>(-1 * 2));
    }
    HMODULE self = GetModuleHandleA(nullptr);
    std::lock_guard<std::mutex> g(iconLock_);
    protected_ = whiteProtected ? whiteProtected : LoadIconA(self, MAKEINTRESOURCEA(1));
    unprotected_ = whiteUnprotected ? whiteUnprotected : LoadIconA(self, MAKEINTRESOURCEA(2));
    for (int i = 0; i < 4; ++i)
        animation_[i] = frames[i] ? frames[i] : LoadIconA(self, MAKEINTRESOURCEA(3 + i));
    productName_ = name;
    // Formatted now because the product name is fixed until the next reload; the date format below
    // stays open, since the date is read each time the tooltip is built.
    updatingText_ = FormatOne(LoadText(kTextUpdating, langId_), productName_);
    updatedFormat_ = LoadText(kTextUpdated, langId_);
}

// Menu and session -------------------------------------------------------------------------------

void CDeskWardCliente::VisualizarMenu(HWND window, LONG x, LONG y, bool doubleClick) {
    // The menu and outgoing COM calls can dispatch window messages, so another click may arrive
    // here before the first call returns; it is ignored.
    if (menuOpen_)
        return;
    menuOpen_ = true;
    ProtectionState p;
    if (manager_) {
        BYTE a = 0, b = 0, reserved = 0;
        ULONG count = 0;
        // Without a connection, or if the call fails, the menu is built from a default
        // ProtectionState.
        if (SUCCEEDED(manager_->CogerEstadoProteccion(&a, &b, &reserved, &count)))
            p = ProtectionState{a, b, count};
    }
    const std::string agent = AgentInstallPath();
    const bool utilities = !agent.empty() && FileExists(agent + "Common\\AgentLocalUtils.dll");
    TRAY_MENU_REQUEST r = MakeMenuRequest(window, POINT{x, y}, GetProductDword(6), p, doubleClick,
                                          utilities, state_ == kStateUpdating);
    // The library is initialised and finished around each menu, so it is not held between clicks;
    // if it cannot start, no menu appears.
    if (AlertForms_Inicializar(installFolder_.c_str())) {
        AlertForms_MenuMoxa_mod(r);
        AlertForms_Finalizar();
    }
    menuOpen_ = false;
}

// Sends the user name, the administrator flag and the session number. The name is empty if either
// name query fails, but the message still goes out.
void CDeskWardCliente::MandarInformacionSesion() {
    if (!manager_)
        return;
    char name[260] = {};
    char sam[520] = {};
    ULONG samSize = sizeof sam;
    if (GetUserNameExA(NameSamCompatible, sam, &samSize)) {
        DWORD size = sizeof name;
        if (!GetUserNameA(name, &size))
            name[0] = '\0';
    }
    manager_->EnviarDatosSesion(name, IsUserAdmin() ? 1 : 0, GetCurrentSessionId());
}

// Threads --------------------------------------------------------------------------------------

void CDeskWardCliente::StartServiceWait(DWORD delayMs) {
    // The delay is captured by value because the thread outlives this call.
    serviceWait_.Start([this, delayMs](StopToken stop) { ServiceWaitBody(stop, delayMs); });
}

void CDeskWardCliente::StartStateThread() {
    // Stops the previous thread first, so a reconnection does not leave two threads posting for
    // the same event.
    stateThread_.Stop(1000);
    stateThread_.Start(
        [this](StopToken stop) { EventThreadBody(stop, kStateEvent, WMU_COGER_ESTADO, true); });
}

void CDeskWardCliente::StopStateThread() {
    stateThread_.Stop(1000);
}

// Polls every 500 ms until the presence event can be opened; its existence is what matters, not
// whether it is signalled. A false result from Pause ends the thread.
void CDeskWardCliente::ServiceWaitBody(StopToken stop, DWORD delayMs) {
    if (delayMs && !stop.Pause(delayMs))
        return;
    for (;;) {
        if (HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, kPresenceEvent)) {
            CloseHandle(e);
            LONG s = state_;
            // Posts only when the client is in a lost state and has a window. The order counts:
            // the first message reconnects, the second reads the state over the new connection.
            if ((s == eServicioParado || s == kStateNoConnection) && window_) {
                PostMessageA(window_, WMU_RECARGAR_COM, 0, 0);
                PostMessageA(window_, WMU_RECARGAR_COM_SEGUIR_Y_COGER_ESTADO, 0, 0);
            }
            return;
        }
        if (!stop.Pause(kOpenRetryMs))
            return;
    }
}

// Turns a named event into a window message until stopped. It serves the state event, with the
// service process watched as well, and the white-label event without it.
void CDeskWardCliente::EventThreadBody(StopToken stop, const char* eventName, UINT message,
                                       bool watchService) {
    HANDLE event = nullptr;
    // A service that dies sends no pulse: its process ending asks for the state as well.
    HANDLE service = watchService ? OpenServiceProcess() : nullptr;
    while (!stop.Stopped()) {
        if (!event) {
            // The event may not exist yet, so opening is tried every 500 ms; once open, the handle
            // is kept until the thread ends.
            event = OpenEventA(SYNCHRONIZE, FALSE, eventName);
            if (!event) {
                if (!stop.Pause(kOpenRetryMs))
                    break;
                continue;
            }
        }
        // The stop handle comes first because WaitForMultipleObjects reports the lowest signalled
        // index, so a stop wins over a simultaneous signal. The service handle comes last, so it
        // can be left out by lowering the count to 2.
        HANDLE waits[3] = {stop.stop, event, service};
        DWORD n = service ? 3 : 2;
        DWORD r = WaitForMultipleObjects(n, waits, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0)
            break;
        if (r == WAIT_OBJECT_0 + 2) {
            // A process handle stays signalled after the process ends; dropping it keeps the next
            // wait from returning at once, over and over.
            CloseHandle(service);
            service = nullptr;
        } else if (r != WAIT_OBJECT_0 + 1) {
            break;
        }
        // During an update the signal is dropped, so a state read does not replace the animated
        // icon.
        if (state_ != kStateUpdating && window_)
            PostMessageA(window_, message, 0, 0);
        // At least 3 seconds pass between two posts, so a burst of signals does not flood the
        // window.
        if (!stop.Pause(kAfterSignalMs))
            break;
    }
    if (event)
        CloseHandle(event);
    if (service)
        CloseHandle(service);
}

// Events and messages --------------------------------------------------------------------------

void CDeskWardCliente::OnCambiarEstado(LONG state) {
    // A repeated state needs no redraw, and reports during an update are dropped to leave the
    // animation alone. A report of state 3 goes through the default teardown, which drops the
    // connection and starts waiting.
    if (state == state_ || state_ == kStateUpdating)
        return;
    PrepararTextoIconoTaskbar();
    CambiarIconoTaskbar(state, NIM_MODIFY);
}

LRESULT CDeskWardCliente::WndProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    // An exception must not leave a window procedure into the system code that called it, so it
    // ends here and the message counts as handled.
    try {
        // The first test matters while the window is being created: taskbarCreated_ is still 0,
        // which would match WM_NULL.
        if (taskbarCreated_ && msg == taskbarCreated_) {
            // A new taskbar has none of the old icons, so the flag is reset and the icon added
            // again.
            iconAdded_ = false;
            CambiarIconoTaskbar(state_, NIM_ADD, false);
            return 0;
        }
        switch (msg) {
        case WMU_TASK_CALLBACK: {
            std::string before;
            {
                std::lock_guard<std::mutex> g(iconLock_);
                before = tooltip_;
            }
            // Rebuilt on every mouse event over the icon, since the signature date in the registry
            // can change without a state change; the shell is called only if the text differs. The
            // lock is taken in separate blocks because this method locks it too.
            PrepararTextoIconoTaskbar();
            bool changed;
            {
                std::lock_guard<std::mutex> g(iconLock_);
                changed = before != tooltip_;
            }
            if (changed)
                CambiarIconoTaskbar(state_, NIM_MODIFY, false);
            // The lParam of the callback carries the mouse message. A right click opens the menu
            // at the cursor; a double click passes 0, 0 and the doubleClick flag instead.
            if (l == WM_RBUTTONUP) {
                POINT p{};
                GetCursorPos(&p);
                VisualizarMenu(h, p.x, p.y, false);
            } else if (l == WM_LBUTTONDBLCLK) {
                VisualizarMenu(h, 0, 0, true);
            }
            return 0;
        }
        case WMU_RECARGAR_COM:
            // A second message after a successful reconnection does nothing. A failure that sets
            // exitCode ends the whole process.
            if (!manager_) {
                int exitCode = 0;
                if (!IniciarCOM(&exitCode) && exitCode)
                    ExitProcess(static_cast<UINT>(exitCode));
            }
            return 0;
        case WMU_RECARGAR_COM_SEGUIR_Y_COGER_ESTADO:
            // Lets the waiter that posted this message finish, for up to 5 seconds, before
            // CogerEstado, which may start a new wait on the same worker.
            serviceWait_.Join(5000);
            [[fallthrough]];
        case WMU_COGER_ESTADO:
            CogerEstado(false);
            // Each state message brings the mail client's buttons in line with the service's
            // current anti-spam setting.
            if (EstaAntiSpamActivado()) {
                PonerBotonesAntiSpamExpress();
                CrearReglaAntiSpam();
            } else {
                QuitarBotonesAntiSpamExpress();
            }
            return 0;
        case WMU_CREAR_ICONO_TASKBAR:
            iconAdded_ = false;
            CambiarIconoTaskbar(state_, NIM_ADD, false);
            return 0;
        case WMU_COMENZAR_UPDATE_NOW:
            GestionarUpdateNow(false);
            return 0;
        case WMU_FINALIZAR_UPDATE_NOW:
            GestionarUpdateNow(true);
            return 0;
        case WMU_RECARGAR_MARCA_BLANCA:
            IniciarDatosMarcaBlanca();
            PrepararTextoIconoTaskbar();
            CambiarIconoTaskbar(state_, NIM_MODIFY, false);
            return 0;
        case WM_TIMER:
            // The retry set by a failed add; CambiarIconoTaskbar cancels the timer once the icon
            // is shown.
            if (w == kTimerAddIcon) {
                CambiarIconoTaskbar(state_, NIM_ADD, false);
            } else if (w == kTimerSpamCleaner) {
                RunSpamCleaner();
            }
            return 0;
        case WM_SYSCOMMAND:
            // The system uses the low four bits of the command itself, so they are masked off
            // before comparing. A close command is swallowed here and does not become WM_CLOSE.
            if ((w & 0xFFF0) == SC_CLOSE)
                return 0;
            break;
        case WM_CLOSE:
        case WM_DESTROY:
        case WM_ENDSESSION:
            // The first of these messages removes the icon and ends the message loop; state -1
            // makes the later ones, such as the destructor's WM_DESTROY, do nothing. Teardown is
            // off because the destructor releases COM.
            if (state_ != kStateLeaving) {
                CambiarIconoTaskbar(kStateLeaving, NIM_DELETE, false);
                PostQuitMessage(0);
            }
            return 0;
        default:
            break;
        }
    } catch (...) {
        return 0;
    }
    return DefWindowProcA(h, msg, w, l);
}

} // namespace guardcli
