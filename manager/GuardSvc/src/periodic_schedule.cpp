// The due-time rule and the firing decision of the periodic analyses.
#include "periodic.h"

namespace guardsvc::periodic {

// Holds the timing rule and the firing decision apart from timers, registry and scan library: the
// times come in as arguments and the scans are reached through ScanPort.
uint64_t RandomOffsetMs(uint64_t initialDelayMs, uint32_t draw, uint64_t minuteMs) {
    return initialDelayMs ? uint64_t(draw % 60) * minuteMs : kNoDelayOffsetMs;
}

int64_t FirstDue100ns(uint64_t now, std::optional<uint64_t> last, uint64_t periodMs,
                      uint64_t dueMs) {
    const int64_t base = static_cast<int64_t>(dueMs) * 10000;
    if (!last || *last > now)
        return base;
    const int64_t elapsed = static_cast<int64_t>(now - *last);
    const int64_t period = static_cast<int64_t>(periodMs) * 10000;
    // The rest of the period is added to the base. With a period of 2 hours and a launch 30
    // minutes ago, the first firing comes 1.5 hours after the base time.
    if (elapsed > 0 && elapsed < period)
        return base + (period - elapsed);
    return base;
}

bool OnFiring(ScanPort& port, Kind kind, bool& pending, DWORD pollMs) {
    if (port.Exists(kind)) {
        if (pending) {
            pending = false;
            return false;
        }
        // Set again before the cancel, so the scan launched below gets one firing of grace too.
        pending = true;
        port.Stop(kind);
        bool running = true;
        // With the usual 500 ms between checks this waits about 50 seconds.
        for (int i = 0; i < 101 && running; ++i) {
            port.Pause(pollMs);
            running = port.Exists(kind);
        }
        if (running) {
            // The scan outlived the cancel, so the next firing that finds it running tries to
            // cancel again at once.
            pending = false;
            return false;
        }
    } else {
        pending = true;
    }
    port.Launch(kind);
    return true;
}

} // namespace guardsvc::periodic
