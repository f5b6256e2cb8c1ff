// The boot-sector check of removable drives at shutdown.
#include "floppy_check.h"

#include "liveguard_binding.h"
#include "test_times.h"

#include "common/alertforms_mod.h"
#include "common/binding_tables.h"
#include "common/dll_loaders.h"
#include "common/languages.h"
#include "common/version_info.h"

#include <cstring>
#include <vector>

namespace guardsvc::floppy {
namespace {

constexpr DWORD kCheckStack = 2048;
constexpr int kResidentBootAccess = 30; // file resident: let the check read boot sectors
constexpr size_t kTextLimit = 1024;
constexpr LANGID kFallbackLanguage = 1033;

// The engine's detection record: one entry available, the count it found, the entry (whose
// name the engine fills).
struct DetectionEntry {
    uint32_t type, subtype, engineFlag;
    char name[64];
    uint32_t identifier, outcome, value;
};
struct DetectionRecord {
    uint32_t one = 1;
    uint32_t zero = 0;
    int32_t capacity = 1;
    uint32_t found = 0;
    DetectionEntry* entry = nullptr;
};

std::string EngineFolder(const std::string& folder) {
    DWORD size = 0;
    if (!ConvertAnsiUtf8(folder.c_str(), nullptr, &size, false) || size == 0)
        return folder;
    std::vector<char> utf8(size, 0);
    if (!ConvertAnsiUtf8(folder.c_str(), utf8.data(), &size, false))
        return folder;
    return std::string(utf8.data());
}

// The alert-forms library's window and warnings for one check.
class Alerts {
public:
    explicit Alerts(const std::string& folder) : bound_(AlertForms_Inicializar(folder.c_str())) {
        if (bound_)
            VentanaAnalizandoDisquetes_mod(1);
    }
    ~Alerts() {
        if (bound_)
            AlertForms_Finalizar();
    }
    // Hides the window, shows the warning, shows the window again.
    void Warn(const std::string& text, const std::string& caption, std::atomic<bool>* warning) {
        if (!bound_)
            return;
        if (warning)
            *warning = true;
        VentanaAnalizandoDisquetes_mod(0);
        ltMessageBox_mod(text.c_str(), caption.c_str(), MB_ICONWARNING);
        VentanaAnalizandoDisquetes_mod(1);
        if (warning)
            *warning = false;
    }

private:
    bool bound_;
};

bool GivenUp(const std::atomic<bool>* giveUp) {
    return giveUp && giveUp->load();
}

// Scans the removable drives with a live antiviral family.
void ScanDrives(CLoaderASDll& as, CLoaderAVSDll& avs, void* context, const Params& p,
                const std::atomic<bool>* giveUp, std::atomic<bool>* warning, Outcome& out) {
    Alerts alerts(p.installFolder);
    DetectionEntry entry{};
    DetectionRecord record;
    record.entry = &entry;
    if (p.fileResident) {
        DWORD value = 1;
        lg::Call(lg::SendConfiguration, p.fileResident, kResidentBootAccess,
                 reinterpret_cast<lg::W>(&value), sizeof value);
    }
    for (int drive = 0; drive < 26 && !GivenUp(giveUp); ++drive) {
        const char root[4] = {static_cast<char>('A' + drive), ':', '\\', '\0'};
        if (GetDriveTypeA(root) != DRIVE_REMOVABLE)
            continue;
        // A disk that stays infected is scanned again after each warning, a bounded number
        // of times.
        for (int pass = 0; pass < kMaxPassesPerDrive && !GivenUp(giveUp); ++pass) {
            void* boot = as.AS_VFOpen(context, reinterpret_cast<intptr_t>("SEC"), drive, 0);
            if (!boot)
                break;
            const intptr_t file = reinterpret_cast<intptr_t>(boot);
            const intptr_t rec = reinterpret_cast<intptr_t>(&record);
            record.found = 0;
            std::memset(&entry, 0, sizeof entry);
            ++out.scans;
            const bool infected = avs.AVS_DetectVirus(context, file, rec, 0) == 0 && record.found;
            if (infected) {
                ++out.infected;
                avs.AVS_DisinfectVirus(context, file, rec, 0);
                alerts.Warn(WarningText(p.resources, p.language, root), p.caption, warning);
            }
            as.AS_VFClose(context, file);
            if (!infected)
                break;
        }
    }
}

} // namespace

std::string WarningText(HMODULE module, DWORD language, const char* root) {
    char text[kTextLimit] = {};
    if (LoadStringLang(module, kWarningString, text, sizeof text,
                       ProductLanguageToLangId(language)) <= 0 &&
        LoadStringLang(module, kWarningString, text, sizeof text, kFallbackLanguage) <= 0)
        return {};
    // The drive root takes the place of the text's "%s" (the text is never used as a format).
    std::string s(text);
    size_t at = s.find("%s");
    if (at != std::string::npos)
        s.replace(at, 2, root ? root : "");
    return s;
}

Outcome Run(const Params& p, const std::atomic<bool>* giveUp, std::atomic<bool>* warning) {
    Outcome out;
    try {
        CLoaderASDll as(p.installFolder.c_str());
        CLoaderAVSDll avs(p.installFolder.c_str());
        ProductVersionInfo identity{};
        GetProductVersionInfo(kIdentity, &identity);
        const std::string folder = EngineFolder(p.installFolder);
        void* context = as.AS_InitializeAnalysisSystem(
            reinterpret_cast<const AnalysisSystemInit*>(&identity), folder.c_str(), 0);
        FreeProductVersionInfo(&identity);
        if (!context)
            return out;
        if (avs.AVS_InitializeAntiviralSubsystem(context, 0, 0) == 0) {
            out.engine = true;
            ScanDrives(as, avs, context, p, giveUp, warning, out);
            avs.AVS_FreeAntiviralSubsystem(context);
        }
        as.AS_FreeAnalysisSystem(context);
    } catch (...) {
        // A missing library or export ends the check; the shutdown goes on.
    }
    return out;
}

struct BootCheck::Shared {
    Params params;
    std::atomic<bool> giveUp{false}, warning{false}, ended{false};
};

DWORD WINAPI BootCheck::Main(LPVOID p) {
    // The thread's own reference: the state outlives a destruction that stopped waiting.
    std::unique_ptr<std::shared_ptr<Shared>> shared(static_cast<std::shared_ptr<Shared>*>(p));
    Run((*shared)->params, &(*shared)->giveUp, &(*shared)->warning);
    (*shared)->ended = true;
    return 0;
}

bool BootCheck::Start(const Params& p) {
    if (thread_ || Running())
        return false;
    shared_ = std::make_shared<Shared>();
    shared_->params = p;
    auto* reference = new std::shared_ptr<Shared>(shared_);
    thread_ = CreateThread(nullptr, kCheckStack, Main, reference, 0, nullptr);
    if (!thread_)
        delete reference;
    return thread_ != nullptr;
}

bool BootCheck::Finish() {
    if (!thread_)
        return true;
    const ULONGLONG limit = TestTime("floppy_wait", kWaitMs);
    const ULONGLONG warningLimit = TestTime("floppy_warning_wait", kWaitWhileWarningMs);
    const ULONGLONG start = GetTickCount64();
    bool ended = false;
    for (;;) {
        ended = WaitForSingleObject(thread_, kPollMs) != WAIT_TIMEOUT;
        const ULONGLONG waited = GetTickCount64() - start;
        if (ended || waited >= warningLimit || (waited >= limit && !shared_->warning))
            break;
    }
    // A thread still running does no further scan and is left to the end of the process.
    shared_->giveUp = true;
    CloseHandle(thread_);
    thread_ = nullptr;
    return ended;
}

bool BootCheck::Running() const {
    return shared_ && !shared_->ended;
}

} // namespace guardsvc::floppy
