// Installation plug-in manager.
#include "gestor_inst.h"

#include "proxy_config.h"

#include "agent/plugin_common.h"
#include "agent/reload_client.h"
#include "common/imbridge_mod.h"
#include "common/klt2wsc_mod.h"
#include "common/os_info.h"
#include "common/product_characteristics.h"
#include "common/registry_helpers.h"
#include "common/request_packet.h"
#include "common/trace.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

namespace agentsetup {

namespace {

// Changes the installed units by running Windows Installer, has the agent reload its modules and
// decides whether the machine may restart. ExecuteInstallAction stores the wanted units and the
// kind of action under the product key before it starts msiexec. ReloadUnits and GetCanReboot read
// these values later, possibly in another call, so each is deleted only after its last use. Units
// are a bit mask: 1 goes with antivirus and antispyware, 2 with the firewall. GetInstallerPath
// stands apart and finds the package through the installer's own registry data.
constexpr char kSetupKey[] = "SOFTWARE\\Qimra Software\\Setup";
constexpr char kUnitsValue[] = "unidadGestionada";
// Holds 1 when the requested mask is numerically not above the installed one, else 0. GetCanReboot
// chooses its notification from it.
constexpr char kActionValue[] = "accionMSI";
// A file in the Windows folder; while it exists, GetCanReboot treats a restart as pending.
constexpr char kRebootMarker[] = "vEDEV.tmp";

// Security-centre identifiers of the product, as the manager service registers them.
const GUID kWscAntivirus = {
    0x3503ACDE, 0x020C, 0x4FD4, {0xBD, 0x8E, 0xD0, 0x11, 0xC0, 0x3E, 0x76, 0x77}};
const GUID kWscAntispyware = {
    0xFE6602D3, 0x1E71, 0x4EBB, {0xB4, 0xE3, 0xD1, 0xC9, 0xCB, 0xDA, 0xF0, 0xA1}};
const GUID kWscFirewall = {
    0x7B090DC0, 0x8905, 0x4BAF, {0x80, 0x40, 0xFD, 0x98, 0xA4, 0x1C, 0x8F, 0xB8}};

// The result ends in a backslash, or is empty when no folder is known, so that a bare backslash is
// never returned.
std::string InstallFolder() {
    std::string dir = GetProductDirString();
    if (!dir.empty() && dir.back() != '\\')
        dir += '\\';
    return dir;
}

bool ReadUnitsValue(const char* name, DWORD* value) {
    return RegReadDwordHKLM(kProductKeyPath, name, value);
}

// A missing key or value is ignored, so it can be called whether or not the value was written.
void DeleteProductValue(const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, KEY_SET_VALUE, &key) ==
        ERROR_SUCCESS) {
        RegDeleteValueA(key, name);
        RegCloseKey(key);
    }
}

// Writes a trace line and nothing else; the callers change the registry value themselves.
void TraceUnitRegistry(int registrar, int units) {
    traza(kTraceLevelBeginEnd, "Comienzo de %s , registrar: %d, unidad: %d",
          "VQGestorInst::EstablecerUnidadRegistro", registrar, units);
}

// RecargarModulosInstalados with the units' modules, and RecargarConfiguracion too when no
// restart is allowed.
void ReloadUnits(bool restartAllowed) {
    traza(kTraceLevelBeginEnd, "Comienzo de %s , hayQueReiniciar: %d",
          "VQGestorInst::RecargarConfiguracion", restartAllowed ? 1 : 0);
    DWORD units = 0;
    // Without the stored units there is nothing to reload, so callers must delete the value after
    // this call, not before.
    if (!ReadUnitsValue(kUnitsValue, &units))
        return;
    // Unit 1 maps to 0x21007 and unit 2 to 0x280; both together give 0x21287.
    DWORD mask = ((units & 1) ? 0x21007u : 0u) | ((units & 2) ? 0x280u : 0u);
    traza(kTraceLevelDetail, "unidad_A_Configurar: %d", int(units));
    traza(kTraceLevelDetail, "modulos_A_configurar: %d", int(mask));
    agentreload::ComunicacionRecargarModulosInstalados(mask, restartAllowed);
    if (!restartAllowed && mask)
        agentreload::ComunicacionRecargarConfiguracionIdioma(mask, false);
}

// The product code of the installation; only a braced GUID is ever put on a command line.
std::string ProductCode() {
    char code[64] = "";
    // One byte is held back for the terminator set below, because registry text need not end in a
    // zero.
    DWORD size = sizeof code - 1;
    if (!RegReadSzHKLM(kSetupKey, "ProductCodeMSI", code, &size))
        return {};
    code[sizeof code - 1] = '\0';
    std::string text = code;
    // 38 characters are 32 digits, 4 hyphens and 2 braces.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}' ||
        agent::CUuidText(text.c_str()).IsNil())
        return {};
    return text;
}

// Runs <system folder>\msiexec.exe with the arguments and waits; false when it did not start.
bool RunInstaller(const std::string& arguments, DWORD* exitCode) {
    char system[MAX_PATH] = "";
    UINT n = GetSystemDirectoryA(system, sizeof system);
    // When the buffer is too small the function returns the size it needs, so a value of sizeof
    // system or more means that no path was written.
    if (n == 0 || n >= sizeof system)
        return false;
    // The full path avoids a search for msiexec.exe in other folders. It is quoted as the first
    // argument and also passed separately as the program.
    std::string program = std::string(system) + "\\msiexec.exe";
    std::string line = "\"" + program + "\" " + arguments;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.lpDesktop = const_cast<char*>("winsta0\\default");
    PROCESS_INFORMATION pi{};
    // CreateProcessA gets line.data() because it takes a writable command line.
    if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi))
        return false;
    // Has no time limit: ExecuteInstallAction and the export above it block until the installer
    // ends.
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

// The event packet of the interface manager (type 7839): 420 bytes, all other bytes zero.
std::vector<BYTE> EventPacket(uint32_t event, bool upgrade) {
    std::vector<BYTE> p(420, 0);
    // The helpers copy in the machine's byte order and work at offsets without regard to
    // alignment.
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&p[at], &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&p[at], &v, 2); };
    put32(0, 0x1ACA64A);
    put16(4, 7839);
    put16(6, 0);
    put16(8, 8);
    // The packet carries its own length, 420, in 16 bits.
    put16(10, uint16_t(p.size()));
    put32(36, 1);
    put32(40, 3);
    put32(44, 1);
    SYSTEMTIME now{};
    GetLocalTime(&now);
    FILETIME ft{};
    SystemTimeToFileTime(&now, &ft);
    // This is local time, not UTC, split into a low and a high half.
    put32(76, ft.dwLowDateTime);
    put32(80, ft.dwHighDateTime);
    put32(116, event);
    put32(120, 17);
    if (upgrade)
        put32(388, 9999);
    return p;
}

// Shows one notification; the interface manager's answer.
int ShowNotification(uint32_t event, bool upgrade) {
    traza(kTraceLevelBeginEnd, "Comienzo de Mostrar Tostada. Evento: %d, isUpgrade: %d", int(event),
          upgrade ? 1 : 0);
    // Stays -1 for an event other than 6 or 12, for which nothing is sent.
    int result = -1;
    if (event == 6 || event == 12) {
        std::vector<BYTE> packet = EventPacket(event, upgrade);
        result = DispatchNotification(packet.data());
    }
    traza(kTraceLevelBeginEnd, "Fin de Mostrar Tostada con resultado %i", result);
    return result;
}

} // namespace

// Starts the interface manager for a single packet and shuts it down again, so no state remains
// between notifications. The configuration must be set before the request is dispatched. A result
// of -1 means that the bridge or the manager did not start, unless the manager itself answers so.
int DispatchNotification(const void* packet) {
    int result = -1;
    // A failed start returns at once, while a missing manager further down still goes through
    // IMBRIDGE_MOD_Finalizar.
    if (IMBRIDGE_MOD_Inicializar(nullptr, InstallFolder().c_str(), 0, nullptr) != 0)
        return -1;
    HANDLE manager = IMBRIDGE_MOD_ImInitializeInterfaceManager();
    traza(kTraceLevelBeginEnd, "Fin de IniciarIManager con resultado %i", manager ? 1 : 0);
    if (manager) {
        struct {
            // Five 32-bit members make 20 bytes. The first member and the length passed to
            // ImSetConfig both repeat that number, so a new member changes all three places.
            uint32_t size, version, a, kind, b;
        } config{20, 4, 1, IsServerOS() ? 3u : 2u, 0};
        IMBRIDGE_MOD_ImSetConfig(manager, 17, 4, 20, &config);
        traza(kTraceLevelDetail, "Imanager iniciado correctamente");
        result = IMBRIDGE_MOD_ImDispatchRequest(manager, packet);
        IMBRIDGE_MOD_ImTerminateInterfaceManager(manager);
    }
    IMBRIDGE_MOD_Finalizar();
    return result;
}

// Derives the unit mask from the modules marked as resident. An unreadable record gives 0, the
// same as when neither unit is present.
int InstalledUnits() {
    auto record = std::make_unique<ProductCharacteristicsRecord>();
    record->tag = kProductCharacteristicsTag;
    if (!LeerDatosQimraCHP(record.get()))
        return 0;
    int units = 0;
    if (record->residentModules1[0] != 0) // id 53
        units |= 1;
    // The array index is the id minus 53. Unit 2 needs both of its modules, while unit 1 needs
    // one.
    if (record->residentModules1[3] != 0 && record->residentModules1[11] != 0) // ids 56, 64
        units |= 2;
    return units;
}

// Turns a product code into the form Windows Installer uses in its registry key names.
// {12345678-9ABC-DEF0-1234-56789ABCDEF0} becomes 87654321CBA90FED21436587A9CBED0F: the first three
// groups are reversed, then the two digits of each remaining byte are swapped. Text that is not a
// braced code gives an empty string.
std::string PackProductCode(const std::string& productCode) {
    if (productCode.size() != 38 || productCode.front() != '{' || productCode.back() != '}')
        return {};
    std::string hex;
    for (char c : productCode.substr(1, 36))
        if (c != '-') {
            if (!std::isxdigit(static_cast<unsigned char>(c)))
                return {};
            hex += char(std::toupper(static_cast<unsigned char>(c)));
        }
    // Hyphens are dropped wherever they stand, so the digits have to be counted before the fixed
    // positions below are used.
    if (hex.size() != 32)
        return {};
    std::string packed;
    // rbegin() + 24 is digit 7, so this runs from digit 7 down to 0; the next two lines take 11 to
    // 8 and 15 to 12.
    packed += std::string(hex.rbegin() + 24, hex.rend());        // 8 characters reversed
    packed += std::string(hex.rbegin() + 20, hex.rbegin() + 24); // 4
    packed += std::string(hex.rbegin() + 16, hex.rbegin() + 20); // 4
    for (size_t i = 16; i < 32; i += 2) {
        packed += hex[i + 1];
        packed += hex[i];
    }
    return packed;
}

std::string ProductSourceListKey(const std::string& packed) {
    return "Installer\\Products\\" + packed + "\\SourceList";
}

VQGestorInst::VQGestorInst() {
    traza(kTraceLevelBeginEnd, "Constructor de VQGestorInst");
}

VQGestorInst::~VQGestorInst() {
    traza(kTraceLevelBeginEnd, "Destructor de VQGestorInst");
}

// Brings the installation to the requested units and waits for the installer. It answers 0 when
// done, 4002 when nothing has to change, 4005 for a request of 0, 4000 or 4004 when a restart is
// needed before or after, 3 when the installer could not be started and -1 for other exit codes.
int VQGestorInst::ExecuteInstallAction(int requested) {
    traza(kTraceLevelBeginEnd, "ExecuteInstallAction() Inicio. Unidades: %d", requested);
    // Tested before masking: a request of 4 passes, becomes 0 units and, if something is
    // installed, runs the installer without UNITS.
    if (requested == 0)
        return 4005;
    int installed = InstalledUnits();
    int units = requested & 3;
    if (units == installed)
        return 4002;
    traza(kTraceLevelDetail, "Units : %d, UnidadesInstaladas : %d", units, installed);
    std::string code = ProductCode();
    if (code.empty())
        return 3; // no product code that is a GUID: nothing is started
    std::string arguments = "/i " + code + " /qn";
    if (units != 0)
        arguments += " UNITS=" + std::to_string(units);
    traza(kTraceLevelDetail, "Parametros: %s", arguments.c_str());
    TraceUnitRegistry(1, units);
    // Stored before the installer runs, because ReloadUnits takes the units from the registry and
    // not from a parameter.
    RegWriteDwordHKLM(kProductKeyPath, kUnitsValue, DWORD(units));
    // The masks are compared as numbers: going from 3 to 1 stores 1 and from 0 to 1 stores 0, but
    // going from 2 to 1 also stores 1.
    RegWriteDwordHKLM(kProductKeyPath, kActionValue, units <= installed ? 1 : 0);
    DWORD exitCode = 0;
    bool started = RunInstaller(arguments, &exitCode);
    traza(kTraceLevelBeginEnd, "ExecuteInstallAction() LanzarProceso(). Retorno: %d",
          started ? 1 : 0);
    if (!started)
        return 3;
    int result;
    switch (exitCode) {
    case 0:
        traza(kTraceLevelDetail, "Unidad instalada correctamente. Se recarga la configuracion.");
        // Must come before the units value is deleted. False makes it send the configuration
        // reload as well.
        ReloadUnits(false);
        TraceUnitRegistry(0, 0);
        DeleteProductValue(kUnitsValue);
        traza(kTraceLevelDetail, "ExecuteInstallAction() configuracion recargada.");
        result = 0;
        break;
    // The installer's general fatal error is answered as a restart that has to come first.
    case 1603:
        traza(kTraceLevelDetail,
              "ExecuteInstallAction() Se deber Reiniciar antes para completar la instalacion.");
        result = 4000;
        break;
    case 1638:
        traza(kTraceLevelDetail, "ExecuteInstallAction() unidad ya instalada.");
        result = 4002;
        break;
    // The installer succeeded but asks for a restart. The stored units stay in place, so that
    // GetCanReboot can reload them and delete them later.
    case 3010:
        traza(kTraceLevelDetail, "ExecuteInstallAction() Necesita reinicio.");
        result = 4004;
        break;
    default:
        traza(kTraceLevelDetail, "ExecuteInstallAction() Error desconocido.");
        result = -1;
    }
    traza(kTraceLevelBeginEnd, "ExecuteInstallAction() Fin.Retorno: %d", result);
    return result;
}

// Removes the product's entries from the Windows Security Center for the given units, which are
// the ones no longer wanted.
void VQGestorInst::DeregisterWsc(int units) {
    traza(kTraceLevelBeginEnd, "Begin of VQGestorInst::DesregistrarWSC, Units = %d", units);
    if (units == 0)
        return;
    if (KLT2WSC_Inicializar(InstallFolder().c_str())) {
        // A mask of what this system supports: 1 antivirus, 2 firewall, 4 antispyware. Unsupported
        // kinds are left out of the list.
        int supported = KLT2WSC_EstaSoportadoWSC();
        if (supported) {
            std::vector<Klt2WscEntry> entries;
            if ((units & 1) && (supported & 1))
                entries.push_back({1, const_cast<GUID*>(&kWscAntivirus)});
            if ((units & 1) && (supported & 4))
                entries.push_back({4, const_cast<GUID*>(&kWscAntispyware)});
            if ((units & 2) && (supported & 2)) {
                traza(kTraceLevelDetail,
                      "Insertamos FW en la lista de protecciones a desregistrar");
                entries.push_back({2, const_cast<GUID*>(&kWscFirewall)});
            }
            // With both units the entries were added as 1, 4, 2; the list is passed on in
            // ascending order of kind.
            std::sort(entries.begin(), entries.end(),
                      [](const Klt2WscEntry& a, const Klt2WscEntry& b) { return a.kind < b.kind; });
            if (!entries.empty()) {
                traza(kTraceLevelDetail, "Desregistramos del WSC");
                // The list points into the vector, so entries must not change until both calls
                // below have returned.
                Klt2WscList list{DWORD(entries.size()), entries.data()};
                KLT2WSC_Desregistrar(&list);
                OSInfo os{};
                // The removal through WMI is done in addition, on Vista from service pack 1 on.
                if (GetOSInfo(&os) && os.osCode == kOsVista && os.servicePack >= 1)
                    KLT2WSC_DesregistrarWMI(&list);
            }
        }
    }
    // Also runs when KLT2WSC_Inicializar failed.
    KLT2WSC_Finalizar();
    traza(kTraceLevelBeginEnd, "End of VQGestorInst::DesregistrarWSC");
}

// Looks up the installation package in the installer's source list and copies its full path. The
// caller provides at least 260 bytes. It answers 0 when found, 3 for a null buffer and 4 when no
// usable package exists, in which case the buffer is not written.
int VQGestorInst::GetInstallerPath(char* path) {
    traza(kTraceLevelDetail, "Begin of %s", "VQGestorInst::GetInstallerPath");
    if (!path)
        return 3;
    int result = 4;
    std::string packed = PackProductCode(ProductCode());
    traza(kTraceLevelBeginEnd, "Begin of GetPathFromRegistry(%s)", packed.c_str());
    HKEY net = nullptr;
    std::string list = ProductSourceListKey(packed);
    // The empty check comes first, so without a valid product code the registry is not opened at
    // all.
    if (!packed.empty() && RegOpenKeyExA(HKEY_CLASSES_ROOT, (list + "\\Net").c_str(), 0, KEY_READ,
                                         &net) == ERROR_SUCCESS) {
        // Tries two network sources in order; the first one that leads to an existing file wins.
        for (const char* entry : {"1", "2"}) {
            char folder[261] = "";
            // One byte less than the buffer, so the terminator set below always fits.
            DWORD size = 260, type = 0;
            if (RegQueryValueExA(net, entry, nullptr, &type, reinterpret_cast<BYTE*>(folder),
                                 &size) != ERROR_SUCCESS ||
                type != REG_SZ) {
                traza(kTraceLevelDetail, "Entrada no encontrada %s - %s", list.c_str(), entry);
                continue;
            }
            folder[260] = '\0';
            char package[261] = "";
            DWORD psize = 260;
            if (!RegReadString(HKEY_CLASSES_ROOT, list.c_str(), "PackageName", package, psize)) {
                traza(kTraceLevelBeginEnd,
                      "No existe clave de registro: HKEY_CLASSES_ROOT\\%s PackageName",
                      list.c_str());
                // The package name belongs to the whole list and not to one source, so a second
                // round could not find it either.
                break;
            }
            std::string candidate = folder;
            if (!candidate.empty() && candidate.back() != '\\')
                candidate += '\\';
            candidate += package;
            DWORD a = GetFileAttributesA(candidate.c_str());
            // A folder with the name of the package does not count as the package.
            if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY)) {
                traza(kTraceLevelDetail, "Fichero NO encontrado : %s", candidate.c_str());
                continue;
            }
            // The 1 stands for the terminator: 259 characters fit, 260 do not.
            if (candidate.size() + 1 > 260)
                continue;
            std::memcpy(path, candidate.c_str(), candidate.size() + 1);
            traza(kTraceLevelDetail, "Path Obtenido (%s): %s", packed.c_str(), path);
            result = 0;
            break;
        }
        RegCloseKey(net);
    } else {
        traza(kTraceLevelBeginEnd, "No existe clave de registro: HKEY_CLASSES_ROOT\\%s %s",
              list.c_str(), "Net");
    }
    traza(kTraceLevelBeginEnd, "End of GetPathFromRegistry: Result %d", result == 0 ? 1 : 0);
    traza(kTraceLevelDetail, "End of %s with result : %d", "VQGestorInst::GetInstallerPath",
          result);
    return result;
}

// Tells whether the machine may restart now, asking through a notification when the marker file
// exists. canReboot must not be null. Without the marker the answer is 0 and no restart. On each
// path the modules are reloaded and the stored units deleted.
int VQGestorInst::GetCanReboot(bool upgrade, int* canReboot) {
    traza(kTraceLevelBeginEnd, "GetCanReboot() Inicio. bCanReboot: %d", 0);
    *canReboot = 0;
    int result = 0;
    char windows[MAX_PATH] = "";
    UINT n = GetWindowsDirectoryA(windows, sizeof windows);
    if (n == 0 || n >= sizeof windows) {
        result = -1;
    } else {
        std::string marker = std::string(windows) + "\\" + kRebootMarker;
        if (GetFileAttributesA(marker.c_str()) == INVALID_FILE_ATTRIBUTES) {
            // No restart is pending any more, so the stored action has served its purpose.
            DeleteProductValue(kActionValue);
        } else {
            traza(kTraceLevelDetail,
                  "GetCanReboot() Necesita reiniciar, hemos encontrado el fichero indicador.");
            DWORD action = 0;
            int kind = ReadUnitsValue(kActionValue, &action) ? int(action) : -1;
            traza(kTraceLevelDetail, "GetCanReboot() Tipo acccion: %d", kind);
            // Event 12 needs a stored action other than 0 and no upgrade, as after going from
            // units 3 to 1. An upgrade, a missing value or a stored 0 gives event 6.
            uint32_t event = upgrade || kind == -1 ? 6 : (kind != 0 ? 12 : 6);
            int answer = ShowNotification(event, upgrade);
            traza(kTraceLevelDetail, "GetCanReboot() MostrarTostada(). Retorno: %d", answer);
            // These two answers mean no restart now. The action value is kept, so the next call
            // can show the same notification again.
            if (answer == 0x10001 || answer == 0x65100) {
                *canReboot = 0;
            } else if (answer == 0x65001) {
                DeleteProductValue(kActionValue);
                *canReboot = 1;
            } else {
                // Other answers, including the -1 of a notification that was not shown, are
                // reported as an error without permission to restart.
                result = -1;
            }
        }
    }
    // Has to run before the units value is deleted below. When a restart is allowed, the separate
    // configuration reload is left out.
    ReloadUnits(*canReboot != 0);
    traza(kTraceLevelDetail, "GetCanReboot() Configuracion recargada.");
    TraceUnitRegistry(0, 0);
    DeleteProductValue(kUnitsValue);
    traza(kTraceLevelBeginEnd, "GetCanReboot() Fin. Retorno: %d, bCanReboot: %d", result,
          *canReboot);
    return result;
}

// Returns the one plug-in object of the process, built on the first call. The row is declared
// first because the plug-in is constructed from it.
agent::PluginInterface& Plugin() {
    // The plug-in runs the installer and writes the machine's registry: only for
    // administrators, as the policy plug-in.
    static const agent::PluginRow row = [] {
        // Works on a copy, so the shared row keeps its own adminCheck setting.
        agent::PluginRow r = agent::kAgentSetupRow;
        r.adminCheck = true;
        return r;
    }();
    static agent::PluginInterface plugin(row, [] { return new VQGestorInst; });
    return plugin;
}

} // namespace agentsetup
