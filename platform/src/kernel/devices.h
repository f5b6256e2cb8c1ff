// Volume devices of the layer (devices.cpp): the names CreateFile hands to them.
#pragma once

#include "platform/win32.h"
#include "platform/win32/devices.h"

namespace winlayer {

// "\\.\X:" (any letter case).
bool is_volume_name(const char* name);
// A handle on drive X's device; INVALID_HANDLE_VALUE with 2 when the drive is not there.
HANDLE open_volume(const char* name);

} // namespace winlayer
