// The first Windows version that exports each of a few functions of the system modules: a
// machine identity older than that gets ERROR_PROC_NOT_FOUND from GetProcAddress, so that a
// caller's fallback for older systems is reached.
#pragma once

#include <string>

namespace winlayer {

// False when the system module (lower-case file name, e.g. "kernel32.dll") of the simulated
// Windows does not export the symbol yet; true for every symbol outside the table.
bool system_export_present(const std::string& module, const std::string& symbol);

} // namespace winlayer
