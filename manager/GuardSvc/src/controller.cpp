// The protection controller's base operations.
#include "controller.h"

#include "guardsvc/comclient.h"
#include "imanager.h"
#include "liveguard_binding.h"
#include "products.h"
#include "service_mgmt.h"

#include "common/cfgstore_mod.h"
#include "common/imbridge_mod.h"
#include "common/os_info.h"
#include "common/registry_helpers.h"

#include <cstring>

namespace guardsvc {
namespace {
// Runs the life of the protection controller: it starts two threads, loads the settings into one
// shared model, opens the residents that model allows and publishes a protection state to clients.
// PasosBaseResidentes must finish its load and set loaded_ before the other thread or the client
// queries go on, since they poll that flag in WaitLoaded. Residents hold pointers into model_, so
// a reload reaches them without rebuilding them. stateLock_ guards the state and its event pulses,
// and stop_ is checked between steps so that a stop cuts the start short.
constexpr const char kProductKey[] = "SOFTWARE\\Qimra Software\\Qimra Shield Basic";
} // namespace

// The host is kept as a plain pointer that the destructor does not free, so it must outlive the
// controller. Language and brand names are read here, ahead of any settings load.
CAntivirus::CAntivirus(DWORD productCode, ControllerHost* host)
    : host_(host), productCode_(productCode) {
    InitializeCriticalSection(&stateLock_);
    model_.productCode = productCode;
    CargarMarcaBlanca();
}

// Setting stop_ first ends the WaitLoaded polls, so the joined threads can leave. When shutDown_
// is set, the joins and the release of handles, lists and store are skipped; only the quarantine
// server, ROI and floppy steps run on both paths.
CAntivirus::~CAntivirus() {
    stop_ = true;
    reloadsBlocked_ = true;
    FinalizarServidorCuarentena();
    FinalizarROI();
    if (!shutDown_) {
        Join(htOtrasTareas_, 5000);
        Join(htResidentes_, 5000);
        FinalizarAnalisisPeriodicos();
        FinalizarGestionWorkingSet();
    }
    if (!shutDown_) {
        // These threads take stateLock_ and use the events, so they are joined before the events
        // are closed and the lock is deleted. One pulse sleeps 2 seconds in state 3 and 2.75
        // seconds otherwise, against a wait of 5 seconds here.
        Join(pulseThread_, 5000);
        Join(whiteLabelThread_, 5000);
        for (HANDLE* e : {&eventoGlobal_, &eventoMarcaBlanca_, &eventoEstado_})
            if (*e) {
                CloseHandle(*e);
                *e = nullptr;
            }
        LiberarListasConfiguracion(model_, 0xFFFFFFFF);
        LiberarAlmacen();
        lg::FinalizarSiCargado();
        EstablecerSeccionCritica(false);
        DeleteCriticalSection(&stateLock_);
    }
    FinalizarAnalisisBootDisquetes();
}

// A null handle is a no-op and the handle is nulled afterwards, so joining twice is harmless. The
// wait is bounded by ms, and closing the handle does not end the thread.
void CAntivirus::Join(HANDLE& thread, DWORD ms) {
    if (!thread)
        return;
    WaitForSingleObject(thread, ms);
    CloseHandle(thread);
    thread = nullptr;
}

DWORD WINAPI CAntivirus::ResidentesMain(LPVOID self) {
    static_cast<CAntivirus*>(self)->HiloResidentes();
    return 0;
}
DWORD WINAPI CAntivirus::OtrasTareasMain(LPVOID self) {
    static_cast<CAntivirus*>(self)->HiloOtrasTareas();
    return 0;
}

bool CAntivirus::Inicializar() {
    htOtrasTareas_ = CreateThread(nullptr, 2048, OtrasTareasMain, this, 0, nullptr);
    htResidentes_ = CreateThread(nullptr, 2048, ResidentesMain, this, 0, nullptr);
    return htOtrasTareas_ && htResidentes_;
}

// Polls every 250 ms and returns false once stop_ is set, even if the settings are loaded, so
// callers can use the result as leave to go on.
bool CAntivirus::WaitLoaded() {
    while (!loaded_ && !stop_)
        Sleep(250);
    return !stop_;
}

// Returns an address inside model_, so a resident sees later changes of the flag. Numbers outside
// 1 to 79 get always1_ here, whereas ConfigModel::Installed answers false for them.
const int32_t* CAntivirus::InstalledFlag(int n) const {
    return n > 0 && n < 80 ? &model_.installed[n] : &always1_[0];
}

// The parameters carry pointers to the model, the handle table and the flags, not copies, so all
// of these must live as long as the resident. An installed number of 0 selects always1_, for a
// resident not tied to a product characteristic.
std::unique_ptr<CResidente> CAntivirus::MakeResident(int installed, const uint8_t* activation,
                                                     DWORD mask, DWORD kind, int slot,
                                                     bool openWhileInactive, DWORD openParameter,
                                                     DWORD closeFlags, DWORD fixedBits) {
    ResidentParams p;
    p.model = &model_;
    p.handles = handles_;
    p.slot = slot;
    p.installed = installed ? InstalledFlag(installed) : &always1_[0];
    p.activation = activation;
    p.mask = mask;
    p.kind = kind;
    p.openWhileInactive = openWhileInactive;
    p.openParameter = openParameter;
    p.closeFlags = closeFlags;
    p.fixedBits = fixedBits;
    return std::make_unique<CResidente>(p);
}

// The order matters: characteristics come first because later steps test Installed, and the
// pending-restart mask must be known before residents are created. Returns false as soon as a stop
// is seen.
bool CAntivirus::PasosBaseResidentes() {
    CResidente::s_apply = EstablecerConfiguracion;
    // 1. Without the resident-protection library the service cannot run.
    if (!lg::Inicializar(InstallFolder().c_str())) {
        lg::FinalizarSiCargado();
        host_->LogEvent("The resident-protection library could not be bound");
        // ExitProcess does not return, so the library is released and the event logged before it.
        ExitProcess(static_cast<UINT>(-1));
    }
    if (stop_)
        return false;
    // 2.-3.
    CargarConfiguracion(model_, 0x40000, true);
    EnterCriticalSection(&stateLock_);
    estado_ = 1;
    LeaveCriticalSection(&stateLock_);
    if (stop_)
        return false;
    ComprobarSiHayUnidadesPorReiniciar();
    if (stop_)
        return false;
    AplicarConfiguracionAdmin();
    if (stop_)
        return false;
    CogerConfiguracion();
    // Set only after the full read, because it releases the threads and client calls waiting in
    // WaitLoaded, which then read model_.
    loaded_ = true;
    reloadsBlocked_ = false;
    if (stop_)
        return false;
    if (!CrearEventosGlobales()) {
        host_->RepararCOMRegistro();
        // The first call deletes FixCOM when it finds it and fails on purpose, which forces the
        // repair; this second call no longer finds the value and goes on to create the events.
        CrearEventosGlobales();
    }
    if (stop_)
        return false;
    // The qualified name runs this class's version even if a derived class overrides the method.
    CAntivirus::IniciarResidentes(0xFFFFFFFF);
    return !stop_;
}

void CAntivirus::CogerConfiguracion() {
    // Product 6 reads every section except bit 0x10000. The other two masks differ only in that
    // same bit, which product 8 has and the rest lack; neither includes 0x20000, the bit of the
    // HTTP resident.
    DWORD mask = productCode_ == 6 ? 0xFFFEFFFF : productCode_ == 8 ? 0xFE65E6F9 : 0xFE64E6F9;
    // The file is not read again, since CargarConfiguracion has just read it, and the reopen
    // answer is dropped because no resident exists yet.
    bool reopen = false;
    RecargarConfiguracion(model_, mask, false, &reopen);
}

// RebootPending holds a mask of modules that must wait for a restart. It counts only while the
// marker file is still in the Windows folder; once the file is gone the value is stale and is
// deleted. IniciarResidentes removes the kept bits from its mask.
void CAntivirus::ComprobarSiHayUnidadesPorReiniciar() {
    DWORD value = 0;
    if (!RegReadDwordHKLM(kProductKey, "RebootPending", &value))
        return;
    char windows[MAX_PATH] = {};
    GetWindowsDirectoryA(windows, sizeof windows);
    std::string mark = std::string(windows) + (productCode_ == 6 ? "\\rVIZU.tmp" : "\\vEDEV.tmp");
    if (GetFileAttributesA(mark.c_str()) != INVALID_FILE_ATTRIBUTES)
        rebootPending_ = value;
    else
        RegDeleteValueHKLM(kProductKey, "RebootPending");
}

bool CAntivirus::CrearEventosGlobales() {
    if (RegValueExistsHKLM(kProductKey, "FixCOM")) {
        RegDeleteValueHKLM(kProductKey, "FixCOM");
        return false;
    }
    // A trial connection: if COM cannot be started the events are not created, and the caller
    // repairs the registration and tries again.
    IComunicacion* self = nullptr;
    if (!IniciarCOM(&self, false))
        return false;
    DescargarCOM(&self);
    PSECURITY_DESCRIPTOR sd = nullptr;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    // SYSTEM gets broad access while Everyone gets only the right to wait (0x100000, SYNCHRONIZE),
    // so ordinary clients cannot set or reset the events. If the conversion fails, the pointer
    // stays null and default security applies.
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA(
            "D:(A;;0x101FFFFF;;;SY)(A;;0x100000;;;WD)", 1, &sd, nullptr))
        sa.lpSecurityDescriptor = sd;
    // Manual reset: every client of every session waits on them, and a pulse must reach all.
    eventoGlobal_ = CreateEventA(&sa, TRUE, TRUE, "Global\\EventoAntivirusComunicacion");
    eventoEstado_ = CreateEventA(&sa, TRUE, FALSE, "Global\\EventoAntivirusComunicacionEstado");
    eventoMarcaBlanca_ =
        CreateEventA(&sa, TRUE, FALSE, "Global\\EventoAntivirusComunicacionMarcaBlanca");
    // The descriptor can be freed now because the kernel objects keep their own copy.
    if (sd)
        LocalFree(sd);
    return eventoGlobal_ != nullptr;
}

void CAntivirus::CargarMarcaBlanca() {
    model_.language = GetProductLanguage();
    std::string path = InstallFolder() + "BrandLabel.dll";
    // The altered search path makes the DLL's own dependencies resolve from its folder, which
    // needs a full path.
    HMODULE lib = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib)
        return;
    using Load = char* (*)(DWORD, DWORD);
    using Free = void (*)(char*);
    auto load = reinterpret_cast<Load>(GetProcAddress(lib, "BrandLabel_LoadStringBuffer"));
    auto release = reinterpret_cast<Free>(GetProcAddress(lib, "BrandLabel_FreeStringBuffer"));
    if (load && release) {
        // The text is cut to 259 characters so that it fits, with its terminator, in the 260 bytes
        // of displayName. A null answer leaves the earlier name in place, and the buffer goes back
        // to the DLL that allocated it.
        auto take = [&](DWORD id, std::string& out) {
            if (char* s = load(id, model_.language)) {
                out = std::string(s).substr(0, 259);
                release(s);
            }
        };
        take(1, companyName_);
        take(4, applicationName_);
        take(7, firewallName_);
        std::snprintf(model_.displayName, sizeof model_.displayName, "%s",
                      applicationName_.c_str());
    }
    FreeLibrary(lib);
}

// The lock is held through the sleep, so pulses run one after another and CambiarEstado waits
// meanwhile. In state 3 the event is closed and nulled after its last pulse, and later calls skip
// it.
void CAntivirus::Pulse(HANDLE& event) {
    EnterCriticalSection(&stateLock_);
    if (event) {
        SetEvent(event);
        if (estado_ == 3) {
            Sleep(2000);
            ResetEvent(event);
            CloseHandle(event);
            event = nullptr;
        } else {
            Sleep(2750);
            ResetEvent(event);
        }
    }
    LeaveCriticalSection(&stateLock_);
}

DWORD WINAPI CAntivirus::PulseMain(LPVOID self) {
    auto* c = static_cast<CAntivirus*>(self);
    c->Pulse(c->eventoEstado_);
    c->RefrescarWSC();
    return 0;
}
DWORD WINAPI CAntivirus::WhiteLabelMain(LPVOID self) {
    auto* c = static_cast<CAntivirus*>(self);
    c->Pulse(c->eventoMarcaBlanca_);
    return 0;
}

void CAntivirus::CambiarEstado(DWORD estado, bool pulse) {
    EnterCriticalSection(&stateLock_);
    estado_ = estado;
    if (pulse) {
        // Closing the old handle does not stop an earlier pulse still running; only the newest
        // thread can be joined later. The new thread blocks in Pulse until this method leaves the
        // lock, so it sees the new state.
        if (pulseThread_)
            CloseHandle(pulseThread_);
        pulseThread_ = CreateThread(nullptr, 1024, PulseMain, this, 0, nullptr);
    }
    LeaveCriticalSection(&stateLock_);
}

void CAntivirus::CambiarMarcaBlanca() {
    EnterCriticalSection(&stateLock_);
    if (whiteLabelThread_)
        CloseHandle(whiteLabelThread_);
    whiteLabelThread_ = CreateThread(nullptr, 1024, WhiteLabelMain, this, 0, nullptr);
    LeaveCriticalSection(&stateLock_);
}

// File protection installed, enabled and, if asked, open in slot 0 is enough. Otherwise the other
// branches need characteristic 53 to be absent: with 53 installed but switched off the answer is
// false, whatever else runs.
bool CAntivirus::ResidentesCorrectos(bool comprobarHandle) {
    if (stop_)
        return false;
    const ConfigModel& m = model_;
    bool filesOk = m.Installed(53) && m.files.enabled && (!comprobarHandle || handles_[0] != 0);
    if (filesOk)
        return true;
    if (productCode_ == 8)
        return !m.Installed(53) && m.Installed(56) && m.firewall.enabled;
    bool any =
        m.Installed(63) || m.Installed(68) || m.Installed(66) || m.Installed(56) || m.Installed(64);
    return !m.Installed(53) && any && m.general4000B;
}

void CAntivirus::ComprobarYEnviarEstadoProteccion(bool comprobarHandle, bool pulse) {
    // State 3 means stopping, 1 protection in order and 2 not in order; a stop wins over the other
    // two.
    DWORD e = stop_ ? 3 : ResidentesCorrectos(comprobarHandle) ? 1 : 2;
    CambiarEstado(e, pulse);
}

// Safe to repeat: a resident that already exists is initialised again whatever modulos says, while
// a new one needs its characteristic, a bit of its mask and no stop under way.
void CAntivirus::IniciarResidentes(DWORD modulos) {
    const ConfigModel& m = model_;

    {
        // The library gets its initial picture of active modules before any resident opens. For
        // example, behavioural and buffer overflow protection both installed and enabled give 0x10
        // | 0x20 = 0x30.
        DWORD behavioural = (m.Installed(63) && m.behavioural.enabled ? 0x10 : 0) |
                            (m.Installed(68) && m.crl ? 0x40 : 0) |
                            (m.Installed(66) && m.bufferOverflow ? 0x20 : 0);
        DWORD host = (m.Installed(56) && m.firewall.enabled ? 0x80 : 0) |
                     (m.Installed(69) && m.cpoint.enabled ? 0x400 : 0);
        EstablecerSeccionCritica(true);
        EstablecerInformacionInicial(behavioural, host, m.Installed(54));
    }
    // Modules awaiting a restart are held back. A pending value of 0x80 stops both the network
    // virus and the firewall rows, which share that bit; a row with two bits, such as 0x10040,
    // passes if either one remains.
    modulos &= ~rebootPending_;
    struct Row {
        std::unique_ptr<CResidente>* r;
        int installed;
        const uint8_t* activation;
        DWORD mask, kind;
        int slot;
        bool inactive;
        DWORD param, close;
    } rows[] = {
        {&files_, 53, &model_.files.enabled, 0x1, 0, 0, false, 2, 0},
        {&crl_, 68, &model_.crl, 0x10040, 13, 6, false, 2, 1},
        {&behavioural_, 63, &model_.behavioural.enabled, 0x10, 5, 5, false, 2, 1},
        {&netVirus_, 64, &model_.netVirus, 0x80, 6, 9, true, 2, 1},
        {&firewall_, 56, &model_.firewall.enabled, 0x80, 15, 8, true, 2, 1},
        {&cpoint_, 69, &model_.cpoint.enabled, 0x400, 14, 10, false, 2, 0},
        {&http_, 73, &model_.http.enabled, 0x20000, 17, 14, true, 20, 2},
    };
    for (Row& row : rows) {
        if (stop_ || *row.r) {
            if (*row.r)
                (*row.r)->IniciarResidente(0, false, true);
            continue;
        }
        if (m.Installed(row.installed) && (modulos & row.mask)) {
            *row.r = MakeResident(row.installed, row.activation, row.mask, row.kind, row.slot,
                                  row.inactive, row.param, row.close);
            (*row.r)->IniciarResidente(0, false, true);
        }
    }
    if (!stop_) {
        if (imanager_)
            imanager_->IniciarResidente(0, false, true);
        else if (modulos & 0x200000) {
            imanager_ = MakeResident(0, &alwaysOn_, 0x200000, 18, 15, false, 2, 0);
            imanager_->IniciarResidente(0, false, true);
        }
    }
}

void CAntivirus::EsperarResidentes() {
    for (auto* r :
         {&files_, &http_, &crl_, &behavioural_, &cpoint_, &firewall_, &netVirus_, &imanager_})
        if (*r)
            (*r)->EsperarFinConfiguracionOInicializacion();
}

// The objects are kept after unloading, so a later IniciarResidentes initialises them again
// instead of creating them. With soloDesinstalados, the interface manager stays loaded because its
// installed number is 0.
void CAntivirus::DescargarResidentes(bool soloDesinstalados) {
    struct Row {
        std::unique_ptr<CResidente>* r;
        int installed;
    } rows[] = {{&files_, 53},    {&crl_, 68},    {&behavioural_, 63}, {&firewall_, 56},
                {&netVirus_, 64}, {&cpoint_, 69}, {&http_, 73},        {&imanager_, 0}};
    for (Row& row : rows)
        if (*row.r && (!soloDesinstalados || (row.installed && !model_.Installed(row.installed))))
            (*row.r)->FinalizarResidente(false, false);
}

void CAntivirus::FinalizarResidentes() {
    // Waits for pending configuration or initialisation work before the objects are destroyed.
    EsperarResidentes();
    for (auto* r :
         {&files_, &crl_, &behavioural_, &firewall_, &netVirus_, &cpoint_, &http_, &imanager_})
        r->reset();
}

void CAntivirus::HiloOtrasTareas() {
    if (!WaitLoaded())
        return;
    if (!stop_)
        ComprobarDesinstalacionLSP();
    if (!stop_)
        IniciarServidorCuarentena();
    if (!stop_)
        IniciarROI();
    // Reads the settings store directly, which is bound only once the load has run; the WaitLoaded
    // above provides that.
    if (!stop_ && CFGSTORE_MOD_GetDWORD(nullptr, 1, 0x40015))
        IniciarAnalisisPeriodicos();
    if (!stop_)
        IniciarGestionWorkingSet();
    if (!stop_)
        IniciarWSC();
}

void CAntivirus::OperacionesAntesDeTerminarHiloResidentes() {
    RegDeleteValueHKLM(kProductKey, "Configured");
    // The unlimited wait holds back the first state report and the end of the starting phase until
    // the other tasks are done. That thread leaves its poll on either loaded_ or stop_.
    if (htOtrasTareas_)
        WaitForSingleObject(htOtrasTareas_, INFINITE);
    if (!stop_)
        ComprobarYEnviarEstadoProteccion(true, true);
    if (!stop_)
        arrancando_ = false;
}

bool CAntivirus::OnCogerEstado(ULONG* estado, ULONG* idioma) {
    // Unlike the queries built on WaitLoaded, this one still answers during a stop, with state 3.
    while (!loaded_ && !stop_)
        Sleep(250);
    *estado = stop_ ? 3 : estado_.load();
    *idioma = model_.language;
    return true;
}

// Packs flags into bytes: with 53 and 56 installed, the firewall enabled and 63 absent,
// protecciones is 1 + 2 + 4 = 7.
bool CAntivirus::OnCogerEstadoProteccion(BYTE* protecciones, BYTE* otros, ULONG* procesos) {
    if (!WaitLoaded())
        return true;
    const ConfigModel& m = model_;
    *protecciones = (m.Installed(53) ? 1 : 0) | (m.Installed(56) ? 2 : 0) |
                    (m.firewall.enabled ? 4 : 0) | (m.Installed(63) ? 8 : 0);
    *otros = (m.firewall.mode == 1 ? 1 : 0) | (m.general40008 ? 2 : 0);
    *procesos = 0;
    // Slot 5 is the behavioural resident's handle; while it is zero the process count stays 0.
    if (handles_[5]) {
        DWORD count = 0;
        lg::Call(lg::GetSuspiciousProcessList, handles_[5], 0, reinterpret_cast<lg::W>(&count));
        *procesos = count;
    }
    return true;
}

bool CAntivirus::OnCogerEstadoAntiSpam(BYTE* instalado, BYTE* activado) {
    if (!WaitLoaded())
        return true;
    *instalado = model_.Installed(60) ? 1 : 0;
    *activado = model_.antiSpam;
    return true;
}

void CAntivirus::RecargarIdioma() {
    if (!WaitLoaded())
        return;
    CargarMarcaBlanca();
    // The full mask reloads every section, so that settings are read again under the new language.
    OnRecargarConfiguracion(0xFFFFFFFF);
}

void CAntivirus::NotificarSesionAIManager(bool conectar, BYTE esAdministrador, const char* usuario,
                                          DWORD sesion) {
    if (!WaitLoaded())
        return;
    WithInterfaceManager(InstallFolder(), [&](HANDLE im) {
        return conectar ? IMBRIDGE_MOD_ImNewUserSession(im, sesion, usuario, esAdministrador)
                        : IMBRIDGE_MOD_ImDeleteUserSession(im, sesion);
    });
}

void CAntivirus::OperacionesAntesDeParar() {
    if (shutDown_)
        return;
    // Set before the state change so that a state check running meanwhile also arrives at 3. The
    // pulse then closes eventoEstado_ after its last signal.
    stop_ = true;
    CambiarEstado(3, true);
    if (htOtrasTareas_)
        WaitForSingleObject(htOtrasTareas_, 10000);
}

void CAntivirus::OperacionesAntesDeReinicio() {
    stop_ = true;
    // Makes the destructor skip its thread joins and releases.
    shutDown_ = true;
    ComprobarDesinstalacionLSP();
    AnalizarBootDisquetes();
    OperacionesAntesDeParar();
}

void CAntivirus::AnalizarBootDisquetes() {
    if (!model_.general40007)
        return;
    floppy::Params p;
    p.installFolder = InstallFolder();
    p.caption = applicationName_;
    p.language = model_.language;
    // Hands over the file resident's handle, slot 0. The destructor ends this work through Finish,
    // on the restart path too.
    p.fileResident = handles_[0];
    floppy_.Start(p);
}

void CAntivirus::FinalizarAnalisisBootDisquetes() {
    floppy_.Finish();
}

// Only codes 1, 6 and 8 have a controller, the same set as ManagedProduct; any other, such as the
// model's default 10, yields null, which the caller must check.
std::unique_ptr<CAntivirus> CrearControlador(DWORD productCode, ControllerHost* host) {
    switch (productCode) {
    case 1:
        return std::make_unique<CDeskWard>(host);
    case 6:
        return std::make_unique<CFileWard>(host);
    case 8:
        return std::make_unique<CNyra>(host);
    default:
        return nullptr;
    }
}

} // namespace guardsvc
