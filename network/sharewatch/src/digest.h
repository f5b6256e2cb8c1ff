// The 64-bit digest of a file's first bytes: Bob Jenkins' hash2 of lookup8 (1997) over whole
// little-endian 64-bit words, with `level` as the initial value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sharewatch {

uint64_t jenkins_hash2(const uint8_t* bytes, size_t words, uint64_t level);

} // namespace sharewatch
