// Registration of the product's antivirus, anti-spyware and firewall with the security centre
// through the bridge Klt2WSC.Dll (the common library's counted loader), and the refresh of
// their up-to-date and enabled states on every state pulse once registered.
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace guardsvc::wsc {

// Registration states of an action.
enum Estado : int {
    eWSCError = 0,
    eWSCNoRegistrado = 1,
    eWSCRegistrado = 2,
    eWSCMalRegistrado = 3,
    eWSCAntiguoFirewallRegistrado = 4,
};

// Up to date: the signature file's date less than three days (259200 s) before now.
bool UpToDate(uint64_t signatureSeconds, uint64_t nowSeconds);

// What the controller tells the security centre.
struct Product {
    DWORD productCode = 1;
    bool antivirusInstalled = false; // characteristic 53
    bool firewallInstalled = false;  // characteristic 56
    uint32_t osCode = 0;
    DWORD servicePack = 0;
    std::string company, version, application, firewallApplication;
};

// The live states RefrescarWSC sends.
struct States {
    bool upToDate = false;
    bool antivirusEnabled = false;
    bool antiSpywareEnabled = false;
    bool firewallEnabled = false;
};

class SecurityCentre {
public:
    // `stop` ends the retries (the controller's stop flag).
    SecurityCentre(std::string installFolder, const std::atomic<bool>* stop)
        : folder_(std::move(installFolder)), stop_(stop) {}

    // Binds the bridge, fills the kept records and registers, updates or repairs.
    void IniciarWSC(const Product& product);
    // Sends the states (at most 3 answers 1 s apart); nothing before IniciarWSC has run.
    void RefrescarWSC(const States& states);
    // An action on the kept records with `tries` answers at most: the registration state.
    int AccionWSC(DWORD action, int tries);
    bool Ready() const { return ready_; }

private:
    struct Kept {
        bool used = false;
        DWORD kind = 0;
        const BYTE* guid = nullptr;
        std::string company, version, product;
        int upToDate = 0, enabled = 0;
    };
    bool Listed(const Kept& k) const;
    void Unregister(DWORD kind, const BYTE* guid, bool olderStore);

    std::string folder_;
    const std::atomic<bool>* stop_;
    Product product_;
    int supported_ = 0;
    Kept kept_[3]; // antivirus, anti-spyware, firewall
    std::atomic<bool> ready_{false};
    DWORD sleepMs_ = 1000;
};

} // namespace guardsvc::wsc
