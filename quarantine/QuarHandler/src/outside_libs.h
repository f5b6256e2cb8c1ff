// The outside libraries the handling library binds at run time: looked up in the library's
// own folder (recorded at load), else by bare name. Each stays loaded until the process ends.
#pragma once

#include "platform/win32.h"

#include <string>

namespace quarhandler {

// The folder the outside libraries are loaded from (Windows or host form, final separator).
void set_library_folder(const std::string& folder);
std::string library_folder();
// The loaded library, or null when it cannot be loaded.
HMODULE outside_library(const char* file);

} // namespace quarhandler
