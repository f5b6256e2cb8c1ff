// The proxy's application plug-ins: each block of lines goes to the behavioural plug-in (a
// context that carries the block) and to the anti-malware plug-in (a context of callbacks),
// both through their export "SetContexto". A plug-in ends the connection through the
// close-connection callback of its context.
#pragma once

#include "connection.h"

#include "ircscan/contexts.h"

#include <cstdint>

namespace ircscan {

// One block's filter: builds the contexts and calls the plug-ins.
class DataFilter {
public:
    DataFilter(Connection& c, const char* block, int length, int direction)
        : connection_(c), block_(block), length_(length), direction_(direction) {}
    // Runs both passes; never throws.
    void Send();
    Connection& connection() { return connection_; }

private:
    bool SwitchCheck() const;
    Connection& connection_;
    const char* block_;
    int length_;
    int direction_;
};

// Loads the plug-ins once for the process's life (at the first run, not at library load).
void KeepPluginsLoaded();
void ReleasePlugins();

} // namespace ircscan
