// The network kind given to every adapter of the firewall rule parser.
#pragma once

#include "conversion.h"

namespace policyconf {

// Loads FwRuleParser.Dll from the install folder, sets the operating mode and gives every
// adapter the kind (recommended data first for an adapter without it); true when stored.
bool ApplyNetworkKindToAdapters(const Environment& env, int kind, int operatingMode, int modeKind);

} // namespace policyconf
