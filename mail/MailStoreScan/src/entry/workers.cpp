// The worker threads: the on-demand scan of the selected items (the viewed folder when nothing
// is selected) and the start-up spam pass of a
// session, each on an analysis system of its own.
#include "entry/extension.h"
#include "entry/process_state.h"
#include "entry/workers.h"

#include "mailstorescan/bindings.h"
#include "mailstorescan/client.h"

#include <memory>
#include <thread>

namespace mailentry {

namespace {

std::unique_ptr<mailcfg::MailClientConfig> CopiaConfiguracion() {
    auto block = std::make_unique<mailcfg::MailClientConfig>();
    if (Process().config)
        Process().config->ObtenerConfiguracionAnalisis(block.get(), false);
    return block;
}

// Counts a worker for the unload, which waits for all of them.
struct Worker {
    // The count was taken when the thread was started.
    Worker() { Process().scanRunning = true; }
    ~Worker() {
        Process().scanRunning = false;
        --Process().workers;
    }
};

void EnableButton(HWND toolbar, UINT command, bool on) {
    if (toolbar)
        SendMessageA(toolbar, TB_ENABLEBUTTON, command, on ? 1 : 0);
}

void HiloAnalizar(std::unique_ptr<Request> request) {
    Worker counted;
    auto& p = Process();
    if (request->kind == 5) {
        SubsystemFlags flags;
        void* system = InicializarSistemaAnalisis(p.folder, flags, Variant::kSpamOnStart);
        if (system) {
            auto block = CopiaConfiguracion();
            std::string receive = request->session + "\\Inbox";
            mailscan::CCliente::AnalizarSpamEnInicio(system, block->bytes, p.productCode,
                                                     receive.c_str());
            mailscan::CCliente::OlvidarConfiguracion();
            LiberarSistema(system, flags);
        }
        return;
    }
    if (request->kind != 1)
        return;
    EnableButton(p.toolbar, request->command, false);
    SubsystemFlags flags;
    void* system = InicializarSistemaAnalisis(p.folder, flags, Variant::kOnDemand);
    if (!system) {
        p.scanStarted = true;
        EnableButton(p.toolbar, request->command, true);
        return;
    }
    auto block = CopiaConfiguracion();
    auto client = std::make_unique<mailscan::CCliente>(
        system, mailscan::kOnDemand, mailscan::kNoEvent, block->bytes, p.productCode);
    {
        std::lock_guard<std::mutex> hold(p.onDemandLock);
        p.onDemandClient = client.get();
    }
    p.scanStarted = true;
    if (request->selection.empty())
        client->AnalizarCarpeta(request->object.c_str(), request->store.c_str());
    else
        client->AnalizarDocsExchange(request->session.c_str(), request->object.c_str(),
                                     request->store.c_str(), request->selection);
    {
        std::lock_guard<std::mutex> hold(p.onDemandLock);
        p.onDemandClient = nullptr;
    }
    client.reset();
    mailscan::CCliente::OlvidarConfiguracion();
    LiberarSistema(system, flags);
    EnableButton(p.toolbar, request->command, true);
}

} // namespace

bool IniciarHiloAnalizar(std::unique_ptr<Request> request) {
    ++Process().workers;
    try {
        std::thread([r = std::move(request)]() mutable {
            try {
                HiloAnalizar(std::move(r));
            } catch (...) {
                Process().scanStarted = true;
            }
        }).detach();
        return true;
    } catch (...) {
        --Process().workers;
        return false;
    }
}

void CancelarAnalisisEnCurso() {
    auto& p = Process();
    std::lock_guard<std::mutex> hold(p.onDemandLock);
    if (p.onDemandClient)
        p.onDemandClient->CancelarAnalisis(true);
}

void IniciarSpamEnArranque(IExchExtCallback* callback) {
    void* session = nullptr;
    if (FAILED(callback->GetSession(&session, nullptr)) || !session)
        return;
    auto request = std::make_unique<Request>();
    request->session = static_cast<const char*>(session);
    request->startUp = true;
    request->kind = 5;
    // The session is copied before the thread starts, so Install need not wait for the
    // callback to be released.
    IniciarHiloAnalizar(std::move(request));
}

} // namespace mailentry
