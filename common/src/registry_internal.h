// Internal pieces of the registry helpers that tests reach directly.
#pragma once

#include "platform/win32.h"

namespace common_detail {

// The deletion by enumeration that RegDeleteKeyTree falls back on when the shell helper is
// missing: values and subkeys from the last index down, then the key. Returns the final code.
LONG DeleteKeyTreeByHand(HKEY parent, const char* subKey);

} // namespace common_detail
