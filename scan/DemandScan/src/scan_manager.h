// The scan manager behind the exports: in a requesting process it collects the request and the
// items, sorts each item into the list of the security context that must scan it and starts one
// task process per context; in a task process it loads the task's items file and prepares the
// scan. The scan object, the scanning-library callback and the scan window's part of a task
// come with the task program.
#pragma once

#include "common/scan_id.h"

#include "imanager.h"
#include "item_list.h"
#include "scan_object.h"
#include "scan_records.h"
#include "scan_window.h"
#include "static_file_map.h"

#include <cstdint>
#include <memory>
#include <string>

namespace demandscan {

// A configuration file name that may follow "/CFG:": no quote, at most 259 characters.
bool ValidConfigName(const char* name);
// UNC paths and paths on a remote drive.
bool IsNetworkPath(const char* path);
// The notified-by code of an origin, and the settings section of a notified-by code.
uint32_t NotifiedByOfOrigin(uint32_t origin);
uint32_t SettingsSectionOf(uint32_t notifiedBy, uint32_t productId);

class CGestorAnalisis {
public:
    CGestorAnalisis();
    virtual ~CGestorAnalisis();

    bool AnadirConfiguracionProceso(const DEMANDSCAN_DATOS_ANALISIS* request);
    bool AnadirItem(const DEMANDSCAN_ITEM* item);
    void AnadirItemCompuesto(int kind);
    bool ProcesarAnalisis();
    // Base preparation of a task: items file, settings, scanning library. The rest (scan map,
    // scan object, window) is the concrete manager's.
    virtual bool IniciarScanCore(const char* itemsFile);
    void FinalizarScanCore();

    // Slots the window's user actions reach: pause or resume, cancel, window closed, close.
    virtual void PausaReanudacion(bool pause);
    virtual void Cancelar();
    virtual void VentanaCerrada();
    virtual void CerrarVentana();
    // The window for this task (InicializarGUI): true when it is not shown or it started.
    bool InicializarGUI();
    ScanWindow& Window() { return window_; }
    InterfaceManager& IManager() { return imanager_; }
    // Restarts the computer, else asks the task program to ("/Reiniciar").
    bool ReiniciarEquipo();

    const ItemList& SystemList() const { return system_; }
    const ItemList& UserList() const { return user_; }
    const DEMANDSCAN_DATOS_ANALISIS& Request() const { return request_; }
    uint32_t Tasks() const { return tasks_; }
    // Whether this task may use (and at its end delete) the request's configuration file.
    bool ConfigHonoured() const { return configFromRequest_; }

protected:
    bool PrepararBase(const char* itemsFile);
    bool AnadirCompuestoCorreo();
    bool AnadirCompuestoUnidades(uint32_t driveClass);
    bool InstanciaPermitida();
    bool CrearMutexInstanciaUnica();
    void CerrarMutexInstanciaUnica();
    bool CargarCfgStore();
    void DescargarCfgStore();
    // The program's path: install folder + "ScanTasks.exe".
    bool ProgramPath(std::string* out) const;
    bool LaunchLocalSystemTask(const std::string& program, const std::string& parameters,
                               bool asSystem);
    bool LaunchUserTask(const std::string& program, const std::string& parameters, bool asSystem);
    bool WriteItems(uint32_t instance, bool show, const ItemList* items, const char* readerSid,
                    std::string* shortPath);

    ItemList system_;
    ItemList user_;
    ScanWindow window_;
    InterfaceManager imanager_;
    DEMANDSCAN_DATOS_ANALISIS request_{};
    uint32_t tasks_ = 0;
    uint32_t notifiedBy_ = 1;
    uint32_t productId_ = 10;
    bool alertsConfigured_ = false;
    bool hiddenLocalAlerts_ = false;
    bool storeBound_ = false;
    bool scanCoreBound_ = false;
    bool configFromRequest_ = false;
    uint32_t deleteSpyware_ = 0;
    uint32_t primaryAction_ = 0;
};

// The window's user actions: 0 cancel, 1 pause, 2 resume, 3 window closed; others ignored.
// They reach the process-wide manager, and do nothing without one.
void UserAction(int action);
// The process-wide manager the callbacks reach (set by the exports).
void SetProcessManager(CGestorAnalisis* manager);
CGestorAnalisis* ProcessManager();

// The concrete manager: the task side over the scan map "Qimra.ScanFileMap_Task[<id>]", the
// scan object, the scanning library's callback, the alert packets and the end of the scan.
class CGestorAnalisisCorporativo : public CGestorAnalisis {
public:
    CGestorAnalisisCorporativo();
    ~CGestorAnalisisCorporativo() override;

    // Slot 3: prepares the task; on failure the scan's share of this task is ended already.
    bool IniciarScanCore(const char* itemsFile) override;
    // DemandScan_AnalizarScanCore: InicioAnalisis, the scan, FinAnalisis.
    void AnalizarScanCore();
    // Destroys the scan object (DemandScan_FinalizarScanCore).
    void LiberarAnalisis();
    // The scanning library's callback of this task (slot 4).
    int Callback(int message, void* record);
    void PausaReanudacion(bool pause) override;
    void Cancelar() override;
    void VentanaCerrada() override;

    // What the tests read.
    CStaticFileMap& Map() { return map_; }
    int ScanResult() const { return scanResult_; }

    // The map's size for a task with `items` items: room for the partner's item sector up to
    // the items-file bound.
    static uint32_t MapSize(size_t items);

private:
    bool InicializarFicheroMapeado();
    bool InicioAnalisis();
    void FinAnalisis();
    bool EstablecerElementosAnalisis();
    void EsperaPausa();
    void EstablecerContadores(const ScanProgressRecord& r);
    void EstablecerUltimoItem(const ScanProgressRecord& r);
    void EstablecerProgreso(const ScanProgressRecord& r);
    void EstablecerDeteccion(const ScanObjectRecord* object, const ScanMalwareRecord* malware);
    void RefrescarVentana();
    int Deteccion(const ScanDetectionRecord* r);
    int Pregunta(ScanQuestionRecord* r);
    int Resultado(const ScanResultRecord* r);
    void ReportarDeteccion(const ObjectView& o, const MalwareView& m);
    void ReportarInicioAnalisis();
    void ReportarFinAnalisis();
    // Agent-ordered scans of product 8: the start (false when the task count does not match
    // this instance) and, once per task, the end and the agent's report round.
    bool ReportarAdminInicioAnalisis();
    void ReportarAdminFinAnalisis();
    void EnviarResumen();
    void InsertarConfiguracionIManager();
    bool PartnerAlive();
    PacketContext Context() const;
    uint32_t Instance() const { return request_.instance; }

    CStaticFileMap map_;
    std::unique_ptr<CAnalisis> scan_;
    uint32_t state_ = 0;
    DEMANDSCAN_CONTADORES last_{};
    bool cloudChanged_ = false;
    bool prepared_ = false;
    bool mapReady_ = false;
    bool finished_ = false;
    bool localAlert_ = false;
    bool sawPause_ = false;
    bool adminEndReported_ = false;
    uint32_t configId_ = 555;
    const ItemList* ownItems_ = nullptr;
    int scanResult_ = 0;
};

} // namespace demandscan
