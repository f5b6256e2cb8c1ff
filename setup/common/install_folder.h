// The product's install folder as the setup helpers read it: value "Dir" of the product key
// under SOFTWARE\Wow6432Node (the 32-bit product's view, which the layer does not redirect
// again), read as text into 260 bytes; a value starting with a double quote loses its first and
// last character.
#pragma once

#include <optional>
#include <string>

namespace setupaid {

inline constexpr char kProductKey32[] = "SOFTWARE\\Wow6432Node\\Qimra Software\\Qimra Shield Basic";

// nullopt when the key or the value cannot be read.
std::optional<std::string> ReadInstallFolder();

} // namespace setupaid
