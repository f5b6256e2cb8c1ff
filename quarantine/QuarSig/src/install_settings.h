// The library's values of the product key, read in the 32-bit view of the registry.
#pragma once

#include <cstdint>
#include <string>

namespace quarsig {

// "Dir" (at most 260 characters) with a final backslash; false when it cannot be read.
bool ReadInstallDir(std::string& folder);
// "PRODUCT_ID"; 10 when absent. With 8 every signature file is taken as plain XML.
uint32_t ReadProductId();
bool IsAlwaysPlainProduct();
// The file pass phrase: QuarSigPassPhrase, else the built-in phrase. Never traced or shown.
std::string ReadPassPhrase();
// The PEM public key that updates must be signed with; empty when none is configured.
std::string ReadVerifyKey();

} // namespace quarsig
