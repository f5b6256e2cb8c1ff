// Periodic memory and disk analyses of the service: two waitable timers ("Global\GuardSvc_Timer
// MemoryAnalysis", "...Disk...") and one worker that, on each firing, hands the on-demand scan
// library a hidden request with the kind's fixed scan id. The last successful launch of each
// kind is kept under the product key, so a restart goes on with the period already begun.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <optional>

namespace guardsvc::periodic {

enum Kind : int { kMemory = 0, kDisk = 1 };

inline constexpr DWORD kDefaultInitialDelayMs = 1800000;
inline constexpr DWORD kDefaultMemoryPeriodMs = 7200000;
inline constexpr DWORD kServerDiskPeriodMs = 604800000;
inline constexpr DWORD kDiskPeriodMs = 86400000;
inline constexpr DWORD kNoDelayOffsetMs = 300000; // instead of the random minutes, delay 0
inline constexpr DWORD kDiskAfterMemoryMs = 600000;

// The random part: 0 to 59 whole minutes of a draw when the initial delay is not 0, else the
// fixed 300000 ms. `minuteMs` is 60000 (a test may shorten it).
uint64_t RandomOffsetMs(uint64_t initialDelayMs, uint32_t draw, uint64_t minuteMs = 60000);

// When one kind fires first, in 100-ns units from now: the base due time `dueMs` (initial delay
// plus the random part, plus the disk's gap), plus the rest of a period begun at `last` (UTC
// FILETIME) when less than one period has passed since. A missing last time, one in the future
// (a clock set back: treated as missing, so the kind still runs) or a period of 0 give the base.
int64_t FirstDue100ns(uint64_t now, std::optional<uint64_t> last, uint64_t periodMs,
                      uint64_t dueMs);

// What the worker does with a firing.
class ScanPort {
public:
    virtual ~ScanPort() = default;
    virtual bool Exists(Kind kind) = 0; // the kind's scan runs (true when unknown)
    virtual bool Stop(Kind kind) = 0;   // asks it to cancel, then waits the cancel pause
    virtual bool Launch(Kind kind) = 0; // submits a new request
    virtual void Pause(DWORD ms) = 0;   // between running checks
};

// The decision of one firing: a running scan is left once (pending cleared), cancelled at the
// next firing and waited for (up to 101 checks); a new scan is launched when none runs.
// `pending` is the kind's flag, true at start. True when a launch was asked for.
bool OnFiring(ScanPort& port, Kind kind, bool& pending, DWORD pollMs);

// The service's schedule (process-wide): reads the registry values, arms the timers and
// starts the worker; true when it runs (or ran already).
bool IniciarAnalisisPeriodicos();
// Cancels the timers, asks the worker to end and waits up to 1000 ms.
bool FinalizarAnalisisPeriodicos();

} // namespace guardsvc::periodic
