// The white-label resource library QMWLRes.dll: loaded on the first call that needs it (once,
// whichever thread comes first), from the install folder only ("Dir" of the product key as the
// 32-bit modules see it, quotes dropped) and as a data file, so none of its code runs; freed
// when BrandLabel unloads.
#pragma once

#include "platform/win32.h"

#include <string>

namespace brandlabel {

// The loaded library, or null when it is absent.
HMODULE WhiteLabelResources();

// The bytes of resource (type, id) of the library; false when the library or the resource is
// missing or empty.
bool ResourceBytes(WORD type, WORD id, const unsigned char*& data, size_t& size);

} // namespace brandlabel
