// Text conversions shared by the transports.
#pragma once

#include "platform/win32.h"

#include <string>

namespace alertsend {

// A byte text of code page `cp` in UTF-16 ("" for NULL, empty or unconvertible text).
std::u16string wide_text(const char* text, UINT cp);

} // namespace alertsend
