// The controller's other tasks that live in modules of their own.
#include "controller.h"
#include "layered_provider.h"
#include "periodic.h"
#include "quarantine_host.h"
#include "service_mgmt.h"

#include "common/os_info.h"
#include "common/path_utils.h"
#include "common/registry_helpers.h"

namespace guardsvc {

// Connects the controller to work that lives in other modules. The quarantine server and the
// periodic analyses are plain forwards, while usage reporting and the security centre get their
// input from model_. roi_ and wsc_ are created on the first start and reused by later ones.
// RefrescarWSC does nothing until IniciarWSC has created wsc_ and it reports ready, so the start
// has to come first.
void CAntivirus::IniciarServidorCuarentena() {
    quarantine::IniciarServidorCuarentena(productCode_);
}

void CAntivirus::FinalizarServidorCuarentena() {
    quarantine::FinalizarServidorCuarentena();
}

void CAntivirus::IniciarAnalisisPeriodicos() {
    periodic::IniciarAnalisisPeriodicos();
}

void CAntivirus::FinalizarAnalisisPeriodicos() {
    periodic::FinalizarAnalisisPeriodicos();
}

} // namespace guardsvc

namespace guardsvc {
namespace {

// Seconds since 1601 of the signature file's date (SigFileDate, a UTC SYSTEMTIME), 0 without.
uint64_t SignatureSeconds() {
    SYSTEMTIME st{};
    DWORD size = sizeof st;
    FILETIME ft{};
    // A value of another length is refused, since a short one would leave part of st at zero. Each
    // failure ends as 0, which RefrescarWSC passes on as the signature time.
    if (!RegReadBinary(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\Qimra Shield Basic",
                       "SigFileDate", &st, &size) ||
        size != sizeof st || !SystemTimeToFileTime(&st, &ft))
        return 0;
    // FILETIME counts units of 100 ns, so 10000000 of them make a second. NowSeconds divides the
    // same way, which makes the two results comparable.
    return (uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) / 10000000;
}

uint64_t NowSeconds() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return (uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) / 10000000;
}

} // namespace

void CAntivirus::IniciarROI() {
    const ConfigModel& m = model_;
    usage::Modules mods{m.Installed(53), m.Installed(54) || m.Installed(55), m.Installed(71),
                        m.Installed(60), m.Installed(69)};
    // An existing reporter is kept, so the modules gathered above matter only when one is created.
    // FinalizarROI drops it, and the next start then takes the installed modules anew.
    if (!roi_)
        roi_ = std::make_unique<usage::Reporter>(mods, InstallFolder());
    roi_->Initialize();
}

void CAntivirus::FinalizarROI() {
    roi_.reset();
}

void CAntivirus::ComprobarDesinstalacionLSP() {
    // The layered provider is removed only when the configuration no longer needs the proxy.
    if (ProxyNecesario(model_, nullptr))
        return;
    if (IsWow64())
        DesinstalarLayerSetup64(true);
    LSPSetup(false, true);
}

void CAntivirus::IniciarWSC() {
    wsc::Product p;
    p.productCode = productCode_;
    p.antivirusInstalled = model_.Installed(53);
    p.firewallInstalled = model_.Installed(56);
    p.osCode = GetOSCode();
    OSVERSIONINFOEXA info{};
    // GetVersionExA tells the extended structure by its size field and fails without it, which
    // would leave the service pack unset.
    info.dwOSVersionInfoSize = sizeof info;
    if (GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info)))
        p.servicePack = info.wServicePackMajor;
    p.company = companyName_;
    char version[64] = {};
    if (GetProductVersionText(version, sizeof version))
        p.version = version;
    p.application = applicationName_;
    p.firewallApplication = firewallName_;
    // The address of stop_ is handed over, not its value, so a stop requested later can be seen
    // through it.
    if (!wsc_)
        wsc_ = std::make_unique<wsc::SecurityCentre>(InstallFolder(), &stop_);
    wsc_->IniciarWSC(p);
}

void CAntivirus::RefrescarWSC() {
    // The order matters: wsc_ is tested before Ready is called through it.
    if (stop_ || !wsc_ || !wsc_->Ready())
        return;
    const ConfigModel& m = model_;
    wsc::States s;
    s.upToDate = wsc::UpToDate(SignatureSeconds(), NowSeconds());
    s.antivirusEnabled = m.Installed(53) && m.files.enabled;
    // There is no switch of its own for this state; it follows the antivirus.
    s.antiSpywareEnabled = s.antivirusEnabled;
    s.firewallEnabled = m.Installed(56) && m.firewall.enabled;
    wsc_->RefrescarWSC(s);
}

} // namespace guardsvc
