/*
 * Drives the window library of a scan through function pointers found by name at run time. Cargar
 * fills exports_ in the order of kWindowExports, and the other methods cast an entry back to its
 * signature by index. Messages leave through Send, which does nothing while no library is bound,
 * so callers need no check of their own. Inicializar sets shown_, which gates counters, progress
 * and detections; endShown_ stops further end messages once the user has closed the window.
 */
#include "scan_window.h"

#include "common/registry_helpers.h"

#include <cstring>

namespace demandscan {

// The position matters: exports_[i] holds the address of name i and is cast by a literal index,
// such as 3 in Send, so a reordered name would be called with the wrong signature.
const char* const kWindowExports[kWindowExportCount] = {
    "DemandScanUI_Inicializar",
    "DemandScanUI_Finalizar",
    "DemandScanUI_EstablecerElementosAnalisis",
    "DemandScanUI_ProcesarMsg",
    "DemandScanUI_EstablecerCallbackAccionesUsuario",
    "DemandScanUI_SacarMensaje",
};

namespace {

using Initialise = int (*)();
using Finish = void (*)();
using SetItems = int (*)(uint32_t, uint32_t, const WindowEntry*, uint32_t);
using Process = int (*)(uint32_t, const void*);
using SetCallback = int (*)(UserActionCallback);
using Ask = int (*)(int);

// The scan-note record of the window (348 bytes): kind 1, sub 0 start / 1 end, local time.
std::vector<uint8_t> Note(uint32_t sub, uint64_t now) {
    std::vector<uint8_t> r(348, 0);
    uint32_t kind = 1, low = uint32_t(now), high = uint32_t(now >> 32);
    std::memcpy(r.data(), &kind, 4);
    std::memcpy(r.data() + 4, &sub, 4);
    std::memcpy(r.data() + 8, &low, 4);
    std::memcpy(r.data() + 12, &high, 4);
    return r;
}

} // namespace

ScanWindow::~ScanWindow() {
    Cerrar();
}

bool ScanWindow::Cargar() {
    // One attempt per object: a failure is remembered, and after Cerrar this answers false, since
    // tried_ is not reset.
    if (module_ || tried_)
        return module_ != nullptr;
    tried_ = true;
    char dir[MAX_PATH + 1] = "";
    if (!GetProductDir(dir, MAX_PATH) || !dir[0])
        return false;
    std::string path = dir;
    if (path.back() != '\\')
        path += '\\';
    path += "DemandScanUI.dll";
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return false;
    for (int i = 0; i < kWindowExportCount; ++i) {
        exports_[i] = reinterpret_cast<void*>(GetProcAddress(module, kWindowExports[i]));
        if (!exports_[i]) {
            FreeLibrary(module);
            for (auto& e : exports_)
                e = nullptr;
            return false;
        }
    }
    // Set only after all six names are resolved, so a non-null module_ guarantees that no entry of
    // exports_ is null.
    module_ = module;
    return true;
}

bool ScanWindow::Inicializar(DEMANDSCAN_DATOS_ANALISIS* request, UserActionCallback callback) {
    shown_ = request && request->showWindow;
    if (!shown_)
        return true;
    if (!Cargar()) {
        // No window library: the scan runs without window.
        request->showWindow = 0;
        shown_ = false;
        return true;
    }
    return reinterpret_cast<Initialise>(exports_[0])() != 0 &&
           reinterpret_cast<SetCallback>(exports_[4])(callback) != 0;
}

void ScanWindow::Send(uint32_t code, const void* payload) {
    if (module_)
        reinterpret_cast<Process>(exports_[3])(code, payload);
}

bool ScanWindow::EstablecerElementos(uint32_t scanType, const std::vector<WindowEntry>& entries,
                                     uint32_t windowOption) {
    if (!module_)
        return false;
    uint32_t option = windowOption, type = scanType;
    // A lone memory item overrides both the scan type and the window option of the caller.
    if (entries.size() == 1 && entries[0].type == kItemMemory) {
        option = 1;
        type = 5;
    }
    return reinterpret_cast<SetItems>(exports_[2])(type, uint32_t(entries.size()), entries.data(),
                                                   option) != 0;
}

void ScanWindow::Inicio(uint64_t now) {
    Send(kMsgStart, nullptr);
    auto note = Note(0, now);
    Send(kMsgEvent, note.data());
}

void ScanWindow::EndEvent(uint64_t now) {
    auto note = Note(1, now);
    Send(kMsgEvent, note.data());
}

void ScanWindow::Fin(uint64_t now) {
    EndEvent(now);
    // After CerradaPorUsuario the end note still goes out here but the end message does not;
    // Cancelar then sends neither.
    if (!endShown_) {
        uint8_t one = 1;
        Send(kMsgEnd, &one);
    }
}

void ScanWindow::Cancelar(uint64_t now) {
    if (endShown_)
        return;
    EndEvent(now);
    uint8_t one = 1;
    Send(kMsgEnd, &one);
}

void ScanWindow::CerradaPorUsuario() {
    endShown_ = true;
    uint8_t zero = 0;
    Send(kMsgEnd, &zero);
}

void ScanWindow::Pausa(bool pause) {
    uint8_t flag = pause ? 1 : 0;
    Send(kMsgPause, &flag);
}

void ScanWindow::Contadores(const DEMANDSCAN_CONTADORES& counters) {
    if (shown_)
        Send(kMsgCounters, &counters);
}

void ScanWindow::UltimoObjeto(const char* path) {
    if (!shown_ || !path)
        return;
    DWORD now = timeGetTime();
    // The unsigned difference survives the wrap of the tick count: from 0xFFFFFFF0 to 0x10 is 32
    // ms, so that path is dropped. lastObjectSent_ lets the first path through whatever the clock
    // says.
    if (lastObjectSent_ && now - lastObjectAt_ <= 100)
        return;
    lastObjectSent_ = true;
    lastObjectAt_ = now;
    Send(kMsgLastObject, path);
}

void ScanWindow::Progreso(uint32_t percentage) {
    if (shown_)
        Send(kMsgProgress, &percentage);
}

void ScanWindow::ProgresoItem(const uint8_t (&record)[276]) {
    if (shown_)
        Send(kMsgItem, record);
}

void ScanWindow::Deteccion(const std::vector<uint8_t>& eventRecord) {
    // Send passes no length, so a record of another size is dropped here.
    if (shown_ && eventRecord.size() == 348)
        Send(kMsgEvent, eventRecord.data());
}

int ScanWindow::SacarMensaje(int kind) {
    return module_ ? reinterpret_cast<Ask>(exports_[5])(kind) : 2;
}

void ScanWindow::Cerrar() {
    if (!module_)
        return;
    // The callback is withdrawn before the library finishes, and both calls need the module still
    // loaded, so FreeLibrary comes last.
    reinterpret_cast<SetCallback>(exports_[4])(nullptr);
    reinterpret_cast<Finish>(exports_[1])();
    FreeLibrary(module_);
    module_ = nullptr;
    for (auto& e : exports_)
        e = nullptr;
}

} // namespace demandscan
