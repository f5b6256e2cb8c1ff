// The actions of SetupAid64, by target.
#pragma once

#include "helper_log.h"

#include <string>

namespace setupaid {

// Dispatches by target; true on success.
bool DoAction(setuplog::IQMLog* log, int action, int target, const std::string& value1,
              const std::string& value2);

// "FW": folder of the firewall setup library, file name inside it (firewall.cpp).
bool DoActionFirewall(setuplog::IQMLog* log, int action, std::string folder,
                      const std::string& file);
// "DV": driver name, INI file (driver.cpp).
bool DoActionDriver(setuplog::IQMLog* log, int action, const std::string& name,
                    const std::string& ini);
// "EX": the program to start (execute.cpp).
bool DoActionExecute(setuplog::IQMLog* log, int action, const std::string& path);

} // namespace setupaid
