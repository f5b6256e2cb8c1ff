// An icon group of a resource-only library written out as an icon file.
#pragma once

#include "platform/win32.h"

#include <string>

namespace policyconf {

// Loads the library as a data file (false when it cannot be loaded) and writes icon group
// `group` to `iconPath` as an ICO file, through a temporary file renamed over it. A library
// without that group is success and writes nothing; entries whose image is missing are left
// out. False when the file cannot be written.
bool ExtractIconGroup(WORD group, const std::string& libraryPath, const std::string& iconPath);

} // namespace policyconf
