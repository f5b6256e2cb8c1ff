// Product controllers.
#include "products.h"
#include "test_times.h"
#include "windows_firewall.h"

#include "service_mgmt.h"

#include "common/cfgstore_mod.h"
#include "common/os_info.h"

namespace guardsvc {

// Drives the product variants of the controller through start, reload and teardown. Each
// HiloResidentes runs the base steps, brings up or awaits the residents, applies its StartMask and
// ends with the closing operations, testing stop_ between the steps. CMailController adds five
// residents to those of the base, and CDeskWard and CNyra end through its Teardown. CFileWard
// works with the base residents alone.
DWORD StartMask(DWORD productCode, bool serverOS) {
    switch (productCode) {
    case 6:
        // All bits but 0x10000.
        return 0xFFFEFFFF;
    case 8:
        // Only this product depends on the kind of system. The server value has all bits but 0x80
        // and 0x1.
        return serverOS ? 0xFFFFFF7E : 0xFE65E678;
    default:
        return 0xFE64E6F9;
    }
}

void CMailController::IniciarResidentes(DWORD modulos) {
    CAntivirus::IniciarResidentes(modulos);
    // Modules that wait for a reboot are left out of the residents below; the base call above gets
    // the full mask.
    modulos &= ~rebootPending_;
    const ConfigModel& m = model_;
    // A resident that exists is started again whatever the condition says. A new one needs the
    // condition and, for product code 1, a controller that is not stopping.
    auto start = [&](std::unique_ptr<CResidente>& r, bool condition, auto make) {
        if (r) {
            r->IniciarResidente(0, false, true);
        } else if (condition && !(stop_ && productCode_ == 1)) {
            r = make();
            r->IniciarResidente(0, false, true);
        }
    };
    auto multi = [&](int installed, DWORD mask, DWORD kind, int slot, bool inactive, DWORD param,
                     DWORD fixed, DWORD close, std::vector<const uint8_t*> list) {
        ResidentParams p;
        p.model = &model_;
        p.handles = handles_;
        p.slot = slot;
        p.installed = InstalledFlag(installed);
        p.mask = mask;
        p.kind = kind;
        p.openWhileInactive = inactive;
        p.openParameter = param;
        p.fixedBits = fixed;
        p.closeFlags = close;
        return std::unique_ptr<CResidente>(
            new CResidenteConfiguracionIgualMultiplesActivaciones(p, std::move(list)));
    };
    // Collects the addresses of the switches, not their values, so model_ and flag71_ must stay in
    // place while a resident uses them. With modules 54 and 60 but not 71, the mail client's list
    // is the mail switch and the antispam switch.
    auto mailList = [&](bool withMail) {
        std::vector<const uint8_t*> l;
        if (withMail)
            l.push_back(&model_.mail.enabled);
        if (m.Installed(71))
            l.insert(l.end(), {&model_.doubleExtensions, &model_.dangerousAttachments, &flag71_});
        if (m.Installed(60))
            l.push_back(&model_.antiSpam);
        return l;
    };
    start(im_, m.Installed(70) && (modulos & 0x1000),
          [&] { return MakeResident(70, &model_.im, 0x1000, 9, 13, false, 2, 0); });
    start(exchange_,
          (m.Installed(55) || m.Installed(71) || m.Installed(60)) && (modulos & 0x1980004), [&] {
              // Modules 71 or 60 alone are enough for this resident, so the mail switch joins the
              // list only when module 55 is installed.
              return multi(55, 0x1980004, 3, 2, false, 6, 0x1800004, 0, mailList(m.Installed(55)));
          });
    start(exchangeStart_, m.Installed(55) && (modulos & 0x80000),
          [&] { return multi(55, 0x880000, 8, 3, false, 6, 0x80000, 0, {&model_.antiSpam}); });
    start(exchangeDemand_, m.Installed(55) && (modulos & 0x100000),
          [&] { return multi(55, 0x100000, 7, 4, false, 6, 0, 0, {&alwaysOn_}); });
    start(mailClient_, (m.Installed(54) || m.Installed(71) || m.Installed(60)) && (modulos & 0x902),
          [&] { return multi(54, 0x902, 2, 1, true, 20, 0, 2, mailList(m.Installed(54))); });
}

void CMailController::EsperarResidentes() {
    for (auto* r : {&im_, &exchangeStart_, &exchangeDemand_, &exchange_, &mailClient_})
        if (*r)
            (*r)->EsperarFinConfiguracionOInicializacion();
    CAntivirus::EsperarResidentes();
}

// With solo, only residents whose main module (70, 55 or 54) is not installed are finished;
// without it, every one that exists.
void CMailController::DescargarResidentes(bool solo) {
    CAntivirus::DescargarResidentes(solo);
    const ConfigModel& m = model_;
    if (im_ && (!solo || !m.Installed(70)))
        im_->FinalizarResidente(false, false);
    for (auto* r : {&exchangeStart_, &exchange_, &exchangeDemand_})
        if (*r && (!solo || !m.Installed(55)))
            (*r)->FinalizarResidente(false, false);
    if (mailClient_ && (!solo || !m.Installed(54)))
        mailClient_->FinalizarResidente(false, false);
    // At system shutdown the wait for the residents is skipped.
    if (!shutDown_)
        EsperarResidentes();
}

void CMailController::FinalizarResidentes() {
    CAntivirus::FinalizarResidentes();
    for (auto* r : {&im_, &exchangeStart_, &exchange_, &exchangeDemand_, &mailClient_})
        r->reset();
}

void CMailController::HiloOtrasTareas() {
    CAntivirus::HiloOtrasTareas();
    // No dial-up library exists here ("RasApi32.dll"): the watch ends at once, as when the
    // library is missing.
}

void CMailController::OnRecargarConfiguracion(DWORD modulos) {
    if (reloadsBlocked_)
        return;
    // A reload that arrives during the start waits for it in steps of 250 ms, and a stop releases
    // it. A call with 0 therefore does nothing but wait.
    while (arrancando_ && !stop_)
        Sleep(250);
    if (modulos == 0)
        return;
    // The file is read before the residents are told of the change.
    CFGSTORE_MOD_ReadConfigFile(nullptr, nullptr, nullptr);
    // The exchange residents listen to 0x800000 and 0x1000000 where the mail client listens to
    // 0x100 and 0x800, so the bits are added for them: 0x100 becomes 0x800100. The mail client and
    // im_ get the mask unchanged.
    DWORD bits = modulos | ((modulos & 0x100) ? 0x800000 : 0) | ((modulos & 0x800) ? 0x1000000 : 0);
    const ConfigModel& m = model_;
    if (!stop_ && exchange_ && m.Installed(55))
        exchange_->CambioDeConfiguracion(bits, false);
    if (!stop_ && exchangeStart_ && m.Installed(55))
        exchangeStart_->CambioDeConfiguracion(bits, false);
    if (!stop_ && exchangeDemand_ && m.Installed(55))
        exchangeDemand_->CambioDeConfiguracion(bits, false);
    if (!stop_ && mailClient_ && m.Installed(54))
        mailClient_->CambioDeConfiguracion(modulos, false);
    if (!stop_ && im_ && m.Installed(70))
        im_->CambioDeConfiguracion(modulos, false);
    BaseOnRecargarConfiguracion(modulos);
}

void CMailController::OnSessionChange() {
    if (productCode_ == 1 && !WaitLoaded())
        return;
    // 0x1000 is the bit im_ was created with, so this has it take its configuration again for the
    // new session.
    if (model_.Installed(70) && im_)
        im_->CambioDeConfiguracion(0x1000, false);
}

// The flags come first, so that running threads drop out at their next test and new reloads return
// at once. The residents are destroyed last, after the joins, because those threads work with
// them.
void CMailController::Teardown() {
    stop_ = true;
    reloadsBlocked_ = true;
    DescargarResidentes(false);
    Join(htResidentes_, 5000);
    Join(htOtrasTareas_, 5000);
    FinalizarResidentes();
}

// Called here and not left to a base destructor, since virtual calls made there would no longer
// reach this class's overrides.
CDeskWard::~CDeskWard() {
    Teardown();
}

void CDeskWard::HiloResidentes() {
    if (!PasosBaseResidentes())
        return;
    if (!stop_)
        IniciarResidentes(0xFFFFFFFF);
    if (!stop_)
        LanzarInterceptador(model_, model_.Installed(63), true);
    if (!stop_)
        EsperarResidentes();
    if (!stop_)
        EstablecerConfiguracion(handles_, &model_, StartMask(1, false));
    OperacionesAntesDeTerminarHiloResidentes();
}

CNyra::~CNyra() {
    // Set before the join because the conflict thread watches stop_ while it waits for an answer.
    stop_ = true;
    reloadsBlocked_ = true;
    if (!shutDown_)
        Join(conflictThread_, 5000);
    Teardown();
}

void CNyra::OnRecargarConfiguracion(DWORD modulos) {
    CMailController::OnRecargarConfiguracion(modulos);
    if (!stop_ && (modulos & 0x80) && model_.Installed(56))
        ComprobarConflictoFirewall();
}

void CNyra::ComprobarConflictoFirewall() {
    // Tested here without claiming anything, so the configuration and the Windows firewall are
    // asked only when no question is open.
    if (conflictRunning_ || !model_.firewall.enabled ||
        CFGSTORE_MOD_GetDWORD(nullptr, 0x2006, 0xA0006) != 1 ||
        !winfw::EstaFirewallWindowsActivado())
        return;
    // Two callers can both pass the test above; the exchange lets just one of them go on.
    if (conflictRunning_.exchange(true))
        return;
    // Only an earlier thread that has cleared conflictRunning_ can own this handle. Closing it
    // does not affect that thread.
    if (conflictThread_)
        CloseHandle(conflictThread_);
    conflictThread_ = CreateThread(
        nullptr, 2048,
        [](LPVOID self) -> DWORD {
            static_cast<CNyra*>(self)->HiloConflictoFirewall();
            return 0;
        },
        this, 0, nullptr);
    // Without a thread nobody else would clear the flag, and no later conflict would be asked
    // about.
    if (!conflictThread_)
        conflictRunning_ = false;
}

void CNyra::HiloConflictoFirewall() {
    const int answer = winfw::PreguntarConflicto(winfw::NotificarConflictoFirewall, stop_,
                                                 TestTime("fw_conflict", winfw::kConflictPauseMs));
    if (!stop_ && answer == winfw::kAnswerWindowsOff) {
        winfw::CambiarFirewallWindows(false);
    } else if (!stop_ && answer == winfw::kAnswerProductOff) {
        CFGSTORE_MOD_SetDWORD(nullptr, 0x2006, 0xA0001, 0);
        // Saved before the reload, which reads the configuration file again and needs to find the
        // new setting there.
        CFGSTORE_MOD_SaveConfigFile(nullptr, nullptr);
        // Cleared before the reload, because that call leads back to ComprobarConflictoFirewall,
        // which would otherwise find a question still open.
        conflictRunning_ = false;
        OnRecargarConfiguracion(0x80);
        return;
    }
    conflictRunning_ = false;
}

void CNyra::HiloResidentes() {
    if (!PasosBaseResidentes())
        return;
    if (!stop_)
        IniciarResidentes(0xFFFFFFFF);
    // Here the residents are awaited before the interceptor is launched, the reverse of the order
    // in CDeskWard.
    if (!stop_)
        EsperarResidentes();
    if (!stop_)
        LanzarInterceptador(model_, model_.Installed(63), true);
    if (!stop_)
        EstablecerConfiguracion(handles_, &model_, StartMask(8, IsServerOS()));
    if (!stop_ && model_.Installed(56))
        ComprobarConflictoFirewall();
    OperacionesAntesDeTerminarHiloResidentes();
}

CFileWard::~CFileWard() {
    // Same order as in CMailController's Teardown: flags, unloading, joins, and the residents
    // destroyed last.
    stop_ = true;
    reloadsBlocked_ = true;
    CAntivirus::DescargarResidentes(false);
    if (!shutDown_)
        CAntivirus::EsperarResidentes();
    Join(htResidentes_, 5000);
    Join(htOtrasTareas_, 5000);
    CAntivirus::FinalizarResidentes();
}

void CFileWard::HiloResidentes() {
    if (!PasosBaseResidentes())
        return;
    if (!stop_)
        EsperarResidentes();
    // The second argument has no effect for code 6.
    if (!stop_)
        EstablecerConfiguracion(handles_, &model_, StartMask(6, true));
    OperacionesAntesDeTerminarHiloResidentes();
}

void CFileWard::OnRecargarConfiguracion(DWORD modulos) {
    if (reloadsBlocked_)
        return;
    // Same wait as in CMailController, but with no residents of its own to inform before the base
    // is called.
    while (arrancando_ && !stop_)
        Sleep(250);
    if (modulos == 0)
        return;
    CFGSTORE_MOD_ReadConfigFile(nullptr, nullptr, nullptr);
    BaseOnRecargarConfiguracion(modulos);
}

} // namespace guardsvc
