// Recording DemandScan.dll of the signature tests: each call appends a line to
// C:\Records\demandscan.log ("<call>|<fields>") and succeeds.
#include "common/demandscan_api.h"

#include "platform/win32.h"

#include <string>

namespace {

// Turns calls into lines of a log that a test can read back in call order. The exports that record
// go through one helper, which opens, appends and closes the file per call, so no handle is held
// between calls. A null record is refused with false and leaves no line, while the ScanCore, state
// and monitor functions write nothing.
void Record(const std::string& line) {
    CreateDirectoryA("C:\\Records", nullptr);
    // Append access puts the text at the end of the file, and OPEN_ALWAYS creates a missing log
    // without emptying an existing one.
    HANDLE f = CreateFileA("C:\\Records\\demandscan.log", FILE_APPEND_DATA, FILE_SHARE_READ,
                           nullptr, OPEN_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return;
    std::string text = line + "\n";
    DWORD put = 0;
    WriteFile(f, text.data(), DWORD(text.size()), &put, nullptr);
    CloseHandle(f);
}

} // namespace

extern "C" {

void DemandScan_Initialize() {
    Record("init");
}
bool DemandScan_Finalize() {
    Record("finalize");
    return true;
}
bool DemandScan_AnadirConfiguracionProceso(DEMANDSCAN_DATOS_ANALISIS* r) {
    if (!r)
        return false;
    Record("config|" + std::to_string(r->hidden) + "|" + std::to_string(r->agentTask) + "|" +
           std::to_string(r->origin) + "|" + std::to_string(r->windowOption) + "|" +
           std::to_string(r->scanType) + "|" + r->configFile + "|" + r->scanId);
    return true;
}
bool DemandScan_AnadirItem(DEMANDSCAN_ITEM* item) {
    if (!item)
        return false;
    // A null path cannot be appended to a string; type 3 without a path gives "item|3|(null)".
    Record("item|" + std::to_string(item->type) + "|" + (item->path ? item->path : "(null)"));
    return true;
}
void DemandScan_AnadirItemCompuesto(ETipoItemAnalisisCompuesto) {}
bool DemandScan_ProcesarAnalisis() {
    Record("process");
    return true;
}
bool DemandScan_IniciarScanCore(const char*) {
    return false;
}
void DemandScan_AnalizarScanCore() {}
void DemandScan_FinalizarScanCore() {}
bool DemandScan_CambiaEstado(const char*, DEMANDSCAN_ESTADO_ANALISIS) {
    return false;
}
int DemandScan_GetMonitorInfo(const char*, uint32_t*, DEMANDSCAN_CONTADORES*) {
    return -1;
}

} // extern "C"
