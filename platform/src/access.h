// Access checks of named objects, files and keys against the caller's token.
#pragma once

#include "platform/win32.h"

#include <cstddef>

namespace winlayer {

// Generic-to-specific rights of one object kind.
struct AccessMapping {
    ACCESS_MASK read, write, execute, all;
};

// True when the calling thread's token (its impersonation token, else the process token) is
// granted `desired` by the self-relative descriptor `sd` of `sd_len` bytes. A null `sd`
// grants everything. Otherwise false with last error 5.
bool check_access(const void* sd, size_t sd_len, ACCESS_MASK desired, const AccessMapping& map);

} // namespace winlayer
