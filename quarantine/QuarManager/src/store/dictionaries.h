// The code and text dictionaries of the element information and reports.
#pragma once

#include "host.h"

#include <cstdint>
#include <string>

namespace qstore {

// Null for a code without a text (and for 0 where the dictionary has no text for it).
const char* DictionaryText(qelement::Dictionary d, uint32_t code);
// False for a text without a code.
bool DictionaryCode(qelement::Dictionary d, const std::string& text, uint32_t& out);

} // namespace qstore
