// The signature file's share of the configuration: its date from the product key, and the
// extension defaults it carries for the settings store's string-list data.
#pragma once

#include "platform/win32.h"

namespace guardsvc {

// With readDate, *date = the product key's "SigFileDate" (16 bytes), else 1 January 1900;
// without it *date is left as it is. With loadDefaults, the settings-defaults part of the install
// folder's signature file is read through the engine access layer and given to the bound
// settings store. Each step is skipped when the one before it fails.
void LeerFechaFicheroFirmas(bool loadDefaults, bool readDate, SYSTEMTIME* date);

} // namespace guardsvc
