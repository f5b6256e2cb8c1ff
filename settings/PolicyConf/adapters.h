// The firewall's outside parts: the network kind given to every adapter of the firewall rule
// parser, and the firewall console told of a policy-managed firewall.
#pragma once

#include "conversion.h"

namespace policyconf {

// Loads FwRuleParser.Dll from the install folder, sets the operating mode and gives every
// adapter the kind (recommended data first for an adapter without it); true when stored.
bool ApplyNetworkKindToAdapters(const Environment& env, int kind, int operatingMode, int modeKind);

// Sends the firewall console's window ("TFormConfigFW"), when one exists in this session,
// message 0x402 with both parameters 0: the console tells the user the administrator changed
// the firewall configuration and closes. A console that does not answer within 5 s does not
// hold the conversion.
void NotifyFirewallConsole();

} // namespace policyconf
