// The appliers of the configuration model.
#include "appliers.h"
#include "applier_steps.h"

#include "layered_provider.h"

#include "liveguard_binding.h"
#include "service_mgmt.h"

#include "common/os_info.h"
#include "common/path_utils.h"
#include "common/registry_helpers.h"
#include "common/security_helpers.h"
#include "common/session_launch.h"

#include "common/file_trust.h"
#include "common/version_info.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace guardsvc {
namespace {

// Changes not yet reported to slot 10: bit 1 for the file protection or the NAC switch, bit 2 for
// the firewall slots. EstablecerConfiguracion collects them over any number of calls and empties
// the word under mask 0x400000.
std::atomic<DWORD> g_changed{0};
// The handle held on the NAC event, null when there is none. CrearEventoNAC fills it and
// EstablecerConfiguracion closes it when the switch goes off.
HANDLE g_nac = nullptr;
// Held through the whole of LanzarInterceptador, so that two callers cannot both find the relay
// stopped and install the hooks side by side.
std::mutex g_interceptor;

} // namespace

namespace applier {

W P(const void* p) {
    return reinterpret_cast<W>(p);
}
int Send(DWORD h, DWORD id, const void* data, DWORD size) {
    return lg::Call(lg::SendConfiguration, h, id, P(data), size);
}
int SendWord(DWORD h, DWORD id, DWORD value) {
    return Send(h, id, &value, 4);
}

// The fallback stands in only when the read fails; a stored 0 that is read successfully is
// returned as 0.
DWORD RegDword(const char* key, const char* name, DWORD fallback) {
    DWORD v = 0;
    return RegReadDwordHKLM(key, name, &v) ? v : fallback;
}

// Administrator information: size, platform code, resident kind, product version.
struct AdminInfo {
    uint32_t size = sizeof(AdminInfo);
    uint32_t platform = 0, kind = 0;
    char version[24] = {};
    uint32_t zero = 0;
};

void AplicarAlertas(DWORD h, const ConfigModel& m, const AlertOptions& a, DWORD kind,
                    bool firewallVariant) {
    lg::Call(lg::SetAplicationDisplayName, h, P(m.displayName));
    lg::Call(lg::SetLanguage, h, m.language);
    // Works on a copy: in firewall mode 1 the local alert is forced on, without text and at level
    // 2, while the model's own settings must stay as they are for later calls.
    LocalAlerts local = a.local;
    if (firewallVariant && m.firewall.mode == 1) {
        local.active = 1;
        local.text = nullptr;
        local.level = 2;
    }
    lg::Call(lg::SetLocalAlertsOptions, h, P(&local));
    lg::Call(lg::SetEmailAlertsOptions, h, P(&a.mail));
    lg::Call(lg::SetNetworkAlertsOptions, h, P(&a.network));
    lg::Call(lg::SetReportOptions, h, P(&a.report));
    if (m.productCode == 1 || m.productCode == 6) {
        AdminInfo info;
        // Product 1 gives 1 and product 6 gives 2; running under WOW64 adds 2. Product 6 on 64-bit
        // Windows is therefore 4.
        info.platform = (m.productCode == 1 ? 1 : 2) + (IsWow64() ? 2 : 0);
        info.kind = kind;
        GetProductVersionText(info.version, sizeof info.version);
        lg::Call(lg::SetAdminInfo, h, P(&info));
    }
    if (firewallVariant && !m.ManagedProduct())
        SendWord(h, 22, m.firewall.a2);
}

void VirusActions(DWORD h, const ScanModule& s) {
    lg::Call(lg::SetOnVirusFoundPrimaryAction, h, s.primaryAction, s.primaryParameter,
             P(s.actionFolder));
    lg::Call(lg::SetOnVirusFoundSecondaryAction, h, s.secondaryAction, s.secondaryParameter,
             P(s.actionFolder));
}

// Each listed type gets a call whether it is on or off, so the resident also hears of a type that
// has been switched off. The numbers index s.types directly, and a false gate reports the whole
// list as off.
void Types(DWORD h, const ScanModule& s, std::initializer_list<int> types, bool gate) {
    for (int t : types)
        lg::Call(lg::SetScanMalwareType, h, t, s.types[t] && gate);
}

void Unions(DWORD h, const ScanModule& s) {
    lg::Call(lg::SetExcludedMalwareNameList, h, P(&s.excludedNames.record));
    lg::Call(lg::SetHeuristicExclusionList, h, P(&s.heuristicExclusions.record));
}

// The layered provider follows the proxy's need: installed when needed and its test fails; the
// 64-bit installer stays resident when not needed while the test passes.
void ComprobarProveedor(const ConfigModel& m) {
    bool providerOk = false;
    const bool needed = ProxyNecesario(m, &providerOk);
    if (needed && !providerOk) {
        LSPSetup(true, true);
        if (IsWow64())
            LanzarLayerSetup64(true, true);
    } else if (!needed && providerOk && IsWow64()) {
        LanzarLayerSetup64(false, true);
    }
}

} // namespace applier

namespace {

using namespace applier;

struct MalwareAction {
    uint32_t size = sizeof(MalwareAction);
    uint32_t active = 0, action = 0, zero1 = 0, zero2 = 0;
};

void FileApplier(DWORD h, ConfigModel& m) {
    const ScanModule& f = m.files;
    lg::Call(lg::SetScanCompressedFiles, h, f.compressed);
    lg::Call(lg::SetScanAllOLE, h, f.allOle);
    lg::Call(lg::SetScanMicrosoftNetworks, h, f.msNetworks);
    lg::Call(lg::SetScanNovellNetworks, h, f.novell);
    lg::Call(lg::SetScanAllExtensions, h, f.allExtensions);
    lg::Call(lg::SetExtensionsToScan, h, P(&f.extensions.record));
    SendWord(h, 32, f.filesWithoutExtension);
    VirusActions(h, f);
    lg::Call(lg::ActivateResident, h, f.enabled);
    Types(h, f, {1, 7, 6, 5, 4, 11});
    SendWord(h, 51, RegDword("SOFTWARE\\Qimra Software", "AnalyzeOfflineFiles", 1));
    SendWord(h, 52, RegDword("SOFTWARE\\Qimra Software", "AnalyzeFilesForBackup", 1));
    // Three ready actions for the calls below: 4, 5 and inactive. With malwareSwitch on or primary
    // action 4, the pairs 4, 0 and 4, 2 both get action 4; otherwise the first is made inactive
    // and the second gets 5. The pair 7, 0 gets 5 in either case.
    MalwareAction active4{sizeof(MalwareAction), 1, 4, 0, 0}, inactive{},
        active5{sizeof(MalwareAction), 1, 5, 0, 0};
    inactive.size = sizeof inactive;
    if (f.malwareSwitch || f.primaryAction == 4) {
        lg::Call(lg::SetOnMalwareFoundActionsEx, h, 4, 0, P(&active4));
        lg::Call(lg::SetOnMalwareFoundActionsEx, h, 4, 2, P(&active4));
    } else {
        lg::Call(lg::SetOnMalwareFoundActionsEx, h, 4, 0, P(&inactive));
        lg::Call(lg::SetOnMalwareFoundActionsEx, h, 4, 2, P(&active5));
    }
    lg::Call(lg::SetOnMalwareFoundActionsEx, h, 7, 0, P(&active5));
    Types(h, f, {8});
    lg::Call(lg::SetScanFilesWOExtension, h, f.listStar);
    // One nonempty list is enough to turn exclusions on. The lists themselves are sent in each
    // case, so the resident is also told when one has become empty.
    lg::Call(lg::ActivateSentinelExclusions, h,
             f.excludedExtensions.record.count || f.excludedFiles.record.count ||
                 f.excludedFolders.record.count);
    lg::Call(lg::SetExcludedExtensionList, h, P(&f.excludedExtensions.record));
    lg::Call(lg::SetExcludedFileList, h, P(&f.excludedFiles.record));
    lg::Call(lg::SetExcludedFolderList, h, P(&f.excludedFolders.record));
    AplicarAlertas(h, m, f.alerts, 1);
    lg::Call(lg::ActivateHeuristicAnalisis, h, f.heuristics, f.heuristicLevel);
    lg::Call(lg::SetOnSuspiciousFoundAction, h, f.suspiciousAction, 3, 0);
    Unions(h, f);
    SendWord(h, 30, 0);
    SendWord(h, 40, m.setupProductId);
    // The bit equals this module's bit in the mask of EstablecerConfiguracion. The same holds for
    // 0x10, 0x20, 0x40, 0x80 and 0x400 in the other appliers, so the two sets of numbers belong
    // together.
    if (!f.enabled)
        GestionarServicios(false, 0x1);
}

// One bit per resident: 1 for BehaviouralApplier, 2 for CrlApplier, 4 for BoApplier. Without the
// registry value all bits are set and nothing is held back. With a value of 5, the resident of
// CrlApplier stays off even when its switch in the model is on.
DWORD VantorMods() {
    return RegDword("Software\\Qimra Software\\Sentora+", "VantorMods", 0xFFFFFFFFu);
}

void BehaviouralApplier(DWORD h, ConfigModel& m) {
    const ScanModule& s = m.behavioural;
    DWORD mods = VantorMods();
    // Has to come before LanzarInterceptador at the end, whose own provider test acts on the state
    // left here.
    ComprobarProveedor(m); // every product
    lg::Call(lg::SetScanCompressedFiles, h, s.compressed);
    lg::Call(lg::SetScanAllExtensions, h, s.allExtensions);
    lg::Call(lg::SetExtensionsToScan, h, P(&s.extensions.record));
    VirusActions(h, s);
    lg::Call(lg::SetOnSuspiciousFoundAction, h, s.suspiciousAction, m.ManagedProduct() ? 3 : 0, 0);
    lg::Call(lg::SetScanFilesWOExtension, h, s.listStar);
    lg::Call(lg::ActivateSentinelExclusions, h, m.excludedProcesses.record.count != 0);
    if (m.productCode != 5)
        lg::Call(lg::SetExcludedProcessList, h, P(&m.excludedProcesses.record));
    if (!m.ManagedProduct())
        AplicarAlertas(h, m, s.alerts, 2);
    lg::Call(lg::ActivateResident, h, s.enabled && (mods & 1));
    // For product 0 these types follow the file protection; for other products they are scanned
    // only when Installed(53) is false.
    bool gate = m.productCode == 0 ? m.files.enabled : !m.Installed(53);
    Types(h, s, {1, 7, 6, 5, 2, 4, 8}, gate);
    lg::Call(lg::SetExcludedMalwareNameList, h, P(&s.excludedNames.record));
    Send(h, 31, &m.protectedProcesses.record, sizeof m.protectedProcesses.record);
    const SYSTEMTIME& d = m.sigFileDate;
    if (IsOldFilesUpdateAllowed(d.wYear, d.wMonth, d.wDay, kOldFilesUpdateWindowDays))
        SendWord(h, 14, 1);
    if (!s.enabled)
        GestionarServicios(false, 0x10);
    LanzarInterceptador(m, false, true);
}

// The record holds only a count and a pointer, so the vector must live until Send returns, and the
// size sent is that of the record, not of the entries. With no category chosen it still goes out,
// with count 0 and a null pointer, so an earlier choice is replaced by an empty one.
void EnviarCategoriasAmenazas(DWORD h, const ConfigModel& m) {
    struct Entry {
        char name[260];
        uint32_t flag;
    };
    std::vector<Entry> entries;
    for (int i = 0; i < 23; ++i)
        if (m.categories[i]) {
            Entry e{};
            std::snprintf(e.name, sizeof e.name, "\"%s\"", kCategoryNames[i]);
            e.flag = 1;
            entries.push_back(e);
        }
    ListRecord r;
    r.count = static_cast<uint32_t>(entries.size());
    r.entries = entries.empty() ? nullptr : entries.data();
    Send(h, 26, &r, sizeof r);
}

void CrlApplier(DWORD h, ConfigModel& m, DWORD mask) {
    lg::Call(lg::ActivateResident, h, m.crl && (VantorMods() & 2));
    if (mask & 0x10000)
        lg::Call(lg::SetFyleType, h, 8, P(m.crlText2));
    lg::Call(lg::SetFyleType, h, 4, P(m.crlText1));
    if (!m.ManagedProduct())
        AplicarAlertas(h, m, m.crlAlerts, 2);
    EnviarCategoriasAmenazas(h, m);
    if (!m.crl)
        GestionarServicios(false, 0x40);
}

void BoApplier(DWORD h, ConfigModel& m) {
    lg::Call(lg::ActivateResident, h, m.bufferOverflow && (VantorMods() & 4));
    lg::Call(lg::SetFyleType, h, 4, P(m.boText));
    if (!m.ManagedProduct())
        AplicarAlertas(h, m, m.boAlerts, 2);
    if (!m.bufferOverflow)
        GestionarServicios(false, 0x20);
}

void FirewallApplier(DWORD h, ConfigModel& m) {
    auto& f = m.firewall;
    uint32_t mode[2] = {f.mode, f.a7};
    Send(h, 42, mode, 8);
    lg::Call(lg::SetFyleType, h, 4, P(f.rulesFile));
    // Products 1 and 6 get no alert records here; mask 0x8000 sends them to this slot for any
    // product.
    if (m.productCode != 1 && m.productCode != 6)
        AplicarAlertas(h, m, m.firewallAlerts, 2, true);
    lg::Call(lg::ActivateResident, h, f.enabled);
    uint32_t v43[2] = {4, f.a5};
    Send(h, 43, v43, 8);
    SendWord(h, 23, f.a4 && f.enabled);
    SendWord(h, 20, f.a3);
    SendWord(h, 40, m.setupProductId);
    if (!f.enabled)
        GestionarServicios(false, 0x80);
}

void CPointApplier(DWORD h, ConfigModel& m) {
    auto& c = m.cpoint;
    if (m.ManagedProduct()) {
        lg::Call(lg::ActivateResident, h, c.enabled);
        // A rule is four words, the first telling A (1) from B (0). B has two values and a zero
        // that keeps the width. Both rules together make eight words, 32 bytes.
        std::vector<uint32_t> rules;
        if (c.ruleA)
            rules.insert(rules.end(), {1, c.a[0], c.a[1], c.a[2]});
        if (c.ruleB)
            rules.insert(rules.end(), {0, c.b[0], c.b[1], 0});
        Send(h, 8, rules.empty() ? nullptr : rules.data(), static_cast<DWORD>(rules.size() * 4));
        // Entry i of pairOn belongs to kinds[i], so the order of the five matters. Each enabled
        // entry adds three words: with entries 0 and 2 on, the block is 24 bytes and its triples
        // start with 1 and 6.
        const uint32_t kinds[5] = {1, 4, 6, 7, 8};
        std::vector<uint32_t> pairs;
        for (int i = 0; i < 5; ++i)
            if (c.pairOn[i])
                pairs.insert(pairs.end(), {kinds[i], c.pair[i][0], c.pair[i][1]});
        Send(h, 9, pairs.empty() ? nullptr : pairs.data(), static_cast<DWORD>(pairs.size() * 4));
        // The names of list 1, then of list 0: the first 127 characters and the list's number.
        struct Name {
            char text[128];
            uint32_t list;
        };
        static_assert(sizeof(Name) == 132);
        std::vector<Name> names;
        for (auto [records, list] : {std::pair{&c.names1, 1u}, std::pair{&c.names0, 0u}})
            for (size_t at = 0; at + kCPointNameRecord <= records->size();
                 at += kCPointNameRecord) {
                Name n{};
                // The text begins 4 bytes into the source record. Copying 127 bytes into a zeroed
                // 128-byte field keeps it terminated, and the loop condition leaves out an
                // incomplete record at the end.
                std::memcpy(n.text, records->data() + at + 4, 127);
                n.list = list;
                names.push_back(n);
            }
        Send(h, 10, names.empty() ? nullptr : names.data(),
             static_cast<DWORD>(names.size() * sizeof(Name)));
        Send(h, 11, c.pairs.empty() ? nullptr : c.pairs.data(), static_cast<DWORD>(c.pairs.size()));
        SendWord(h, 29, c.e001B);
    } else {
        lg::Call(lg::ActivateResident, h, c.enabled);
    }
    lg::Call(lg::SetExcludedMalwareNameList, h, P(&c.excludedNames.record));
    // The three exclusion lists and three zero words, in this build's natural layout.
    struct {
        const void* folders;
        const void* files;
        const void* extensions;
        uint32_t zero[3];
    } lists = {
        &c.excludedFolders.record, &c.excludedFiles.record, &c.excludedExtensions.record, {}};
    Send(h, 15, &lists, sizeof lists);
    AplicarAlertas(h, m, m.cpointAlerts, 32);
    if (!c.enabled)
        GestionarServicios(false, 0x400);
}

// For products that are not managed, an extra module counts as on only beside an enabled file or
// mail protection.
bool OtherProductOn(const ConfigModel& m, bool enabled) {
    return m.ManagedProduct() ? enabled : enabled && (m.files.enabled || m.mail.enabled);
}

// The resident runs for either of two reasons: its own switch (i) or the behavioural protection
// (b). The program argument tells which: b alone is /IM:1, i alone /IM:2, both /IM:3. When neither
// holds, the record is still sent, with on at 0 and empty strings.
void ImApplier(DWORD h, ConfigModel& m) {
    bool i = OtherProductOn(m, m.im);
    bool b = m.Installed(63) && m.behavioural.enabled;
    lg::Call(lg::ActivateResident, h, i || b);
    struct Program {
        uint32_t size = 528;
        uint32_t on = 0;
        char path[261] = {};
        char arguments[259] = {};
    } program;
    static_assert(sizeof(Program) == 528);
    program.on = i || b;
    if (program.on) {
        std::snprintf(program.path, sizeof program.path, "%sScanTasks.exe",
                      InstallFolder().c_str());
        std::snprintf(program.arguments, sizeof program.arguments, "/IM:%d",
                      (b ? 1 : 0) + (i ? 2 : 0));
    }
    Send(h, 6, &program, sizeof program);
    AplicarAlertas(h, m, m.imAlerts, 2);
}

void HttpApplier(DWORD h, ConfigModel& m) {
    const ScanModule& s = m.http;
    ComprobarProveedor(m);
    bool on = OtherProductOn(m, s.enabled);
    lg::Call(lg::SetScanCompressedFiles, h, s.compressed);
    lg::Call(lg::SetExtensionsToScan, h, P(&s.extensions.record));
    VirusActions(h, s);
    lg::Call(lg::ActivateResident, h, on);
    Types(h, s, {1, 7, 6, 5, 4, 8});
    AplicarAlertas(h, m, s.alerts, 32);
    lg::Call(lg::ActivateHeuristicAnalisis, h, s.heuristics, s.heuristicLevel);
    lg::Call(lg::SetOnSuspiciousFoundAction, h, s.suspiciousAction, 3, 0);
    Unions(h, s);
    SendWord(h, 30, 0);
    uint32_t v36[3] = {m.http100002, 0, 0};
    Send(h, 36, v36, 12);
    SendWord(h, 37, 1);
    if (on) {
        // Configuration 39 is sent twice, once with the bits to set and once with those to clear,
        // which together cover 0x7FF. Types 1 and 7 with heuristics give 0x01 + 0x40 + 0x200 =
        // 0x241 to set and 0x5BE to clear. Bits 0x02, 0x04 and 0x400 have no switch here and are
        // in the clear part each time.
        uint32_t mask = (s.types[1] ? 0x01 : 0) | (s.types[7] ? 0x40 : 0) |
                        (s.types[6] ? 0x20 : 0) | (s.types[5] ? 0x10 : 0) |
                        (s.types[4] ? 0x08 : 0) | (s.types[8] ? 0x80 : 0) |
                        (m.httpType10 ? 0x100 : 0) | (s.heuristics ? 0x200 : 0);
        uint32_t set[2] = {mask, 1}, clear[2] = {0x7FF & ~mask, 0};
        Send(h, 39, set, 8);
        Send(h, 39, clear, 8);
    } else {
        uint32_t off[2] = {0x7FF, 0};
        Send(h, 39, off, 8);
    }
    Send(h, 41, m.chp.strings1004[4], 2085);
    SendWord(h, 40, m.setupProductId);
    LanzarInterceptador(m, false, true);
}

void InterfaceManagerApplier(DWORD h, ConfigModel& m, DWORD kind) {
    struct Option {
        uint32_t kind, option;
        unsigned char record[1812];
    };
    static_assert(sizeof(Option) == 1820);
    // Wraps a record in a block of fixed size, zero behind the data. The size passed must not
    // exceed the 1812 bytes of record.
    auto send = [&](uint32_t option, const void* data, size_t size) {
        Option o{};
        o.kind = kind;
        o.option = option;
        std::memcpy(o.record, data, size);
        Send(h, 38, &o, sizeof o);
    };
    LocalAlerts local;
    local.active = kind != 6;
    local.eventMask = 0xFFFFF;
    local.level = m.ServerStyle() ? (m.firewall.mode == 1 ? 2 : 4) : 2;
    send(1, &local, sizeof local);
    ReportOptions report;
    report.value = 1;
    report.product = m.ManagedProduct() ? 1 : 0;
    // Other products hand over a copy of the file protection's report text (260 characters at
    // most), freed after the call.
    std::string reportText;
    // strnlen stops at 260 characters even if no terminator comes before that. reportText has to
    // outlive the send below, because the record holds only a pointer to it.
    if (!m.ManagedProduct() && m.files.alerts.report.text)
        reportText.assign(m.files.alerts.report.text, strnlen(m.files.alerts.report.text, 260));
    if (!reportText.empty())
        report.text = reportText.data();
    send(0, &report, sizeof report);
    uint32_t language = m.language;
    send(5, &language, 4);
    // Sends the pointer itself, not the characters: sizeof name is the size of a pointer.
    const char* name = m.displayName;
    send(6, &name, sizeof name);
    if (m.ManagedProduct()) {
        uint32_t admin[10] = {40, (m.productCode == 1 ? 1u : 2u) + (IsWow64() ? 2u : 0u)};
        send(4, admin, sizeof admin);
    }
}

// The quarantine manager's settings, when its library is installed.
void QuarantineSettings(const ConfigModel& m) {
    std::string path = InstallFolder() + "QuarManager.dll";
    HMODULE lib = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib)
        return;
    using Init = int (*)(int, char*);
    using Fin = int (*)();
    using SetInt = int (*)(int, DWORD);
    using SetStr = int (*)(int, const char*);
    auto init = reinterpret_cast<Init>(GetProcAddress(lib, "MGC_Initialize"));
    auto fin = reinterpret_cast<Fin>(GetProcAddress(lib, "MGC_Finalize"));
    auto setInt = reinterpret_cast<SetInt>(GetProcAddress(lib, "MGC_SetConfigInt"));
    auto setStr = reinterpret_cast<SetStr>(GetProcAddress(lib, "MGC_SetConfigString"));
    // The settings go in only if all four exports exist and initialisation returns 0. MGC_Finalize
    // pairs with that successful initialisation and must run before FreeLibrary unloads its code.
    if (init && fin && setInt && setStr && init(3, nullptr) == 0) {
        setInt(2, m.quarantine.v1);
        setInt(3, m.quarantine.v2);
        setInt(4, m.quarantine.v4);
        setStr(1, m.quarantine.text1);
        setStr(0x1001, m.quarantine.text2);
        fin();
    }
    FreeLibrary(lib);
}

// Keeps an existing handle, so repeated calls open no second one. The event is auto-reset, starts
// unsignalled and, through the Global prefix, is visible in all sessions. If the security
// attributes cannot be built the default ones apply; built ones can be freed at once, since the
// call has finished with them.
bool CrearEventoNAC() {
    if (g_nac)
        return true;
    SystemEveryoneSecurity sec{};
    bool built = CreateSystemEveryoneSecurity(&sec, false);
    g_nac = CreateEventA(built ? &sec.attributes : nullptr, FALSE, FALSE,
                         "Global\\EventoQimraSecurityNACCompatibility");
    if (built)
        FreeSystemEveryoneSecurity(&sec);
    return g_nac != nullptr;
}

} // namespace

DWORD PalabraCambios() {
    return g_changed.load();
}
void ReiniciarPalabraCambios() {
    g_changed = 0;
}
bool EventoNACAbierto() {
    return g_nac != nullptr;
}

// Product 1 counts all three protections, 6 only the behavioural one, 8 mail and HTTP; other codes
// need no proxy. HTTP also depends on memory: with 200 MB it counts when GetProductId gives 8
// (least 126) but not otherwise (least 254).
bool ProxyNecesario(const ConfigModel& m, bool* providerOk) {
    // The provider test runs only for a caller that asks for its result.
    if (providerOk)
        *providerOk = ComprobarLSP(true);
    DWORD memory = GetTotalPhysicalMemoryMB();
    DWORD least = GetProductId() == 8 ? 126 : 254;
    bool behavioural = m.Installed(63) && m.behavioural.enabled;
    bool mail = m.Installed(54) && m.mail.enabled && !m.mailSwitchedOff;
    bool http = m.Installed(73) && m.http.enabled && memory >= least;
    switch (m.productCode) {
    case 1:
        return behavioural || mail || http;
    case 6:
        return behavioural;
    case 8:
        return mail || http;
    default:
        return false;
    }
}

// Starts the loader when the spam filter, Installed(54) and the proxy's need come together, and
// ends it as soon as one of them is missing. The null argument skips the provider test, whose
// result has no use here.
void LanzarSvcBoot(const ConfigModel& m) {
    if (m.Installed(60) && m.antiSpam && m.Installed(54) && ProxyNecesario(m, nullptr)) {
        // The loader's event exists while it runs.
        if (HANDLE running = OpenEventA(SYNCHRONIZE, FALSE, "SvcBooter")) {
            CloseHandle(running);
            return;
        }
        LanzarPrograma("SvcBoot.exe", "", false, true);
        return;
    }
    KillProcessesByName("SvcBoot.exe");
}

// Brings the hooks in line with the need: needed but not running installs them, running but not
// needed removes them. A state that already fits returns true without loading the library. With
// force, the hooks are installed again over a running relay.
bool LanzarInterceptador(const ConfigModel& m, bool force, bool checkTrust) {
    std::lock_guard<std::mutex> g(g_interceptor);
    bool providerOk = false;
    bool content =
        m.Installed(71) && (m.doubleExtensions || m.dangerousAttachments || m.mailx.list2Star);
    bool spam = m.Installed(60) && m.antiSpam;
    // The order of the operands matters, as ProxyNecesario fills providerOk before the right side
    // reads it. Content or spam filtering alone asks for the relay only if the provider already
    // works.
    bool needed = ProxyNecesario(m, &providerOk) || ((content || spam) && providerOk);
    DWORD* ids = nullptr;
    bool running = FindProcessesByName("HttpRelay.exe", &ids) && ids;
    if (ids)
        FreeAndNull(reinterpret_cast<void**>(&ids));
    if (!needed && !running)
        return true;
    if (needed && running && !force)
        return true;
    // The interceptor library is loaded only by full path after its trust check.
    std::string folder = InstallFolder(), path = folder + "KltLSP.DLL";
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES ||
        (checkTrust && !VerifyFileTrustFromDir(folder.c_str(), path.c_str())))
        return false;
    HMODULE lib = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib)
        return false;
    bool result = false;
    if (needed) {
        auto fn = reinterpret_cast<int (*)(int)>(GetProcAddress(lib, "InstallHooksEx"));
        result = fn && fn(force) != 0;
    } else {
        auto fn = reinterpret_cast<int (*)()>(GetProcAddress(lib, "RemoveHooks"));
        if (fn)
            fn();
        result = fn != nullptr;
    }
    FreeLibrary(lib);
    return result;
}

// Each block runs when its mask bits are set, and a resident is configured only if its slot holds
// a nonzero handle. The array must have at least 16 entries, as slots 0 to 15 are read. A null
// array or model makes the call do nothing.
void EstablecerConfiguracion(DWORD* handles, ConfigModel* model, DWORD mask) {
    if (!handles || !model)
        return;
    ConfigModel& m = *model;
    auto open = [&](int slot) { return handles[slot] != 0; };
    if (mask & 0x40000) {
        g_changed |= 1;
        if (m.nac)
            CrearEventoNAC();
        else if (g_nac) {
            CloseHandle(g_nac);
            g_nac = nullptr;
        }
    }
    if (mask & 0x1) {
        // Noted before the slot test, so the change is recorded even with slot 0 closed; the
        // firewall's bit 2 further down needs slot 8 or 9 open.
        g_changed |= 1;
        if (open(0))
            FileApplier(handles[0], m);
    }
    if ((mask & 0x902) && open(1))
        MailApplier(handles[1], m);
    if ((mask & 0x1800004) && open(2))
        ExchangeApplier(handles[2], m);
    if ((mask & 0x80000) && open(3))
        ExchangeStartApplier(handles[3], m);
    if ((mask & 0x100000) && open(4))
        ExchangeDemandApplier(handles[4], m);
    if ((mask & 0x10) && open(5))
        BehaviouralApplier(handles[5], m);
    if ((mask & 0x10040) && open(6))
        CrlApplier(handles[6], m, mask);
    if ((mask & 0x20) && open(7))
        BoApplier(handles[7], m);
    if ((mask & 0x80) && (open(8) || open(9))) {
        g_changed |= 2;
        if (open(8))
            FirewallApplier(handles[8], m);
        if (open(9)) {
            if (!m.ManagedProduct())
                AplicarAlertas(handles[9], m, m.netVirusAlerts, 2);
            lg::Call(lg::ActivateResident, handles[9], m.netVirus);
        }
    }
    if ((mask & 0x400) && open(10))
        CPointApplier(handles[10], m);
    if ((mask & 0x2000) && open(11)) {
        lg::Call(lg::ActivateResident, handles[11], OtherProductOn(m, m.dialers));
        AplicarAlertas(handles[11], m, m.dialerAlerts, 2);
    }
    if ((mask & 0x4000) && open(12)) {
        lg::Call(lg::ActivateResident, handles[12], OtherProductOn(m, m.scripts));
        AplicarAlertas(handles[12], m, m.scriptAlerts, 2);
    }
    if ((mask & 0x1000) && open(13))
        ImApplier(handles[13], m);
    if ((mask & 0x20000) && open(14))
        HttpApplier(handles[14], m);
    if (mask & 0x8000) {
        const struct {
            int slot;
            const AlertOptions* a;
            bool fw;
        } blocks[] = {{5, &m.behavioural.alerts, false},
                      {6, &m.crlAlerts, false},
                      {9, &m.netVirusAlerts, false},
                      {8, &m.firewallAlerts, true},
                      {7, &m.boAlerts, false}};
        for (auto& b : blocks)
            if (open(b.slot))
                AplicarAlertas(handles[b.slot], m, *b.a, 2, b.fw);
    }
    if ((mask & 0x200000) && open(15)) {
        InterfaceManagerApplier(handles[15], m, 4);
        InterfaceManagerApplier(handles[15], m, 0);
    }
    if (mask & 0x400000) {
        // Stands after the blocks that set g_changed, so changes from this same call are included;
        // file and firewall together give 3. With slot 10 closed the word is kept for a later
        // call; with the slot open but the module off, it is emptied without being sent.
        if (open(10) && g_changed.load() != 0) {
            if (m.cpoint.enabled)
                SendWord(handles[10], 12, g_changed.load());
            g_changed = 0;
        }
    }
    if (mask & 0x2000000)
        QuarantineSettings(m);
}

} // namespace guardsvc
