// Configuration reloads and the administrator's policy files.
#include "controller.h"
#include "liveguard_binding.h"
#include "service_mgmt.h"

#include "common/product_characteristics.h"
#include "common/registry_helpers.h"

#include <string>

namespace guardsvc {
namespace {

// Brings configuration changes into the running controller. Policy files found in the Works folder
// are parsed through PolicyConf.dll once the access lists of the folder and of each file have been
// checked. A reload mask goes first to the residents whose bits it touches; after waiting for
// them, the general part of the model is reread and the protection state is sent. A change of
// installed modules rereads the product characteristics before it applies policies, starts
// residents and unloads the uninstalled ones, since those steps depend on what is installed.
constexpr const char kSetupKey[] = "SOFTWARE\\Qimra Software\\Setup";

// True when the DACL grants no write-kind right to anyone but SYSTEM and Administrators.
bool OnlyAdministratorsWrite(const std::string& path) {
    DWORD needed = 0;
    // This call has no buffer and serves only to learn the size. The size stays 0 when the path
    // cannot be queried, which counts as a refusal.
    GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (!needed)
        return false;
    std::vector<BYTE> buf(needed);
    if (!GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, buf.data(), needed, &needed))
        return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // A null or absent DACL gives everyone full access in Windows, so it is refused like a failed
    // query.
    if (!GetSecurityDescriptorDacl(buf.data(), &present, &dacl, &defaulted) || !present || !dacl)
        return false;
    BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
    DWORD s1 = sizeof system, s2 = sizeof admins;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &s1);
    CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &s2);
    // Deleting, changing the DACL and taking ownership count as writing, since each lets the
    // holder replace the content or grant itself the rest. Read and execute (0x1200A9) shares no
    // bit with this mask and passes; modify (0x1301BF) contains FILE_WRITE_DATA and fails.
    const DWORD writeKinds = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                             FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER |
                             GENERIC_WRITE | GENERIC_ALL | FILE_DELETE_CHILD;
    ACL_SIZE_INFORMATION info{};
    if (!GetAclInformation(dacl, &info, sizeof info, AclSizeInformation))
        return false;
    for (DWORD i = 0; i < info.AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            return false;
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &allowed->SidStart;
        // One write bit is enough, and any other account fails the check, TrustedInstaller and the
        // file's owner included.
        if ((allowed->Mask & writeKinds) && !EqualSid(sid, system) && !EqualSid(sid, admins))
            return false;
    }
    return true;
}

struct PolicyConfFns {
    HMODULE lib = nullptr;
    int (*init)() = nullptr;
    int (*fin)() = nullptr;
    int (*parse)(int, const char*, const char*) = nullptr;
    int (*merge)(void**) = nullptr;
    int (*freeMerge)(void*) = nullptr;
};

} // namespace

void CAntivirus::AplicarConfiguracionAdmin() {
    std::string folder = InstallFolder() + "Works\\";
    DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return;
    // The folder is checked before its files: whoever can write in it could swap a file between
    // that file's check and its parsing.
    if (!OnlyAdministratorsWrite(folder)) {
        host_->LogEvent("Policy folder writable by other users: policy files left");
        return;
    }
    PolicyConfFns f;
    std::string path = InstallFolder() + "PolicyConf.dll";
    f.lib = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!f.lib)
        return;
    f.init = reinterpret_cast<int (*)()>(GetProcAddress(f.lib, "PolicyConf_Initialize"));
    f.fin = reinterpret_cast<int (*)()>(GetProcAddress(f.lib, "PolicyConf_Finalize"));
    f.parse = reinterpret_cast<int (*)(int, const char*, const char*)>(
        GetProcAddress(f.lib, "PolicyConf_ParseConfigFile"));
    f.merge =
        reinterpret_cast<int (*)(void**)>(GetProcAddress(f.lib, "PolicyConf_MergePolicyFiles"));
    f.freeMerge =
        reinterpret_cast<int (*)(void*)>(GetProcAddress(f.lib, "PolicyConf_FreeMergeInfo"));
    // All five exports are needed, and fin() is called only after an init() that returned 0.
    // Otherwise the library is just freed.
    if (f.init && f.fin && f.parse && f.merge && f.freeMerge && f.init() == 0) {
        // The remove flag marks files that are used up once parsed. JOB_FIREWALL alone stays on
        // disk, so it is parsed again on each call.
        const struct {
            const char* name;
            int type;
            bool remove;
        } jobs[] = {{"JOB_ODS", 0x1, true},
                    {"JOB_OASFILES", 0x2, true},
                    {"JOB_OASEMN", 0x4, true},
                    {"JOB_PMTE_CS", 0x20, true},
                    {"JOB_PMTE_ASH", 0x8, true},
                    {"JOB_HTTP", 0x10, true},
                    {"JOB_CPOINT", 0x400, true},
                    {"JOB_FIREWALL", 0x8000, false},
                    {"JOB_COMMON", 0x10000, true},
                    {"JOB_QTINE_CONFIG", 0x2000, true},
                    {"JOB_QTINE_EXCLUSIONS", 0x4000, true},
                    {"JOB_WHITELABEL", 0x20000, true}};
        for (const auto& job : jobs) {
            std::string file = folder + job.name;
            if (GetFileAttributesA(file.c_str()) == INVALID_FILE_ATTRIBUTES)
                continue;
            if (!OnlyAdministratorsWrite(file)) {
                host_->LogEvent(("Policy file writable by other users left: " + file).c_str());
                continue;
            }
            // A file that fails to parse is kept, whatever its flag, and is tried again on the
            // next call.
            if (f.parse(job.type, file.c_str(), nullptr) == 0 && job.remove) {
                DeleteFileA(file.c_str());
                if (job.type == 0x20000)
                    CargarMarcaBlanca();
            }
        }
        // These two layouts must match what PolicyConf.dll fills in: a count and a pointer to
        // entries of 264 bytes, a 4-byte type followed by 260 characters of path.
        struct Entry {
            int type;
            char path[260];
        };
        struct Merge {
            int count;
            Entry* entries;
        };
        void* merged = nullptr;
        // The merge runs after the single files, and its results go through the same parser. The
        // list belongs to the library and goes back through freeMerge before fin().
        if (f.merge(&merged) == 0 && merged) {
            auto* m = static_cast<Merge*>(merged);
            for (int i = 0; i < m->count && m->entries; ++i)
                f.parse(m->entries[i].type, m->entries[i].path, nullptr);
            f.freeMerge(merged);
        }
        f.fin();
    }
    FreeLibrary(f.lib);
}

// Moves one number between two value names according to productIdSwitch. With the switch off,
// TrvProductId = 5 becomes TrvProductId_ = 5; with it on, the number moves back unless
// TrvProductId already exists, which then wins. The new name is written before the old one is
// deleted, so an interruption between them does not lose the number.
void CAntivirus::ActualizarTrvProductId() {
    DWORD value = 0;
    if (model_.productIdSwitch) {
        if (!RegValueExistsHKLM(kSetupKey, "TrvProductId") &&
            RegReadDwordHKLM(kSetupKey, "TrvProductId_", &value)) {
            RegWriteDwordHKLM(kSetupKey, "TrvProductId", value);
            RegDeleteValueHKLM(kSetupKey, "TrvProductId_");
        }
    } else if (RegReadDwordHKLM(kSetupKey, "TrvProductId", &value)) {
        RegWriteDwordHKLM(kSetupKey, "TrvProductId_", value);
        RegDeleteValueHKLM(kSetupKey, "TrvProductId");
    }
}

void CAntivirus::OnRecargarConfiguracion(DWORD modulos) {
    if (reloadsBlocked_)
        return;
    // A reload that arrives during the start waits for it to end, looking every 250 ms; a stop
    // ends the wait as well.
    while (arrancando_ && !stop_)
        Sleep(250);
    if (modulos == 0)
        return;
    BaseOnRecargarConfiguracion(modulos);
}

void CAntivirus::BaseOnRecargarConfiguracion(DWORD modulos) {
    // When loading did not complete, the residents and the general settings are skipped, but the
    // product id and the periodic analyses are still brought up to date.
    bool running = WaitLoaded();
    const ConfigModel& m = model_;
    if (running) {
        // A row matches when it shares any bit with the mask: 0x40 alone reaches crl_ through
        // 0x10040. An installed value of 0 means that no module has to be installed.
        struct Row {
            std::unique_ptr<CResidente>* r;
            DWORD bits;
            int installed;
        } rows[] = {{&files_, 0x1, 53},       {&behavioural_, 0x10, 63}, {&crl_, 0x10040, 68},
                    {&cpoint_, 0x400, 69},    {&firewall_, 0x80, 56},    {&http_, 0x20000, 73},
                    {&imanager_, 0x200000, 0}};
        for (Row& row : rows) {
            if (stop_)
                break;
            // Each resident gets the whole mask and picks out its own bits. None is waited for
            // here, so they reconfigure in parallel until EsperarResidentes below.
            if (*row.r && (modulos & row.bits) && (!row.installed || m.Installed(row.installed))) {
                (*row.r)->CambioDeConfiguracion(modulos, false);
                // netVirus_ has no row of its own: it follows the firewall's bit, and only when
                // the firewall itself was notified.
                if (row.r == &firewall_ && netVirus_ && m.Installed(64))
                    netVirus_->CambioDeConfiguracion(modulos, false);
            }
        }
    }
    DWORD general = 0;
    if (running && !stop_) {
        // Three bits pass unchanged, while 0x400 and 0x400000 both lead to 0x400000. A mask of
        // 0x8401 gives 0x408000; its bit 0x1 is left to files_.
        general =
            (modulos & (0x40000 | 0x8000 | 0x2000000)) | ((modulos & 0x400400) ? 0x400000 : 0);
        if (modulos & 0x4000000) {
            CargarMarcaBlanca();
            IniciarWSC();
            CambiarMarcaBlanca();
        }
    }
    // The residents reread their parts on their own threads, so the general part waits until they
    // have finished.
    if (running && !stop_)
        EsperarResidentes();
    if (general && !stop_) {
        bool reopen = false;
        RecargarConfiguracion(model_, general, false, &reopen);
        EstablecerConfiguracion(handles_, &model_, general);
    }
    ActualizarTrvProductId();
    if (model_.periodic)
        IniciarAnalisisPeriodicos();
    else
        FinalizarAnalisisPeriodicos();
    if (running && !stop_)
        ComprobarYEnviarEstadoProteccion(true, true);
}

void CAntivirus::OnRecargarModulosInstalados(DWORD modulos, bool sePermiteReiniciar) {
    if (!WaitLoaded())
        return;
    model_.chp.tag = kProductCharacteristicsTag;
    LeerDatosQimraCHP(&model_.chp);
    model_.SyncInstalled();
    if (modulos != 0) {
        ComprobarSiHayUnidadesPorReiniciar();
        IniciarWSC();
        AplicarConfiguracionAdmin();
        // The qualified call bypasses the override and runs the base version. The next line goes
        // through the virtual call, which reaches CMailController's version in the controllers
        // derived from it.
        CAntivirus::IniciarResidentes(modulos);
        IniciarResidentes(modulos);
        DescargarResidentes(true);
    }
    if (sePermiteReiniciar)
        ComprobarDesinstalacionLSP();
    ComprobarYEnviarEstadoProteccion(true, true);
}

} // namespace guardsvc
