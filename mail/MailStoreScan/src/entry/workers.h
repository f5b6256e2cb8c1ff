// The request a worker thread owns: the on-demand scan (kind 1) or the start-up spam pass
// (kind 5).
#pragma once

#include "mailstorescan/client.h"

#include <memory>
#include <string>
#include <vector>

namespace mailentry {

struct Request {
    std::string session; // the store's root folder
    std::string object;  // the folder the viewer shows
    std::string store;   // the store's name (the progress window's profile text)
    bool startUp = false;
    unsigned kind = 0;
    std::vector<mailscan::CCliente::SelectedItem> selection; // the viewer's selected items
    unsigned command = 0;                                    // the scan button's command id
};

// Starts the worker (detached; the unload waits for it). False when no thread was made.
bool IniciarHiloAnalizar(std::unique_ptr<Request> request);

} // namespace mailentry
