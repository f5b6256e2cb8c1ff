// The process's holder of the mail configuration block: one copy under the mutex "config.lck",
// reloaded from the configuration source on "KLTEXCHCFG_EVENT" by a thread of its own, kept in
// the user's file copy, with the defaults as the last resort.
#pragma once

#include "mailconfig/config_block.h"
#include "mailstorescan/confidential.h"

#include "platform/win32.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CConfig {
public:
    // Loads the user's copy and creates the mutex and the load and close events.
    CConfig(int productCode, const std::string& installFolder);
    // Signals the thread to stop and waits for it (bounded); a thread that does not end keeps
    // the state it uses.
    ~CConfig();
    CConfig(const CConfig&) = delete;
    CConfig& operator=(const CConfig&) = delete;

    // Copies the block to `destination` (size field 0 when the mutex is not obtained); with
    // `acknowledge` the changed flag is cleared. Returns the flag as it was.
    uint8_t ObtenerConfiguracionAnalisis(mailcfg::MailClientConfig* destination, bool acknowledge);
    // Stores a block: changed and loaded, copy under the mutex, file copy, load event.
    bool ActualizarConfig(const mailcfg::MailClientConfig& block);
    // 0 when a block is loaded (from before or from the file), -1 when the defaults were applied.
    int ObtenerConfiguracionInicial();
    void SetConfigPorDefecto();
    // Fetches the current block from the configuration source and stores it, or falls back to
    // the file copy and then the defaults.
    void ObtenerConfiguracionActual();
    // ObtenerConfiguracionInicial, then the thread that waits for changes.
    void IniciarHilo();
    bool Cargada() const;
    // The confidential-data list read with the last block that asked for it (product code 1,
    // byte 41008), and a fresh read from the detector for the current block (its last result;
    // -1 when the detector could not be bound).
    std::vector<mailscan::ConfidentialPattern> DatosConfidenciales() const;
    int ObtenerDatosConfidenciales();
    const std::string& PathFicheroConfig() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    HANDLE thread_ = nullptr;
};

// The product name shown to the user, settled by the first analysis copy.
const char* NombreProducto();

inline constexpr char kChangeEventName[] = "KLTEXCHCFG_EVENT";
inline constexpr char kLoadEventName[] = "EV_LOAD_KLTOE";
inline constexpr char kCloseEventName[] = "EV_CLOSE_KLTOE";
