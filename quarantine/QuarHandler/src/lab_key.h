// The analysis laboratory's public key, the recipient of element reports when the caller gives
// none: a setting, value "QuarLabPublicKey" under the product key (base64 text of the DER
// public key; its size is read from the key), whose default is the public half of a 2048-bit
// pair made for this build.
#pragma once

#include <string>

namespace quarhandler {

// The key text and its size in bits; false when the setting holds no usable key.
bool laboratory_key(std::string& text, int& bits);

} // namespace quarhandler
