// The extension defaults of the main signature file: its settings part handed to the open store,
// which puts the store into data-lists mode (the flagged extension lists of the mail resident
// and the content filter exist only then).
#pragma once

#include "policy_store.h"

#include <string>

namespace policyconf {

// Reads the part through the engine access layer of the install folder and gives it to the
// store (section 2, item 0x2C001). Without the layer, the file or the part nothing happens.
void LoadSignatureDataBlock(const std::string& installDir, PolicyStore& store);

} // namespace policyconf
