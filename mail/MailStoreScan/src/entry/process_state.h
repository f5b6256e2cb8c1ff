// What exists once per process and is shared by every extension object.
#pragma once

#include "mailstorescan/config_holder.h"

#include "platform/win32.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace mailscan {
class CCliente;
}

namespace mailentry {

// The subsystems of an analysis system that were started.
struct SubsystemFlags {
    bool antiviral = false, files = false, filtering = false, definitions = false, anomaly = false,
         samples = false;
};

enum class Variant { kProcess, kSpamOnStart, kOnDemand };

struct ProcessState {
    HMODULE module = nullptr;      // this library (toolbar bitmaps)
    std::recursive_mutex loadLock; // the load and the unload
    std::atomic<unsigned> loads{0};
    std::string folder; // the install folder, trailing backslash
    int productCode = 0;
    int clientVersion = 0;
    bool productIdOne = false;
    void* system = nullptr;
    SubsystemFlags subsystems;
    std::string extensions;
    HANDLE interfaceManager = nullptr;
    bool configLibraryReady = false, quarantineReady = false, countersReady = false;
    std::unique_ptr<CConfig> config;
    std::atomic<long> reading{0};
    std::atomic<bool> submitting{false};
    HWND toolbar = nullptr;
    std::mutex onDemandLock;
    mailscan::CCliente* onDemandClient = nullptr;
    std::atomic<bool> scanRunning{false}, scanStarted{false}, callbackReleased{false};
    std::atomic<int> workers{0};
};

ProcessState& Process();

// An analysis system of a variant (null when a step failed; what it started is freed).
void* InicializarSistemaAnalisis(const std::string& folder, SubsystemFlags& flags, Variant variant);
void LiberarSistema(void* system, const SubsystemFlags& flags);
// Cancels a running on-demand scan and closes its progress window.
void CancelarAnalisisEnCurso();

} // namespace mailentry
