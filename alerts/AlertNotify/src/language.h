// Languages of the alert texts: the product language number of the context selects a string
// table (a Windows language id) and, by a separate lookup, the MIME character set the mail
// declares.
#pragma once

#include <cstdint>

namespace alertnotify {

// The language id of the table for a product language number; English (1033) for 10, 23 and
// every number not listed.
uint16_t SelectAlertLanguage(unsigned number);
// The character-set name for a product language number; "iso-8859-15" when not listed.
const char* SelectAlertCharset(unsigned number);

} // namespace alertnotify
