// The process-wide state of the progress library: the one window's binding, its three flags,
// the unload event, and whether a close is tearing the window down.
#pragma once

#include "platform/win32.h"

#include <atomic>

namespace mailplug {

class ScanWindowBinding;

struct PlugState {
    ScanWindowBinding* window = nullptr; // null while no window is open
    bool endReported = false;            // an end was reported since the last start
    bool closedEarly = false;            // closed before any end; never cleared
    bool windowGone = false;             // the window was torn down since the last start
    HANDLE unloadEvent = nullptr;        // auto-reset, made at library load
    std::atomic<bool> closing{false};    // a close is running
};

PlugState& State();

// Library load and unload (the unload waits for a close in progress, at most 5 s).
void OnLoad();
void OnUnload();

} // namespace mailplug
