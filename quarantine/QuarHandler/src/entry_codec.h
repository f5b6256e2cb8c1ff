// How one entry of an element container is stored: the content packed into a one-member
// archive, padded to a multiple of 8 (1 to 8 bytes, the last holding the count) and
// enciphered in place under the entry's own name.
#pragma once

#include <string>
#include <string_view>

namespace quarhandler {

bool encode_entry(std::string_view name, std::string_view content, std::string& out);
// The content back; false for a damaged entry (bad padding, a member that does not read back).
bool decode_entry(std::string_view name, std::string_view stored, std::string& out);

} // namespace quarhandler
