// Detached signatures of replacement files: RSA-PSS over the SHA-256 digest of the file's
// bytes (MGF1 with SHA-256, any salt length the signature carries), by the PEM public key
// configured for the product.
#pragma once

#include <string>
#include <string_view>

namespace quarsig {

// True when signature verifies data under the PEM RSA public key.
bool VerifySignature(const std::string& pemPublicKey, std::string_view data,
                     std::string_view signature);

} // namespace quarsig
