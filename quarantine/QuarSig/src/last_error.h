// The library's one last error, shared by every thread of the process: each file operation
// sets it to 0 when it starts and to its code when it fails.
#pragma once

#include <cstdint>

namespace quarsig {

void SetSigError(uint32_t code);
uint32_t SigError();

} // namespace quarsig
