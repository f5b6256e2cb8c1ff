// Resident modules and their worker threads.
#include "resident.h"

#include "liveguard_binding.h"
#include "service_mgmt.h"
#include "test_times.h"

namespace guardsvc {

// Runs each resident module on a thread of its own, driven by one event. IniciarResidente and
// CambioDeConfiguracion leave the changed bits in pending_ and signal the event; Run then rereads
// the configuration, opens the module's handle if needed, applies the settings and resets the
// event. A signalled event therefore stands for a pass not yet finished, and callers wait by
// polling it. Setting endThread_ and then the event ends the thread, which closes the module's
// handle on its way out. The subclasses combine several activation flags and share one
// configuration read between residents.
ApplyFn CResidente::s_apply = nullptr;

namespace {
bool ModuleService(DWORD bits, bool* known) {
    return EstaActivadoServicio(bits, known);
}
} // namespace

CResidente::CResidente(const ResidentParams& p) : params_(p) {
    InitializeCriticalSection(&lock_);
}

CResidente::~CResidente() {
    // Set first so that a thread busy retrying to open its module gives up at its next check,
    // within the ten seconds allowed below.
    stop_ = true;
    DescargarHilo(10000, true);
    initialised_ = false;
    DeleteCriticalSection(&lock_);
}

// The flag is read through its pointer on each call, so a change in the configuration counts at
// the next pass. No pointer means inactive.
bool CResidente::EstaResidenteActivado() {
    return params_.activation && *params_.activation != 0;
}

void CResidente::IniciarResidente(DWORD bits, bool wait, bool apply) {
    EnterCriticalSection(&lock_);
    started_ = true;
    if (!initialised_) {
        // A thread that cannot be created leaves the resident uninitialised, so that the next
        // change tries again.
        // The first pass takes its bits from the start: they are in place before the thread
        // runs, so that it neither runs with none nor twice.
        DWORD first = bits ? bits : params_.fixedBits ? params_.fixedBits : params_.mask;
        // With mask 0x10040 and no fixed bits, a request of 0x41 leaves 0x40 and a request of 0
        // leaves the whole mask. Fixed bits replace the request entirely.
        pending_ = params_.fixedBits ? params_.fixedBits : first & params_.mask;
        firstPass_ = true;
        initialised_ = CargarHilo(apply);
        // Without apply the event starts unsignalled and there is no pass to wait for.
        if (initialised_ && apply && wait)
            while (!stop_ && WaitForSingleObject(event_, 0) == WAIT_OBJECT_0)
                Sleep(250);
    }
    LeaveCriticalSection(&lock_);
}

bool CResidente::CargarHilo(bool signalled) {
    endThread_ = false;
    // The event must be manual-reset: it stays signalled for the whole pass, and the callers that
    // poll it must not consume the signal. It exists before the thread because Run waits on it at
    // once.
    event_ = CreateEventA(nullptr, TRUE, signalled ? TRUE : FALSE, nullptr);
    if (!event_)
        return false;
    thread_ = CreateThread(nullptr, 1024, ThreadMain, this, 0, nullptr);
    if (!thread_) {
        CloseHandle(event_);
        event_ = nullptr;
        return false;
    }
    return true;
}

bool CResidente::CambioDeConfiguracion(DWORD bits, bool wait) {
    if (!initialised_) {
        // Re-arm a started resident whose thread could not be created earlier.
        if (stop_ || !started_)
            return false;
        EnterCriticalSection(&lock_);
        // Tested again under the lock, since two callers may both have found no thread and only
        // one may create it. It starts unsignalled; the SetEvent below wakes it once its bits are
        // in place.
        if (!initialised_)
            initialised_ = CargarHilo(false);
        LeaveCriticalSection(&lock_);
        if (!initialised_)
            return false;
    }
    // False here means that the change does not concern this resident. With mask 0x1, a change of
    // 0x11 is taken as 0x1.
    bits &= params_.mask;
    if (bits == 0)
        return false;
    pending_ = params_.fixedBits ? params_.fixedBits : bits;
    SetEvent(event_);
    if (wait)
        while (!stop_ && WaitForSingleObject(event_, 0) == WAIT_OBJECT_0)
            Sleep(250);
    return true;
}

bool CResidente::EsperarFinConfiguracionOInicializacion() {
    EnterCriticalSection(&lock_);
    int counted = 0;
    if (initialised_ && event_)
        while (initialised_ && WaitForSingleObject(event_, 0) == WAIT_OBJECT_0) {
            Sleep(250);
            // The wait has no limit in normal running. Rounds count only once stop_ is set, and 40
            // of them at 250 ms give up after about ten seconds.
            if (stop_ && ++counted >= 40)
                break;
        }
    bool result = initialised_;
    LeaveCriticalSection(&lock_);
    return result;
}

void CResidente::FinalizarResidente(bool lock, bool wait) {
    if (lock)
        EnterCriticalSection(&lock_);
    stop_ = true;
    if (initialised_) {
        if (wait) {
            DescargarHilo(10000, true);
            initialised_ = false;
        } else {
            // Without waiting, the thread is only told to end; Run clears initialised_ itself when
            // it leaves.
            endThread_ = true;
            if (event_)
                SetEvent(event_);
        }
    }
    if (lock)
        LeaveCriticalSection(&lock_);
}

void CResidente::DescargarHilo(DWORD ms, bool close) {
    // The flag goes before the event, so that the thread finds it set when it wakes and does not
    // begin an ordinary pass.
    endThread_ = true;
    if (event_)
        SetEvent(event_);
    if (thread_) {
        // A thread still stuck after the bound is left to the end of the process.
        if (WaitForSingleObject(thread_, ms) == WAIT_TIMEOUT)
            close = false;
    }
    // After a timeout both handles stay open, because the thread still uses the event.
    if (close) {
        if (thread_)
            CloseHandle(thread_);
        if (event_)
            CloseHandle(event_);
        thread_ = nullptr;
        event_ = nullptr;
    }
}

bool CResidente::DescargarResidente() {
    DWORD& h = params_.handles[params_.slot];
    if (h == 0)
        return true;
    int r =
        params_.closeFlags ? lg::Call(lg::CloseEx, h, params_.closeFlags) : lg::Call(lg::Close, h);
    // The handle is cleared only after a successful close; after a failure it stays in its slot
    // and a later pass can try again.
    if (r != 0)
        return false;
    h = 0;
    return true;
}

// Decides whether a closed module is to be opened; an open one always gives false. The ordinary
// case needs it installed, active and, if it has a service, that service automatic. The forced
// case opens an inactive module because its service is automatic or its parameters ask for it,
// without looking at installed.
bool CResidente::HayQueCargarResidente(bool* forced) {
    DWORD bits = params_.fixedBits ? params_.fixedBits : params_.mask;
    bool hasService = false;
    bool automatic = ModuleService(bits, &hasService);
    bool open = Handle() != 0;
    bool active = EstaResidenteActivado();
    *forced = !open && !active && ((hasService && automatic) || params_.openWhileInactive);
    bool installed = params_.installed && *params_.installed != 0;
    return *forced || (!open && installed && active && (!hasService || automatic));
}

bool CResidente::CargarResidente() {
    if (Handle() != 0 && mustReopen_)
        DescargarResidente();
    bool forced = false;
    if (!HayQueCargarResidente(&forced))
        return Handle() != 0;
    // There is no pause after the last try. With the default times, 60 tries pause for 295 seconds
    // in all on the first pass and 118 later; 10 forced tries pause for 45 and 18.
    int tries = forced ? 10 : 60;
    DWORD first = TestTime("retry_first", 5000), later = TestTime("retry_later", 2000);
    for (int i = 0; i < tries && !stop_; ++i) {
        DWORD h = 0;
        lg::Call(lg::OpenEx, params_.kind, reinterpret_cast<lg::W>(&h), params_.openParameter);
        if (h != 0) {
            params_.handles[params_.slot] = h;
            break;
        }
        if (stop_ || i + 1 == tries)
            break;
        Sleep(firstPass_ ? first : later);
    }
    return Handle() != 0;
}

DWORD WINAPI CResidente::ThreadMain(LPVOID self) {
    static_cast<CResidente*>(self)->Run();
    return 0;
}

void CResidente::Run() {
    for (;;) {
        WaitForSingleObject(event_, INFINITE);
        if (endThread_)
            break;
        // ConfiguracionEstaLeida may count this resident as a reader, so each pass that calls it
        // must also reach ConfiguracionEstaTerminada.
        if (!ConfiguracionEstaLeida() && !stop_) {
            BloquearAcceso();
            bool reopen = false;
            RecargarConfiguracion(*params_.model, pending_, false, &reopen);
            mustReopen_ = reopen;
            LiberarAcceso();
        }
        if (CargarResidente() && !stop_ && s_apply)
            s_apply(params_.handles, params_.model, pending_);
        // Tested after the settings are applied: a module opened while inactive still receives
        // them before it is closed again.
        if (params_.unloadWhenInactive && !EstaResidenteActivado())
            DescargarResidente();
        ConfiguracionEstaTerminada();
        if (endThread_)
            break;
        // Reset only at the end of the pass, since this is what releases the callers polling the
        // event.
        ResetEvent(event_);
        firstPass_ = false;
    }
    DescargarResidente();
    ResetEvent(event_); // no pass is pending any more: a wait for it ends at once
    initialised_ = false;
}

CResidenteMultiplesActivaciones::CResidenteMultiplesActivaciones(
    const ResidentParams& p, std::vector<const uint8_t*> activations)
    : CResidente(p), activations_(std::move(activations)) {
    // The base class reads its activation through this pointer, so it now sees the combined flag.
    params_.activation = &computed_;
}

CResidenteMultiplesActivaciones::~CResidenteMultiplesActivaciones() {
    // The thread reads this object's flags: it ends first.
    FinalizarResidente(true, true);
}

// One active flag is enough, and null entries are skipped: {0, null, 1} gives 1 and an empty list
// gives 0.
bool CResidenteMultiplesActivaciones::EstaResidenteActivado() {
    computed_ = 0;
    for (const uint8_t* a : activations_)
        if (a && *a)
            computed_ = 1;
    return computed_ != 0;
}

namespace {
// This mutex guards the instance count and with it the creation and deletion of g_shared;
// g_readers is guarded by g_shared itself.
std::mutex g_sharedMu;
CRITICAL_SECTION g_shared;
unsigned g_instances = 0;
int g_readers = 0;
} // namespace

CResidenteConfiguracionIgualMultiplesActivaciones::
    CResidenteConfiguracionIgualMultiplesActivaciones(const ResidentParams& p,
                                                      std::vector<const uint8_t*> activations)
    : CResidenteMultiplesActivaciones(p, std::move(activations)) {
    std::lock_guard<std::mutex> g(g_sharedMu);
    if (g_instances++ == 0)
        InitializeCriticalSection(&g_shared);
}

CResidenteConfiguracionIgualMultiplesActivaciones::
    ~CResidenteConfiguracionIgualMultiplesActivaciones() {
    // The thread ends before the shared section can go.
    FinalizarResidente(true, true);
    std::lock_guard<std::mutex> g(g_sharedMu);
    if (--g_instances == 0)
        DeleteCriticalSection(&g_shared);
}

// Run holds the section while it rereads the configuration, so a resident that arrives meanwhile
// waits in ConfiguracionEstaLeida until the read is done.
void CResidenteConfiguracionIgualMultiplesActivaciones::BloquearAcceso() {
    EnterCriticalSection(&g_shared);
}
void CResidenteConfiguracionIgualMultiplesActivaciones::LiberarAcceso() {
    LeaveCriticalSection(&g_shared);
}
// The first resident finds 0, gets false and reads; a second one finds 1, gets true and uses what
// was read. Once both have finished the count is 0 again and the next change is read anew.
bool CResidenteConfiguracionIgualMultiplesActivaciones::ConfiguracionEstaLeida() {
    EnterCriticalSection(&g_shared);
    bool read = g_readers++ > 0;
    LeaveCriticalSection(&g_shared);
    return read;
}
void CResidenteConfiguracionIgualMultiplesActivaciones::ConfiguracionEstaTerminada() {
    EnterCriticalSection(&g_shared);
    --g_readers;
    LeaveCriticalSection(&g_shared);
}

} // namespace guardsvc
