// Requests about the quarantine signature file, over QuarSig.dll bound for each call: its date,
// its installation as "Qtine.Sig" in the install folder, and the settings and exclusion lists
// it carries (into the quarantine manager and the settings store).
#pragma once

#include "plugin_state.h"

namespace agentquar {
int QuarantineFileDate(const char* path, SYSTEMTIME* date);
int UpdateQuarantineFile(const char* path, SYSTEMTIME* date);
int SetConfig(QuarManagerBinding& m, const char* path, unsigned what);
} // namespace agentquar
