// Resident modules: the service's handle on one protection of the resident-protection library.
// Each owns a worker thread that opens the protection when installed and switched on, hands it
// its configuration, closes it when switched off, and does so again on every change for one of
// its bits.
#pragma once

#include "config_model.h"

#include "platform/win32.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace guardsvc {

// Applies the configuration of the bits to the open slots (the appliers' dispatcher).
using ApplyFn = void (*)(DWORD* handles, ConfigModel* model, DWORD bits);

struct ResidentParams {
    ConfigModel* model = nullptr;
    DWORD* handles = nullptr;
    int slot = 0;
    const int32_t* installed = nullptr;
    const uint8_t* activation = nullptr;
    DWORD mask = 0;
    DWORD kind = 0;
    bool openWhileInactive = false;
    bool unloadWhenInactive = true;
    DWORD openParameter = 2;
    DWORD fixedBits = 0;
    DWORD closeFlags = 0;
};

class CResidente {
public:
    explicit CResidente(const ResidentParams& p);
    virtual ~CResidente();
    CResidente(const CResidente&) = delete;
    CResidente& operator=(const CResidente&) = delete;

    virtual bool EstaResidenteActivado();
    virtual void BloquearAcceso() {}
    virtual void LiberarAcceso() {}
    virtual bool ConfiguracionEstaLeida() { return false; }
    virtual void ConfiguracionEstaTerminada() {}

    void IniciarResidente(DWORD bits, bool wait, bool apply);
    bool CambioDeConfiguracion(DWORD bits, bool wait);
    bool EsperarFinConfiguracionOInicializacion();
    void FinalizarResidente(bool lock, bool wait);
    bool DescargarResidente();

    bool Inicializado() const { return initialised_; }
    DWORD Handle() const { return params_.handles[params_.slot]; }
    DWORD Mask() const { return params_.mask; }
    DWORD PendingBits() const { return pending_; }
    const ResidentParams& Params() const { return params_; }

    // The dispatcher every resident applies its bits with (Part of the appliers).
    static ApplyFn s_apply;

protected:
    ResidentParams params_;

private:
    static DWORD WINAPI ThreadMain(LPVOID self);
    void Run();
    bool CargarHilo(bool signalled);
    void DescargarHilo(DWORD ms, bool close);
    bool CargarResidente();
    bool HayQueCargarResidente(bool* forced);

    CRITICAL_SECTION lock_;
    HANDLE thread_ = nullptr;
    HANDLE event_ = nullptr;
    std::atomic<bool> stop_{false}, endThread_{false}, initialised_{false}, started_{false},
        firstPass_{true}, mustReopen_{false};
    std::atomic<DWORD> pending_{0};
};

// One resident for several activation switches: on when any byte is set.
class CResidenteMultiplesActivaciones : public CResidente {
public:
    CResidenteMultiplesActivaciones(const ResidentParams& p,
                                    std::vector<const uint8_t*> activations);
    ~CResidenteMultiplesActivaciones() override;
    bool EstaResidenteActivado() override;

private:
    std::vector<const uint8_t*> activations_;
    uint8_t computed_ = 0;
};

// The multi-activation residents that share one configuration read: the first of a signalled
// group reads it, the others skip the read.
class CResidenteConfiguracionIgualMultiplesActivaciones : public CResidenteMultiplesActivaciones {
public:
    CResidenteConfiguracionIgualMultiplesActivaciones(const ResidentParams& p,
                                                      std::vector<const uint8_t*> activations);
    ~CResidenteConfiguracionIgualMultiplesActivaciones() override;
    void BloquearAcceso() override;
    void LiberarAcceso() override;
    bool ConfiguracionEstaLeida() override;
    void ConfiguracionEstaTerminada() override;
};

} // namespace guardsvc
