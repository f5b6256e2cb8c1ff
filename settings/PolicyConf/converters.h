// The converters of the config types; each returns true when the conversion succeeded.
#pragma once

#include "conversion.h"

namespace policyconf {

// Scanning jobs and residents.
bool ConvertOnDemandJob(Conversion& c);
bool ConvertFileResident(Conversion& c);
bool ConvertMailResident(Conversion& c); // the section of the pass (0x2002 or 0x200B)
bool ConvertWebResident(Conversion& c);
bool ConvertContentFilter(Conversion& c);

// Modules and product-wide settings.
bool ConvertBehaviourJob(Conversion& c);
bool ConvertCrlJob(Conversion& c);
bool ConvertFirewallRulesJob(Conversion& c);
bool ConvertNetVirusJob(Conversion& c);
bool ConvertCheckpoint(Conversion& c);
bool ConvertModuleAlertsFile(Conversion& c);
bool ConvertGroupsJob(Conversion& c);
bool ConvertQuarantineConfig(Conversion& c);
bool ConvertQuarantineExclusions(Conversion& c);
bool ConvertFirewallJob(Conversion& c);
bool ConvertCommonJob(Conversion& c);

// Shared steps.
bool ConvertScanOptions(Conversion& c, DWORD section, bool& scanAll);
bool ConvertAlertTargets(Conversion& c, DWORD section);

} // namespace policyconf
