// The scan window of a task, through the window library DemandScanUI.dll of the install folder
// (its six exports, all required). Without the library the scan runs without window. The
// message table: start, end, cancel, closed by the user, pause, and, while the request shows
// the window, counters, the last scanned object (at most every 100 ms), progress, item
// progress and detections.
#pragma once

#include "common/demandscan_api.h"

#include "platform/win32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace demandscan {

// One scan target as the window lists it.
struct WindowEntry {
    uint32_t type;
    const char* path;
    uint32_t mailKind;
};

using UserActionCallback = void (*)(int action);

enum WindowMessage : uint32_t {
    kMsgStart = 1,
    kMsgEnd = 2,
    kMsgPause = 3,
    kMsgLastObject = 4,
    kMsgProgress = 5,
    kMsgCounters = 6,
    kMsgEvent = 7,
    kMsgItem = 8,
};

inline constexpr int kWindowExportCount = 6;
extern const char* const kWindowExports[kWindowExportCount];

class ScanWindow {
public:
    ScanWindow() = default;
    ~ScanWindow();
    ScanWindow(const ScanWindow&) = delete;
    ScanWindow& operator=(const ScanWindow&) = delete;

    // Binds the library once; false when it or an export is missing.
    bool Cargar();
    // True at once when the request does not show the window. A missing library clears the
    // request's show flag (the scan runs without window) and answers true; a library that
    // refuses to start answers false.
    bool Inicializar(DEMANDSCAN_DATOS_ANALISIS* request, UserActionCallback callback);
    bool Bound() const { return module_ != nullptr; }
    void SetShown(bool shown) { shown_ = shown; }

    bool EstablecerElementos(uint32_t scanType, const std::vector<WindowEntry>& entries,
                             uint32_t windowOption);
    void Inicio(uint64_t now);
    void Fin(uint64_t now);
    void Cancelar(uint64_t now);
    void CerradaPorUsuario();
    void Pausa(bool pause);
    void Contadores(const DEMANDSCAN_CONTADORES& counters);
    void UltimoObjeto(const char* path);
    void Progreso(uint32_t percentage);
    void ProgresoItem(const uint8_t (&record)[276]);
    void Deteccion(const std::vector<uint8_t>& eventRecord);
    // The restart question: 2 without window.
    int SacarMensaje(int kind);
    void Cerrar();

private:
    void Send(uint32_t code, const void* payload);
    void EndEvent(uint64_t now);

    HMODULE module_ = nullptr;
    void* exports_[kWindowExportCount] = {};
    bool tried_ = false;
    bool shown_ = false; // the request's show-window flag
    bool endShown_ = false;
    DWORD lastObjectAt_ = 0;
    bool lastObjectSent_ = false;
};

} // namespace demandscan
