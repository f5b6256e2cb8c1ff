// The process-wide start and stop of the extension: the companion libraries in their order,
// the configuration holder and the analysis system, shared by every extension object and
// counted by the objects whose load succeeded. A load that stops midway unbinds what it bound,
// newest first, so the next object starts from nothing.
#include "entry/process_state.h"

#include "common/imbridge_mod.h"
#include "common/self_protection.h"
#include "mailstorescan/bindings.h"
#include "mailstorescan/exchext.h"
#include "mailstorescan/notification.h"
#include "mailstorescan/product_values.h"
#include "mailstorescan/translation.h"

#include <cstring>
#include <functional>
#include <vector>

namespace mailentry {

ProcessState& Process() {
    // Built on the first call, and the language makes that first construction happen once even
    // with several threads.
    static ProcessState state;
    return state;
}

namespace {

const char kMailShieldKey[] = "SOFTWARE\\Qimra Software\\Qimra Mail Shield";

intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

// The install folder with its trailing backslash: the value PATH of the mail product's key,
// else the folder of this library.
std::string ObtenerPathEjecucion() {
    // One byte longer than the size offered to the registry, so the terminator written at index
    // 260 fits even after a full-length value.
    char buffer[261] = "";
    DWORD size = 260;
    HKEY key = nullptr;
    bool found = false;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMailShieldKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD type = 0;
        // An empty PATH or one of another type counts as not found, and the folder of this library
        // is used.
        found = RegQueryValueExA(key, "PATH", nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                                 &size) == ERROR_SUCCESS &&
                type == REG_SZ && buffer[0];
        RegCloseKey(key);
    }
    buffer[260] = '\0';
    if (!found) {
        DWORD n = GetModuleFileNameA(Process().module, buffer, 260);
        // A length of 260 means the path was cut, and a cut path could name a wrong folder, so the
        // result is empty instead.
        if (n == 0 || n >= 260)
            return std::string();
        char* slash = std::strrchr(buffer, '\\');
        // Cuts just behind the last backslash: "C:\App\ext.dll" becomes "C:\App\".
        if (slash)
            slash[1] = '\0';
    }
    // PATH may be stored without the final backslash, and the callers append file names directly
    // to this folder.
    AnadirBarraFinal(buffer, sizeof buffer);
    return buffer;
}

// An engine step: a result of 1 is a failure, whose reason is read from the family.
bool Step(intptr_t result, intptr_t (*lastError)(intptr_t), void* system) {
    // Only 1 is a failure; 0 and other values pass. The value lastError returns is not used, and
    // the caller learns only true or false.
    if (result != 1)
        return true;
    if (lastError)
        lastError(W(system));
    return false;
}

// "." subkeys of HKEY_CLASSES_ROOT in enumeration order, each NUL-ended, one final NUL.
std::string ListaExtensiones() {
    std::string list;
    for (DWORD i = 0;; ++i) {
        char name[256];
        // The call overwrites length with the name's length, so it must be reset to the full
        // buffer size on each round.
        DWORD length = sizeof name;
        if (RegEnumKeyExA(HKEY_CLASSES_ROOT, i, name, &length, nullptr, nullptr, nullptr,
                          nullptr) != ERROR_SUCCESS)
            break;
        if (name[0] == '.')
            list.append(name, length).push_back('\0');
    }
    // With ".doc" and ".txt" the list is ".doc", NUL, ".txt", NUL, NUL. Even without a match one
    // NUL remains, so a built list is never empty and the empty() test in
    // InicializarSistemaAnalisis means not built yet.
    list.push_back('\0');
    return list;
}

} // namespace

void* CrearSistema(const std::string& folder) {
    // The engine is given the folder without its final backslash, while the digest and the library
    // paths use the folder as it came.
    std::string bare = folder;
    if (!bare.empty() && bare.back() == '\\')
        bare.pop_back();
    char digest[33];
    InstallFolderDigest(folder.c_str(), digest);
    struct {
        uint32_t size;
        const char* first;
        const char* second;
    } identity{12, digest, nullptr};
    void* system =
        reinterpret_cast<void*>(AS_InitializeAnalysisSystem(W(&identity), W(bare.c_str()), 0));
    if (!system)
        return nullptr;
    std::string path = folder + "Kltexcom.dll";
    // A result of 0 makes the second library name be tried for the same setting. The outcome of
    // that second try is not checked.
    if (AS_SetConfigString(W(system), 1, W(path.c_str()), intptr_t(path.size())) == 0) {
        path = folder + "Tcpstrm.dll";
        AS_SetConfigString(W(system), 1, W(path.c_str()), intptr_t(path.size()));
    }
    return system;
}

// Frees only the subsystems whose flag is set, newest first, and the system itself last because
// each subsystem was started on it.
void LiberarSistema(void* system, const SubsystemFlags& f) {
    if (!system)
        return;
    intptr_t s = W(system);
    if (f.anomaly)
        ADS_FreeAnomalyDetectionSubsystem(s);
    if (f.definitions)
        MDFS_FreeMalwareDefinitionFileSubsystem(s);
    if (f.filtering)
        MFS_FreeMsgFilteringSubsystem(s);
    if (f.files)
        FSS_FreeFileScanningSubsystem(s);
    if (f.antiviral)
        AVS_FreeAntiviralSubsystem(s);
    if (f.samples)
        SV_Finalize(s);
    AS_FreeAnalysisSystem(s);
}

void* InicializarSistemaAnalisis(const std::string& folder, SubsystemFlags& f, Variant variant) {
    // Cleared first, so that a failure below frees only what this call started and not what an
    // earlier one left in the flags.
    f = SubsystemFlags{};
    void* system = CrearSistema(folder);
    if (!system)
        return nullptr;
    intptr_t s = W(system);
    bool ok = true;
    // The start-up spam pass needs message filtering alone; file scanning, definitions and sample
    // saving are left out.
    if (variant == Variant::kSpamOnStart) {
        ok = f.filtering =
            Step(MFS_InitializeMsgFilteringSubsystem(s, 0), MFS_GetLastError, system);
    } else {
        // Each flag is set by the step itself, and && stops at the first failure. If file scanning
        // fails, antiviral is true and files is false, so LiberarSistema frees just the first.
        ok = (f.antiviral =
                  Step(AVS_InitializeAntiviralSubsystem(s, 0, 0), AVS_GetLastError, system)) &&
             (f.files =
                  Step(FSS_InitializeFileScanningSubsystem(s, 0, 0), FSS_GetLastError, system));
        if (ok && variant == Variant::kProcess) {
            // The filtering flag is set before the setting is applied, so a failure of
            // MFS_SetConfigInt still gets the subsystem freed.
            ok = (f.filtering =
                      Step(MFS_InitializeMsgFilteringSubsystem(s, 0), MFS_GetLastError, system)) &&
                 Step(MFS_SetConfigInt(s, 10, 1), MFS_GetLastError, system);
        }
        if (ok) {
            std::string signatures = folder + "klt.sig";
            ok = f.definitions =
                Step(MDFS_InitializeMalwareDefinitionFileSubsystem(s, W(signatures.c_str()), 1),
                     MDFS_GetLastError, system);
        }
        if (ok && variant == Variant::kProcess) {
            ok = f.anomaly =
                Step(ADS_InitializeAnomalyDetectionSubsystem(s, 0, 0), ADS_GetLastError, system);
            // Walking the registry classes is done once per load; the list stays until the last
            // unload clears it.
            if (ok && Process().extensions.empty())
                Process().extensions = ListaExtensiones();
        }
        // Sample saving is started in any case; only its failure is remembered.
        f.samples = Step(SV_Initialize(s), SV_GetLastError, system);
    }
    if (!ok) {
        LiberarSistema(system, f);
        f = SubsystemFlags{};
        return nullptr;
    }
    return system;
}

} // namespace mailentry

using mailentry::Process;

int CargarLibrerias() {
    try {
        auto& p = Process();
        // Held for the whole load, so a second object waits and then finds either a complete load
        // or none.
        std::lock_guard<std::recursive_mutex> hold(p.loadLock);
        // Later objects only add to the count. Each success, this one included, must be matched by
        // one DescargarLibrerias.
        if (p.loads.load() != 0) {
            ++p.loads;
            return 1;
        }
        // Folder and product code come first because the library loads below take the folder, and
        // the code decides which of them run.
        p.folder = mailentry::ObtenerPathEjecucion();
        p.productCode = LeerTipoProducto();
        std::unique_ptr<CSelfProtectionExemption> exemption;
        try {
            // Failure to get the exemption does not stop the load. Once obtained, it lasts until
            // this function returns by whichever path.
            exemption =
                std::make_unique<CSelfProtectionExemption>(true, false, "KLTSHLD.DLL", false);
        } catch (...) {
        }
        const char* folder = p.folder.c_str();
        const bool plug = p.productCode == 2 || p.productCode == 4;
        // What this load bound, undone newest first when a later step stops it.
        std::vector<std::function<void()>> undo;
        // Returns 0 so that a failing step can undo and report in one statement. The undo entry is
        // added only after a step succeeds, so the failing step itself is not undone.
        auto stop = [&] {
            for (auto it = undo.rbegin(); it != undo.rend(); ++it)
                (*it)();
            return 0;
        };
        if (CargarKltExCom(0, folder, 0) != 0)
            return stop();
        undo.push_back(DescargarKltExCom);
        if (CargarEngineAccess(p.module, folder, 0, nullptr) != 0)
            return stop();
        undo.push_back(DescargarEngineAccess);
        if (CargarKltEx(0, folder, plug) != 0)
            return stop();
        undo.push_back(DescargarKltEx);
        if (CargarKltExCfg(0, folder, 0) != 0)
            return stop();
        undo.push_back(DescargarKltExCfg);
        // Only recorded: the load goes on even if this initialisation fails.
        p.configLibraryReady = mailbind::KLTEXCFG_Initialize(1, 0) == 0;
        if (!InicializarTraduccion("kltoe.mld", -1, 0, 1, 1, nullptr))
            return stop();
        undo.push_back(FinalizarTraduccion);
        p.interfaceManager = nullptr;
        // An optional step: without the bridge the interface manager stays null and the load
        // continues.
        if (IMBRIDGE_MOD_Inicializar(p.module, folder, 0, nullptr) == 0) {
            p.interfaceManager = IMBRIDGE_MOD_ImInitializeInterfaceManager();
            mailscan::EstablecerManejadorImanager(p.interfaceManager);
            undo.push_back([&p] {
                mailscan::EstablecerManejadorImanager(nullptr);
                if (p.interfaceManager)
                    IMBRIDGE_MOD_ImTerminateInterfaceManager(p.interfaceManager);
                p.interfaceManager = nullptr;
                IMBRIDGE_MOD_Finalizar();
            });
        }
        if (CargarVrxMbldr(0, folder) != 0)
            return stop();
        undo.push_back(DescargarVrxMbldr);
        p.quarantineReady = false;
        // Quarantine is tried only for product codes 2 and 4, and its failure leaves
        // quarantineReady false without stopping the load.
        if (plug && CargarQuarManager(0, folder) == 0) {
            p.quarantineReady = mailbind::MGC_Initialize(3, 0) == 0;
            undo.push_back([&p] {
                if (p.quarantineReady)
                    mailbind::MGC_Finalize();
                p.quarantineReady = false;
                DescargarQuarManager();
            });
        }
        p.countersReady = false;
        if (p.productCode != 3 && CargarKltCntrs(0, folder) == 0) {
            // The counters are initialised only if the version test returns 0. The library is
            // unloaded in the undo either way.
            if (KLTCOUNT_IsDLLVersionCompatible(1, 0, 0, 2) == 0)
                p.countersReady = KLTCOUNT_Initialize() == 0;
            undo.push_back([&p] {
                if (p.countersReady)
                    KLTCOUNT_Finalize();
                p.countersReady = false;
                DescargarKltCntrs();
            });
        }
        try {
            p.config = std::make_unique<CConfig>(p.productCode, p.folder);
        } catch (...) {
            return stop();
        }
        undo.push_back([&p] { p.config.reset(); });
        // The last step that can stop the load. It frees its own partial work on failure, so it
        // needs no undo entry.
        p.system = mailentry::InicializarSistemaAnalisis(p.folder, p.subsystems,
                                                         mailentry::Variant::kProcess);
        if (!p.system)
            return stop();
        p.reading.store(0);
        p.onDemandClient = nullptr;
        p.scanRunning = false;
        p.clientVersion = ObtenerVersionOutlook();
        p.config->IniciarHilo();
        // Counted at the very end, so a load that stopped earlier leaves 0 and the next object
        // runs the steps again.
        ++p.loads;
        return 1;
    } catch (...) {
        return 0;
    }
}

void DescargarLibrerias() {
    try {
        auto& p = Process();
        std::lock_guard<std::recursive_mutex> hold(p.loadLock);
        // With three loads the first two calls only lower the count to 2 and 1; the third goes on
        // to unload. A call at 0 does nothing.
        if (p.loads.load() == 0 || --p.loads != 0)
            return;
        mailentry::CancelarAnalisisEnCurso();
        // The workers must end before anything is freed, since the configuration, the system and
        // the libraries are shared across the process. The load lock stays held during the wait.
        while (p.workers.load() != 0)
            Sleep(100);
        p.config.reset();
        mailentry::LiberarSistema(p.system, p.subsystems);
        p.system = nullptr;
        p.subsystems = mailentry::SubsystemFlags{};
        p.extensions.clear();
        // The handler is withdrawn before the manager is terminated, so the scanning code is not
        // left with a pointer to a dead manager.
        mailscan::EstablecerManejadorImanager(nullptr);
        if (p.interfaceManager)
            IMBRIDGE_MOD_ImTerminateInterfaceManager(p.interfaceManager);
        p.interfaceManager = nullptr;
        FinalizarTraduccion();
        DescargarKltExCfg();
        p.configLibraryReady = false;
        DescargarKltEx();
        IMBRIDGE_MOD_Finalizar();
        DescargarEngineAccess();
        DescargarKltExCom();
        DescargarPlgClin();
        DescargarVrxMbldr();
        // The ready flag decides on the finalise call, which has to come before the library that
        // contains it is unloaded.
        if (p.countersReady)
            KLTCOUNT_Finalize();
        p.countersReady = false;
        DescargarKltCntrs();
        if (p.quarantineReady)
            mailbind::MGC_Finalize();
        p.quarantineReady = false;
        DescargarQuarManager();
    } catch (...) {
    }
}

unsigned CuentaCargas() {
    return Process().loads.load();
}

// Null before the first successful load and after the last unload; callers must not keep the
// pointer past that unload.
void* SistemaAnalisis() {
    return Process().system;
}

// A reference to the shared string, not a copy: its content is cleared by the last unload.
const std::string& ExtensionesRegistradas() {
    return Process().extensions;
}

// Maps the major version in the high word of ms to a code, and splits major 12 by the build in the
// high word of ls: 12.0.6211 gives 6, 12.0.6212 gives 7. An unlisted major version gives 0.
int VersionDesdeProducto(DWORD ms, DWORD ls) {
    switch (HIWORD(ms)) {
    case 8:
        return 1;
    case 9:
        return 3;
    case 10:
        return 4;
    case 11:
        return 5;
    case 12:
        return HIWORD(ls) < 6212 ? 6 : 7;
    default:
        return 0;
    }
}

int ObtenerVersionOutlook() {
    try {
        char program[MAX_PATH] = "";
        // A null module means the running program, so this reads the version of the mail client
        // that loaded the extension, not of this library.
        DWORD n = GetModuleFileNameA(nullptr, program, MAX_PATH);
        if (n == 0 || n >= MAX_PATH)
            return 0;
        DWORD handle = 0;
        DWORD size = GetFileVersionInfoSizeA(program, &handle);
        if (size == 0)
            return 0;
        std::vector<char> block(size);
        if (!GetFileVersionInfoA(program, 0, size, block.data()))
            return 0;
        VS_FIXEDFILEINFO* info = nullptr;
        UINT length = 0;
        // info points into block, so it may be used only while block exists; the length test makes
        // sure the whole structure is there before it is read.
        if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&info), &length) ||
            !info || length < sizeof(VS_FIXEDFILEINFO))
            return 0;
        return VersionDesdeProducto(info->dwProductVersionMS, info->dwProductVersionLS);
    } catch (...) {
        return 0;
    }
}
