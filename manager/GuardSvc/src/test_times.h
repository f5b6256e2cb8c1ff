// Pauses a test may shorten through GUARDSVC_TEST_TIMES ("name=<ms>,..."), never lengthen:
// resident open retries (retry_first, retry_later), the working-set timer (ws_first, ws_period),
// the periodic analyses (periodic_random, periodic_gap, periodic_cancel, periodic_poll), the
// security-centre retries (wsc_retry), the usage sample period (roi_period) and the shutdown's
// wait for the floppy check (floppy_wait, floppy_warning_wait) and the pause between the
// firewall-conflict questions (fw_conflict).
#pragma once

#include "platform/win32.h"

namespace guardsvc {

// The pause `name` in milliseconds: `fallback`, or the test's value when that is shorter.
DWORD TestTime(const char* name, DWORD fallback);

} // namespace guardsvc
