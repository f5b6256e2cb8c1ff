// The progress library's process-wide state, made at load and released at unload.
#include "plug_state.h"

#include "window.h"

namespace mailplug {

namespace {
constexpr DWORD kUnloadWaitMs = 5000;
}

PlugState& State() {
    static PlugState state;
    return state;
}

void OnLoad() {
    PlugState& s = State();
    if (!s.unloadEvent)
        s.unloadEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

void OnUnload() {
    PlugState& s = State();
    // Only a close that is still tearing the window down is waited for; an unload without any
    // close does not wait.
    if (s.closing.load() && s.unloadEvent)
        WaitForSingleObject(s.unloadEvent, kUnloadWaitMs);
    if (!s.closing.load()) {
        delete s.window;
        s.window = nullptr;
    }
    if (s.unloadEvent) {
        CloseHandle(s.unloadEvent);
        s.unloadEvent = nullptr;
    }
}

} // namespace mailplug
