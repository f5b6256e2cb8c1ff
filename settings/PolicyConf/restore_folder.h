// The quarantine restore folder a policy names: "%InstallPath%" and environment variables
// expanded, then accepted only as an absolute, canonical local path.
#pragma once

#include <string>

namespace policyconf {

// False (out untouched) when the expanded text is not an absolute local folder ("X:\..."),
// holds a "." or ".." component, an empty component, a UNC or device prefix, or does not fit
// in 260 bytes.
bool ResolveRestoreFolder(const std::string& text, const std::string& installDir, std::string& out);

} // namespace policyconf
