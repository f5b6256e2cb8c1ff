// The value maps of the converters, kept as data: action words, conversion kinds, sensitivity,
// access actions, firewall mode and network kind.
#pragma once

#include "platform/win32.h"

#include <string>

namespace policyconf {

// "IGNORE" 1 ... "MOVE_QUARANTINE" 10 (exact case); 0 for any other text.
int ActionWordCode(const std::string& word);
// Conversion kind of an action item of a section; 0 when the action is not written.
int ActionConversionKind(DWORD section, DWORD item);
// Store value of an action word under a conversion kind; -1 when the kind is unknown.
int ActionValue(int kind, int wordCode);
// "MIN" 0, "MED" 1, "MAX" 2, other 3.
DWORD SensitivityCode(const std::string& text);
// "DENY_ACCESS" 0, "ALLOW_ACCESS" 1, "ALLOW_ACCESS_AND_REPORT" 2; -1 for any other text.
int AccessActionCode(const std::string& text);
// Policy "/Mode": 1 gives 1, 2 gives 0, other -1.
int FirewallModeCode(int mode);
// Policy "/NetKind" (and "/Mode" for the adapters): 1 gives 2, 2 gives 1, other 0.
int NetworkKindCode(int kind);

} // namespace policyconf
