// Internal view of the layer's module table, for tests and other families.
#pragma once

#include "platform/win32.h"

#include <string>

namespace winlayer {

// Bound on how deep dependency loading may recurse before the load fails with 1114.
constexpr int kMaxDependencyDepth = 32;

// Current load count of a module (0 when the handle names no loaded module). Built-in system
// modules and the program itself answer their count too, which never drops below 1.
DWORD module_load_count(HMODULE module);

// File name (lower case) of a built-in system module; "" for any other handle.
std::string module_system_name(HMODULE module);

// Host path of a loaded module ("" when the handle names none).
std::string module_host_path(HMODULE module);

} // namespace winlayer
