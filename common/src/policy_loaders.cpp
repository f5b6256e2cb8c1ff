// Loaders of the firewall rule parser and the list merger over the counted module loader.
#include "common/policy_loaders.h"

#include "common/module_paths.h"
#include "module_loader.h"

#include <cstring>
#include <iterator>
#include <string>

namespace {

// ---- FwRuleParser ------------------------------------------------------------------------
constexpr const char* kFwNames[] = {"IniciarDLL",
                                    "FinalizarDLL",
                                    "EstablecerFiltros",
                                    "CargarXMLEnFirewall",
                                    "EstablecerModoFuncionamiento",
                                    "ObtenerModoFuncionamiento",
                                    "EstablecerReportCallBack",
                                    "FinalizarReportCallBack",
                                    "EstablecerQueryCallBack",
                                    "FinalizarQueryCallBack",
                                    "CortarComunicaciones",
                                    "BuscarReglaAplicacion",
                                    "CogerIDVirus",
                                    "ResolucionDeIP",
                                    "ResolucionDeNombre",
                                    "ResolucionDeMACPorNombre",
                                    "ResolucionDeMACPorIP",
                                    "ObtenerAdaptadores",
                                    "ObtenerAdaptador",
                                    "LiberarAdaptadores",
                                    "EstablecerAdaptadores",
                                    "ModificarDatosRecomendados",
                                    "ExisteUbicacionEnAdaptadoresGuardados",
                                    "HayUbicacionesEnAdaptadoresGuardados",
                                    "ObtenerProcesosRed",
                                    "LiberarProcesosRed",
                                    "ObtenerAdaptadoresWiFi",
                                    "LiberarAdaptadoresWiFi",
                                    "ObtenerEquiposWiFi",
                                    "EstablecerEquiposWiFi",
                                    "BorrarEquiposWiFi",
                                    "LiberarEquiposWiFi",
                                    "ObtenerReglasAplicacion",
                                    "LiberarReglasAplicacion",
                                    "AgnadirReglasAplicacion",
                                    "ModificarReglasAplicacion",
                                    "BorrarReglasAplicacion",
                                    "EstablecerReglaAplicacion",
                                    "RestaurarReglasAplicacion",
                                    "RecalcularCRC",
                                    "ObtenerReglasSistema",
                                    "LiberarReglasSistema",
                                    "AgnadirReglasSistema",
                                    "ModificarReglasSistema",
                                    "BorrarReglasSistema",
                                    "RestaurarReglasSistema",
                                    "ObtenerInformacionTicketIDS",
                                    "EstablecerTicketIDS",
                                    "LiberarTicketIDS"};
// The names, the slots and FwIndex share one numbering, and this check catches a name added or
// removed without adjusting the count. It does not catch a changed order.
static_assert(std::size(kFwNames) == kFwRuleParserExports);

// Each value is a position in kFwNames, for example 4 for "EstablecerModoFuncionamiento" and 46
// for "ObtenerInformacionTicketIDS". Inserting a name in the middle shifts those after it, and the
// values here must follow or a wrapper would call the wrong export.
enum FwIndex {
    kIniciar = 0,
    kFinalizar = 1,
    kModo = 4,
    kObtenerAdaptadores = 17,
    kLiberarAdaptadores = 19,
    kEstablecerAdaptadores = 20,
    kModificarRecomendados = 21,
    kTicketInfo = 46,
    kTicketSet = 47,
    kTicketFree = 48
};

// Static storage starts as null, so a wrapper called before any load finds no function and returns
// its fallback.
std::atomic<FARPROC> g_fwSlots[kFwRuleParserExports];

struct FwTable {
    common::ExportEntry entries[kFwRuleParserExports];
    // Pairs name i with slot i, so the long list is written only once and the two cannot drift
    // apart.
    constexpr FwTable() : entries{} {
        for (size_t i = 0; i < kFwRuleParserExports; ++i)
            entries[i] = {kFwNames[i], &g_fwSlots[i], true};
    }
};
const FwTable kFwTable;
// Receives a pointer to the entries of kFwTable, which therefore has to stay in place as long as
// the loader.
common::ModuleLoader g_fw({kFwTable.entries, kFwRuleParserExports, nullptr, nullptr}, 255);

// The cast checks nothing: the signature given by the caller must match the export at that
// position, calling convention included. The result is null while the slot is empty.
template <class Fn> Fn* Fw(FwIndex i) {
    return reinterpret_cast<Fn*>(g_fwSlots[i].load(std::memory_order_acquire));
}

// ---- ScanListMerger ----------------------------------------------------------------------
common::BoundExport<void*()> g_get;
// These slots carry their signature in the type, so SLM_Merge and the other wrappers need no cast
// of their own.
common::BoundExport<int(void*, MergeRequest*)> g_merge;
common::BoundExport<int(void*, void*)> g_shield;
common::BoundExport<void(void**)> g_release;
common::BoundExport<int(void*, const char*, const char*)> g_addApp;
// Ties each export name to its typed slot directly. No index refers to this table, so the order of
// its rows is free, unlike that of kFwNames.
const common::ExportEntry kSlmExports[] = {
    {"GetScanListMerger", &g_get.slot, true},
    {"Merge", &g_merge.slot, true},
    {"GetOSShieldInfo", &g_shield.slot, true},
    {"ReleaseScanListMerger", &g_release.slot, true},
    {"AddApplicationToGroup", &g_addApp.slot, true},
};
// Keeps the table in step with the export count declared in the header.
static_assert(std::size(kSlmExports) == kScanListMergerExports);
common::ModuleLoader g_slm({kSlmExports, std::size(kSlmExports), nullptr, nullptr}, 255);

} // namespace

bool CargarFwRuleParser(const char* folder) {
    std::string path;
    // Text ending in a backslash is a folder and gets the file name added; other text is taken as
    // the path of the module itself. So "C:\App\" is completed, while "C:\App\x.dll" is used as it
    // stands.
    if (folder && *folder) {
        path = folder;
        if (path.back() == '\\')
            path += kFwRuleParserFile;
    } else {
        // Null or empty text means the folder of the executable. The file name is added without a
        // separator, so GetExeDir has to supply the final backslash.
        char dir[MAX_PATH] = {};
        if (!GetExeDir(dir))
            return false;
        path = std::string(dir) + kFwRuleParserFile;
    }
    // The limit counts the terminator, so at most MAX_PATH - 1 characters pass.
    if (path.size() >= MAX_PATH)
        return false;
    // The load is handed over as a callback, which leaves it to Initialize whether it runs. The
    // callback holds path by reference and must not be kept beyond this call.
    return g_fw.Initialize([&] { return g_fw.LoadAndBind(path.c_str()); });
}

// takeLock goes straight to Drop, so the caller chooses the locking here; DescargarScanListMerger
// passes true every time.
void DescargarFwRuleParser(bool takeLock) {
    g_fw.Drop(takeLock);
}

bool CargarScanListMerger(const char* folder) {
    // No separator is added, so a folder must end in a backslash. Unlike CargarFwRuleParser, null
    // or empty text leaves the bare file name and does not use the executable's folder.
    const std::string path = std::string(folder ? folder : "") + kScanListMergerFile;
    if (path.size() >= MAX_PATH)
        return false;
    return g_slm.Initialize([&] { return g_slm.LoadAndBind(path.c_str()); });
}

void DescargarScanListMerger() {
    g_slm.Drop(true);
}

unsigned FwRuleParserUses() {
    return g_fw.count();
}
unsigned ScanListMergerUses() {
    return g_slm.count();
}

// Null means either that the export is not bound or that the module itself returned null. In the
// first case *error is not written, so set it before the call.
void* FWRP_IniciarDLL(int flags, int* error) {
    auto f = Fw<void*(int, int*)>(kIniciar);
    return f ? f(flags, error) : nullptr;
}
// Does nothing while the export is not bound, and *handle then keeps its value.
void FWRP_FinalizarDLL(void** handle) {
    if (auto f = Fw<void(void**)>(kFinalizar))
        f(handle);
}
// The FWRP functions returning int give -1 when the export is not bound, which cannot be told from
// a -1 of the module itself.
int FWRP_EstablecerModoFuncionamiento(void* handle, int mode, int v) {
    auto f = Fw<int(void*, int, int)>(kModo);
    // The slot was read once into f, so the test and the call use the same pointer.
    return f ? f(handle, mode, v) : -1;
}
// When the export is not bound, neither *adapters nor *count is written; callers should initialise
// both.
int FWRP_ObtenerAdaptadores(void* handle, void** adapters, int* count, int flags) {
    auto f = Fw<int(void*, void**, int*, int)>(kObtenerAdaptadores);
    return f ? f(handle, adapters, count, flags) : -1;
}
int FWRP_ModificarDatosRecomendados(void* handle, void* adapter) {
    auto f = Fw<int(void*, void*)>(kModificarRecomendados);
    return f ? f(handle, adapter) : -1;
}
int FWRP_EstablecerAdaptadores(void* handle, void* adapters, int count, int flags) {
    auto f = Fw<int(void*, void*, int, int)>(kEstablecerAdaptadores);
    return f ? f(handle, adapters, count, flags) : -1;
}
// Takes the address of the pointer, as FWRP_ObtenerAdaptadores does, plus the count obtained
// there.
void FWRP_LiberarAdaptadores(void* handle, void** adapters, int count) {
    if (auto f = Fw<void(void*, void**, int)>(kLiberarAdaptadores))
        f(handle, adapters, count);
}
// The function type repeats this parameter list by hand; a change to one must be made in the
// other, because the cast hides a mismatch from the compiler.
int FWRP_ObtenerInformacionTicketIDS(void* handle, const char* path, int productKind,
                                     uint32_t version, SYSTEMTIME* date, void** ticket) {
    auto f = Fw<int(void*, const char*, int, uint32_t, SYSTEMTIME*, void**)>(kTicketInfo);
    return f ? f(handle, path, productKind, version, date, ticket) : -1;
}
int FWRP_EstablecerTicketIDS(void* handle, void* ticket) {
    auto f = Fw<int(void*, void*)>(kTicketSet);
    return f ? f(handle, ticket) : -1;
}
// Without a bound export the ticket is neither freed nor reset.
void FWRP_LiberarTicketIDS(void* handle, void** ticket) {
    if (auto f = Fw<void(void*, void**)>(kTicketFree))
        f(handle, ticket);
}

void* SLM_GetScanListMerger() {
    return g_get ? g_get.get()() : nullptr;
}
// The SLM functions returning int use -10 for an export that is not bound, where the FWRP ones use
// -1.
int SLM_Merge(void* merger, MergeRequest* request) {
    return g_merge ? g_merge.get()(merger, request) : -10;
}
int SLM_GetOSShieldInfo(void* merger, void* request) {
    return g_shield ? g_shield.get()(merger, request) : -10;
}
// Leaves *merger as it was when the export is not bound, so a pointer that is still set does not
// prove the release failed inside the module.
void SLM_ReleaseScanListMerger(void** merger) {
    if (g_release)
        g_release.get()(merger);
}
int SLM_AddApplicationToGroup(void* merger, const char* group, const char* application) {
    return g_addApp ? g_addApp.get()(merger, group, application) : -10;
}
