// Windows paths on the host: drive letters map to drives/<letter> of the machine root
// (Z: is the host's "/"), backslashes to slashes, names resolve case-insensitively.
#pragma once

#include <string>

namespace winlayer {

// Translates a Windows path (UTF-8 text; relative paths resolve against the process's
// current folder) into a host path. Existing components are matched ignoring case; missing
// ones are kept as written. False with the last error set (3 no such drive, 123 bad name,
// 206 too long) when it cannot be translated.
bool host_path(const std::string& windows_path, std::string& out_host);

// The Windows form of a host path: C:\... under drives/c, the matching drive, else Z:\...
std::string windows_path(const std::string& host_path);

} // namespace winlayer
