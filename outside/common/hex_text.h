// Bytes as lower-case hexadecimal text and back, for the stand-ins' text side files.
#pragma once

#include <string>

namespace standin {

// Two lower-case hex digits per byte.
std::string hex_text(const std::string& bytes);
// The bytes of an even-length text of hex digits (either case); false on any other text.
bool bytes_of_hex(const std::string& text, std::string& out);

} // namespace standin
