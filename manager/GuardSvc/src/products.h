// The three product controllers: workstation (1), file server (6), web-administered (8).
#pragma once

#include "controller.h"

namespace guardsvc {

// The workstation and web-administered controllers add the mail, Exchange and instant-messaging
// residents and the dial-up watch thread.
class CMailController : public CAntivirus {
public:
    CMailController(DWORD productCode, ControllerHost* host) : CAntivirus(productCode, host) {}
    void IniciarResidentes(DWORD modulos) override;
    void EsperarResidentes() override;
    void DescargarResidentes(bool soloDesinstalados) override;
    void FinalizarResidentes() override;
    void HiloOtrasTareas() override;
    void OnRecargarConfiguracion(DWORD modulos) override;
    void OnSessionChange() override;

protected:
    void Teardown();
    std::unique_ptr<CResidente> im_, exchange_, exchangeStart_, exchangeDemand_, mailClient_;
    uint8_t flag71_ = 0;
};

class CDeskWard final : public CMailController {
public:
    explicit CDeskWard(ControllerHost* host) : CMailController(1, host) {}
    ~CDeskWard() override;
    void HiloResidentes() override;
};

class CFileWard final : public CAntivirus {
public:
    explicit CFileWard(ControllerHost* host) : CAntivirus(6, host) {}
    ~CFileWard() override;
    void HiloResidentes() override;
    void OnRecargarConfiguracion(DWORD modulos) override;
};

// The web-administered controller also settles a conflict with the Windows Firewall: while
// both firewalls are on, the interface manager asks which one stays.
class CNyra final : public CMailController {
public:
    explicit CNyra(ControllerHost* host) : CMailController(8, host) {}
    ~CNyra() override;
    void HiloResidentes() override;
    void OnRecargarConfiguracion(DWORD modulos) override;

private:
    void ComprobarConflictoFirewall();
    void HiloConflictoFirewall();
    HANDLE conflictThread_ = nullptr;
    std::atomic<bool> conflictRunning_{false};
};

// The masks each controller applies at the end of its start.
DWORD StartMask(DWORD productCode, bool serverOS);

} // namespace guardsvc
