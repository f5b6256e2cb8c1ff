// The request a worker thread owns: the on-demand scan (kind 1) or the start-up spam pass
// (kind 5).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace mailentry {

struct Request {
    std::string session; // the store's root folder
    std::string object;  // the folder the viewer shows
    bool startUp = false;
    unsigned kind = 0;
    std::vector<std::string> selection; // entry identifiers
    unsigned command = 0;               // the scan button's command id
};

// Starts the worker (detached; the unload waits for it). False when no thread was made.
bool IniciarHiloAnalizar(std::unique_ptr<Request> request);

} // namespace mailentry
